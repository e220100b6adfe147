// Gradient of the energy: the derivative of every term of logPosterior, in
// the same order (rows, grand means, variance terms, covariance blocks).
#include <R.h>
#include <R_ext/BLAS.h>
#include <Rmath.h>

#include "Ressel.h"
#include "host/frame.h"
#include "model/layout.h"
#include "model/rows.h"
#include "posterior/posterior.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

// Adds to T (the derivative of the log posterior) every row's likelihood
// derivative, for one model type and attention switch; an unknown type adds
// nothing. Rows go in chunks (rows.h): the row derivatives of a chunk
// replace its predictors and are then scattered column by column. The
// indicators multiply finished products as 0.0 or 1.0 rather than guard
// them, so an infinite product stays visible as NaN.
struct GradientRows {
  const Model &m;
  const double *params;
  double *T;

  template <int Type, bool UseZ>
  void run() {
    if (Type > 2) return;
    const int nRows = m.nRows();
    const int gMean = grandMeanG(m.useZ);
    // Per chunk: the predictors; then the logistic values of every row (the
    // exp calls, independent from row to row); then the row derivatives,
    // which replace the predictors; then the scatter.
    double K[kRowChunk], Z[kRowChunk], G[kRowChunk];
    double gv[kRowChunk], gd[kRowChunk], av[kRowChunk], ad[kRowChunk];
    double tK = T[0], tZ = UseZ ? T[1] : 0.0, tG = T[gMean];
    for (int i0 = 0; i0 < nRows; i0 += kRowChunk) {
      const int n = nRows - i0 < kRowChunk ? nRows - i0 : kRowChunk;
      formPredictors(m, params, i0, n, K, Z, G);
      logisticPairsOfAll(G, gv, gd, n);
      if (UseZ) logisticPairsOfAll(Z, av, ad, n);
      // Two rows at a time; the row derivatives replace the predictors, and
      // the grand means take them row by row in order.
      const auto derivatives = [&](auto v, int k) {
        const int i = i0 + k;
        const auto r = rowProbabilities<Type>(
            loadV(K + k, v), countsV(m.setSize + i, v), loadV(gv + k, v),
            UseZ ? loadV(av + k, v) : splat(1.0, v));
        const auto t = rowDerivatives<Type, UseZ>(
            r, loadV(gd + k, v), UseZ ? loadV(ad + k, v) : splat(0.0, v),
            countsV(m.hits + i, v), countsV(m.misses + i, v),
            countsV(m.falseAlarms + i, v), countsV(m.correctRejections + i, v));
        storeV(K + k, t.rK);
        storeV(Z + k, t.rZ);
        storeV(G + k, t.rG);
      };
      int k = 0;
      for (; k + 2 <= n; k += 2) derivatives(Pair{}, k);
      for (; k < n; ++k) derivatives(0.0, k);
      for (k = 0; k < n; ++k) {
        tK += K[k];
        if (UseZ) tZ += Z[k];
        tG += G[k];
      }
      scatterRowTerms(m, i0, n, K, Z, G, T);
    }
    T[0] = tK;
    if (UseZ) T[1] = tZ;
    T[gMean] = tG;
  }
};

void addRowTerms(const Model &m, const double *params, double *T) {
  GradientRows rows{m, params, T};
  dispatchModel(m.modelType, m.useZ, rows);
}

void addPriorTerms(const Model &m, const double *params, double *T) {
  T[0] += -(params[0] - m.priorMeanK) / m.priorVarK;
  if (m.useZ) T[1] += -(params[1] - m.priorMeanZ) / m.priorVarZ;
  const int gMean = grandMeanG(m.useZ);
  T[gMean] += -(params[gMean] - m.priorMeanG) / m.priorVarG;

  forEachLevelBlock(m, [&](int family, int o, int n, int center, int fixed) {
    if (n <= 0 || fixed || (family == FamilyZ && !m.useZ)) return;
    const double *x = params + o;
    const LevelSums s = levelSums(x, n, center != 0);
    if (center) {
      const double f =
          -((n * 0.5 + m.igShape) - 0.5) / ((s.S - n * s.m * s.m) * 0.5 + m.igRate);
      for (int k = 0; k < n; ++k) T[o + k] += (x[k] - s.m) * f;
    } else {
      const double f = -(n * 0.5 + m.igShape) / (0.5 * s.S + m.igRate);
      for (int k = 0; k < n; ++k) T[o + k] += x[k] * f;
    }
  });
}

// -Lambda (x_u - mu) for every unit, Lambda read from its upper triangle.
void addBlockTerms(const Blocks &bl, const double *params, double *T) {
  const int B = bl.nCovBlocks;
  const int one = 1;
  const double minusOne = -1.0, zero = 0.0;
  for (int b = 0; b < B; ++b) {
    int U = bl.blockUnits[b], D = bl.blockDims[b];
    if (U <= 0 || D <= 0) continue;
    double local[2 * kSmallBlockDim];
    double *x = D <= kSmallBlockDim
                    ? local
                    : (double *)R_chk_calloc(2 * (size_t)D, sizeof(double));
    double *y = x + D;
    const int *start = bl.blockStart + b;
    const double *mean = bl.blockMean + b;
    for (int u = 0; u < U; ++u) {
      for (int d = 0; d < D; ++d)
        x[d] = params[start[(size_t)d * B] + u] - mean[(size_t)d * B];
      F77_CALL(dsymv)("U", &D, &minusOne, bl.blockPrecision[b], &D, x, &one,
                      &zero, y, &one FCONE);
      for (int d = 0; d < D; ++d) T[start[(size_t)d * B] + u] += y[d];
    }
    if (x != local) R_chk_free(x);
  }
}

}  // namespace

void gradLogPosterior(const Model &m, const Blocks *blocks,
                      const double *params, double *grad, int nParams) {
  // T holds the derivative of -E; it lives on the stack unless the vector is
  // very long, and then R's transient memory is handed back before return.
  const void *vmax = vmaxget();
  double *T = RESSEL_SCRATCH(double, nParams);
  for (int k = 0; k < nParams; ++k) T[k] = 0.0;

  addRowTerms(m, params, T);
  addPriorTerms(m, params, T);
  if (blocks) addBlockTerms(*blocks, params, T);

  for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
  vmaxset(vmax);
}

}  // namespace ressel

extern "C" void gradLogPosteriorNoCov(const double *params, double *grad,
                                      int nParams, RESSEL_MODEL_ARGS) {
  ressel::gradLogPosterior(RESSEL_MODEL_STRUCT, nullptr, params, grad,
                           nParams);
}

extern "C" void gradLogPosterior(const double *params, double *grad,
                                 int nParams, RESSEL_MODEL_ARGS,
                                 RESSEL_BLOCK_ARGS, int maxBlockDim) {
  (void)maxBlockDim;
  const ressel::Blocks blocks = RESSEL_BLOCK_STRUCT;
  ressel::gradLogPosterior(RESSEL_MODEL_STRUCT, &blocks, params, grad,
                           nParams);
}

// Gradient of the energy: the derivative of every term of energy(), in
// the same order (rows, grand means, variance terms, covariance blocks).
#include <R.h>
#include <R_ext/BLAS.h>
#include <Rmath.h>

#include "Ressel.h"
#include "host/frame.h"
#include "model/layout.h"
#include "model/row_pass.h"
#include "posterior/posterior.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

// Each grand mean contributes the derivative of its normal log density, -(x - mean) / var. The
// level blocks follow, each with one factor f shared by all its levels.
void addPriorTerms(const Model &m, const double *params, double *T) {
  T[0] += -(params[0] - m.priorMeanK) / m.priorVarK;
  if (m.useZ) T[1] += -(params[1] - m.priorMeanZ) / m.priorVarZ;
  const int gMean = grandMeanG(m.useZ);
  T[gMean] += -(params[gMean] - m.priorMeanG) / m.priorVarG;

  forEachLevelBlock(m, [&](int family, int o, int n, int center, int fixed) {
    // Skipped blocks leave their entries of T as they were, so fixed levels receive only what the
    // rows added.
    if (n <= 0 || fixed || (family == FamilyZ && !m.useZ)) return;
    const double *x = params + o;
    const LevelSums s = levelSums(x, n, center != 0);
    if (center) {
      // S - n m^2 is the sum of squares about the mean. For x = (1, 3), igShape = 1 and igRate =
      // 1: m = 2, S = 10, the centred sum is 2, f = -(2 - 0.5) / 2 = -0.75, and the levels get
      // 0.75 and -0.75.
      const double f =
          -((n * 0.5 + m.igShape) - 0.5) / ((s.S - n * s.m * s.m) * 0.5 + m.igRate);
      for (int k = 0; k < n; ++k) T[o + k] += (x[k] - s.m) * f;
    } else {
      // Without centring the half degree of freedom is not taken off: the same numbers give f = -2
      // / 6, applied to x itself.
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
    // One buffer of 2 D doubles holds the deviations x and then the product y; the heap is used
    // only above kSmallBlockDim.
    double *x = D <= kSmallBlockDim
                    ? local
                    : (double *)R_chk_calloc(2 * (size_t)D, sizeof(double));
    double *y = x + D;
    // Both matrices have one row per block and are stored by column, so component d of block b is
    // at b + d * B; with B = 3, b = 1, d = 2 that is 7.
    const int *start = bl.blockStart + b;
    const double *mean = bl.blockMean + b;
    for (int u = 0; u < U; ++u) {
      for (int d = 0; d < D; ++d)
        x[d] = params[start[(size_t)d * B] + u] - mean[(size_t)d * B];
      // The factor -1 gives the sign directly, and the zero factor on y means its old content is
      // ignored.
      F77_CALL(dsymv)("U", &D, &minusOne, bl.blockPrecision[b], &D, x, &one,
                      &zero, y, &one FCONE);
      for (int d = 0; d < D; ++d) T[start[(size_t)d * B] + u] += y[d];
    }
    if (x != local) R_chk_free(x);
  }
}

void addRowTerms(const Model &m, const double *params, double *T) {
  // No predictions are wanted, hence the null pointer, and rows.sum is not read; the result is
  // what the pass adds to T.
  RowPass<false, true> rows{m, params, nullptr, T, 0.0};
  dispatchModel(m.modelType, m.useZ, rows);
}

}  // namespace

// Adds to T without clearing it, so the caller must have initialised it.
void addLogPriorGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *T) {
  addPriorTerms(m, params, T);
  if (blocks) addBlockTerms(*blocks, params, T);
}

void energyGradient(const Model &m, const Blocks *blocks,
                      const double *params, double *grad, int nParams) {
  // T holds the derivative of -E; it lives on the stack unless the vector is
  // very long, and then R's transient memory is handed back before return.
  const void *vmax = vmaxget();
  double *T = RESSEL_SCRATCH(double, nParams);
  for (int k = 0; k < nParams; ++k) T[k] = 0.0;

  addRowTerms(m, params, T);
  addLogPriorGradient(m, blocks, params, T);

  for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
  vmaxset(vmax);
}

}  // namespace ressel

// The null block pointer is what leaves out the covariance terms; everything else is shared with
// gradLogPosterior.
extern "C" void gradLogPosteriorNoCov(const double *params, double *grad,
                                      int nParams, RESSEL_MODEL_ARGS) {
  ressel::energyGradient(RESSEL_MODEL_STRUCT, nullptr, params, grad,
                           nParams);
}

extern "C" void gradLogPosterior(const double *params, double *grad,
                                 int nParams, RESSEL_MODEL_ARGS,
                                 RESSEL_BLOCK_ARGS, int maxBlockDim) {
  (void)maxBlockDim;
  const ressel::Blocks blocks = RESSEL_BLOCK_STRUCT;
  ressel::energyGradient(RESSEL_MODEL_STRUCT, &blocks, params, grad,
                           nParams);
}

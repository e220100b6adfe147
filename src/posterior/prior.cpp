// The prior's part of the log posterior and of its gradient: the
// grand-mean priors, the level variance terms (every effect's common level
// variance integrated out against the inverse-gamma prior) and the
// covariance blocks' normal terms, in that order, with the formulas of
// prior.h.
#include "posterior/prior.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include "Ressel.h"
#include "model/layout.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

// Log posterior of the covariance blocks, added to sum: -1/2 of every unit's
// (x - mu)' Lambda (x - mu). Lambda is factorised once per block and the
// factor serves every unit; the per-unit arithmetic is that of QV2_quadform,
// so the sum is the same to the bit as calling it for each unit.
double addBlockLogDensity(double sum, const Blocks &bl, const double *params) {
  const int B = bl.nCovBlocks;
  for (int b = 0; b < B; ++b) {
    int U = bl.blockUnits[b], D = bl.blockDims[b];
    if (U <= 0 || D <= 0) continue;  // q = 0; adding -0 changes nothing
    const size_t DD = (size_t)D * (size_t)D;
    double local[kSmallBlockDim * (kSmallBlockDim + 1)];
    double *work = D <= kSmallBlockDim
                       ? local
                       : (double *)R_chk_calloc(DD + (size_t)D, sizeof(double));
    std::memcpy(work, bl.blockPrecision[b], DD * sizeof(double));
    double *v = work + DD;
    int info = 0;
    F77_CALL(dpotrf)("U", &D, work, &D, &info FCONE);
    const int *start = bl.blockStart + b;
    const double *mean = bl.blockMean + b;
    double q = 0.0;
    for (int u = 0; u < U; ++u) {
      for (int d = 0; d < D; ++d)
        v[d] = params[start[(size_t)d * B] + u] - mean[(size_t)d * B];
      q += factoredSquare(work, v, D);
    }
    sum += -q / 2;
    if (work != local) R_chk_free(work);
  }
  return sum;
}

void addPriorTerms(const Model &m, const double *params, double *T) {
  T[0] += grandMeanPrior(params[0], m.priorMeanK, m.priorVarK).slope;
  if (m.useZ) T[1] += grandMeanPrior(params[1], m.priorMeanZ, m.priorVarZ).slope;
  const int gMean = grandMeanG(m.useZ);
  T[gMean] += grandMeanPrior(params[gMean], m.priorMeanG, m.priorVarG).slope;

  forEachLevelBlock(m, [&](int family, int o, int n, int center, int fixed) {
    if (!levelPriorApplies(m, family, n, fixed)) return;
    const double *x = params + o;
    const LevelSums s = levelSums(x, n, center != 0);
    const double f = levelPrior(m, n, center != 0, s.S, s.m).slope();
    if (center) {
      for (int k = 0; k < n; ++k) T[o + k] += (x[k] - s.m) * f;
    } else {
      for (int k = 0; k < n; ++k) T[o + k] += x[k] * f;
    }
  });
}

// -Lambda (x_u - mu) for every unit, Lambda read from its upper triangle.
void addBlockGradient(const Blocks &bl, const double *params, double *T) {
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

double addLogPrior(const Model &m, const Blocks *blocks, const double *params,
                   double sum) {
  sum += grandMeanPrior(params[0], m.priorMeanK, m.priorVarK).value;
  if (m.useZ) sum += grandMeanPrior(params[1], m.priorMeanZ, m.priorVarZ).value;
  sum += grandMeanPrior(params[grandMeanG(m.useZ)], m.priorMeanG, m.priorVarG).value;

  forEachLevelBlock(m, [&](int family, int o, int n, int center, int fixed) {
    if (!levelPriorApplies(m, family, n, fixed)) return;
    const LevelSums s = levelSums(params + o, n, center != 0);
    const LevelPrior t = levelPrior(m, n, center != 0, s.S, s.m);
    sum -= t.coef * std::log(t.arg);
  });

  if (blocks) sum = addBlockLogDensity(sum, *blocks, params);
  return sum;
}

void addLogPriorGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *T) {
  addPriorTerms(m, params, T);
  if (blocks) addBlockGradient(*blocks, params, T);
}

}  // namespace ressel

// The energy: the negative log posterior, with every effect's common level
// variance integrated out against the inverse-gamma prior, and optionally
// the multivariate-normal term of the covariance blocks.
#include <R.h>
#include <R_ext/Lapack.h>

#include <cmath>
#include <cstring>

#include "Ressel.h"
#include "model/layout.h"
#include "model/likelihood.h"
#include "posterior/posterior.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

// Log posterior of the covariance blocks, added to sum: -1/2 of every unit's
// (x - mu)' Lambda (x - mu). Lambda is factorised once per block and the
// factor serves every unit; the per-unit arithmetic is that of QV2_quadform,
// so the sum is the same to the bit as calling it for each unit.
double addBlockTerms(double sum, const Blocks &bl, const double *params) {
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

}  // namespace

double addLogPrior(const Model &m, const Blocks *blocks, const double *params,
                   double sum) {
  const double dK = params[0] - m.priorMeanK;
  sum += -(dK * dK) / (2 * m.priorVarK);
  if (m.useZ) {
    const double dZ = params[1] - m.priorMeanZ;
    sum += -(dZ * dZ) / (2 * m.priorVarZ);
  }
  const double dG = params[grandMeanG(m.useZ)] - m.priorMeanG;
  sum += -(dG * dG) / (2 * m.priorVarG);

  forEachLevelBlock(m, [&](int family, int o, int n, int center, int fixed) {
    if (n <= 0 || fixed || (family == FamilyZ && !m.useZ)) return;
    const LevelSums s = levelSums(params + o, n, center != 0);
    if (center) {
      const double C = s.S - n * s.m * s.m;
      sum -= (m.igShape + n / 2.0 - 0.5) * std::log(m.igRate + C / 2);
    } else {
      sum -= (m.igShape + n / 2.0) * std::log(m.igRate + s.S / 2);
    }
  });

  if (blocks) sum = addBlockTerms(sum, *blocks, params);
  return sum;
}

double energy(const Model &m, const Blocks *blocks, const double *params,
                    double *logLik, double *predicted) {
  const double L = logLikelihood(m, params, predicted);
  *logLik = L;
  return -addLogPrior(m, blocks, params, L);
}

}  // namespace ressel

extern "C" double LogPosteriorNoCov(const double *params, int nParams,
                                    RESSEL_MODEL_ARGS, double *logLik,
                                    double *predicted) {
  (void)nParams;
  return ressel::energy(RESSEL_MODEL_STRUCT, nullptr, params, logLik,
                              predicted);
}

extern "C" double LogPosterior(const double *params, int nParams,
                               RESSEL_MODEL_ARGS, RESSEL_BLOCK_ARGS,
                               double *logLik, int maxBlockDim,
                               double *predicted) {
  (void)nParams;
  (void)maxBlockDim;
  const ressel::Blocks blocks = RESSEL_BLOCK_STRUCT;
  return ressel::energy(RESSEL_MODEL_STRUCT, &blocks, params, logLik,
                              predicted);
}

// The energy: the negative log posterior, with every effect's common level
// variance integrated out against the inverse-gamma prior, and optionally
// the multivariate-normal term of the covariance blocks.
#include "Ressel.h"
#include "model/layout.h"
#include "model/likelihood.h"
#include "posterior/posterior.h"
#include "posterior/posterior_core.h"

namespace ressel {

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

// The Metropolis and hybrid Monte Carlo steps: each kernel bound to the
// energy and gradient without covariance blocks (internal, for the sampler
// without blocks) and with them (exported raw entry points).
#include "samplers/gibbs/steps.h"

#include "posterior/posterior.h"
#include "samplers/gibbs/kernels.h"

// Each function here wraps the log posterior, and for hybrid Monte Carlo its gradient, in lambdas
// that fix the model arguments, so the kernel supplies only a point and output buffers. The kernel
// moves params in place. A single flag separates the variants: false makes it take *energy as the
// energy at params, true makes it evaluate that point first. A caller on the false path must
// therefore fill *energy before the first step and leave it alone between steps.
extern "C" void metropNoCov(double *params, int nParams, RESSEL_MODEL_ARGS,
                            double *logLik, double *predicted,
                            const double *proposalSd, double *energy) {
  const auto energyAt = [&](const double *x, double *ll, double *pred) {
    return LogPosteriorNoCov(x, nParams, RESSEL_MODEL_PASS, ll, pred);
  };
  ressel::metropolisStep(params, nParams, designDims[0], false, energyAt,
                         logLik, predicted, proposalSd, energy);
}

extern "C" void hybridMCNoCov(double *params, int nParams, double stepSize,
                              double stepSizeRange, int nLeapfrog,
                              const double *mass, RESSEL_MODEL_ARGS,
                              double *logLik, double *predicted,
                              double *energy) {
  const auto energyAt = [&](const double *x, double *ll, double *pred) {
    return LogPosteriorNoCov(x, nParams, RESSEL_MODEL_PASS, ll, pred);
  };
  // Must cover the same terms as energyAt. If they differ, the leapfrog path drifts off the energy
  // the acceptance test uses, and more proposals are rejected.
  const auto gradientAt = [&](const double *x, double *grad) {
    gradLogPosteriorNoCov(x, grad, nParams, RESSEL_MODEL_PASS);
  };
  // False holds because nothing changes the target between steps, so the energy left by one step
  // is still right for the next.
  ressel::hybridStep(params, nParams, designDims[0], stepSize, stepSizeRange,
                     nLeapfrog, mass, false, energyAt, gradientAt, logLik,
                     predicted, energy);
}

// With blocks the sampler redraws the block state between steps, so the
// energy it holds is stale: the current point is evaluated afresh.
extern "C" void QV2_metrop(double *params, int nParams, RESSEL_MODEL_ARGS,
                           RESSEL_BLOCK_ARGS, double *logLik, int maxBlockDim,
                           double *predicted, const double *proposalSd,
                           double *energy) {
  const auto energyAt = [&](const double *x, double *ll, double *pred) {
    return LogPosterior(x, nParams, RESSEL_MODEL_PASS, RESSEL_BLOCK_PASS, ll,
                        maxBlockDim, pred);
  };
  // With nCovBlocks = 2 the caller's *energy is ignored; with 0 it is read, which is why
  // QV2_GibbsSampler evaluates the start point only when it has no blocks.
  ressel::metropolisStep(params, nParams, designDims[0], nCovBlocks > 0,
                         energyAt, logLik, predicted, proposalSd, energy);
}

extern "C" void QV2_hybridMC(double *params, int nParams, double stepSize,
                             double stepSizeRange, int nLeapfrog,
                             const double *mass, RESSEL_MODEL_ARGS,
                             RESSEL_BLOCK_ARGS, double *logLik,
                             int maxBlockDim, double *predicted,
                             double *energy) {
  const auto energyAt = [&](const double *x, double *ll, double *pred) {
    return LogPosterior(x, nParams, RESSEL_MODEL_PASS, RESSEL_BLOCK_PASS, ll,
                        maxBlockDim, pred);
  };
  // Sees the same block state as energyAt throughout the trajectory, since the sampler updates the
  // blocks only after the step returns.
  const auto gradientAt = [&](const double *x, double *grad) {
    gradLogPosterior(x, grad, nParams, RESSEL_MODEL_PASS, RESSEL_BLOCK_PASS,
                     maxBlockDim);
  };
  ressel::hybridStep(params, nParams, designDims[0], stepSize, stepSizeRange,
                     nLeapfrog, mass, nCovBlocks > 0, energyAt, gradientAt,
                     logLik, predicted, energy);
}

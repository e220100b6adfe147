// The Gibbs sampler without covariance blocks: one Metropolis or hybrid
// Monte Carlo step per iteration on the whole parameter vector, with the
// run frame doing the bookkeeping.
#include <cstring>

#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "posterior/posterior.h"
#include "samplers/run_frame.h"
#include "samplers/gibbs/steps.h"

extern "C" SEXP QV2_GibbsSamplerNoCov(
    SEXP nIterations, SEXP startValues, RESSEL_MODEL_SEXPS, SEXP stepSize,
    SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass, SEXP progressEvery,
    SEXP progressFun, SEXP progressEnv, SEXP storePredicted,
    SEXP useMetropolis, SEXP proposalSd, SEXP thin) {
  using namespace ressel;

  // Every check before anything is allocated, the thinning rule first.
  SamplerSetup setup;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  readSamplerSetup(&setup, RESSEL_SAMPLER_SETUP_OBJECTS);
  const Model &m = setup.model.m;
  const KernelSettings &kernel = setup.kernel;
  const int nParams = setup.nParams;

  RunFrame frame;
  frame.init(setup.length, setup.progress, setup.storePredicted, nParams,
             m.nRows());
  double *params = RESSEL_SCRATCH(double, nParams);
  std::memcpy(params, setup.start, (size_t)nParams * sizeof(double));

  frame.open(3, 2);
  double energy = LogPosteriorNoCov(params, nParams, RESSEL_MODEL_FROM_VIEW(m),
                                    frame.logLikAt(1), frame.predictedAt(1));
  if (kernel.useMetropolis != 0) {
    frame.run(params, [&](double *logLik, double *predicted) {
      metropNoCov(params, nParams, RESSEL_MODEL_FROM_VIEW(m), logLik,
                  predicted, kernel.proposalSd, &energy);
    });
  } else {
    frame.run(params, [&](double *logLik, double *predicted) {
      hybridMCNoCov(params, nParams, kernel.stepSize, kernel.stepSizeRange,
                    kernel.nLeapfrog, kernel.mass, RESSEL_MODEL_FROM_VIEW(m),
                    logLik, predicted, &energy);
    });
  }
  return frame.close();
}

// The Gibbs sampler with covariance blocks: per iteration one Metropolis or
// hybrid Monte Carlo step on the whole parameter vector under the current
// block state, then every block's precision matrix from its Wishart full
// conditional, then every block's free means. The run frame does the
// bookkeeping shared with the sampler without blocks.
#include <cmath>
#include <cstring>

#include "Ressel.h"
#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "samplers/blocks/block_state_host.h"
#include "samplers/blocks/block_updates.h"
#include "samplers/run_frame.h"

extern "C" SEXP QV2_GibbsSampler(
    SEXP nIterations, SEXP startValues, SEXP nCovBlocks, SEXP blockUnits,
    SEXP blockDims, SEXP blockStart, SEXP blockMeanFree, RESSEL_MODEL_SEXPS,
    SEXP stepSize, SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
    SEXP wishartDf, SEXP progressEvery, SEXP progressFun, SEXP progressEnv,
    SEXP storePredicted, SEXP useMetropolis, SEXP proposalSd, SEXP thin) {
  using namespace ressel;

  // Every check before anything is allocated, the thinning rule first.
  SamplerSetup setup;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  readSamplerSetup(&setup, RESSEL_SAMPLER_SETUP_OBJECTS);
  const int nParams = setup.nParams;
  const KernelSettings &kernel = setup.kernel;
  const RunLength &length = setup.length;
  const double df = doubleScalar(wishartDf, "wishartDf");
  if (!std::isfinite(df)) fail("'wishartDf' must be a finite number");
  BlockSetup blocks;
  readBlockSetup(&blocks, nCovBlocks, blockUnits, blockDims, blockStart,
                 blockMeanFree, df, nParams);

  const Model &m = setup.model.m;
  const int B = blocks.B, maxDim = blocks.maxBlockDim;
  RunFrame frame;
  frame.init(length, setup.progress, setup.storePredicted, nParams, m.nRows());
  double *params = RESSEL_SCRATCH(double, nParams);
  std::memcpy(params, setup.start, (size_t)nParams * sizeof(double));

  SEXP result = frame.open(5, 4);
  BlockState state;
  openBlockState(&state, blocks, length.nKept, result, 2, 3);
  double *blockMean = state.mean;
  double **blockPrecision = state.precision;

  // Without blocks the steps trust the energy they are given and leave the
  // log likelihood and predictions of a rejected proposal to the caller (the
  // run frame carries them), so the start point is evaluated here as in the
  // sampler without blocks. With blocks every step evaluates the current
  // point under the current block state, and energy is never read.
  double energy = 0.0;
  if (B == 0)
    energy = LogPosterior(params, nParams, RESSEL_MODEL_FROM_VIEW(m), 0,
                          nullptr, nullptr, nullptr, blockMean, blockPrecision,
                          frame.logLikAt(1), 0, frame.predictedAt(1));

  // The target's blocks: the description and the current state.
  const Blocks target{B, blocks.units, blocks.dims, blocks.start, blockMean,
                      blockPrecision};

  // The step brackets its own draws with GetRNGstate/PutRNGstate; the block
  // draws do the same right after it, so one run is one continuing stream
  // and R code run by the progress callback sees the state as saved.
  const auto afterStep = [&](int, int k) {
    if (B == 0) return;
    GetRNGstate();
    updateBlocks(params, B, blocks.units, blocks.dims, blocks.start,
                 blocks.meanFree,
                 blocks.nFree, df, blockMean, blockPrecision);
    PutRNGstate();
    if (k >= 0) keepBlockState(state, blocks, k);
  };

  if (kernel.useMetropolis != 0) {
    frame.run(
        params,
        [&](double *logLik, double *predicted) {
          QV2_metrop(params, nParams, RESSEL_MODEL_FROM_VIEW(m),
                     RESSEL_BLOCK_FROM_VIEW(target), logLik, maxDim, predicted,
                     kernel.proposalSd, &energy);
        },
        afterStep);
  } else {
    frame.run(
        params,
        [&](double *logLik, double *predicted) {
          QV2_hybridMC(params, nParams, kernel.stepSize, kernel.stepSizeRange,
                       kernel.nLeapfrog, kernel.mass,
                       RESSEL_MODEL_FROM_VIEW(m),
                       RESSEL_BLOCK_FROM_VIEW(target), logLik, maxDim,
                       predicted, &energy);
        },
        afterStep);
  }
  UNPROTECT(1);  // working
  return frame.close();
}

// The Gibbs sampler with covariance blocks: per iteration one Metropolis or
// hybrid Monte Carlo step on the whole parameter vector under the current
// block state, then every block's precision matrix from its Wishart full
// conditional, then every block's free means. The run frame does the
// bookkeeping shared with the sampler without blocks.
#include <cmath>
#include <cstring>

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"
#include "samplers/block_updates.h"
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
  readSamplerSetup(&setup, nIterations, startValues, modelObjects, stepSize,
                   stepSizeRange, nLeapfrog, mass, progressEvery, progressFun,
                   progressEnv, storePredicted, useMetropolis, proposalSd,
                   thin);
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

  // The block state: means 0 and precision matrices I at the start. The
  // means come from R_alloc, so an error or interrupt leaves nothing behind.
  const size_t meanSize = (size_t)B * maxDim;
  double *blockMean = (double *)R_alloc(meanSize + 1, sizeof(double));
  std::memset(blockMean, 0, (meanSize + 1) * sizeof(double));
  double **blockPrecision = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  double **keptPrecision = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));

  SEXP result = frame.open(5, 4);
  SEXP meanChain = Rf_allocMatrix(REALSXP, B * maxDim, length.nKept);
  SET_VECTOR_ELT(result, 2, meanChain);
  double *meanChainData = REAL(meanChain);
  SEXP precisionChains = Rf_allocVector(VECSXP, B);
  SET_VECTOR_ELT(result, 3, precisionChains);
  // The working matrices are not returned; one list protects them all.
  SEXP working = PROTECT(Rf_allocVector(VECSXP, B));
  for (int b = 0; b < B; ++b) {
    const int d = blocks.dims[b];
    SEXP P = Rf_allocMatrix(REALSXP, d, d);
    SET_VECTOR_ELT(working, b, P);
    blockPrecision[b] = REAL(P);
    std::memset(blockPrecision[b], 0, (size_t)d * d * sizeof(double));
    for (int j = 0; j < d; ++j) blockPrecision[b][j + j * d] = 1.0;
    SEXP kept = alloc3Darray(REALSXP, d, d, length.nKept);
    SET_VECTOR_ELT(precisionChains, b, kept);
    keptPrecision[b] = REAL(kept);
  }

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

  int *units = const_cast<int *>(blocks.units);
  int *dims = const_cast<int *>(blocks.dims);
  int *starts = const_cast<int *>(blocks.start);

  // The step brackets its own draws with GetRNGstate/PutRNGstate; the block
  // draws do the same right after it, so one run is one continuing stream
  // and R code run by the progress callback sees the state as saved.
  const auto afterStep = [&](int, int k) {
    if (B == 0) return;
    GetRNGstate();
    updateBlocks(params, B, units, dims, starts, blocks.meanFree,
                 blocks.nFree, df, blockMean, blockPrecision);
    PutRNGstate();
    if (k < 0) return;
    for (int b = 0; b < B; ++b) {
      const size_t dd = (size_t)dims[b] * dims[b];
      std::memcpy(keptPrecision[b] + (size_t)k * dd, blockPrecision[b],
                  dd * sizeof(double));
    }
    if (meanSize > 0)
      std::memcpy(meanChainData + (size_t)k * meanSize, blockMean,
                  meanSize * sizeof(double));
  };

  if (kernel.useMetropolis != 0) {
    frame.run(
        params,
        [&](double *logLik, double *predicted) {
          QV2_metrop(params, nParams, RESSEL_MODEL_FROM_VIEW(m), B, units,
                     dims, starts, blockMean, blockPrecision, logLik, maxDim,
                     predicted, kernel.proposalSd, &energy);
        },
        afterStep);
  } else {
    frame.run(
        params,
        [&](double *logLik, double *predicted) {
          QV2_hybridMC(params, nParams, kernel.stepSize, kernel.stepSizeRange,
                       kernel.nLeapfrog, kernel.mass,
                       RESSEL_MODEL_FROM_VIEW(m), B, units, dims, starts,
                       blockMean, blockPrecision, logLik, maxDim, predicted,
                       &energy);
        },
        afterStep);
  }
  UNPROTECT(1);  // working
  return frame.close();
}

// Setup and per-iteration bookkeeping of a sampler run.
#include "samplers/run_frame.h"

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"

namespace ressel {

void readRunLength(RunLength *out, SEXP nIterations, SEXP useMetropolis,
                   SEXP thin) {
  out->nIterations = intScalarAtLeast(nIterations, "nIterations", 0);
  out->useMetropolis = intScalar(useMetropolis, "useMetropolis");
  out->thinInterval = 1;
  if (out->useMetropolis != 0) {
    const int t = intScalar(thin, "thin");
    // Kept columns are n / thin - 1: a thin below 1 has no meaning.
    if (t < 1)
      fail("'thin' must be at least 1 with Metropolis steps, not %d", t);
    out->thinInterval = t;
  }
  // With nIterations 0 the interval is still at least 1, so the run ends here. Past this line
  // nKept is at least 1.
  if (out->thinInterval > out->nIterations)
    Rf_error("Thinning interval larger than number of iterations.");
  // Integer division drops an incomplete last interval: 10 iterations with thin 3 give 3 columns,
  // filled by keep() at iterations 3, 6 and 9, and iteration 10 is not kept.
  out->nKept = out->nIterations / out->thinInterval;
}

void readKernel(KernelSettings *out, int useMetropolis, SEXP stepSize,
                SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
                SEXP proposalSd, R_xlen_t nParams) {
  out->useMetropolis = useMetropolis;
  out->stepSize = doubleScalar(stepSize, "stepSize");
  out->stepSizeRange = doubleScalar(stepSizeRange, "stepSizeRange");
  out->nLeapfrog = intScalar(nLeapfrog, "nLeapfrog");
  out->mass = doubleVector(mass, "mass", nParams);
  out->proposalSd = doubleVector(proposalSd, "proposalSd", nParams);
}

void readProgress(ProgressSettings *out, SEXP progressEvery, SEXP progressFun,
                  SEXP progressEnv) {
  out->every = intScalarAtLeast(progressEvery, "progressEvery", 0);
  out->fun = progressFun;
  out->env = progressEnv;
  // With every 0, fun and env stay unchecked, so any use of them must first test every > 0, as
  // progressCall() and pollIteration() do.
  if (out->every > 0) {
    checkFunction(progressFun, "progressFun");
    checkEnvironment(progressEnv, "progressEnv");
  }
}

SEXP progressCall(const ProgressSettings &progress) {
  // The R_NilValue argument only holds the place that pollIteration() overwrites with the
  // iteration number.
  return progress.every > 0 ? Rf_lang2(progress.fun, R_NilValue) : R_NilValue;
}

void pollIteration(const ProgressSettings &progress, SEXP call, int n) {
  R_CheckUserInterrupt();
  // The first test also keeps n % 0 from being evaluated when progress is off.
  if (progress.every > 0 && n % progress.every == 0) {
    // A fresh value per call: the callback may keep the one it was given.
    SETCADR(call, Rf_ScalarInteger(n));
    Rf_eval(call, progress.env);
  }
}

void readSamplerSetup(SamplerSetup *out, SEXP nIterations, SEXP startValues,
                      const SEXP *modelObjects, SEXP stepSize,
                      SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
                      SEXP progressEvery, SEXP progressFun, SEXP progressEnv,
                      SEXP storePredicted, SEXP useMetropolis,
                      SEXP proposalSd, SEXP thin) {
  readRunLength(&out->length, nIterations, useMetropolis, thin);
  out->start = readModelAt(&out->model, modelObjects, startValues, "startValues",
                           &out->nParams);
  // A chain from a non-finite point would only ever hold NA.
  checkFinite(out->start, out->nParams, "startValues");
  // This must follow readModelAt(), which sets the nParams that the lengths of mass and proposalSd
  // are checked against.
  readKernel(&out->kernel, out->length.useMetropolis, stepSize, stepSizeRange,
             nLeapfrog, mass, proposalSd, out->nParams);
  readProgress(&out->progress, progressEvery, progressFun, progressEnv);
  out->storePredicted = intScalar(storePredicted, "storePredicted") != 0;
}

void RunFrame::init(const RunLength &len, const ProgressSettings &prog,
                    bool storePredictions, int nParamsRun, int nRowsRun) {
  length = len;
  progress = prog;
  storePredicted = storePredictions;
  nParams = nParamsRun;
  nRows = nRowsRun;
  result = chain = logLikTrace = predictedTrace = progressCall = R_NilValue;
  chainData = logLikData = predictedData = nullptr;
}

SEXP RunFrame::open(int nResult, int predictedSlot) {
  // The list is protected first, and each later vector goes into it before the next allocation,
  // which could otherwise let the garbage collector reclaim it.
  result = PROTECT(Rf_allocVector(VECSXP, nResult));
  const int N = length.nIterations;

  if (storePredicted) {
    predictedTrace = alloc3Darray(REALSXP, nRows, 2, N);
    SET_VECTOR_ELT(result, predictedSlot, predictedTrace);
    predictedData = REAL(predictedTrace);
  } else {
    // Without stored predictions the caller gets a single NA in this slot, while the steps write
    // to a scratch buffer outside the result.
    predictedTrace = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(result, predictedSlot, predictedTrace);
    REAL(predictedTrace)[0] = NA_REAL;
    // R reclaims this even if the run is interrupted.
    predictedData = (double *)R_alloc(2 * (size_t)nRows + 1, sizeof(double));
  }

  chain = Rf_allocMatrix(REALSXP, nParams, length.nKept);
  SET_VECTOR_ELT(result, 0, chain);
  chainData = REAL(chain);
  logLikTrace = Rf_allocVector(REALSXP, N);
  SET_VECTOR_ELT(result, 1, logLikTrace);
  logLikData = REAL(logLikTrace);

  // The qualified name is needed because the member progressCall hides the function. This is the
  // second of the kProtected objects that close() releases.
  progressCall = PROTECT(ressel::progressCall(progress));
  return result;
}

void RunFrame::beginIteration(int n) {
  pollIteration(progress, progressCall, n);
  // A rejecting step leaves these alone, so they must already describe the
  // chain's state: carry the previous iteration's values.
  if (n >= 2) {
    // Iterations count from 1 and the array from 0, so n = 2 copies element 0 into element 1.
    // Iteration 1 has no predecessor and keeps what the start evaluation put there.
    logLikData[n - 1] = logLikData[n - 2];
    // Without storage predictedAt() returns the same buffer for every n, so the previous values
    // are already in place and a copy would overlap itself.
    if (storePredicted)
      std::memcpy(predictedAt(n), predictedAt(n - 1),
                  2 * (size_t)nRows * sizeof(double));
  }
}

}  // namespace ressel

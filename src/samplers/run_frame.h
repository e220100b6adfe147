// The frame of one sampler run, shared by the samplers without and with
// covariance blocks: the run length and thinning rule, the kernel and
// progress settings, the result objects with the kept samples, and the
// per-iteration bookkeeping (interrupt check, progress callback, carrying
// the log likelihood and the predictions of a rejected step forward).
//
// A sampler uses it in this order; nothing is allocated before step 3:
//   1. readRunLength() first of all, so that the thinning error comes
//      before any other check;
//   2. readKernel(), readProgress() and its own argument checks (both
//      steps 1 and 2 are readSamplerSetup()), then RunFrame::init() (no
//      allocation);
//   3. RunFrame::open(nResult, predictedSlot): allocates the result list
//      with the chain at element 0, the log-likelihood trace at 1 and the
//      predictions at predictedSlot, and protects RunFrame::kProtected
//      objects. The sampler may fill its other elements itself (they are
//      protected by the list);
//   4. the start evaluation into logLikAt(1) and predictedAt(1), if any;
//   5. run(params, step[, afterStep]): for n = 1..nIterations it polls for
//      an interrupt, calls the progress callback at multiples of
//      progressEvery, copies iteration n-1's log likelihood and
//      predictions into iteration n's place, calls step(logLik, predicted)
//      with iteration n's place, keeps params when n is a multiple of the
//      thinning interval, and then calls afterStep(n, kept), kept being the
//      kept column index or -1;
//   6. close(): unprotects what open() protected and returns the list
//      (the sampler first unprotects whatever it protected after open()).
//
// Everything here is trivially destructible and the scratch comes from
// R_alloc, so an error or interrupt may unwind through a run at any point.
#ifndef RESSEL_RUN_FRAME_H
#define RESSEL_RUN_FRAME_H

#include <R.h>
#include <Rinternals.h>

#include <cstring>

#include "model/model_args.h"
#include "model/model_host.h"

namespace ressel {

struct RunLength {
  int nIterations;
  int useMetropolis;
  int thinInterval;  // thin with Metropolis steps, 1 with hybrid steps
  int nKept;         // nIterations / thinInterval
};

// Reads nIterations (not negative), useMetropolis and, with Metropolis
// steps only, thin (at least 1), then applies the thinning rule:
// "Thinning interval larger than number of iterations." when it exceeds
// nIterations (so nIterations 0 always ends there).
void readRunLength(RunLength *out, SEXP nIterations, SEXP useMetropolis,
                   SEXP thin);

// The settings of both kernels, checked whichever kernel runs: stepSize and
// stepSizeRange double values, nLeapfrog a number, mass and proposalSd
// double vectors of length nParams.
struct KernelSettings {
  int useMetropolis;
  double stepSize, stepSizeRange;
  int nLeapfrog;
  const double *mass;
  const double *proposalSd;
};
void readKernel(KernelSettings *out, int useMetropolis, SEXP stepSize,
                SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
                SEXP proposalSd, R_xlen_t nParams);

// progressEvery not negative; with progressEvery > 0, progressFun must be a
// function and progressEnv an environment (otherwise they are not read).
struct ProgressSettings {
  int every;
  SEXP fun, env;
};
void readProgress(ProgressSettings *out, SEXP progressEvery, SEXP progressFun,
                  SEXP progressEnv);
// The call of the callback (unprotected; R_NilValue without progress), and
// what every iteration n does first: the interrupt check and, at multiples
// of progressEvery, the callback with n.
SEXP progressCall(const ProgressSettings &progress);
void pollIteration(const ProgressSettings &progress, SEXP call, int n);

// Everything both samplers read from R before anything is allocated: the
// run length (the thinning rule first), the model arguments and the start
// (every element finite), the kernel settings, the progress callback and the
// predictions switch.
struct SamplerSetup {
  RunLength length;
  HostModel model;
  const double *start;
  int nParams;
  KernelSettings kernel;
  ProgressSettings progress;
  bool storePredicted;
};
// readSamplerSetup's objects after out, as both samplers name them.
#define RESSEL_SAMPLER_SETUP_OBJECTS                                         \
  nIterations, startValues, modelObjects, stepSize, stepSizeRange, nLeapfrog, \
      mass, progressEvery, progressFun, progressEnv, storePredicted,          \
      useMetropolis, proposalSd, thin
void readSamplerSetup(SamplerSetup *out, SEXP nIterations, SEXP startValues,
                      const SEXP *modelObjects, SEXP stepSize,
                      SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
                      SEXP progressEvery, SEXP progressFun, SEXP progressEnv,
                      SEXP storePredicted, SEXP useMetropolis,
                      SEXP proposalSd, SEXP thin);

struct RunFrame {
  // Objects protected by open() and released by close().
  static constexpr int kProtected = 2;

  RunLength length;
  ProgressSettings progress;
  bool storePredicted;
  int nParams, nRows;

  SEXP result, chain, logLikTrace, predictedTrace, progressCall;
  double *chainData, *logLikData;
  // The nRows x 2 x nIterations array, or one nRows x 2 scratch buffer
  // that every iteration reuses when predictions are not stored.
  double *predictedData;

  void init(const RunLength &len, const ProgressSettings &prog,
            bool storePredictions, int nParamsRun, int nRowsRun);
  SEXP open(int nResult, int predictedSlot);
  SEXP close() {
    UNPROTECT(kProtected);
    return result;
  }

  double *logLikAt(int n) const { return logLikData + (n - 1); }
  double *predictedAt(int n) const {
    return storePredicted ? predictedData + (size_t)(n - 1) * 2 * nRows
                          : predictedData;
  }

  // Interrupt check, progress callback and carry, before the step of n.
  void beginIteration(int n);
  // Stores params if n is kept; returns the kept column or -1.
  int keep(int n, const double *params) {
    if (n % length.thinInterval != 0) return -1;
    const int k = n / length.thinInterval - 1;
    std::memcpy(chainData + (size_t)k * nParams, params,
                (size_t)nParams * sizeof(double));
    return k;
  }

  template <class Step, class AfterStep>
  void run(const double *params, const Step &step, const AfterStep &after) {
    for (int n = 1; n <= length.nIterations; ++n) {
      beginIteration(n);
      step(logLikAt(n), predictedAt(n));
      after(n, keep(n, params));
    }
  }
  template <class Step>
  void run(const double *params, const Step &step) {
    run(params, step, [](int, int) {});
  }
};

}  // namespace ressel

#endif

// RNutsSampler: one chain of the no-U-turn kernel, warmup and sampling in one
// call, for models without and with covariance blocks.
//
// .Call("RNutsSampler", nWarmup, nIterations, startValues, <the 26 model
//       objects>, nCovBlocks, blockUnits, blockDims, blockStart,
//       blockMeanFree, wishartDf, settings, progressEvery, progressFun,
//       progressEnv)
//
// settings: see nuts_settings_host.h; the run itself: nuts_chain.h.
//
// Result (named list): draws (nParams x nKept), logLik (nKept), per
// iteration of warmup and sampling acceptStat, treeDepth, nLeapfrog,
// divergent, energy (the Hamiltonian of the draw), nReflections and
// nRefractions (momentum reflections and refractions at the jumps over
// the iteration's trajectory, step-size searches not counted), then stepSize,
// inverseMetric (as used in sampling; its diagonal for the sparse metric),
// metric ("sparse", "dense" or "diag"), gradientsWarmup, gradientsSampling,
// timing (seconds: total, metric and evaluation, the last two NA unless
// profiled, then warmup and sampling, which add up to total), sparseMetric
// (the sparse metric's whole state as the run ended, for
// settings$sparseMetric of a run that goes on; NULL for the others),
// localState (the level updates' adapted state as the run ended, for
// settings$localState of a run that goes on; NULL without level updates),
// and with blocks blockMean ((B * maxBlockDim) x nKept) and blockPrecision
// (list of d x d x nKept arrays).
//
// Every argument is read and checked before anything is allocated; all
// storage comes from R (R_alloc or protected objects), so an error or an
// interrupt may unwind through the run at any point.
#include <cmath>
#include <cstring>

#include "Ressel.h"
#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "model/layout.h"
#include "model/model_host.h"
#include "samplers/blocks/block_state_host.h"
#include "samplers/nuts/nuts_chain.h"
#include "samplers/nuts/nuts_settings_host.h"
#include "samplers/run_frame.h"

namespace {

enum Slot {
  kDraws, kLogLik, kAcceptStat, kTreeDepth, kNLeapfrog, kDivergent, kEnergy,
  kNReflections, kNRefractions, kStepSize, kInverseMetric, kMetric,
  kGradientsWarmup, kGradientsSampling, kTiming, kSparseMetric, kLocalState, kBlockMean,
  kBlockPrecision,
  kSlots
};
const char *const kSlotNames[] = {
    "draws",        "logLik",        "acceptStat",      "treeDepth",
    "nLeapfrog",    "divergent",     "energy",          "nReflections",
    "nRefractions", "stepSize",      "inverseMetric",   "metric",
    "gradientsWarmup",
    "gradientsSampling", "timing",   "sparseMetric",    "localState",
    "blockMean",    "blockPrecision"};
const char *const kTimingNames[] = {"total", "metric", "evaluation", "warmup",
                                    "sampling"};

// The progress settings and call that every iteration polls.
struct Progress {
  ressel::ProgressSettings settings;
  SEXP call;

  static void begin(int n, void *context) {
    const Progress &p = *static_cast<const Progress *>(context);
    ressel::pollIteration(p.settings, p.call, n);
  }
};

SEXP namedList(const char *const *names, int n) {
  SEXP x = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(x, R_NamesSymbol, nm);
  for (int k = 0; k < n; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  UNPROTECT(1);
  return x;
}

}  // namespace

extern "C" SEXP RNutsSampler(SEXP nWarmup, SEXP nIterations, SEXP startValues,
                             RESSEL_MODEL_SEXPS, SEXP nCovBlocks,
                             SEXP blockUnits, SEXP blockDims, SEXP blockStart,
                             SEXP blockMeanFree, SEXP wishartDf, SEXP settings,
                             SEXP progressEvery, SEXP progressFun,
                             SEXP progressEnv) {
  using namespace ressel;

  // Every check before anything is allocated.
  NutsChain run;
  run.nWarmup = intScalarAtLeast(nWarmup, "nWarmup", 0);
  run.nIterations = intScalarAtLeast(nIterations, "nIterations", 0);
  HostModel model;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  int n = 0;
  const double *start = readModelAt(&model, modelObjects, startValues, "startValues", &n);
  run.model = model.m;
  run.nParams = n;
  run.nRows = model.m.nRows();
  checkFinite(start, n, "startValues");
  run.wishartDf = doubleScalar(wishartDf, "wishartDf");
  if (!std::isfinite(run.wishartDf)) fail("'wishartDf' must be a finite number");
  readBlockSetupIfAny(&run.blocks, nCovBlocks, blockUnits, blockDims,
                      blockStart, blockMeanFree, run.wishartDf, n);
  SEXP given;
  readNutsSettings(&run.settings, &given, settings, n);
  const NutsSettings &s = run.settings;
  readShiftMoves(&run.shift, settings, run.model, n);
  readLocalUpdates(&run.local, settings, run.model, run.blocks);
  if (run.nIterations > 0 && s.thin > run.nIterations)
    fail("'settings$thin' (%d) must not exceed 'nIterations' (%d)", s.thin,
         run.nIterations);
  run.nKept = run.nIterations / s.thin;
  Progress progress;
  readProgress(&progress.settings, progressEvery, progressFun, progressEnv);

  const int B = run.blocks.B;
  const int N = run.nWarmup + run.nIterations;
  const int nSlots = B > 0 ? kSlots : kBlockMean;
  SEXP result = PROTECT(namedList(kSlotNames, nSlots));

  // The inverse metric lives in the returned object from the start.
  SEXP inverse = s.dense ? Rf_allocMatrix(REALSXP, n, n) : Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, kInverseMetric, inverse);
  SET_VECTOR_ELT(result, kMetric,
                 Rf_mkString(s.sparse ? "sparse" : (s.dense ? "dense" : "diag")));
  NutsMetric metric{n, s.dense != 0, REAL(inverse),
                    (double *)R_alloc(s.dense ? (size_t)n * n + 1 : (size_t)n + 1,
                                      sizeof(double)),
                    s.exact == 0};
  if (s.sparse) {
    metric.sparse = (SparseMetric *)R_alloc(1, sizeof(SparseMetric));
    const Blocks structure{B, run.blocks.units, run.blocks.dims, run.blocks.start,
                           nullptr, nullptr};
    sparseStructure(metric.sparse, run.model, B > 0 ? &structure : nullptr, n,
                    kSparseMaxGroup);
  }
  // A state carried over from an earlier run replaces the start from the
  // curvature (the settings made sure the metric is sparse).
  SEXP carried =
      settings == R_NilValue ? R_NilValue : getListElement(settings, "sparseMetric");
  if (carried != R_NilValue) {
    const SparseMetric &sm = *metric.sparse;
    const size_t size = sparseStateSize(sm);
    if (TYPEOF(carried) != REALSXP || (size_t)Rf_xlength(carried) != size) {
      UNPROTECT(1);
      fail("'settings$sparseMetric' must be the %lld numbers a run of this model "
           "returned", (long long)size);
    }
    std::memcpy(sm.A, REAL(carried), size * sizeof(double));
    if (!sparseStateUsable(sm)) {
      UNPROTECT(1);
      fail("'settings$sparseMetric' is not a usable metric (values not finite, or "
           "factor diagonals not positive)");
    }
    sparseInverseDiagonal(sm, metric.inverse);
  }
  // The state as the run ends, for a run that goes on.
  if (s.sparse)
    SET_VECTOR_ELT(result, kSparseMetric,
                   Rf_allocVector(REALSXP, sparseStateSize(*metric.sparse)));
  // The rows in fixed ranges: the same draws for any number of threads.
  initRowRanges(&run.ranges, run.model, n, s.threads, s.exact != 0);
  const bool givenMatrix =
      given != R_NilValue && Rf_getAttrib(given, R_DimSymbol) != R_NilValue;
  if (carried == R_NilValue &&
      !setInitialMetric(&metric, given == R_NilValue ? nullptr : REAL(given),
                        givenMatrix)) {
    UNPROTECT(1);
    fail("'settings$inverseMetric' must be %s",
         s.dense ? "a positive-definite matrix" : "positive and finite");
  }

  SEXP draws = Rf_allocMatrix(REALSXP, n, run.nKept);
  SET_VECTOR_ELT(result, kDraws, draws);
  run.draws = REAL(draws);
  SEXP logLik = Rf_allocVector(REALSXP, run.nKept);
  SET_VECTOR_ELT(result, kLogLik, logLik);
  run.logLik = REAL(logLik);
  // One record per iteration, warmup first; the list protects each.
  const auto perIteration = [&](Slot slot, SEXPTYPE type) {
    SEXP x = Rf_allocVector(type, N);
    SET_VECTOR_ELT(result, slot, x);
    return x;
  };
  run.acceptStat = REAL(perIteration(kAcceptStat, REALSXP));
  run.treeDepth = INTEGER(perIteration(kTreeDepth, INTSXP));
  run.nLeapfrog = INTEGER(perIteration(kNLeapfrog, INTSXP));
  run.divergent = LOGICAL(perIteration(kDivergent, LGLSXP));
  run.energy = REAL(perIteration(kEnergy, REALSXP));
  run.nReflections = INTEGER(perIteration(kNReflections, INTSXP));
  run.nRefractions = INTEGER(perIteration(kNRefractions, INTSXP));

  // Block state as in the block sampler; the working matrices stay
  // protected through the run.
  openBlockState(&run.blockState, run.blocks, run.nKept, result,
                 B > 0 ? kBlockMean : -1, kBlockPrecision);
  progress.call = PROTECT(progressCall(progress.settings));
  run.beginIteration = Progress::begin;
  run.context = &progress;

  if (!runNutsChain(run, start, metric))
    fail("'startValues' must be a point of positive posterior density "
         "(its energy is %g)", run.startEnergy);

  if (run.local.nBlocks > 0) {
    SEXP local = Rf_allocVector(REALSXP, (R_xlen_t)ressel::localStateSize(run.local));
    SET_VECTOR_ELT(result, kLocalState, local);
    ressel::localStateGet(run.local, REAL(local));
  }
  if (s.sparse)
    std::memcpy(REAL(VECTOR_ELT(result, kSparseMetric)), metric.sparse->A,
                sparseStateSize(*metric.sparse) * sizeof(double));
  SET_VECTOR_ELT(result, kStepSize, Rf_ScalarReal(run.stepSize));
  SET_VECTOR_ELT(result, kGradientsWarmup, Rf_ScalarReal(run.gradientsWarmup));
  SET_VECTOR_ELT(result, kGradientsSampling,
                 Rf_ScalarReal(run.gradientsSampling));
  SEXP timing = Rf_allocVector(REALSXP, 5);
  SET_VECTOR_ELT(result, kTiming, timing);
  const double seconds[] = {run.totalSeconds, run.metricSeconds,
                            run.evaluationSeconds, run.warmupSeconds,
                            run.samplingSeconds};
  SEXP tn = Rf_allocVector(STRSXP, 5);
  Rf_setAttrib(timing, R_NamesSymbol, tn);
  for (int k = 0; k < 5; ++k) {
    REAL(timing)[k] = seconds[k];
    SET_STRING_ELT(tn, k, Rf_mkChar(kTimingNames[k]));
  }
  UNPROTECT(3);
  return result;
}

// RNutsSampler: one chain of the no-U-turn kernel, warmup and sampling in one
// call, for models without and with covariance blocks. With blocks every
// iteration is one no-U-turn transition on the parameters under the current
// block state, then the block precision and mean draws of the block sampler.
//
// .Call("RNutsSampler", nWarmup, nIterations, startValues, <the 26 model
//       arguments>, nCovBlocks, blockUnits, blockDims, blockStart,
//       blockMeanFree, wishartDf, settings, progressEvery, progressFun,
//       progressEnv)
//
// Internal, for the tests: RBoundaryTrajectory (at the end of this file)
// runs leapfrog steps of the kernel from a given position and momentum.
//
// settings (a named list; every entry optional):
//   stepSize 0.1 (initial), findStepSize 0 (1: search a first step size by
//   doubling or halving), maxTreeDepth 10, adaptDelta 0.8, metric "sparse"
//   (metric_sparse.h; or "dense", "diag"), inverseMetric (the initial
//   inverse metric: an nParams vector or nParams x nParams matrix,
//   "identity", or "curvature", the default: the inverse Hessian at the
//   mode found from startValues, made positive definite), adaptStepSize 1,
//   adaptMetric 1, initBuffer 50, baseWindow 200 (50 from the identity or
//   with the sparse metric),
//   termBuffer 50, shrinkTarget "previous" ("diagonal" from the identity;
//   or "identity": shrinkScale * I), shrinkWeight nParams (25 from the
//   identity), shrinkScale 1e-3, divergenceThreshold
//   1000, thin 1 (sampling phase), gamma 0.05, t0 10, kappa 0.75 (dual
//   averaging), profile 0 (1: time the metric and the evaluations),
//   trajectory "nuts" ("static": fixed-length hybrid Monte Carlo with the
//   same metric, warmup and drift, nLeapfrog 10 steps per transition of
//   the step size times 1 + stepSizeJitter (2u - 1), stepSizeJitter 0.1,
//   and a Metropolis test; maxTreeDepth is then not used), boundaries 1
//   (model type 1 only, where the energy jumps where a row's capacity
//   passes its set size: the drift reflects or refracts there, boundaries.h;
//   0 leaves the plain leapfrog; the other types have no jumps and always
//   run the plain leapfrog), threads 1 (the transitions' evaluations over
//   fixed row ranges on that many threads; the draws do not depend on it).
//
// Warmup: the step size adapts by dual averaging in every warmup iteration;
// the metric is re-estimated at the end of each slow window (the first
// after initBuffer iterations, each next one twice as long, the last
// stretched to end termBuffer before the end of warmup), shrunk as
// (n / (n + w)) S + (w / (n + w)) T; after each update the step size is
// searched afresh and dual averaging restarts. Sampling uses the averaged
// step size.
//
// Result (named list): draws (nParams x nKept), logLik (nKept), per
// iteration of warmup and sampling acceptStat, treeDepth, nLeapfrog,
// divergent, energy (the Hamiltonian of the draw), nReflections and
// nRefractions (momentum reflections and refractions at the jumps over
// the iteration's trajectory, step-size searches not counted), then stepSize,
// inverseMetric (as used in sampling; its diagonal for the sparse metric),
// metric ("sparse", "dense" or "diag"), gradientsWarmup, gradientsSampling,
// timing (total, metric, evaluation seconds; the last two NA unless
// profiled), and with blocks blockMean ((B * maxBlockDim) x nKept) and
// blockPrecision (list of d x d x nKept arrays).
//
// Every argument is read and checked before anything is allocated; all
// storage comes from R (R_alloc or protected objects), so an error or an
// interrupt may unwind through the run at any point. R's generator state is
// loaded and saved around each iteration, so the progress callback sees it
// saved.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"
#include "posterior/posterior.h"
#include "posterior/posterior_core.h"
#include "samplers/block_updates.h"
#include "samplers/nuts.h"
#include "samplers/nuts_adapt.h"
#include "samplers/nuts_curvature.h"
#include "samplers/run_frame.h"

namespace {

using ressel::fail;

// The default metric is the sparse one at every size: on the scaling
// benchmark's designs (65 to 1,925 parameters) it gave more ESS per
// gradient than the dense metric (which estimates a full covariance from
// 200 draws, a noisy estimate from 125 parameters on) at a cost per step
// that grows linearly instead of with the square. Above this many
// parameters the mode search keeps no n x n matrix.
constexpr int kDenseMaxParams = 500;
constexpr int kMaxWindows = 64;

// ---- settings ---------------------------------------------------------------

const char *const kSettingNames[] = {
    "stepSize",    "findStepSize",  "maxTreeDepth", "adaptDelta",
    "metric",      "inverseMetric", "adaptStepSize", "adaptMetric",
    "initBuffer",  "baseWindow",    "termBuffer",   "shrinkWeight",
    "shrinkTarget", "shrinkScale",  "divergenceThreshold", "thin",
    "gamma",       "t0",            "kappa",        "profile",
    "trajectory",  "nLeapfrog",     "stepSizeJitter", "boundaries",
    "threads"};

struct NutsSettings {
  double stepSize, adaptDelta, shrinkWeight, shrinkScale, maxDeltaH;
  double gamma, t0, kappa;
  int findStepSize, maxTreeDepth, adaptStepSize, adaptMetric;
  int initBuffer, baseWindow, termBuffer, thin, profile;
  int dense, shrinkTarget;
  int trajectory, nLeapfrog, boundaries, threads;
  double jitter;
  int initMetric;      // kInitIdentity, kInitCurvature or kInitGiven
  SEXP inverseMetric;  // the given matrix or vector, else R_NilValue
};

enum InitMetric { kInitIdentity = 0, kInitCurvature = 1, kInitGiven = 2 };
// Without an inverseMetric setting the metric starts from the curvature at
// the mode: on the 320-row design that gave 2.2 times the minimum bulk ESS
// per second of the identity start (157 against 72 per second, 4 chains of
// 1000 draws, warmup and the mode search included), mostly through a
// warmup of a fifth of the gradients.
constexpr int kInitDefault = kInitCurvature;

struct SettingName {
  char text[96];
  explicit SettingName(const char *name) {
    std::snprintf(text, sizeof text, "settings$%s", name);
  }
};

SEXP entry(SEXP settings, const char *name) {
  return getListElement(settings, name);
}

double settingDouble(SEXP settings, const char *name, double byDefault) {
  SEXP x = entry(settings, name);
  if (x == R_NilValue) return byDefault;
  const SettingName label(name);
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || Rf_xlength(x) != 1)
    fail("'%s' must be a single number", label.text);
  const double v = Rf_asReal(x);
  if (!std::isfinite(v)) fail("'%s' must be a finite number", label.text);
  return v;
}

int settingInt(SEXP settings, const char *name, int byDefault, int lowest) {
  SEXP x = entry(settings, name);
  if (x == R_NilValue) return byDefault;
  const SettingName label(name);
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) ||
      Rf_xlength(x) != 1)
    fail("'%s' must be a single whole number", label.text);
  const double v = Rf_asReal(x);
  if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9)
    fail("'%s' must be a single whole number", label.text);
  if (v < lowest) fail("'%s' must be at least %d, not %d", label.text, lowest, (int)v);
  return (int)v;
}

int settingFlag(SEXP settings, const char *name, int byDefault) {
  const int v = settingInt(settings, name, byDefault, 0);
  if (v > 1) fail("'settings$%s' must be 0 or 1, not %d", name, v);
  return v;
}

// Index of the entry's string among choices.
int settingChoice(SEXP settings, const char *name, const char *const *choices,
                  int nChoices, int byDefault) {
  SEXP x = entry(settings, name);
  if (x == R_NilValue) return byDefault;
  if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 1 && STRING_ELT(x, 0) != NA_STRING) {
    const char *s = R_CHAR(STRING_ELT(x, 0));
    for (int k = 0; k < nChoices; ++k)
      if (std::strcmp(s, choices[k]) == 0) return k;
  }
  char list[128] = "";
  for (int k = 0; k < nChoices; ++k) {
    std::strncat(list, k == 0 ? "\"" : (k + 1 == nChoices ? " or \"" : ", \""),
                 sizeof list - std::strlen(list) - 1);
    std::strncat(list, choices[k], sizeof list - std::strlen(list) - 1);
    std::strncat(list, "\"", sizeof list - std::strlen(list) - 1);
  }
  fail("'settings$%s' must be %s", name, list);
}

enum Trajectory { kTrajectoryNuts = 0, kTrajectoryStatic = 1 };
enum MetricKind { kMetricDiag = 0, kMetricDense = 1, kMetricSparse = 2 };
// Local groups of the sparse metric hold at most this many parameters.
constexpr int kSparseMaxGroup = 32;
// Weight, in draws, of the metric in use when a window rescales the sparse
// metric to the window's marginal variances.
constexpr double kSparseRescaleWeight = 10.0;

void readSettings(NutsSettings *s, SEXP settings, int nParams) {
  if (settings != R_NilValue) {
    if (TYPEOF(settings) != VECSXP) fail("'settings' must be a named list");
    const R_xlen_t len = Rf_xlength(settings);
    SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
    if (len > 0 && TYPEOF(names) != STRSXP) fail("'settings' must be a named list");
    for (R_xlen_t i = 0; i < len; ++i) {
      const char *nm = R_CHAR(STRING_ELT(names, i));
      bool known = false;
      for (const char *k : kSettingNames) known = known || std::strcmp(nm, k) == 0;
      if (!known) fail("'settings' has an unknown entry '%s'", nm);
      for (R_xlen_t j = 0; j < i; ++j)
        if (std::strcmp(nm, R_CHAR(STRING_ELT(names, j))) == 0)
          fail("'settings' has the entry '%s' more than once", nm);
    }
  }
  s->stepSize = settingDouble(settings, "stepSize", 0.1);
  if (!(s->stepSize > 0.0))
    fail("'settings$stepSize' must be positive, not %g", s->stepSize);
  s->findStepSize = settingFlag(settings, "findStepSize", 0);
  s->maxTreeDepth = settingInt(settings, "maxTreeDepth", 10, 1);
  if (s->maxTreeDepth > 30)
    fail("'settings$maxTreeDepth' must be at most 30, not %d", s->maxTreeDepth);
  s->adaptDelta = settingDouble(settings, "adaptDelta", 0.8);
  if (!(s->adaptDelta > 0.0 && s->adaptDelta < 1.0))
    fail("'settings$adaptDelta' must lie strictly between 0 and 1, not %g",
         s->adaptDelta);
  const char *metrics[] = {"diag", "dense", "sparse"};
  s->inverseMetric = entry(settings, "inverseMetric");
  // A full matrix given as the inverse metric asks for the dense metric.
  s->dense = settingChoice(settings, "metric", metrics, 3,
                           TYPEOF(s->inverseMetric) == REALSXP &&
                                   Rf_getAttrib(s->inverseMetric, R_DimSymbol) != R_NilValue
                               ? kMetricDense
                               : kMetricSparse);
  s->initMetric = kInitDefault;
  if (TYPEOF(s->inverseMetric) == STRSXP) {
    const char *starts[] = {"identity", "curvature"};
    s->initMetric = settingChoice(settings, "inverseMetric", starts, 2, kInitDefault);
    s->inverseMetric = R_NilValue;
  } else if (s->inverseMetric != R_NilValue) {
    s->initMetric = kInitGiven;
  }
  s->adaptStepSize = settingFlag(settings, "adaptStepSize", 1);
  s->adaptMetric = settingFlag(settings, "adaptMetric", 1);
  // Window and shrinkage defaults, measured on the 320-row design. From a
  // supplied inverse metric (say the inverse Hessian at the mode) one slow
  // window of 200 draws shrunk toward that metric with the weight of
  // nParams draws gave the most ESS per second and per gradient; from the
  // identity, short early windows are needed to leave the costly deep trees
  // soon, and shrinking toward the estimate's own diagonal (instead of a
  // tiny multiple of I) keeps a window with fewer draws than parameters
  // from collapsing the step size.
  // The sparse metric's windows only rescale the marginal variances, which
  // 50 draws estimate well; at 485 parameters a first window of 50 instead
  // of 200 took 1.4 times the ESS per second (the curvature at the mode
  // underestimates the spread of the attention levels about threefold, and
  // every iteration before the first rescale runs long trees).
  const bool given = s->initMetric != kInitIdentity;
  s->initBuffer = settingInt(settings, "initBuffer", 50, 0);
  s->baseWindow = settingInt(settings, "baseWindow",
                             given && s->dense != kMetricSparse ? 200 : 50, 1);
  s->termBuffer = settingInt(settings, "termBuffer", 50, 0);
  const char *targets[] = {"identity", "diagonal", "previous"};
  s->shrinkTarget = settingChoice(settings, "shrinkTarget", targets, 3,
                                  given ? ressel::kShrinkPrevious
                                        : ressel::kShrinkDiagonal);
  s->shrinkWeight = settingDouble(settings, "shrinkWeight",
                                  given ? (double)nParams : 25.0);
  if (s->shrinkWeight < 0.0)
    fail("'settings$shrinkWeight' must not be negative, not %g", s->shrinkWeight);
  s->shrinkScale = settingDouble(settings, "shrinkScale", 1e-3);
  if (!(s->shrinkScale > 0.0))
    fail("'settings$shrinkScale' must be positive, not %g", s->shrinkScale);
  s->maxDeltaH = settingDouble(settings, "divergenceThreshold", 1000.0);
  if (!(s->maxDeltaH > 0.0))
    fail("'settings$divergenceThreshold' must be positive, not %g", s->maxDeltaH);
  s->thin = settingInt(settings, "thin", 1, 1);
  s->gamma = settingDouble(settings, "gamma", 0.05);
  s->t0 = settingDouble(settings, "t0", 10.0);
  s->kappa = settingDouble(settings, "kappa", 0.75);
  if (!(s->gamma > 0.0)) fail("'settings$gamma' must be positive, not %g", s->gamma);
  if (!(s->t0 >= 0.0)) fail("'settings$t0' must not be negative, not %g", s->t0);
  if (!(s->kappa > 0.0 && s->kappa <= 1.0))
    fail("'settings$kappa' must lie in (0, 1], not %g", s->kappa);
  s->profile = settingFlag(settings, "profile", 0);
  const char *trajectories[] = {"nuts", "static"};
  s->trajectory = settingChoice(settings, "trajectory", trajectories, 2, kTrajectoryNuts);
  s->nLeapfrog = settingInt(settings, "nLeapfrog", 10, 1);
  s->jitter = settingDouble(settings, "stepSizeJitter", 0.1);
  if (!(s->jitter >= 0.0 && s->jitter < 1.0))
    fail("'settings$stepSizeJitter' must lie in [0, 1), not %g", s->jitter);
  s->boundaries = settingFlag(settings, "boundaries", 1);
  s->threads = settingInt(settings, "threads", 1, 1);

  // The initial inverse metric: its shape is checked here, its definiteness
  // once it is in place.
  SEXP M = s->inverseMetric;
  if (M != R_NilValue) {
    if (TYPEOF(M) != REALSXP)
      fail("'settings$inverseMetric' must be a double vector or matrix, "
           "\"identity\" or \"curvature\"");
    SEXP dim = Rf_getAttrib(M, R_DimSymbol);
    if (dim == R_NilValue) {
      if (Rf_xlength(M) != nParams)
        fail("'settings$inverseMetric' must have length %d, not %lld", nParams,
             (long long)Rf_xlength(M));
    } else if (Rf_length(dim) != 2 || INTEGER(dim)[0] != nParams ||
               INTEGER(dim)[1] != nParams) {
      fail("'settings$inverseMetric' must be a %d x %d matrix", nParams, nParams);
    }
  }
}

// ---- covariance blocks ------------------------------------------------------

// The block sampler's reading and checks; without blocks the four block
// objects are not read at all, so any placeholder will do.
void readBlocksOrNone(ressel::BlockSetup *out, SEXP nCovBlocks, SEXP blockUnits,
                      SEXP blockDims, SEXP blockStart, SEXP blockMeanFree,
                      double wishartDf, R_xlen_t nParams) {
  if (ressel::intScalarAtLeast(nCovBlocks, "nCovBlocks", 0) == 0) {
    int *nFree = (int *)R_alloc(1, sizeof(int));
    *out = ressel::BlockSetup{0, 0, nullptr, nullptr, nullptr, nullptr, nFree};
    return;
  }
  ressel::readBlockSetup(out, nCovBlocks, blockUnits, blockDims, blockStart,
                         blockMeanFree, wishartDf, nParams);
}

// ---- the run ----------------------------------------------------------------

enum Slot {
  kDraws, kLogLik, kAcceptStat, kTreeDepth, kNLeapfrog, kDivergent, kEnergy,
  kNReflections, kNRefractions, kStepSize, kInverseMetric, kMetric, kGradientsWarmup,
  kGradientsSampling, kTiming, kBlockMean, kBlockPrecision, kSlots
};
const char *const kSlotNames[] = {
    "draws",    "logLik",        "acceptStat",      "treeDepth",
    "nLeapfrog", "divergent",    "energy",          "nReflections",
    "nRefractions", "stepSize",
    "inverseMetric", "metric", "gradientsWarmup", "gradientsSampling", "timing",
    "blockMean", "blockPrecision"};

struct Run {
  int nWarmup, nIterations, nKept, nParams, nRows;
  ressel::Model model;
  NutsSettings settings;
  ressel::ProgressSettings progress;
  ressel::BlockSetup blocks;
  double wishartDf;
  double *blockMean;
  double **blockPrecision;
  // Result storage.
  double *draws, *logLik, *acceptStat, *energy, *meanChain;
  int *treeDepth, *nLeapfrog, *divergent, *nReflections, *nRefractions;
  double **keptPrecision;
  SEXP progressCall;
  ressel::RowRanges *ranges;
};

// The sparse metric after a window: both sides scaled so that diag(Minv)
// moves to the window's marginal variances, shrunk toward the metric in use
// with the weight of kSparseRescaleWeight draws. The correlations stay the
// curvature's.
void rescaleSparse(ressel::NutsMetric &metric, const ressel::CovarianceEstimator &est) {
  using namespace ressel;
  SparseMetric &sm = *metric.sparse;
  const double c = (double)est.count, w = kSparseRescaleWeight;
  if (c < 2) return;
  double *old = (double *)R_alloc(sm.n, sizeof(double));
  std::memcpy(old, sm.s, (size_t)sm.n * sizeof(double));
  for (int pos = 0; pos < sm.n; ++pos) {
    const int i = sm.perm[pos];
    const double current = metric.inverse[i], sample = est.m2[i] / (c - 1.0);
    const double target = (c * sample + w * current) / (c + w);
    if (target > 0.0 && std::isfinite(target) && current > 0.0)
      sm.s[pos] *= std::sqrt(target / current);
  }
  if (!factorMetric(&metric)) {
    std::memcpy(sm.s, old, (size_t)sm.n * sizeof(double));
    factorMetric(&metric);
  }
}

void beginIteration(const Run &run, int n) {
  R_CheckUserInterrupt();
  if (run.progress.every > 0 && n % run.progress.every == 0) {
    SETCADR(run.progressCall, Rf_ScalarInteger(n));
    Rf_eval(run.progressCall, run.progress.env);
  }
}

template <class Energy, class Gradient, class EnergyGradient>
void runChain(Run &run, const double *start, ressel::NutsMetric &metric,
              const Energy &energyAt, const Gradient &gradientAt,
              const EnergyGradient &energyGradientAt, double *stepSizeOut,
              double *gradients, double *timing) {
  using namespace ressel;
  const NutsClock::time_point began = NutsClock::now();
  const int n = run.nParams;
  const NutsSettings &s = run.settings;
  const int B = run.blocks.B;

  NutsWorkspace ws;
  initWorkspace(&ws, n, run.nRows, s.maxTreeDepth);
  NutsCounters counters{s.profile != 0, 0.0, 0.0, 0.0};
  NutsKernel<Energy, Gradient, EnergyGradient> kernel{
      energyAt, gradientAt, ws, metric, counters, s.maxDeltaH};
  kernel.energyGradientAt = &energyGradientAt;
  // Only the whole-display type has jumps; the others' trajectories stay
  // plain leapfrog.
  BoundaryPlanes planes;
  if (s.boundaries && run.model.modelType == 1) {
    initBoundaries(&planes, run.model, n);
    kernel.boundaries = &planes;
  }

  NutsPoint current;
  current.q = (double *)R_alloc(3 * (size_t)n, sizeof(double));
  current.g = current.q + n;
  current.mg = current.g + n;
  current.p = current.v = nullptr;
  std::memcpy(current.q, start, (size_t)n * sizeof(double));

  // Adaptation state.
  const bool adaptMetric = s.adaptMetric && run.nWarmup > 0;
  int windowEnds[kMaxWindows], slowStart = 0, nWindows = 0, window = 0;
  if (adaptMetric)
    nWindows = windowSchedule(run.nWarmup, s.initBuffer, s.baseWindow,
                              s.termBuffer, windowEnds, kMaxWindows, &slowStart);
  CovarianceEstimator estimator;
  double *nextInverse = nullptr;
  const size_t metricSize = metric.dense ? (size_t)n * n : (size_t)n;
  if (nWindows > 0) {
    estimator.init(n, metric.dense,
                   (double *)R_alloc(CovarianceEstimator::storageSize(n, metric.dense),
                                     sizeof(double)));
    nextInverse = (double *)R_alloc(2 * metricSize, sizeof(double));
  }
  DualAveraging dual;
  dual.init(s.adaptDelta, s.gamma, s.t0, s.kappa);
  double eps = s.stepSize;

  const int N = run.nWarmup + run.nIterations;
  NutsStats stats;
  for (int it = 1; it <= N; ++it) {
    beginIteration(run, it);
    const bool warmup = it <= run.nWarmup;
    GetRNGstate();
    // With blocks the block state changed since the last draw; without,
    // the draw's energy and gradient are still those of the target.
    if (B > 0 || it == 1) kernel.evaluate(current);
    if (it == 1) {
      // No trajectory can leave a point of zero density: every weight
      // would be 0 and the chain would stay there without a warning.
      if (!std::isfinite(current.energy))
        fail("'startValues' must be a point of positive posterior density "
             "(its energy is %g)", current.energy);
      if (s.initMetric == kInitCurvature) {
        counters.nGradients +=
            curvatureMetric(energyAt, gradientAt, run.model, start, run.nRows,
                            n > kDenseMaxParams, metric);
        applyInverse(metric, current.g, current.mg);
      }
      if (s.findStepSize) eps = kernel.findStepSize(current, eps);
      dual.restart(eps);
      // The start's evaluation, the curvature and the step-size search are
      // warmup's cost even without warmup iterations.
      if (run.nWarmup == 0) gradients[0] = counters.nGradients;
    }
    {
      // A transition draws from R's generator but raises no R error, so
      // the range threads may live through it.
      const RangeThreads threads(*run.ranges);
      if (s.trajectory == kTrajectoryStatic)
        kernel.staticTransition(current, eps, s.nLeapfrog, s.jitter, stats);
      else
        kernel.transition(current, eps, s.maxTreeDepth, stats);
    }
    run.acceptStat[it - 1] = stats.acceptStat;
    run.treeDepth[it - 1] = stats.treeDepth;
    run.nLeapfrog[it - 1] = stats.nLeapfrog;
    run.divergent[it - 1] = stats.divergent ? 1 : 0;
    run.energy[it - 1] = stats.hamiltonian;
    run.nReflections[it - 1] = stats.nReflections;
    run.nRefractions[it - 1] = stats.nRefractions;

    if (B > 0)
      updateBlocks(current.q, B, run.blocks.units, run.blocks.dims,
                   run.blocks.start, run.blocks.meanFree, run.blocks.nFree,
                   run.wishartDf, run.blockMean, run.blockPrecision);

    if (warmup) {
      if (s.adaptStepSize) eps = dual.learn(stats.acceptStat);
      if (window < nWindows && it >= slowStart) estimator.add(current.q);
      if (window < nWindows && it == windowEnds[window] && metric.sparse) {
        rescaleSparse(metric, estimator);
        estimator.restart();
        ++window;
        if (B > 0)
          kernel.evaluate(current);
        else
          applyInverse(metric, current.g, current.mg);
        if (s.adaptStepSize) {
          eps = kernel.findStepSize(current, eps);
          dual.restart(eps);
        }
      } else if (window < nWindows && it == windowEnds[window]) {
        regularisedCovariance(estimator, s.shrinkTarget, s.shrinkWeight,
                              s.shrinkScale, metric.inverse, nextInverse);
        // Keep the old metric if the estimate is not positive definite.
        double *old = nextInverse + metricSize;
        std::memcpy(old, metric.inverse, metricSize * sizeof(double));
        std::memcpy(metric.inverse, nextInverse, metricSize * sizeof(double));
        if (!factorMetric(&metric)) {
          std::memcpy(metric.inverse, old, metricSize * sizeof(double));
          factorMetric(&metric);
        }
        estimator.restart();
        ++window;
        // The search must see the target as it stands: with blocks the
        // block draws above have changed it since the transition.
        if (B > 0)
          kernel.evaluate(current);
        else
          applyInverse(metric, current.g, current.mg);
        if (s.adaptStepSize) {
          eps = kernel.findStepSize(current, eps);
          dual.restart(eps);
        }
      }
      if (it == run.nWarmup) {
        // A window that closes warmup leaves the searched step size.
        if (s.adaptStepSize && dual.counter > 0) eps = dual.averaged();
        gradients[0] = counters.nGradients;
      }
    } else {
      const int sIt = it - run.nWarmup;
      if (sIt % s.thin == 0) {
        const int k = sIt / s.thin - 1;
        std::memcpy(run.draws + (size_t)k * n, current.q, (size_t)n * sizeof(double));
        run.logLik[k] = current.logLik;
        for (int b = 0; b < B; ++b) {
          const size_t dd = (size_t)run.blocks.dims[b] * run.blocks.dims[b];
          std::memcpy(run.keptPrecision[b] + (size_t)k * dd, run.blockPrecision[b],
                      dd * sizeof(double));
        }
        const size_t meanSize = (size_t)B * run.blocks.maxBlockDim;
        if (meanSize > 0)
          std::memcpy(run.meanChain + (size_t)k * meanSize, run.blockMean,
                      meanSize * sizeof(double));
      }
    }
    PutRNGstate();
  }
  gradients[1] = counters.nGradients - gradients[0];
  *stepSizeOut = eps;
  timing[0] = secondsSince(began);
  timing[1] = s.profile ? counters.metricSeconds : NA_REAL;
  timing[2] = s.profile ? counters.evalSeconds : NA_REAL;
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
  Run run;
  run.nWarmup = intScalarAtLeast(nWarmup, "nWarmup", 0);
  run.nIterations = intScalarAtLeast(nIterations, "nIterations", 0);
  HostModel model;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  readModel(&model, modelObjects, true);
  const Model &m = model.m;
  run.model = m;
  const double *start = checkParams(startValues, "startValues", model);
  const int n = (int)Rf_xlength(startValues);
  run.nParams = n;
  run.nRows = m.nRows();
  ressel::checkFinite(start, n, "startValues");
  run.wishartDf = doubleScalar(wishartDf, "wishartDf");
  if (!std::isfinite(run.wishartDf)) fail("'wishartDf' must be a finite number");
  readBlocksOrNone(&run.blocks, nCovBlocks, blockUnits, blockDims, blockStart,
                   blockMeanFree, run.wishartDf, n);
  readSettings(&run.settings, settings, n);
  const NutsSettings &s = run.settings;
  if (run.nIterations > 0 && s.thin > run.nIterations)
    fail("'settings$thin' (%d) must not exceed 'nIterations' (%d)", s.thin,
         run.nIterations);
  run.nKept = run.nIterations / s.thin;
  readProgress(&run.progress, progressEvery, progressFun, progressEnv);

  const int B = run.blocks.B, maxDim = run.blocks.maxBlockDim;
  const int N = run.nWarmup + run.nIterations;
  const int nSlots = B > 0 ? kSlots : kBlockMean;

  SEXP result = PROTECT(Rf_allocVector(VECSXP, nSlots));
  SEXP names = Rf_allocVector(STRSXP, nSlots);
  Rf_setAttrib(result, R_NamesSymbol, names);
  for (int k = 0; k < nSlots; ++k) SET_STRING_ELT(names, k, Rf_mkChar(kSlotNames[k]));

  // The inverse metric lives in the returned object from the start.
  const bool dense = s.dense == kMetricDense;
  SEXP inverse = dense ? Rf_allocMatrix(REALSXP, n, n) : Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, kInverseMetric, inverse);
  SET_VECTOR_ELT(result, kMetric, Rf_mkString(s.dense == kMetricSparse ? "sparse"
                                              : dense                 ? "dense"
                                                                      : "diag"));
  NutsMetric metric{n, dense, REAL(inverse),
                    (double *)R_alloc(dense ? (size_t)n * n + 1 : (size_t)n + 1,
                                      sizeof(double))};
  if (s.dense == kMetricSparse) {
    metric.sparse = (SparseMetric *)R_alloc(1, sizeof(SparseMetric));
    const Blocks structure{run.blocks.B, run.blocks.units, run.blocks.dims,
                           run.blocks.start, nullptr, nullptr};
    sparseStructure(metric.sparse, m, run.blocks.B > 0 ? &structure : nullptr, n,
                    kSparseMaxGroup);
    // A given inverse metric gives the diagonal of the starting precision.
    SEXP given = s.inverseMetric;
    if (given != R_NilValue) {
      const bool givenMatrix = Rf_getAttrib(given, R_DimSymbol) != R_NilValue;
      SparseMetric &sm = *metric.sparse;
      for (int pos = 0; pos < n; ++pos) {
        const int i = sm.perm[pos];
        const double v = givenMatrix ? REAL(given)[i + (size_t)i * n] : REAL(given)[i];
        sm.s[pos] = v > 0.0 && std::isfinite(v) ? std::sqrt(v) : 1.0;
      }
    }
    if (!factorMetric(&metric)) {
      UNPROTECT(1);
      fail("'settings$inverseMetric' must be positive and finite");
    }
  } else {
    const size_t nn = (size_t)n * n;
    SEXP given = s.inverseMetric;
    const bool givenMatrix =
        given != R_NilValue && Rf_getAttrib(given, R_DimSymbol) != R_NilValue;
    if (dense) {
      std::memset(metric.inverse, 0, nn * sizeof(double));
      for (int i = 0; i < n; ++i)
        metric.inverse[i + (size_t)i * n] =
            given == R_NilValue ? 1.0 : (givenMatrix ? 0.0 : REAL(given)[i]);
      if (givenMatrix) {
        // Symmetrised, so that a matrix off by rounding is still accepted.
        const double *G = REAL(given);
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i)
            metric.inverse[i + (size_t)j * n] =
                0.5 * (G[i + (size_t)j * n] + G[j + (size_t)i * n]);
      }
    } else {
      for (int i = 0; i < n; ++i)
        metric.inverse[i] = given == R_NilValue
                                ? 1.0
                                : (givenMatrix ? REAL(given)[i + (size_t)i * n]
                                               : REAL(given)[i]);
    }
    if (!factorMetric(&metric)) {
      UNPROTECT(1);
      fail("'settings$inverseMetric' must be %s", dense
                                                      ? "a positive-definite matrix"
                                                      : "positive and finite");
    }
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
  SEXP stepSize = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(result, kStepSize, stepSize);
  SEXP gw = Rf_allocVector(REALSXP, 1), gs = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(result, kGradientsWarmup, gw);
  SET_VECTOR_ELT(result, kGradientsSampling, gs);
  SEXP timing = Rf_allocVector(REALSXP, 3);
  SET_VECTOR_ELT(result, kTiming, timing);
  {
    SEXP tn = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(timing, R_NamesSymbol, tn);
    SET_STRING_ELT(tn, 0, Rf_mkChar("total"));
    SET_STRING_ELT(tn, 1, Rf_mkChar("metric"));
    SET_STRING_ELT(tn, 2, Rf_mkChar("evaluation"));
  }

  // Block state: means 0 and identity precisions at the start, as in the
  // block sampler. The working matrices are protected by one list.
  const size_t meanSize = (size_t)B * maxDim;
  run.blockMean = (double *)R_alloc(meanSize + 1, sizeof(double));
  std::memset(run.blockMean, 0, (meanSize + 1) * sizeof(double));
  run.blockPrecision = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  run.keptPrecision = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  run.meanChain = nullptr;
  SEXP working = PROTECT(Rf_allocVector(VECSXP, B));
  if (B > 0) {
    SEXP meanChain = Rf_allocMatrix(REALSXP, B * maxDim, run.nKept);
    SET_VECTOR_ELT(result, kBlockMean, meanChain);
    run.meanChain = REAL(meanChain);
    SEXP precisionChains = Rf_allocVector(VECSXP, B);
    SET_VECTOR_ELT(result, kBlockPrecision, precisionChains);
    for (int b = 0; b < B; ++b) {
      const int d = run.blocks.dims[b];
      SEXP P = Rf_allocMatrix(REALSXP, d, d);
      SET_VECTOR_ELT(working, b, P);
      run.blockPrecision[b] = REAL(P);
      std::memset(run.blockPrecision[b], 0, (size_t)d * d * sizeof(double));
      for (int j = 0; j < d; ++j) run.blockPrecision[b][j + j * d] = 1.0;
      SEXP kept = alloc3Darray(REALSXP, d, d, run.nKept);
      SET_VECTOR_ELT(precisionChains, b, kept);
      run.keptPrecision[b] = REAL(kept);
    }
  }
  run.progressCall = PROTECT(run.progress.every > 0
                                 ? Rf_lang2(run.progress.fun, R_NilValue)
                                 : R_NilValue);

  // The rows in fixed ranges: the same draws for any number of threads.
  RowRanges ranges;
  initRowRanges(&ranges, m, n, s.threads);
  run.ranges = &ranges;
  double gradients[2] = {0.0, 0.0};
  if (B == 0) {
    const auto energyAt = [&](const double *q, double *ll, double *pred) {
      return LogPosteriorNoCov(q, n, RESSEL_MODEL_FROM_VIEW(m), ll, pred);
    };
    const auto gradientAt = [&](const double *q, double *grad) {
      gradLogPosteriorNoCov(q, grad, n, RESSEL_MODEL_FROM_VIEW(m));
    };
    const auto energyGradientAt = [&](const double *q, double *ll, double *pred,
                                      double *grad) {
      return energyAndGradientRanges(m, nullptr, q, ll, pred, grad, ranges);
    };
    runChain(run, start, metric, energyAt, gradientAt, energyGradientAt,
             REAL(stepSize), gradients, REAL(timing));
  } else {
    int *units = const_cast<int *>(run.blocks.units);
    int *dims = const_cast<int *>(run.blocks.dims);
    int *starts = const_cast<int *>(run.blocks.start);
    const auto energyAt = [&](const double *q, double *ll, double *pred) {
      return LogPosterior(q, n, RESSEL_MODEL_FROM_VIEW(m), B, units, dims, starts,
                          run.blockMean, run.blockPrecision, ll, maxDim, pred);
    };
    const auto gradientAt = [&](const double *q, double *grad) {
      gradLogPosterior(q, grad, n, RESSEL_MODEL_FROM_VIEW(m), B, units, dims,
                       starts, run.blockMean, run.blockPrecision, maxDim);
    };
    const Blocks blocks{B, units, dims, starts, run.blockMean, run.blockPrecision};
    const auto energyGradientAt = [&](const double *q, double *ll, double *pred,
                                      double *grad) {
      return energyAndGradientRanges(m, &blocks, q, ll, pred, grad, ranges);
    };
    runChain(run, start, metric, energyAt, gradientAt, energyGradientAt,
             REAL(stepSize), gradients, REAL(timing));
  }
  REAL(gw)[0] = gradients[0];
  REAL(gs)[0] = gradients[1];
  UNPROTECT(3);
  return result;
}

// Internal, for the tests of the drift at the jumps: nSteps leapfrog steps of
// signed size stepSize from position x with momentum p, under the inverse
// metric (an nParams vector, diagonal, or an nParams x nParams matrix),
// with the boundary drift for model type 1 when boundaries is 1.
//
// .Call("RBoundaryTrajectory", x, p, <the 26 model arguments>,
//       inverseMetric, stepSize, nSteps, boundaries)
//
// Result: list(q, p, energy, kinetic, nReflections, nRefractions) at the
// end; energy is infinite when the trajectory left the density's support.
extern "C" SEXP RBoundaryTrajectory(SEXP x, SEXP p, RESSEL_MODEL_SEXPS,
                                    SEXP inverseMetric, SEXP stepSize,
                                    SEXP nSteps, SEXP boundaries) {
  using namespace ressel;
  HostModel model;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  readModel(&model, modelObjects, true);
  const Model &m = model.m;
  const double *x0 = checkParams(x, "x", model);
  const int n = (int)Rf_xlength(x);
  const double *p0 = doubleVector(p, "p", n);
  const double eps = doubleScalar(stepSize, "stepSize");
  if (!std::isfinite(eps)) fail("'stepSize' must be a finite number");
  const int steps = intScalarAtLeast(nSteps, "nSteps", 0);
  const int useBoundaries = intScalarAtLeast(boundaries, "boundaries", 0);
  if (TYPEOF(inverseMetric) != REALSXP)
    fail("'inverseMetric' must be a double vector or matrix");
  const bool dense = Rf_getAttrib(inverseMetric, R_DimSymbol) != R_NilValue;
  if (dense) {
    int rows, cols;
    matrixDims(inverseMetric, "inverseMetric", &rows, &cols);
    if (rows != n || cols != n) fail("'inverseMetric' must be a %d x %d matrix", n, n);
  } else if (Rf_xlength(inverseMetric) != n) {
    fail("'inverseMetric' must have length %d", n);
  }
  NutsMetric metric{n, dense, REAL(inverseMetric),
                    (double *)R_alloc(dense ? (size_t)n * n + 1 : (size_t)n + 1,
                                      sizeof(double))};
  if (!factorMetric(&metric))
    fail("'inverseMetric' must be %s",
         dense ? "a positive-definite matrix" : "positive and finite");

  const auto energyAt = [&](const double *q, double *ll, double *pred) {
    return LogPosteriorNoCov(q, n, RESSEL_MODEL_FROM_VIEW(m), ll, pred);
  };
  const auto gradientAt = [&](const double *q, double *grad) {
    gradLogPosteriorNoCov(q, grad, n, RESSEL_MODEL_FROM_VIEW(m));
  };
  NutsWorkspace ws;
  initWorkspace(&ws, n, m.nRows(), 1);
  NutsCounters counters{false, 0.0, 0.0, 0.0};
  NutsKernel<decltype(energyAt), decltype(gradientAt)> kernel{
      energyAt, gradientAt, ws, metric, counters, INFINITY};
  BoundaryPlanes planes;
  if (useBoundaries && m.modelType == 1) {
    initBoundaries(&planes, m, n);
    kernel.boundaries = &planes;
  }
  NutsPoint &z = ws.forward;
  std::memcpy(z.q, x0, (size_t)n * sizeof(double));
  std::memcpy(z.p, p0, (size_t)n * sizeof(double));
  kernel.evaluate(z);
  applyInverse(metric, z.p, z.v);
  kernel.resetEvents();
  for (int k = 0; k < steps && std::isfinite(z.energy); ++k) kernel.leapfrog(z, eps);
  z.kinetic = 0.5 * dot(z.p, z.v, n);
  NutsStats stats;
  kernel.recordEvents(stats);

  const char *names[] = {"q", "p", "energy", "kinetic", "nReflections", "nRefractions"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP nm = Rf_allocVector(STRSXP, 6);
  Rf_setAttrib(result, R_NamesSymbol, nm);
  for (int k = 0; k < 6; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  SEXP q = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 0, q);
  std::memcpy(REAL(q), z.q, (size_t)n * sizeof(double));
  SEXP pOut = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 1, pOut);
  std::memcpy(REAL(pOut), z.p, (size_t)n * sizeof(double));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(z.energy));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(z.kinetic));
  SET_VECTOR_ELT(result, 4, Rf_ScalarInteger(stats.nReflections));
  SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(stats.nRefractions));
  UNPROTECT(1);
  return result;
}

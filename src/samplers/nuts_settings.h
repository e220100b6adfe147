// The settings of the no-U-turn sampler, read from R's settings list.
//
// settings (a named list; every entry optional):
//   stepSize 0.1 (initial), findStepSize 0 (1: search a first step size by
//   doubling or halving), maxTreeDepth 10, adaptDelta 0.8, metric "dense"
//   up to 500 parameters and "diag" above, inverseMetric (the initial
//   inverse metric: an nParams vector or nParams x nParams matrix,
//   "identity", or "curvature", the default: the inverse Hessian at the
//   mode found from startValues, made positive definite), adaptStepSize 1,
//   adaptMetric 1, initBuffer 50, baseWindow 200 (50 from the identity),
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
//   run the plain leapfrog), exact 0 (1: the trajectories take the exact
//   fused energy and gradient, whose bits are those of the separate
//   evaluations, and the dense metric product of the baseline instruction
//   set, instead of the fast evaluation with the vector exp and log and the
//   product in AVX2 multiply-adds).
#ifndef RESSEL_NUTS_SETTINGS_H
#define RESSEL_NUTS_SETTINGS_H

#include <R.h>
#include <Rinternals.h>

namespace ressel {

// Default metric: dense up to this many parameters, diagonal above. On the
// benchmark's designs the dense products take 10% of a run at 125
// parameters, 28% at 485 and 50% at 965, while at 125 the dense metric
// gives 7 times the ESS per gradient of the diagonal one.
constexpr int kDenseMaxParams = 500;

enum InitMetric { kInitIdentity = 0, kInitCurvature = 1, kInitGiven = 2 };
enum Trajectory { kTrajectoryNuts = 0, kTrajectoryStatic = 1 };

struct NutsSettings {
  double stepSize, adaptDelta, shrinkWeight, shrinkScale, maxDeltaH;
  double gamma, t0, kappa;
  int findStepSize, maxTreeDepth, adaptStepSize, adaptMetric;
  int initBuffer, baseWindow, termBuffer, thin, profile;
  int dense, shrinkTarget;
  int trajectory, nLeapfrog, boundaries, exact;
  double jitter;
  int initMetric;  // kInitIdentity, kInitCurvature or kInitGiven
};

// Reads and checks every entry of settings (R_NilValue or a named list) for
// nParams parameters. *inverseMetric receives the given initial inverse
// metric (a double vector of length nParams or an nParams x nParams matrix;
// its definiteness is checked once it is in place), else R_NilValue.
void readNutsSettings(NutsSettings *out, SEXP *inverseMetric, SEXP settings,
                      int nParams);

}  // namespace ressel

#endif

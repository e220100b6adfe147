// The settings of the no-U-turn sampler as the chain driver takes them:
// plain numbers, with the defaults that depend on the model's size.
// nuts_settings_host.h reads them from R's settings list and documents
// every entry.
#ifndef RESSEL_NUTS_SETTINGS_H
#define RESSEL_NUTS_SETTINGS_H

namespace ressel {

// The default metric: dense up to kDenseDefaultParams parameters, sparse
// above. On the scaling benchmark's designs the two were level around 100
// parameters (ESS per 1,000 gradients 27 dense against 24 sparse at 65,
// 7.8 against 9.5 at 125), and from there the sparse one gained (0.62
// against 2.3 at 485, where the dense products took half the run): a full
// covariance from a window of 200 draws is a good estimate for a few dozen
// parameters and a noisy one for hundreds, while the sparse metric's cost
// per step grows linearly. Above kDenseMaxParams the mode search keeps no
// n x n matrix, and fixed-length trajectories (tuned with the dense metric)
// keep it up to there.
constexpr int kDenseDefaultParams = 100;
constexpr int kDenseMaxParams = 500;
// Local groups of the sparse metric hold at most this many parameters, and
// a window's rescaling weighs the metric in use as this many draws.
constexpr int kSparseMaxGroup = 32;
constexpr double kSparseRescaleWeight = 10.0;

enum InitMetric { kInitIdentity = 0, kInitCurvature = 1, kInitGiven = 2 };
enum Trajectory { kTrajectoryNuts = 0, kTrajectoryStatic = 1 };

struct NutsSettings {
  double stepSize, adaptDelta, shrinkWeight, shrinkScale, maxDeltaH;
  double gamma, t0, kappa;
  int findStepSize, maxTreeDepth, adaptStepSize, adaptMetric;
  int initBuffer, baseWindow, termBuffer, thin, profile;
  int dense, sparse, shrinkTarget;
  int trajectory, nLeapfrog, boundaries, threads, exact;
  double jitter, gradientCap;
  // The trees' depth limit in the first warmup iterations (earlyTreeDepth,
  // 0: none) and how many (earlyIterations; -1: up to the close of the
  // first metric window, or only the initial buffer when that window is
  // the last).
  int earlyTreeDepth, earlyIterations;
  int initMetric;  // kInitIdentity, kInitCurvature or kInitGiven
};

}  // namespace ressel

#endif

// Warmup adaptation of the no-U-turn kernel: dual averaging of the log step
// size, the schedule of metric windows, the windowed estimate of the
// posterior covariance, and the metric's update at the end of each window
// (MetricWindows, which owns all of the metric's adaptation).
//
// Everything here is plain data on R_alloc storage, so a warmup may be
// unwound by an error or interrupt at any point.
#ifndef RESSEL_NUTS_ADAPT_H
#define RESSEL_NUTS_ADAPT_H

#include <cstddef>

#include "samplers/nuts/nuts_metric.h"
#include "samplers/nuts/nuts_settings.h"

namespace ressel {

// Dual averaging of log(x) toward a target mean acceptance statistic, for
// the no-U-turn kernel's step size and the Metropolis kernel's proposal
// scale (R/tuning.R, through RDualAveraging). restart() begins a new stage
// about mu = log(factor * x): the step size's factor is 10 (large steps are
// tried first because they cost little when rejected); the Metropolis
// scale, with one update per chunk and too few updates to forget an
// optimistic start, takes 1.
// The adaptation's default gamma, t0 and kappa (Hoffman and Gelman's).
constexpr double kDualGamma = 0.05, kDualT0 = 10.0, kDualKappa = 0.75;

struct DualAveraging {
  double delta, gamma, t0, kappa;
  double mu, sBar, xBar;
  int counter;

  void init(double target, double gammaIn, double t0In, double kappaIn) {
    delta = target;
    gamma = gammaIn;
    t0 = t0In;
    kappa = kappaIn;
  }
  void restart(double x, double factor = 10.0);
  // Returns x for the next iteration.
  double learn(double acceptStat);
  // The averaged x, used for sampling (exp(mu) before any update).
  double averaged() const;
};

// Slow-window ends of the warmup (1-based iteration numbers, ascending).
// The first slow window starts after initBuffer iterations and lasts
// baseWindow; each next one doubles, and the last one is stretched to end
// termBuffer iterations before the end of warmup. A warmup too short for
// initBuffer + baseWindow + termBuffer falls back to 15% / 75% / 10%.
// Returns the number of windows (at most maxWindows) written to ends, and
// the first slow iteration in *slowStart.
// R/tuning.R reads it through RWindowSchedule for the Metropolis warmup.
int windowSchedule(int nWarmup, int initBuffer, int baseWindow, int termBuffer,
                   int *ends, int maxWindows, int *slowStart);

// Running mean and (co)variance of the warmup draws in one window, by
// Welford's update. m2 holds n x n (dense) or n (diagonal) sums of products
// of deviations; only the lower triangle is kept for dense.
struct CovarianceEstimator {
  int n;
  bool dense;
  long count;
  double *mean, *m2, *delta;

  void init(int nParams, bool denseIn, double *storage);
  static size_t storageSize(int nParams, bool dense);
  void restart();
  void add(const double *x);
};

// How a window's estimate is shrunk before it becomes the inverse metric:
// (count / (count + weight)) * S + (weight / (count + weight)) * T, with T
// = scale * I, the diagonal of S, or the inverse metric in use.
enum ShrinkTarget { kShrinkIdentity = 0, kShrinkDiagonal = 1, kShrinkPrevious = 2 };

// Writes the regularised estimate into out (n x n full symmetric, or n);
// previous is the inverse metric in use, read for kShrinkPrevious.
void regularisedCovariance(const CovarianceEstimator &est, int target,
                           double weight, double scale, const double *previous,
                           double *out);

// The pooled warmup's inverse metric (R/warmup.R, through RPooledMetric):
// the within-chain covariance of K chains' draws (draws[k]: n x counts[k],
// column-major), each centred on its own mean, over m - K with m the draws
// in all, shrunk toward the mean of the chains' metrics with the weight of
// n draws, keep = m / (m + n): keep S + (1 - keep) mean(metrics); dense
// (n x n, symmetric) or diagonal (n). Its rounding is that of the R
// computation it replaced (row means summed in long double, the cross
// products by dsyrk), so the pooled warmup's draws did not change with it.
// work: n (n + m) doubles.
void pooledCovariance(const double *const *draws, const int *counts, int K, int n,
                      bool dense, const double *const *metrics, double *out,
                      double *work);

// The inverse metric from the curvature at the mode: H (n x n, symmetric,
// overwritten) is the energy's Hessian; its eigenvalues are taken in
// absolute value (a saddle or a flat ridge still gives a scale) and kept
// within [lowest, highest], and out receives V diag(1 / lambda) V' (n x n).
// False when H is not finite or the eigen decomposition fails.
bool curvatureCovariance(double *H, int n, double lowest, double highest,
                         double *out);

// The metric's adaptation over a warmup of nWarmup iterations: the draws
// of each slow window (from slowStart on) are collected, and at the
// window's end the metric is re-estimated: dense or diagonal, the window's
// covariance shrunk as the settings say replaces the metric where it is
// positive definite; sparse, the marginal variances are rescaled and, once
// the window holds a few draws per global, the globals' covariance is set
// (twice, as setting it moves the locals' variances through their
// coupling). No windows without metric adaptation or warmup.
struct MetricWindows {
  static constexpr int kMaxWindows = 64;
  int ends[kMaxWindows], slowStart = 0, nWindows = 0, window = 0;

  // Allocates from R_alloc.
  void init(const NutsSettings &s, int nWarmup, const NutsMetric &metric);
  bool collecting(int it) const { return window < nWindows && it >= slowStart; }
  bool closes(int it) const { return window < nWindows && it == ends[window]; }
  // The draw of iteration it (call while collecting(it)).
  void add(const double *q, const NutsMetric &metric);
  // The metric's update at the window's end (call where closes(it)).
  void update(NutsMetric *metric, const NutsSettings &s);

 private:
  CovarianceEstimator estimator, globalEstimator;
  double *nextInverse = nullptr, *globalDraw = nullptr, *globalCov = nullptr;
  size_t metricSize = 0;
  int g = 0;  // the sparse metric's globals
};

}  // namespace ressel

#endif

/*
 * Tunes a sampler during warmup: a step size learned from acceptance statistics, and an inverse
 * metric estimated from the draws. windowSchedule fixes the iterations at which windows close;
 * MetricWindows feeds each collected draw to running estimators, and at a close turns their sums
 * into a new metric and clears them for the next window. The draw of a closing iteration must
 * therefore be added before update is called. The pooled and curvature estimates stand apart from
 * this cycle and keep no state between calls.
 */
#include "samplers/nuts/nuts_adapt.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

namespace ressel {

void DualAveraging::restart(double x, double factor) {
  mu = std::log(factor * x);
  sBar = 0.0;
  xBar = 0.0;
  counter = 0;
}

// The first call after a restart has eta = 1 / (1 + t0) and weight = 1, so xBar takes x whole and
// its reset value of 0 never matters. With delta 0.8, gamma 0.05, t0 10 and a statistic of 1, sBar
// becomes -0.2 / 11 = -0.018 and x = mu + 0.36, a step about 1.44 times exp(mu).
double DualAveraging::learn(double acceptStat) {
  ++counter;
  // A NaN statistic (a trajectory that failed at once) counts as rejection.
  const double a = acceptStat > 1.0 ? 1.0 : (acceptStat >= 0.0 ? acceptStat : 0.0);
  const double eta = 1.0 / (counter + t0);
  sBar = (1.0 - eta) * sBar + eta * (delta - a);
  const double x = mu - sBar * std::sqrt((double)counter) / gamma;
  const double weight = std::pow((double)counter, -kappa);
  xBar = (1.0 - weight) * xBar + weight * x;
  return std::exp(x);
}

double DualAveraging::averaged() const { return std::exp(counter > 0 ? xBar : mu); }

// For nWarmup 1000 and buffers 75, 25 and 50, slowEnd is 950 and the ends are 100, 150, 250, 450
// and 950: the fifth window would stop at 850, but the 800 iterations the next would need do not
// fit, so it runs on to 950.
int windowSchedule(int nWarmup, int initBuffer, int baseWindow, int termBuffer,
                   int *ends, int maxWindows, int *slowStart) {
  if (nWarmup < 20) {
    *slowStart = nWarmup;
    return 0;
  }
  // Summed in 64 bits: three settings near the int range must not wrap
  // negative and skip the fallback.
  if ((long long)initBuffer + baseWindow + termBuffer > nWarmup) {
    initBuffer = (int)(0.15 * nWarmup);
    termBuffer = (int)(0.1 * nWarmup);
    // The three parts now sum to nWarmup exactly, so the first window already reaches slowEnd and
    // is the only one: 100 iterations give 15, 75 and 10, with one end at 90.
    baseWindow = nWarmup - initBuffer - termBuffer;
  }
  const int slowEnd = nWarmup - termBuffer;
  *slowStart = initBuffer + 1;
  int start = initBuffer, k = 0;
  long long size = baseWindow;
  while (start < slowEnd && k < maxWindows) {
    long long end = start + size;
    // A window that would leave less than twice its size absorbs the rest.
    if (end + 2 * size > slowEnd || k + 1 == maxWindows) end = slowEnd;
    ends[k++] = (int)end;
    start = (int)end;
    size *= 2;
  }
  return k;
}

// Must match the layout init carves out: mean, then the scratch vector delta, then m2.
size_t CovarianceEstimator::storageSize(int nParams, bool dense) {
  const size_t n = (size_t)nParams;
  return 2 * n + (dense ? n * n : n);
}

void CovarianceEstimator::init(int nParams, bool denseIn, double *storage) {
  n = nParams;
  dense = denseIn;
  mean = storage;
  delta = storage + n;
  m2 = storage + 2 * (size_t)n;
  restart();
}

// delta needs no clearing, since add overwrites it before reading it.
void CovarianceEstimator::restart() {
  count = 0;
  std::memset(mean, 0, (size_t)n * sizeof(double));
  std::memset(m2, 0, (dense ? (size_t)n * n : (size_t)n) * sizeof(double));
}

// The mean has to move before m2 is updated, because each product pairs a deviation from the old
// mean with one from the new. Draws 1 and 3 give m2 = 0, then 2 * (3 - 2) = 2, hence a variance of
// 2 / (2 - 1) = 2.
void CovarianceEstimator::add(const double *x) {
  ++count;
  for (int i = 0; i < n; ++i) {
    delta[i] = x[i] - mean[i];
    mean[i] += delta[i] / count;
  }
  // m2 += delta * (x - newMean)'; symmetric, so the lower triangle suffices.
  if (dense) {
    for (int j = 0; j < n; ++j) {
      const double after = x[j] - mean[j];
      double *col = m2 + (size_t)j * n;
      for (int i = j; i < n; ++i) col[i] += delta[i] * after;
    }
  } else {
    for (int i = 0; i < n; ++i) m2[i] += delta[i] * (x[i] - mean[i]);
  }
}

void regularisedCovariance(const CovarianceEstimator &est, int target,
                           double weight, double scale, const double *previous,
                           double *out) {
  const int n = est.n;
  const double c = (double)est.count;
  const double keep = c / (c + weight), shrink = weight / (c + weight);
  // A single draw has m2 = 0, so dividing by 1 gives a zero estimate instead of 0 / 0.
  const double denom = c > 1.0 ? c - 1.0 : 1.0;
  if (est.dense) {
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        const double s = est.m2[i + (size_t)j * n] / denom;
        double t = 0.0;
        if (target == kShrinkPrevious)
          t = previous[i + (size_t)j * n];
        else if (i == j)
          t = target == kShrinkDiagonal ? s : scale;
        // Since keep + shrink = 1, kShrinkDiagonal leaves the variances as estimated, up to
        // rounding, and only pulls the covariances toward zero.
        const double v = keep * s + shrink * t;
        out[i + (size_t)j * n] = v;
        out[j + (size_t)i * n] = v;
      }
  } else {
    for (int i = 0; i < n; ++i) {
      const double s = est.m2[i] / denom;
      const double t = target == kShrinkPrevious
                           ? previous[i]
                           : (target == kShrinkDiagonal ? s : scale);
      out[i] = keep * s + shrink * t;
    }
  }
}

// Needs m > K and at least one draw per chain, or the divisions by denom and c break down;
// RPooledMetric checks both before calling.
void pooledCovariance(const double *const *draws, const int *counts, int K, int n,
                      bool dense, const double *const *metrics, double *out,
                      double *work) {
  int m = 0;
  for (int k = 0; k < K; ++k) m += counts[k];
  // the centred draws side by side (n x m)
  double *centred = work;
  double *at = centred;
  for (int k = 0; k < K; ++k) {
    const double *x = draws[k];
    const int c = counts[k];
    for (int i = 0; i < n; ++i) {
      long double sum = 0.0L;
      for (int j = 0; j < c; ++j) sum += x[i + (size_t)j * n];
      sum /= c;
      const double mean = (double)sum;
      for (int j = 0; j < c; ++j) at[i + (size_t)j * n] = x[i + (size_t)j * n] - mean;
    }
    at += (size_t)c * n;
  }
  // For example, 400 draws of 100 parameters give keep = 0.8.
  const double denom = (double)(m - K), keep = (double)m / ((double)m + n);
  const size_t size = dense ? (size_t)n * n : (size_t)n;
  // the chains' mean metric, summed in chain order
  double *previous = work + (size_t)n * m;
  std::memcpy(previous, metrics[0], size * sizeof(double));
  for (int k = 1; k < K; ++k)
    for (size_t e = 0; e < size; ++e) previous[e] += metrics[k][e];
  for (size_t e = 0; e < size; ++e) previous[e] /= K;
  if (dense) {
    const double one = 1.0, zero = 0.0;
    F77_CALL(dsyrk)("U", "N", &n, &m, &one, centred, &n, &zero, out, &n FCONE FCONE);
    // dsyrk was asked for the upper triangle only, so the lower one is copied from it before the
    // whole matrix is blended.
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < i; ++j) out[i + (size_t)j * n] = out[j + (size_t)i * n];
    for (size_t e = 0; e < size; ++e)
      out[e] = keep * (out[e] / denom) + (1 - keep) * previous[e];
    // symmetric to the bit: (A + A') / 2
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        const double a = (out[i + (size_t)j * n] + out[j + (size_t)i * n]) / 2;
        out[i + (size_t)j * n] = out[j + (size_t)i * n] = a;
      }
  } else {
    for (int i = 0; i < n; ++i) {
      long double sum = 0.0L;
      for (int j = 0; j < m; ++j) {
        const double v = centred[i + (size_t)j * n];
        sum += v * v;
      }
      // Regrouping this product and division could change the last bits of the result.
      out[i] = keep * (double)sum / denom + (1 - keep) * previous[i];
    }
  }
}

bool curvatureCovariance(double *H, int n, double lowest, double highest,
                         double *out) {
  if (n <= 0) return true;
  for (size_t k = 0; k < (size_t)n * n; ++k)
    if (!std::isfinite(H[k])) return false;
  double *values = (double *)R_alloc(n, sizeof(double));
  int info = 0, lwork = -1;
  double query;
  // With lwork = -1, LAPACK only reports the best workspace size in query; the next call does the
  // decomposition.
  F77_CALL(dsyev)("V", "L", &n, H, &n, values, &query, &lwork, &info FCONE FCONE);
  lwork = (int)query;
  double *work = (double *)R_alloc(lwork > 1 ? lwork : 1, sizeof(double));
  F77_CALL(dsyev)("V", "L", &n, H, &n, values, work, &lwork, &info FCONE FCONE);
  if (info != 0) return false;
  for (int k = 0; k < n; ++k) {
    const double a = std::fabs(values[k]);
    // lowest must be positive to bound the inverse. With limits 0.01 and 100, eigenvalues -4, 0
    // and 1000 become 0.25, 100 and 0.01.
    values[k] = 1.0 / (a < lowest ? lowest : (a > highest ? highest : a));
  }
  // H now holds the eigenvectors in its columns.
  std::memset(out, 0, (size_t)n * n * sizeof(double));
  // Builds out as a sum of outer products, one per eigenvector, each scaled by its inverted
  // eigenvalue.
  for (int k = 0; k < n; ++k) {
    const double *v = H + (size_t)k * n;
    for (int j = 0; j < n; ++j) {
      const double vj = v[j] * values[k];
      double *col = out + (size_t)j * n;
      for (int i = 0; i < n; ++i) col[i] += v[i] * vj;
    }
  }
  return true;
}

void MetricWindows::init(const NutsSettings &s, int nWarmup, const NutsMetric &metric) {
  const int n = metric.n;
  if (s.adaptMetric && nWarmup > 0)
    nWindows = windowSchedule(nWarmup, s.initBuffer, s.baseWindow, s.termBuffer, ends,
                              kMaxWindows, &slowStart);
  // With nWindows at 0, collecting and closes are false for every iteration, so the estimators
  // left without storage are not touched.
  if (nWindows == 0) return;
  metricSize = metric.dense ? (size_t)n * n : (size_t)n;
  estimator.init(n, metric.dense,
                 (double *)R_alloc(CovarianceEstimator::storageSize(n, metric.dense),
                                   sizeof(double)));
  // The first half holds the candidate metric; the second is handed to replaceMetric in update.
  nextInverse = (double *)R_alloc(2 * metricSize, sizeof(double));
  g = metric.sparse ? metric.sparse->g : 0;
  if (g > 0) {
    globalEstimator.init(g, true,
                         (double *)R_alloc(CovarianceEstimator::storageSize(g, true),
                                           sizeof(double)));
    // Room for one draw of the globals (g), their covariance (g * g), and a further 2 * g * g
    // passed to sparseSetGlobalCovariance.
    globalDraw = (double *)R_alloc(g + 3 * (size_t)g * g, sizeof(double));
    globalCov = globalDraw + g;
  }
}

void MetricWindows::add(const double *q, const NutsMetric &metric) {
  estimator.add(q);
  if (g > 0) {
    const SparseMetric &sm = *metric.sparse;
    // The globals sit after the nLocal locals in the permuted order, so perm maps each back to its
    // place in q.
    for (int k = 0; k < g; ++k) globalDraw[k] = q[sm.perm[sm.nLocal + k]];
    globalEstimator.add(globalDraw);
  }
}

void MetricWindows::update(NutsMetric *metric, const NutsSettings &s) {
  const int n = metric->n;
  if (metric->sparse) {
    const double c = (double)estimator.count;
    for (int i = 0; i < n; ++i) nextInverse[i] = c > 1.0 ? estimator.m2[i] / (c - 1.0) : 0.0;
    // The globals' covariance needs a few draws per global.
    const bool globals = g > 0 && globalEstimator.count >= 2 * g + 10;
    if (globals)
      regularisedCovariance(globalEstimator, kShrinkDiagonal, kSparseRescaleWeight, 1.0,
                            nullptr, globalCov);
    for (int pass = 0; pass < (globals ? 2 : 1); ++pass) {
      rescaleSparseMetric(metric, nextInverse, c, kSparseRescaleWeight);
      if (globals &&
          sparseSetGlobalCovariance(metric->sparse, globalCov, globalCov + (size_t)g * g))
        sparseInverseDiagonal(*metric->sparse, metric->inverse);
    }
    // Cleared even when there were too few draws to use, so they do not carry over into the next
    // window.
    if (g > 0) globalEstimator.restart();
  } else {
    // The estimate goes to a separate buffer because kShrinkPrevious reads the metric in use,
    // which must also survive if the candidate is rejected.
    regularisedCovariance(estimator, s.shrinkTarget, s.shrinkWeight, s.shrinkScale,
                          metric->inverse, nextInverse);
    // Keep the old metric if the estimate is not positive definite.
    replaceMetric(metric, nextInverse, nextInverse + metricSize);
  }
  estimator.restart();
  // Moves collecting and closes on to the next window's end; after the last window both stay
  // false.
  ++window;
}

}  // namespace ressel

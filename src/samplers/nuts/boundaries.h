// The energy's jumps of the whole-display type, handled inside the drift of
// a leapfrog step. There a row's false-alarm probability falls from g to
// (1 - a) g where its capacity K_i passes its set size N_i, so the energy is
// discontinuous across the hyperplanes K_i(x) = N_i (K_i is linear in x).
// A gradient step cannot see such a jump; a trajectory that crosses one
// carries its height as an energy error. Instead the drift stops at the
// first plane it meets, and the momentum's component normal to the plane
// (normal in the metric's geometry) either pays the energy change out of
// its kinetic energy (refraction) or, when it has too little, changes sign
// (reflection); then the drift goes on for the time left. The map stays
// reversible and volume-preserving, so the kernels' acceptance and
// multinomial weights stay exact, and the Hamiltonian's error is that of
// the smooth parts alone.
//
// Geometry: with velocity v = Minv p and normal n = grad K_i (constant,
// sparse: 1 on K's grand mean and the row's weights on its K levels), the
// normal kinetic energy is (n'v)^2 / (2 n'Minv n). Writing s = n'v /
// sqrt(n'Minv n), a change of s to s' is p += (s' - s) n / sqrt(n'Minv n),
// and v += the same multiple of Minv n.
//
// Without attention the other types have walls instead: from a row's set
// size on (type 2: above N - 1 where the row has misses) its hit
// probability is 1 and its false-alarm probability 0, so a row with misses
// or false alarms has likelihood 0 beyond its plane. A leapfrog step past a
// wall lands at zero density and ends the trajectory as divergent; the
// drift reflects there instead, as at a jump of infinite height.
//
// Rows that share their K positions, weights and threshold share a plane;
// the planes are grouped once per run. A drift costs one pass over the
// planes' coefficients, and one more per event.
//
// The metric is the kernel's (nuts.h): n, dense, and inverse (the full
// n x n Minv, or its diagonal). All storage comes from R_alloc; nothing here
// calls into R.
#ifndef RESSEL_BOUNDARIES_H
#define RESSEL_BOUNDARIES_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include <R.h>

#include "model/layout.h"
#include "model/model_args.h"
#include "model/logistic.h"
#include "model/row_columns.h"
#include "model/row_values.h"
#include "samplers/nuts/metric_sparse.h"

namespace ressel {

struct BoundaryPlanes {
  const Model *m;
  int nParams, nPlanes, width;
  // Plane j: width coefficients, coef[s * nPlanes + j] at position
  // pos[s * nPlanes + j] for slot s (slot 0: K's grand mean with 1, then
  // the K levels in effect order, the order in which the likelihood sums
  // K; slot-major, so that a pass over all planes runs along contiguous
  // arrays), threshold setSize[j] (the set size, or N - 1 for a type-2
  // wall), and its rows rows[rowStart[j] ..
  // rowStart[j+1]).
  int *pos, *rowStart, *rows;
  double *coef, *setSize;
  // Per plane during a drift: K - N at the current point, its rate of
  // change per unit of the drift's time, and the side (K > N).
  double *level, *rate;
  int *above;
  double *mn;  // Minv n of the plane being crossed
  int nReflections, nRefractions;
  // A drift that meets more planes than this gives up (the step is then
  // treated as divergent): only a pathological trajectory gets there.
  int maxEvents;
  bool walls;  // the planes are walls (zero density above), not jumps
};

// Whether the model's energy has planes the drift handles: the
// whole-display type's jumps, or the walls of the other types without
// attention.
inline bool hasBoundaries(const Model &m) {
  return m.modelType == 1 || (!m.useZ && (m.modelType == 0 || m.modelType == 2));
}

// The capacity at which row i's plane lies, NaN when it has none: its set
// size (type 1; and the walls of types 0 and 2 through F = 0 or, type 0,
// H = 1), or for type 2 with misses N - 1, where H reaches 1. Rows without
// misses and false alarms only bend there.
inline double planeThreshold(const Model &m, int i) {
  const double N = (double)m.setSize[i];
  if (m.modelType == 1) return N;
  if (m.modelType == 2 && m.setSize[i] < 2) return NAN;  // undefined below N - 1
  if (m.modelType == 2 && m.misses[i] > 0) return N - 1.0;
  if (m.misses[i] > 0 || m.falseAlarms[i] > 0) return N;
  return NAN;
}

// The row's attention and guessing probabilities at x, formed as the
// likelihood forms them (grand mean, then the effects in order).
inline void rowAttentionGuess(const Model &m, const double *x, int i, double *a,
                              double *g) {
  const int nRows = m.nRows(), nEffects = m.nEffects();
  double Z = m.useZ ? x[1] : 0.0, G = x[grandMeanG(m.useZ)];
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const EffectBlocks e = effectBlocks(m, j, &s);
    const size_t at = (size_t)j * nRows + i;
    const int l = m.levelIndex[at];
    const double w = m.effectWeight[at];
    if (e.z) Z += w * x[e.sZ + l];
    if (e.g) G += w * x[e.sG + l];
  }
  *g = logisticOf(G);
  *a = m.useZ ? logisticOf(Z) : 1.0;
}

// Groups the rows into planes. Everything on R_alloc storage.
inline void initBoundaries(BoundaryPlanes *b, const Model &m, int nParams) {
  const int nRows = m.nRows(), nEffects = m.nEffects();
  b->m = &m;
  b->nParams = nParams;
  // Each row's K terms: position and weight per effect entering K.
  int nK = 0;
  for (int j = 0; j < nEffects; ++j) nK += m.levelsK[j] > 0;
  const int width = 1 + nK;
  int *rowPos = (int *)R_alloc((size_t)nRows * width + 1, sizeof(int));
  double *rowCoef = (double *)R_alloc((size_t)nRows * width + 1, sizeof(double));
  for (int i = 0; i < nRows; ++i) {
    int *ps = rowPos + (size_t)i * width;
    double *cs = rowCoef + (size_t)i * width;
    ps[0] = 0;
    cs[0] = 1.0;
    int s = firstLevelPosition(m.useZ), k = 1;
    for (int j = 0; j < nEffects; ++j) {
      const EffectBlocks e = effectBlocks(m, j, &s);
      if (!e.k) continue;
      const size_t at = (size_t)j * nRows + i;
      ps[k] = e.sK + m.levelIndex[at];
      cs[k] = m.effectWeight[at];
      ++k;
    }
  }
  // Sort the rows with a plane by (threshold, positions, weights); equal
  // keys share a plane.
  b->walls = m.modelType != 1;
  double *threshold = (double *)R_alloc(nRows + 1, sizeof(double));
  int *order = (int *)R_alloc(nRows + 1, sizeof(int));
  int nUsed = 0;
  for (int i = 0; i < nRows; ++i) {
    threshold[i] = planeThreshold(m, i);
    if (threshold[i] == threshold[i]) order[nUsed++] = i;
  }
  const auto compare = [&](int r1, int r2) {
    if (threshold[r1] != threshold[r2]) return threshold[r1] < threshold[r2];
    const int *p1 = rowPos + (size_t)r1 * width, *p2 = rowPos + (size_t)r2 * width;
    const double *c1 = rowCoef + (size_t)r1 * width, *c2 = rowCoef + (size_t)r2 * width;
    for (int k = 0; k < width; ++k) {
      if (p1[k] != p2[k]) return p1[k] < p2[k];
      if (c1[k] != c2[k]) return c1[k] < c2[k];
    }
    return r1 < r2;
  };
  const auto same = [&](int r1, int r2) {
    if (threshold[r1] != threshold[r2]) return false;
    const int *p1 = rowPos + (size_t)r1 * width, *p2 = rowPos + (size_t)r2 * width;
    const double *c1 = rowCoef + (size_t)r1 * width, *c2 = rowCoef + (size_t)r2 * width;
    for (int k = 0; k < width; ++k)
      if (p1[k] != p2[k] || c1[k] != c2[k]) return false;
    return true;
  };
  std::sort(order, order + nUsed, compare);
  int nPlanes = 0;
  for (int k = 0; k < nUsed; ++k)
    if (k == 0 || !same(order[k - 1], order[k])) ++nPlanes;
  b->nPlanes = nPlanes;
  b->width = width;
  b->pos = (int *)R_alloc((size_t)nPlanes * width + 1, sizeof(int));
  b->coef = (double *)R_alloc((size_t)nPlanes * width + 1, sizeof(double));
  b->setSize = (double *)R_alloc(nPlanes + 1, sizeof(double));
  b->rowStart = (int *)R_alloc(nPlanes + 1, sizeof(int));
  b->rows = order;
  b->level = (double *)R_alloc(2 * (size_t)nPlanes + 1, sizeof(double));
  b->rate = b->level + nPlanes;
  b->above = (int *)R_alloc(nPlanes + 1, sizeof(int));
  b->mn = (double *)R_alloc(nParams + 1, sizeof(double));
  int j = -1;
  for (int k = 0; k < nUsed; ++k) {
    const int r = order[k];
    if (k == 0 || !same(order[k - 1], r)) {
      ++j;
      b->rowStart[j] = k;
      b->setSize[j] = threshold[r];
      for (int c = 0; c < width; ++c) {
        b->pos[(size_t)c * nPlanes + j] = rowPos[(size_t)r * width + c];
        b->coef[(size_t)c * nPlanes + j] = rowCoef[(size_t)r * width + c];
      }
    }
  }
  b->rowStart[nPlanes] = nUsed;
  b->nReflections = b->nRefractions = 0;
  b->maxEvents = 100 + 4 * nPlanes;
}

inline double planeDot(const BoundaryPlanes &b, int j, const double *v) {
  double s = 0.0;
  for (int c = 0; c < b.width; ++c) {
    const size_t k = (size_t)c * b.nPlanes + j;
    s += b.coef[k] * v[b.pos[k]];
  }
  return s;
}

// out[j] = n_j . v for every plane, slot by slot (slot 0 is v[0]): the
// grand mean, then the levels in effect order, as the likelihood sums K.
inline void planeProducts(const BoundaryPlanes &b, const double *v, double *out) {
  const int P = b.nPlanes;
  for (int j = 0; j < P; ++j) out[j] = v[0];
  for (int c = 1; c < b.width; ++c) {
    const int *pc = b.pos + (size_t)c * P;
    const double *wc = b.coef + (size_t)c * P;
    for (int j = 0; j < P; ++j) out[j] += wc[j] * v[pc[j]];
  }
}

// rate[j] = eps * (n_j . v) for every plane.
inline void planeRates(BoundaryPlanes &b, const double *v, double eps) {
  planeProducts(b, v, b.rate);
  for (int j = 0; j < b.nPlanes; ++j) b.rate[j] *= eps;
}

// The energy above plane j minus the energy below it, at x on the plane:
// only its rows' false-alarm terms differ (F = (1 - a) g above, g below; a
// and g are continuous there, and so is the hit probability). A zero count
// contributes nothing; +inf or -inf when one side has zero density.
inline double planeJump(const BoundaryPlanes &b, int j, const double *x) {
  if (b.walls) return INFINITY;
  const Model &m = *b.m;
  double below = 0.0, above = 0.0;
  for (int k = b.rowStart[j]; k < b.rowStart[j + 1]; ++k) {
    const int i = b.rows[k];
    double a, g;
    rowAttentionGuess(m, x, i, &a, &g);
    // The false-alarm probabilities as rowProbabilities<1> forms them.
    const double Fb = (1.0 - a) * g + a * g, Fa = (1.0 - a) * g + a * 0.0;
    below += countLog(m.falseAlarms[i], Fb) + countLog(m.correctRejections[i], 1.0 - Fb);
    above += countLog(m.falseAlarms[i], Fa) + countLog(m.correctRejections[i], 1.0 - Fa);
  }
  return below - above;
}

// Refracts or reflects the momentum at plane j (x on it); flips the side
// on refraction.
template <class Metric>
void crossPlane(BoundaryPlanes &b, int j, const double *x, double *p, double *v,
                const Metric &metric) {
  const int n = metric.n;
  double *mn = b.mn;
  std::memset(mn, 0, (size_t)n * sizeof(double));
  for (int slot = 0; slot < b.width; ++slot) {
    const size_t k = (size_t)slot * b.nPlanes + j;
    const int c = b.pos[k];
    const double w = b.coef[k];
    if (metric.sparse) {
      mn[c] += w;  // the normal, taken through Minv below
    } else if (metric.dense) {
      const double *col = metric.inverse + (size_t)c * n;
      for (int i = 0; i < n; ++i) mn[i] += w * col[i];
    } else {
      mn[c] += w * metric.inverse[c];
    }
  }
  if (metric.sparse) sparseApplyInverse(*metric.sparse, mn, mn);
  const double norm = std::sqrt(planeDot(b, j, mn));
  const double s = planeDot(b, j, v) / norm;
  const double jump = planeJump(b, j, x);
  const double dU = b.above[j] ? -jump : jump;  // entering the other side
  double s2;
  if (std::isfinite(dU) && 0.5 * s * s > dU) {
    s2 = std::copysign(std::sqrt(s * s - 2.0 * dU), s);
    b.above[j] = !b.above[j];
    ++b.nRefractions;
  } else {
    s2 = -s;
    ++b.nReflections;
  }
  const double change = (s2 - s) / norm;
  for (int slot = 0; slot < b.width; ++slot) {
    const size_t k = (size_t)slot * b.nPlanes + j;
    p[b.pos[k]] += change * b.coef[k];
  }
  for (int i = 0; i < n; ++i) v[i] += change * mn[i];
}

// x += eps v, stopping at every plane on the way. False when the drift met
// more than maxEvents planes (x, p and v are then unusable).
template <class Metric>
bool boundaryDrift(BoundaryPlanes &b, double *x, double *p, double *v, double eps,
                   const Metric &metric) {
  const int n = metric.n, P = b.nPlanes;
  // K - N of every plane, K summed as the likelihood sums it (the grand
  // mean, then the levels in effect order), so that the side agrees with
  // its K > N to the bit.
  double *level = b.level;
  planeProducts(b, x, level);
  for (int j = 0; j < P; ++j) {
    level[j] -= b.setSize[j];
    b.above[j] = level[j] > 0.0;
  }
  planeRates(b, v, eps);
  double left = 1.0;
  for (int events = 0;; ++events) {
    // The first plane ahead: one that the drift approaches from its side.
    int hit = -1;
    double tHit = left;
    for (int j = 0; j < P; ++j) {
      const double r = b.rate[j];
      if (b.above[j] ? r < 0.0 : r > 0.0) {
        double t = -level[j] / r;
        if (t < 0.0) t = 0.0;  // on the plane up to rounding
        if (t < tHit) {
          tHit = t;
          hit = j;
        }
      }
    }
    if (hit < 0) {
      const double step = left * eps;
      for (int i = 0; i < n; ++i) x[i] += step * v[i];
      return true;
    }
    if (events == b.maxEvents) return false;
    const double step = tHit * eps;
    for (int i = 0; i < n; ++i) x[i] += step * v[i];
    for (int j = 0; j < P; ++j) level[j] += tHit * b.rate[j];
    level[hit] = 0.0;
    left -= tHit;
    crossPlane(b, hit, x, p, v, metric);
    planeRates(b, v, eps);
  }
}

}  // namespace ressel

#endif

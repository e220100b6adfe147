// The no-U-turn kernel: multinomial sampling over a trajectory that doubles
// until the generalised U-turn criterion holds, under a diagonal or dense
// Euclidean metric. Written once over the same energy and gradient
// callables as gibbs/kernels.h, so the models without and with covariance
// blocks share it:
//   energyAt(x, logLik, predicted) -> energy at x (writes its log likelihood)
//   gradientAt(x, grad)            -> gradient of that energy at x
// and optionally both in one evaluation, used wherever both are needed at
// one point (the same values, so the chain does not change with it):
//   energyGradientAt(x, logLik, predicted, grad) -> energy at x
//
// Conventions: the metric is given by its inverse Minv (the posterior
// covariance estimate). Momentum p ~ N(0, M), velocity v = Minv p, kinetic
// energy p'v / 2, Hamiltonian = energy + kinetic energy. With a diagonal
// Minv = 1 / mass this is exactly the hybrid Monte Carlo step's convention.
//
// Where the energy jumps across known hyperplanes (the whole-display type)
// the drift of every leapfrog step reflects or refracts there
// (boundaries.h); the kernel's weights and acceptance stay exact. The same
// leapfrog serves a fixed-length hybrid Monte Carlo transition
// (staticTransition): the fit's "hmc" kernel, with this kernel's metric,
// warmup and drift. The Gibbs samplers' hybrid Monte Carlo step
// (gibbs/kernels.h) is another algorithm of the same family, kept for the
// entry points that take it: a diagonal mass, a uniform step-size range and
// its own order of draws.
//
// Random stream per transition (R's generator; the caller brackets it with
// GetRNGstate/PutRNGstate): one norm_rand per element for the momentum,
// then per doubling one unif_rand for the direction, one per merge inside
// the new subtree, and one for the acceptance of the subtree unless its
// weight exceeds the old tree's.
//
// Everything is trivially destructible and lives on R_alloc storage handed
// in by the caller; nothing here calls back into R except for the draws.
#ifndef RESSEL_NUTS_H
#define RESSEL_NUTS_H

// The standard headers come before Rmath.h, whose macros rename functions.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "samplers/nuts/boundaries.h"
#include "samplers/nuts/nuts_metric.h"

namespace ressel {

inline double dot(const double *a, const double *b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

inline double logSumExp(double a, double b) {
  if (a == -INFINITY) return b;
  if (b == -INFINITY) return a;
  return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

// A point of the chain or of a trajectory: position q, gradient g and its
// image Minv g, and for trajectory points momentum p and velocity v =
// Minv p (null for chain samples). Carrying Minv g lets a leapfrog step
// update v alongside p, so it costs one product with Minv instead of two.
struct NutsPoint {
  double *q, *p, *g, *v, *mg;
  double energy, kinetic, logLik;
};

// Per-transition diagnostics.
struct NutsStats {
  double acceptStat, hamiltonian;
  int treeDepth, nLeapfrog, nReflections, nRefractions;
  bool divergent;
};

// Scratch of one kernel: two trajectory ends, one proposal per tree level
// and the momentum sums, all of n doubles. Sizes in doubles.
struct NutsWorkspace {
  int n, maxDepth;
  NutsPoint forward, backward, proposal;
  double *predicted;
  // Per tree level: the proposal of the final subtree, the inner end of the
  // initial subtree (p, v), the outer start of the final one (p, v) and the
  // two subtrees' momentum sums.
  struct Level {
    NutsPoint proposal;
    double *pInitEnd, *vInitEnd, *pFinalBegin, *vFinalBegin, *rhoInit,
        *rhoFinal;
  } *levels;
  // Top level: the momentum sums of the tree and of the new subtree, the
  // old end on the side of the doubling and the new subtree's first point.
  double *rhoTree, *rhoNew, *pOldNear, *vOldNear, *pNewNear, *vNewNear;
};

// Carves the workspace out of one R_alloc block.
void initWorkspace(NutsWorkspace *ws, int nParams, int nRows, int maxDepth);

// Time spent in the metric (momentum draws and velocities) and in the
// energy and gradient, when profiling; counts of gradient evaluations.
struct NutsCounters {
  bool profile;
  double metricSeconds, evalSeconds;
  double nGradients;
};

using NutsClock = std::chrono::steady_clock;
inline double secondsSince(NutsClock::time_point t) {
  return std::chrono::duration<double>(NutsClock::now() - t).count();
}

// Copies of a point's chain part (q, g, Minv g and the scalars) or of all
// of it.
inline void copySample(NutsPoint &to, const NutsPoint &from, int n) {
  std::memcpy(to.q, from.q, (size_t)n * sizeof(double));
  std::memcpy(to.g, from.g, (size_t)n * sizeof(double));
  std::memcpy(to.mg, from.mg, (size_t)n * sizeof(double));
  to.energy = from.energy;
  to.kinetic = from.kinetic;
  to.logLik = from.logLik;
}
inline void copyPoint(NutsPoint &to, const NutsPoint &from, int n) {
  copySample(to, from, n);
  std::memcpy(to.p, from.p, (size_t)n * sizeof(double));
  std::memcpy(to.v, from.v, (size_t)n * sizeof(double));
}

template <class Energy, class Gradient, class EnergyGradient = void>
struct NutsKernel {
  const Energy &energyAt;
  const Gradient &gradientAt;
  NutsWorkspace &ws;
  const NutsMetric &metric;
  NutsCounters &counters;
  double maxDeltaH;
  // The energy's jumps, handled in the drift (boundaries.h); null where the
  // energy has none.
  BoundaryPlanes *boundaries = nullptr;
  const EnergyGradient *energyGradientAt = nullptr;

  void timedInverse(const double *x, double *y) {
    if (!counters.profile) return applyInverse(metric, x, y);
    const NutsClock::time_point t = NutsClock::now();
    applyInverse(metric, x, y);
    counters.metricSeconds += secondsSince(t);
  }

  // Energy at x with its log likelihood and gradient: in one evaluation
  // when the target offers it.
  double energyAndGradient(const double *x, double *logLik, double *grad) {
    if constexpr (!std::is_void<EnergyGradient>::value) {
      if (energyGradientAt)
        return (*energyGradientAt)(x, logLik, ws.predicted, grad);
    }
    const double energy = energyAt(x, logLik, ws.predicted);
    gradientAt(x, grad);
    return energy;
  }

  // Above 0: the longest force, in the metric's units, a kick applies.
  double gradientCap = 0.0;

  // Energy, log likelihood, force g and Minv g at z.q. The force is the
  // energy's gradient, shortened to gradientCap where it is longer: where
  // a row's capacity comes within a few thousandths of an item of its set
  // size at attention near 1, the gradient grows tens of times within one
  // leapfrog step, and a kick by it throws the trajectory off. Any force
  // that is a function of the position keeps the leapfrog volume
  // preserving and reversible, and the weights use the true energy, so the
  // kernel stays exact; in the bulk of a posterior the gradient is far
  // shorter than the cap and nothing changes.
  void evaluate(NutsPoint &z) {
    NutsClock::time_point t;
    if (counters.profile) t = NutsClock::now();
    z.energy = energyAndGradient(z.q, &z.logLik, z.g);
    counters.nGradients += 1;
    if (counters.profile) counters.evalSeconds += secondsSince(t);
    timedInverse(z.g, z.mg);
    if (gradientCap > 0.0) {
      const int n = metric.n;
      const double length2 = dot(z.g, z.mg, n);
      if (length2 > gradientCap * gradientCap) {
        const double shrink = gradientCap / std::sqrt(length2);
        for (int i = 0; i < n; ++i) {
          z.g[i] *= shrink;
          z.mg[i] *= shrink;
        }
      }
    }
  }

  // New momentum at z, its velocity and kinetic energy.
  void refresh(NutsPoint &z) {
    NutsClock::time_point t;
    if (counters.profile) t = NutsClock::now();
    drawMomentum(metric, z.p);
    if (counters.profile) counters.metricSeconds += secondsSince(t);
    timedInverse(z.p, z.v);
    z.kinetic = 0.5 * dot(z.p, z.v, metric.n);
  }

  // One leapfrog step of signed size eps. v follows p through Minv g, so
  // it stays Minv p up to rounding.
  void leapfrog(NutsPoint &z, double eps) {
    const int n = metric.n;
    const double half = 0.5 * eps;
    if (boundaries) {
      for (int i = 0; i < n; ++i) {
        z.p[i] -= half * z.g[i];
        z.v[i] -= half * z.mg[i];
      }
      if (!boundaryDrift(*boundaries, z.q, z.p, z.v, eps, metric)) {
        z.energy = INFINITY;
        z.kinetic = 0.0;
        return;
      }
    } else {
      for (int i = 0; i < n; ++i) {
        z.p[i] -= half * z.g[i];
        z.v[i] -= half * z.mg[i];
        z.q[i] += eps * z.v[i];
      }
    }
    evaluate(z);
    for (int i = 0; i < n; ++i) {
      z.p[i] -= half * z.g[i];
      z.v[i] -= half * z.mg[i];
    }
    z.kinetic = 0.5 * dot(z.p, z.v, n);
  }

  // The generalised criterion for a trajectory with end velocities vA, vB
  // and momentum sum r1 + r2 (r2 may be null): no U-turn at either end.
  bool noUTurn(const double *vA, const double *vB, const double *r1,
               const double *r2) const {
    const int n = metric.n;
    double a = dot(vA, r1, n), b = dot(vB, r1, n);
    if (r2) {
      a += dot(vA, r2, n);
      b += dot(vB, r2, n);
    }
    return a > 0.0 && b > 0.0;
  }

  // Builds a subtree of 2^depth leapfrog steps from z (moved in place to
  // the subtree's far end), adding its momenta to rho and its log weight
  // to logWeight. propose receives a multinomial draw from the subtree;
  // pBegin/vBegin its first point's momentum and velocity. False when the
  // subtree diverged or turned, and its draw must not be used.
  bool buildTree(int depth, NutsPoint &z, NutsPoint &propose, double *pBegin,
                 double *vBegin, double *rho, double H0, double eps,
                 double &logWeight, NutsStats &stats, double &sumAccept) {
    const int n = metric.n;
    if (depth == 0) {
      leapfrog(z, eps);
      ++stats.nLeapfrog;
      double h = z.energy + z.kinetic;
      if (std::isnan(h)) h = INFINITY;
      if (h - H0 > maxDeltaH) stats.divergent = true;
      logWeight = logSumExp(logWeight, H0 - h);
      sumAccept += H0 - h > 0.0 ? 1.0 : std::exp(H0 - h);
      copySample(propose, z, n);
      std::memcpy(pBegin, z.p, (size_t)n * sizeof(double));
      std::memcpy(vBegin, z.v, (size_t)n * sizeof(double));
      for (int i = 0; i < n; ++i) rho[i] += z.p[i];
      return !stats.divergent;
    }
    NutsWorkspace::Level &L = ws.levels[depth];
    std::memset(L.rhoInit, 0, (size_t)n * sizeof(double));
    std::memset(L.rhoFinal, 0, (size_t)n * sizeof(double));

    double logWeightInit = -INFINITY;
    if (!buildTree(depth - 1, z, propose, pBegin, vBegin, L.rhoInit, H0, eps,
                   logWeightInit, stats, sumAccept))
      return false;
    std::memcpy(L.pInitEnd, z.p, (size_t)n * sizeof(double));
    std::memcpy(L.vInitEnd, z.v, (size_t)n * sizeof(double));

    double logWeightFinal = -INFINITY;
    if (!buildTree(depth - 1, z, L.proposal, L.pFinalBegin, L.vFinalBegin,
                   L.rhoFinal, H0, eps, logWeightFinal, stats, sumAccept))
      return false;

    // Uniform (multinomial) choice between the two halves.
    const double logWeightSub = logSumExp(logWeightInit, logWeightFinal);
    logWeight = logSumExp(logWeight, logWeightSub);
    if (logWeightFinal > logWeightSub ||
        unif_rand() < std::exp(logWeightFinal - logWeightSub))
      copySample(propose, L.proposal, n);

    for (int i = 0; i < n; ++i) rho[i] += L.rhoInit[i] + L.rhoFinal[i];
    // Over the merged subtree, and over each half extended by the nearest
    // point of the other, which catches turns that fall between the halves.
    return noUTurn(vBegin, z.v, L.rhoInit, L.rhoFinal) &&
           noUTurn(vBegin, L.vFinalBegin, L.rhoInit, L.pFinalBegin) &&
           noUTurn(L.vInitEnd, z.v, L.rhoFinal, L.pInitEnd);
  }

  // One transition from current (q, g, energy, logLik valid), which
  // receives the draw.
  void transition(NutsPoint &current, double eps, int maxDepth,
                  NutsStats &stats) {
    const int n = metric.n;
    NutsPoint &fwd = ws.forward, &bck = ws.backward;
    copySample(fwd, current, n);
    refresh(fwd);
    copyPoint(bck, fwd, n);
    current.kinetic = fwd.kinetic;
    const double H0 = fwd.energy + fwd.kinetic;

    std::memcpy(ws.rhoTree, fwd.p, (size_t)n * sizeof(double));
    resetEvents();
    double logWeight = 0.0, sumAccept = 0.0;
    stats.treeDepth = 0;
    stats.nLeapfrog = 0;
    stats.divergent = false;

    while (stats.treeDepth < maxDepth) {
      const bool forward = unif_rand() > 0.5;
      NutsPoint &end = forward ? fwd : bck;
      const NutsPoint &other = forward ? bck : fwd;
      std::memcpy(ws.pOldNear, end.p, (size_t)n * sizeof(double));
      std::memcpy(ws.vOldNear, end.v, (size_t)n * sizeof(double));
      std::memset(ws.rhoNew, 0, (size_t)n * sizeof(double));

      double logWeightSub = -INFINITY;
      const bool valid = buildTree(
          stats.treeDepth, end, ws.proposal, ws.pNewNear, ws.vNewNear,
          ws.rhoNew, H0, forward ? eps : -eps, logWeightSub, stats, sumAccept);
      if (!valid) break;
      ++stats.treeDepth;

      // Biased progressive sampling: the new subtree's draw replaces the
      // current one with probability min(1, its weight / the old tree's).
      if (logWeightSub > logWeight ||
          unif_rand() < std::exp(logWeightSub - logWeight))
        copySample(current, ws.proposal, n);
      logWeight = logSumExp(logWeight, logWeightSub);

      const bool persist =
          noUTurn(other.v, end.v, ws.rhoTree, ws.rhoNew) &&
          noUTurn(other.v, ws.vNewNear, ws.rhoTree, ws.pNewNear) &&
          noUTurn(ws.vOldNear, end.v, ws.rhoNew, ws.pOldNear);
      for (int i = 0; i < n; ++i) ws.rhoTree[i] += ws.rhoNew[i];
      if (!persist) break;
    }
    stats.acceptStat = stats.nLeapfrog > 0 ? sumAccept / stats.nLeapfrog : 0.0;
    stats.hamiltonian = current.energy + current.kinetic;
    recordEvents(stats);
  }

  void resetEvents() {
    if (boundaries) boundaries->nReflections = boundaries->nRefractions = 0;
  }
  void recordEvents(NutsStats &stats) const {
    stats.nReflections = boundaries ? boundaries->nReflections : 0;
    stats.nRefractions = boundaries ? boundaries->nRefractions : 0;
  }

  // One fixed-length hybrid Monte Carlo transition: nSteps leapfrog steps
  // of eps * (1 + jitter * (2u - 1)), then a Metropolis test on the
  // Hamiltonian. Random stream: the momentum, u when jitter is not 0, the
  // acceptance uniform unless the trajectory diverged. A step whose Hamiltonian error exceeds maxDeltaH
  // ends the trajectory as divergent and rejected.
  void staticTransition(NutsPoint &current, double eps, int nSteps,
                        double jitter, NutsStats &stats) {
    const int n = metric.n;
    NutsPoint &z = ws.forward;
    copySample(z, current, n);
    refresh(z);
    current.kinetic = z.kinetic;
    const double H0 = z.energy + z.kinetic;
    if (jitter != 0.0) eps *= 1.0 + jitter * (2.0 * unif_rand() - 1.0);
    resetEvents();
    stats.treeDepth = 0;
    stats.nLeapfrog = 0;
    stats.divergent = false;
    double h = H0;
    for (int k = 0; k < nSteps; ++k) {
      leapfrog(z, eps);
      ++stats.nLeapfrog;
      h = z.energy + z.kinetic;
      if (std::isnan(h)) h = INFINITY;
      if (h - H0 > maxDeltaH) {
        stats.divergent = true;
        break;
      }
    }
    const double accept = stats.divergent ? 0.0 : (H0 - h > 0.0 ? 1.0 : std::exp(H0 - h));
    if (!stats.divergent && unif_rand() < accept) copySample(current, z, n);
    stats.acceptStat = accept;
    stats.hamiltonian = current.energy + current.kinetic;
    recordEvents(stats);
  }

  // The usual heuristic for a first step size: double or halve eps until
  // the acceptance probability of one leapfrog step from current (whose
  // energy and gradient must be those of the target now) crosses 0.8. Each
  // trial draws a fresh momentum. After 50 changes without a crossing the
  // energy error does not shrink with the step, and eps is left as given.
  double findStepSize(const NutsPoint &current, double eps) {
    const int n = metric.n;
    NutsPoint &z = ws.forward;
    const double logTarget = std::log(0.8), given = eps;
    int direction = 0;
    for (int k = 0;; ++k) {
      if (k == 50) return given;
      copySample(z, current, n);
      refresh(z);
      const double H0 = z.energy + z.kinetic;
      leapfrog(z, eps);
      double h = z.energy + z.kinetic;
      if (std::isnan(h)) h = INFINITY;
      const double dH = H0 - h;
      if (direction == 0) direction = dH > logTarget ? 1 : -1;
      if (direction == 1 && !(dH > logTarget)) break;
      if (direction == -1 && !(dH < logTarget)) break;
      const double next = direction == 1 ? 2.0 * eps : 0.5 * eps;
      if (!(next > 0.0) || next > 1e7) break;
      eps = next;
    }
    return eps;
  }
};

}  // namespace ressel

#endif

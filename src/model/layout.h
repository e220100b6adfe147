// Layout of the parameter vector and the per-row model quantities that the
// likelihood and the gradients share. Everything here is inline: it sits in
// the innermost loop of every sampler.
#ifndef RESSEL_LAYOUT_H
#define RESSEL_LAYOUT_H

#include <Rmath.h>

#include <cmath>

#include "model/model_args.h"

namespace ressel {

enum Family { FamilyK = 0, FamilyZ = 1, FamilyG = 2 };

// Position of the first level block: after the grand means.
inline int firstLevelPosition(int useZ) { return useZ ? 3 : 2; }
inline int grandMeanG(int useZ) { return useZ ? 2 : 1; }

// Likelihood walk over row i: calls visit(family, position, weight) for every
// level parameter that the row uses, in effect order and K, Z, G within an
// effect. Z blocks are stepped over only when useZ is set.
template <class Visit>
inline void forEachRowLevel(const Model &m, int i, Visit &&visit) {
  const int nRows = m.nRows(), nEffects = m.nEffects();
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const int at = i + j * nRows;
    const int l = m.levelIndex[at] - 1;
    const double w = m.effectWeight[at];
    if (m.levelsK[j] > 0) {
      visit(FamilyK, s + l, w);
      s += m.levelsK[j];
    }
    if (m.useZ && m.levelsZ[j] > 0) {
      visit(FamilyZ, s + l, w);
      s += m.levelsZ[j];
    }
    if (m.levelsG[j] > 0) {
      visit(FamilyG, s + l, w);
      s += m.levelsG[j];
    }
  }
}

// Prior walk: calls visit(family, start, n, center, fixed) for every block,
// advancing by the counts whether or not the block is used. Callers skip
// empty blocks, fixed blocks, and Z blocks when useZ is 0.
template <class Visit>
inline void forEachLevelBlock(const Model &m, Visit &&visit) {
  const int nEffects = m.nEffects();
  int o = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    visit(FamilyK, o, m.levelsK[j], m.centerK[j], m.fixedK[j]);
    o += m.levelsK[j];
    visit(FamilyZ, o, m.levelsZ[j], m.centerZ[j], m.fixedZ[j]);
    o += m.levelsZ[j];
    visit(FamilyG, o, m.levelsG[j], m.centerG[j], m.fixedG[j]);
    o += m.levelsG[j];
  }
}

inline double logistic(double x) { return Rf_plogis(x, 0.0, 1.0, 1, 0); }

// Everything the likelihood and its derivatives need about one row.
struct Row {
  double K, Z, G;  // linear predictors (Z only with useZ)
  double N;        // set size
  double Kc, d;    // clamped capacity and Kc / N
  double g, a;     // guessing and attention probabilities
  double gt;       // g, or 0 when K lies strictly above N (type 1)
  double q;        // type 2: probability that one of two items is held
  double H, F;     // hit and false-alarm probabilities
};

// Forms the row's predictors and probabilities. H and F stay 0 for an
// unknown model type; the host wrappers refuse such a type.
inline Row evaluateRow(const Model &m, const double *params, int i) {
  Row r;
  r.K = params[0];
  r.Z = m.useZ ? params[1] : 0.0;
  r.G = params[grandMeanG(m.useZ)];
  forEachRowLevel(m, i, [&](int family, int pos, double w) {
    const double v = w * params[pos];
    if (family == FamilyK)
      r.K += v;
    else if (family == FamilyZ)
      r.Z += v;
    else
      r.G += v;
  });

  r.g = logistic(r.G);
  r.N = (double)m.setSize[i];
  if (r.K < 0)
    r.Kc = 0.0;
  else if (r.K > r.N)
    r.Kc = r.N;
  else
    r.Kc = r.K;
  r.d = r.Kc / r.N;
  r.gt = (r.K > r.N) ? 0.0 : r.g;
  r.a = m.useZ ? logistic(r.Z) : 1.0;
  r.q = 0.0;

  const double a = r.a, g = r.g, d = r.d;
  r.H = 0.0;
  r.F = 0.0;
  switch (m.modelType) {
    case 0:
      r.H = a * d + (1 - a) * g + a * (1 - d) * g;
      r.F = (1 - a) * g + a * (1 - d) * g;
      break;
    case 1:
      r.H = a * d + (1 - a) * g + a * (1 - d) * g;
      r.F = (1 - a) * g + a * r.gt;
      break;
    case 2:
      r.q = (r.Kc > r.N - 1)
                ? 1.0
                : 1 - (1 - r.Kc / r.N) * (1 - r.Kc / (r.N - 1));
      r.H = a * r.q + (1 - a) * g + a * (1 - r.q) * g;
      r.F = (1 - a) * g + a * (1 - d) * g;
      break;
    default:
      break;
  }
  return r;
}

// count * log(p), except that a zero count contributes nothing: an outcome
// that was never observed says nothing, even where its probability is 0.
inline double countLog(int count, double p) {
  return count == 0 ? 0.0 : (double)count * std::log(p);
}

// Derivative of hits*log(p) + misses*log(1 - p) with respect to p. At a
// boundary probability only the term whose count is zero drops out; a
// positive count there keeps the infinite or undefined value.
inline double binomialScore(int hits, int misses, double p) {
  if (p == 1.0 && misses == 0) return (double)hits;
  if (p == 0.0 && hits == 0) return -(double)misses;
  const double h = hits, n = (double)hits + (double)misses;
  return (h - n * p) / (p * (1 - p));
}

}  // namespace ressel

#endif

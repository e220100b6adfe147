// Layout of the parameter vector, the prior walk over its level blocks, and
// the per-row log-likelihood terms that the likelihood and the gradients
// share. The row arithmetic itself and the likelihood walk (as column
// passes) are in row_values.h and row_columns.h. Everything here is inline.
#ifndef RESSEL_LAYOUT_H
#define RESSEL_LAYOUT_H

#include <cmath>

#include "support/inline.h"
#include "model/model_args.h"

namespace ressel {

enum Family { FamilyK = 0, FamilyZ = 1, FamilyG = 2 };

// Position of the first level block: after the grand means.
inline int firstLevelPosition(int useZ) { return useZ ? 3 : 2; }
inline int grandMeanG(int useZ) { return useZ ? 2 : 1; }

// Prior walk: calls visit(family, start, n, center, fixed) for every block,
// advancing by the counts whether or not the block is used. Callers skip
// empty blocks, fixed blocks, and Z blocks when useZ is 0. Always inlined,
// so that the walk runs in the instruction set of the function that calls it.
template <class Visit>
RESSEL_INLINE void forEachLevelBlock(const Model &m, Visit &&visit) {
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

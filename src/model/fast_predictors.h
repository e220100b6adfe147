// The fast pass's level terms (row_pass_fast.h), four rows at a time: the
// predictors formed from the effects (PredictorPass of row_columns.h on
// four lanes, the first effect of a family setting its rows) and the row
// derivatives scattered back onto the levels (ScatterPass, with the terms
// of a run of rows on one level summed in four lanes first).
#ifndef RESSEL_FAST_PREDICTORS_H
#define RESSEL_FAST_PREDICTORS_H

#include "model/fast_lookups.h"
#include "model/lanes.h"
#include "model/layout.h"
#include "model/model_args.h"
#include "model/row_columns.h"

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

// One effect's pass over a chunk's rows, as PredictorPass, four rows at a
// time: a group of rows with one level takes that level's term once. With
// first, the families' grand means (bK, bZ, bG) plus the terms are stored
// instead of the terms added.
struct FastPredictorPass {
  const int *idx;
  const double *w, *pK, *pZ, *pG;
  double *K, *Z, *G;
  int n;
  bool first;
  double bK, bZ, bG;
  template <bool DoK, bool DoZ, bool DoG, bool First>
  RESSEL_INLINE void runWith() const {
    const Quad cK = splat(bK, Quad{}), cZ = splat(bZ, Quad{}), cG = splat(bG, Quad{});
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      const Quad wi = loadV(w + i, Quad{});
      const bool one = oneLevel(idx, i);
      const auto add = [&](double *X, const double *pX, const Quad &c) RESSEL_LAMBDA_INLINE {
        storeV(X + i, (First ? c : loadV(X + i, Quad{})) + wi * gatherLevels(pX, idx, i, one));
      };
      if (DoK) add(K, pK, cK);
      if (DoZ) add(Z, pZ, cZ);
      if (DoG) add(G, pG, cG);
    }
    for (; i < n; ++i) {
      const int l = idx[i];
      if (DoK) K[i] = (First ? bK : K[i]) + w[i] * pK[l];
      if (DoZ) Z[i] = (First ? bZ : Z[i]) + w[i] * pZ[l];
      if (DoG) G[i] = (First ? bG : G[i]) + w[i] * pG[l];
    }
  }
  template <bool DoK, bool DoZ, bool DoG>
  RESSEL_INLINE void run() const {
    if (first)
      runWith<DoK, DoZ, DoG, true>();
    else
      runWith<DoK, DoZ, DoG, false>();
  }
};

// formPredictorsWith<FastPredictorPass> (row_columns.h), except that the
// first effect of a family sets its rows' predictors (the grand mean plus
// its terms: no pass of the grand means alone where an effect covers the
// family) and that Z or G may be left alone (formZ, formG false) where the
// pass takes their logistic values per level.
RESSEL_INLINE void formPredictorsFast(const Model &m, const double *params, int i0,
                                       int n, double *K, double *Z, double *G,
                                       bool formZ, bool formG) {
  const double k0 = params[0], z0 = m.useZ ? params[1] : 0.0,
               g0 = params[grandMeanG(m.useZ)];
  formZ = formZ && m.useZ;
  const auto fill = [&](double *X, double x) RESSEL_LAMBDA_INLINE {
    const Quad x4 = splat(x, Quad{});
    int i = 0;
    for (; i + 4 <= n; i += 4) storeV(X + i, x4);
    for (; i < n; ++i) X[i] = x;
  };
  bool needK = true, needZ = formZ, needG = formG;  // not set yet
  const int nRows = m.nRows(), nEffects = m.nEffects();
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const size_t at = (size_t)j * (size_t)nRows + (size_t)i0;
    const EffectBlocks e = effectBlocks(m, j, &s);
    const bool dk = e.k, dz = e.z && formZ, dg = e.g && formG;
    if (!(dk || dz || dg)) continue;
    // the effect sets its families when none of them is set yet
    const bool first = (!dk || needK) && (!dz || needZ) && (!dg || needG);
    if (!first) {
      if (dk && needK) fill(K, k0);
      if (dz && needZ) fill(Z, z0);
      if (dg && needG) fill(G, g0);
    }
    const FastPredictorPass pass{m.levelIndex + at, m.effectWeight + at, params + e.sK,
                                 params + e.sZ, params + e.sG, K, Z, G, n, first,
                                 k0, z0, g0};
    dispatchFamilies(dk, dz, dg, pass);
    needK = needK && !dk;
    needZ = needZ && !dz;
    needG = needG && !dg;
  }
  if (needK) fill(K, k0);
  if (needZ) fill(Z, z0);
  if (needG) fill(G, g0);
}

// One effect's scatter, as ScatterPass, four rows at a time: groups of
// rows with one level add the sum of their terms to it; rows of mixed levels
// add theirs one by one.
struct FastScatterPass {
  const int *idx;
  const double *w, *rK, *rZ, *rG;
  double *TK, *TZ, *TG;
  int n;
  template <bool DoK, bool DoZ, bool DoG>
  RESSEL_INLINE void run() const {
    // The terms of a run of groups on one level are summed in four lanes
    // and added to the level when the run ends.
    const Quad zero = splat(0.0, Quad{});
    Quad aK = zero, aZ = zero, aG = zero;
    int cur = -1;
    const auto flush = [&]() RESSEL_LAMBDA_INLINE {
      if (cur < 0) return;
      if (DoK) TK[cur] += laneSum(aK);
      if (DoZ) TZ[cur] += laneSum(aZ);
      if (DoG) TG[cur] += laneSum(aG);
      cur = -1;
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      const Quad wi = loadV(w + i, Quad{});
      if (oneLevel(idx, i)) {
        const int l = idx[i];
        if (l != cur) {
          flush();
          cur = l;
          aK = aZ = aG = zero;
        }
        if (DoK) aK += wi * loadV(rK + i, Quad{});
        if (DoZ) aZ += wi * loadV(rZ + i, Quad{});
        if (DoG) aG += wi * loadV(rG + i, Quad{});
      } else {
        flush();
        for (int k = i; k < i + 4; ++k) {
          if (DoK) TK[idx[k]] += w[k] * rK[k];
          if (DoZ) TZ[idx[k]] += w[k] * rZ[k];
          if (DoG) TG[idx[k]] += w[k] * rG[k];
        }
      }
    }
    flush();
    for (; i < n; ++i) {
      if (DoK) TK[idx[i]] += w[i] * rK[i];
      if (DoZ) TZ[idx[i]] += w[i] * rZ[i];
      if (DoG) TG[idx[i]] += w[i] * rG[i];
    }
  }
};

}  // namespace ressel

RESSEL_VECTOR_CODE_END

#endif

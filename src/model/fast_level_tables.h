// The fast pass's level tables (row_pass_fast.h): a family that one
// effect alone makes up takes the logistic values (and, for type 0's
// guessing, their logs) of its levels, computed once per pass, and its
// rows look them up: the same numbers as per row, at a fraction of the
// exp and log calls.
#ifndef RESSEL_FAST_LEVEL_TABLES_H
#define RESSEL_FAST_LEVEL_TABLES_H

#include <cstring>

#include "model/fast_lookups.h"
#include "model/lanes.h"
#include "model/layout.h"
#include "model/model_args.h"
#include "model/row_columns.h"

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

// A family (Z or G) whose predictor is its grand mean plus the level term
// of one effect: its rows' logistic values are those of the levels, which
// are computed once per pass (for at most 256 levels, and at most half as
// many as the pass's rows) and looked up, in the chunks where that effect's
// weights are all 1 (so that each row's predictor is the same sum).
constexpr int kLevelTable = 256;
struct LevelLogistic {
  int effect = -1;
  int levels = 0;
  // level l at l, the last group of four padded
  double value[kLevelTable + 4], density[kLevelTable + 4];
  // log value and log (1 - value), where withLogs asked for them
  double logValue[kLevelTable + 4], logComplement[kLevelTable + 4];
};
// family: 1 for Z, 2 for G. The effect (or -1) and the level predictors,
// x0 + level term, in t->value.
RESSEL_INLINE void levelPredictors(const Model &m, const double *params, int family,
                                    int nRowsPassed, LevelLogistic *t) {
  t->effect = -1;
  int s = firstLevelPosition(m.useZ), found = 0, levels = 0, start = 0;
  for (int j = 0; j < m.nEffects(); ++j) {
    const EffectBlocks e = effectBlocks(m, j, &s);
    if (family == 1 ? e.z : e.g) {
      ++found;
      t->effect = j;
      levels = family == 1 ? m.levelsZ[j] : m.levelsG[j];
      start = family == 1 ? e.sZ : e.sG;
    }
  }
  if (found != 1 || levels > kLevelTable || 2 * levels > nRowsPassed) {
    t->effect = -1;
    return;
  }
  t->levels = levels;
  const Quad x0 = splat(params[family == 1 ? 1 : grandMeanG(m.useZ)], Quad{});
  const double *x = params + start + 1;
  int l = 1;
  for (; l + 3 <= levels; l += 4) storeV(t->value + l, x0 + loadV(x + l - 1, Quad{}));
  if (l <= levels) {
    double in[4] = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; l + j <= levels; ++j) in[j] = x[l - 1 + j];
    storeV(t->value + l, x0 + loadV(in, Quad{}));
  }
}
// The logistic values and densities of the level predictors of t (and of
// u, where it has an effect); with withLogs also the logs of t's values
// and of their complements, and whether those are all finite (every value
// in [DBL_MIN, 1), so that its complement is at least 2^-53). In steps over
// all levels (exp, then the quotients, then the logs), so that the
// steps of successive groups of levels overlap. With e = exp(-|x|) and
// q = 1 / (1 + e) the value is q or e q and its complement e q or q (as
// logisticPairV has them), so both logs come from log q:
// log (e q) = -|x| + log q, two terms of one sign.
RESSEL_INLINE bool levelLogistic(LevelLogistic *t, LevelLogistic *u, bool withLogs) {
  const int nt = t->effect >= 0 ? t->levels : 0, nu = u && u->effect >= 0 ? u->levels : 0;
  const auto absOf = [](const Quad &x) RESSEL_LAMBDA_INLINE {
    return vmath::fromBits<Quad>(vmath::bitsOf(x) & 0x7fffffffffffffffLL);
  };
  // e in density, then the value and density in place
  for (int l = 1; l <= nt; l += 4)
    storeV(t->density + l, vmath::expV(-absOf(loadV(t->value + l, Quad{}))));
  for (int l = 1; l <= nu; l += 4)
    storeV(u->density + l, vmath::expV(-absOf(loadV(u->value + l, Quad{}))));
  const auto pairs = [&](LevelLogistic *w, int n) RESSEL_LAMBDA_INLINE {
    for (int l = 1; l <= n; l += 4) {
      const Quad v = loadV(w->value + l, Quad{}), e = loadV(w->density + l, Quad{});
      const Quad q = 1.0 / (1.0 + e), eq = e * q;
      storeV(w->value + l, choose(v >= 0.0, q, choose(v != v, v, eq)));
      storeV(w->density + l, eq * q);
      // q for the logs, and the sign of x
      if (withLogs && w == t) {
        storeV(w->logValue + l, q);
        storeV(w->logComplement + l, v);
      }
    }
  };
  pairs(t, nt);
  if (nu) pairs(u, nu);
  if (!withLogs || nt == 0) return false;
  QuadMask finite = splat(0.0, Quad{}) == 0.0;
  const Quad one = splat(1.0, Quad{});
  for (int l = 1; l <= nt; l += 4) {
    const Quad q = loadV(t->logValue + l, Quad{}), v = loadV(t->logComplement + l, Quad{});
    const Quad p = loadV(t->value + l, Quad{});
    const QuadMask lane =
        Quad{0.0, 1.0, 2.0, 3.0} < splat((double)(nt + 1 - l), Quad{});
    finite &= ~lane | ((p >= 2.2250738585072014e-308) & (p < one));
    const Quad logQ = vmath::logV(q);
    const Quad logEQ = logQ - absOf(v);
    storeV(t->logValue + l, choose(v >= 0.0, logQ, logEQ));
    storeV(t->logComplement + l, choose(v >= 0.0, logEQ, logQ));
  }
  return !any(~finite);
}
// The entries of level tables a and b (b may be null) for rows i .. i + 3
// (idx: the rows' levels), with one test of whether the rows share a level.
RESSEL_INLINE void levelLookups(const double *a, const double *b, const int *idx, int i,
                                 Quad *x, Quad *y) {
  byLevelTest(idx, i, [&](auto one) RESSEL_LAMBDA_INLINE {
    *x = gatherLevels(a, idx, i, one);
    if (b) *y = gatherLevels(b, idx, i, one);
  });
}
// The same for two tables of values and densities on the same levels (u
// null: t alone).
RESSEL_INLINE void tablePairs(const LevelLogistic &t, const LevelLogistic *u,
                               const int *idx, int i, Quad *tv, Quad *td, Quad *uv,
                               Quad *ud) {
  byLevelTest(idx, i, [&](auto one) RESSEL_LAMBDA_INLINE {
    *tv = gatherLevels(t.value, idx, i, one);
    *td = gatherLevels(t.density, idx, i, one);
    if (u) {
      *uv = gatherLevels(u->value, idx, i, one);
      *ud = gatherLevels(u->density, idx, i, one);
    }
  });
}
// Whether two effects' level columns are the same over rows i0 .. i0 + n - 1.
RESSEL_INLINE bool sameLevels(const Model &m, int a, int b, int i0, int n) {
  if (a == b) return true;
  const int *x = m.levelIndex + (size_t)a * (size_t)m.nRows() + (size_t)i0;
  const int *y = m.levelIndex + (size_t)b * (size_t)m.nRows() + (size_t)i0;
  return std::memcmp(x, y, (size_t)n * sizeof(int)) == 0;
}
// Whether the effect's weights are 1 in rows i0 .. i0 + n - 1.
RESSEL_INLINE bool unitWeights(const Model &m, int effect, int i0, int n) {
  const double *w = m.effectWeight + (size_t)effect * (size_t)m.nRows() + (size_t)i0;
  QuadMask all = splat(1.0, Quad{}) == 1.0;
  int i = 0;
  for (; i + 16 <= n; i += 16)
    all &= (loadV(w + i, Quad{}) == 1.0) & (loadV(w + i + 4, Quad{}) == 1.0) &
           (loadV(w + i + 8, Quad{}) == 1.0) & (loadV(w + i + 12, Quad{}) == 1.0);
  for (; i + 4 <= n; i += 4) all &= loadV(w + i, Quad{}) == 1.0;
  bool one = !any(~all);
  for (; i < n; ++i) one = one && w[i] == 1.0;
  return one;
}
// The rows' logistic values and densities from the level table.
RESSEL_INLINE void levelLogisticRows(const Model &m, const LevelLogistic &t, int i0,
                                      int n, double *p, double *density) {
  const int *idx = m.levelIndex + (size_t)t.effect * (size_t)m.nRows() + (size_t)i0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    byLevelTest(idx, i, [&](auto one) RESSEL_LAMBDA_INLINE {
      storeV(p + i, gatherLevels(t.value, idx, i, one));
      storeV(density + i, gatherLevels(t.density, idx, i, one));
    });
  }
  for (; i < n; ++i) {
    p[i] = t.value[idx[i]];
    density[i] = t.density[idx[i]];
  }
}

}  // namespace ressel

RESSEL_VECTOR_CODE_END

#endif

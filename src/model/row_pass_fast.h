// The fit's fast pass over the condition table: the energy's likelihood and
// its row derivatives in one pass, as RowPass<true, true> (row_pass.h), but
// with the vector exp and log (support/vector_math.h) and four rows at a time.
// It runs only in functions compiled for AVX2 + FMA
// (posterior/energy_gradient_fast.cpp).
//
// The row formulas are the very templates of row_values.h, instantiated on four
// lanes; what differs from the exact pass is rounding only: the logistic
// value and density come from one exp(-|x|) (the value e / (1 + e) below
// 0), a row's logs from the vector log (type 0 with per-level guessing
// values: three per row, regrouped), the multiply-adds may be fused, and the row sums
// are kept in four running sums added at the end, as are the grand means'
// sums; the level terms go in groups of four rows (FastPredictorPass,
// FastScatterPass). A family that one effect alone makes up takes the
// logistic values of its levels (LevelLogistic): the same numbers, computed
// once per level. The last rows of a chunk that do not fill four lanes take
// the row templates on doubles (with the C library's log).
#ifndef RESSEL_ROW_PASS_FAST_H
#define RESSEL_ROW_PASS_FAST_H

#include <cmath>
#include <type_traits>

#include "support/vector_math.h"
#include "model/lanes.h"
#include "model/layout.h"
#include "model/model_args.h"
#include "model/row_columns.h"
#include "model/row_values.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace ressel {

// The logistic values and densities of x[0 .. n-1], four at a time (the
// last ones in a padded vector).
RESSEL_INLINE void logisticPairsFast(const double *x, double *p, double *density,
                                      int n) {
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const vmath::LogisticPairV<Quad> v = vmath::logisticPairV(vmath::loadV4<Quad>(x + k));
    vmath::storeV4(p + k, v.p);
    vmath::storeV4(density + k, v.density);
  }
  if (k < n) {
    double in[4] = {0.0, 0.0, 0.0, 0.0}, a[4], b[4];
    for (int j = 0; k + j < n; ++j) in[j] = x[k + j];
    const vmath::LogisticPairV<Quad> v = vmath::logisticPairV(vmath::loadV4<Quad>(in));
    vmath::storeV4(a, v.p);
    vmath::storeV4(b, v.density);
    for (int j = 0; k + j < n; ++j) {
      p[k + j] = a[j];
      density[k + j] = b[j];
    }
  }
}

// The sum of the four lanes.
RESSEL_INLINE double laneSum(const Quad &x) { return vmath::sum4(x); }

// Whether rows i .. i + 3 share one level (with SSE2, which every x86-64
// target has, in one comparison).
RESSEL_INLINE bool oneLevel(const int *idx, int i) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128((const __m128i *)(idx + i));
  return _mm_movemask_ps(_mm_castsi128_ps(
             _mm_cmpeq_epi32(v, _mm_shuffle_epi32(v, 0)))) == 15;
#else
  const int l = idx[i];
  return (idx[i + 1] == l) & (idx[i + 2] == l) & (idx[i + 3] == l);
#endif
}

// Rows i .. i + 3's entries of the level table x (idx: the rows' levels):
// one broadcast where they share a level (one, from oneLevel), else a
// gather. One is a bool or a std::bool_constant (byLevelTest).
template <class One>
RESSEL_INLINE Quad gatherLevels(const double *x, const int *idx, int i, One one) {
  if (one) return splat(x[idx[i]], Quad{});
  return Quad{x[idx[i]], x[idx[i + 1]], x[idx[i + 2]], x[idx[i + 3]]};
}
// f(one) with one the compile-time result of oneLevel(idx, i): a reader of
// several tables takes one branch for all of them.
template <class F>
RESSEL_INLINE void byLevelTest(const int *idx, int i, F &&f) {
  if (oneLevel(idx, i))
    f(std::true_type{});
  else
    f(std::false_type{});
}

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

// A row's (or group's) derivatives, for the grand means' sums.
template <class V>
struct RowSums {
  V rK, rZ, rG;
};

// sum receives the log likelihood, predicted (nRows x 2) the hit and
// false-alarm probabilities, and T (the derivative of the log posterior)
// every row's likelihood derivative. Types 0 to 2 only.
struct FastRowPass {
  const Model &m;
  const double *params;
  double *predicted;
  double *T;
  double sum;
  // Rows rowBegin .. rowEnd - 1 (rowEnd < 0: to the last row), as in
  // RowPass.
  int rowBegin = 0, rowEnd = -1;

  template <int Type, bool UseZ>
  RESSEL_INLINE void run() {
    static_assert(Type >= 0 && Type <= 2, "the fast pass has no unknown type");
    const int nRows = m.nRows();
    const int gMean = grandMeanG(m.useZ);
    double K[kRowChunk], Z[kRowChunk], G[kRowChunk];
    double gv[kRowChunk], gd[kRowChunk], av[kRowChunk], ad[kRowChunk], uu[kRowChunk];
    bool usual[kRowChunk / 4];  // type 0: by group of four rows
    Quad total4 = splat(0.0, Quad{});
    Quad tK4 = total4, tZ4 = total4, tG4 = total4;
    double total = 0.0;
    double tK = T[0], tZ = UseZ ? T[1] : 0.0, tG = T[gMean];
    const int last = rowEnd < 0 ? nRows : rowEnd;
    LevelLogistic levelG, levelZ;
    levelPredictors(m, params, 2, last - rowBegin, &levelG);
    if (UseZ) levelPredictors(m, params, 1, last - rowBegin, &levelZ);
    const bool gLogs = levelLogistic(&levelG, UseZ ? &levelZ : nullptr, Type == 0);
    // Type 0 with the guessing probabilities per level: F = g u and
    // 1 - H = (1 - g) u with u = (1 - a) + a (1 - d) (the terms of the row
    // formulas, regrouped), so that a row takes three logs, log H,
    // log (1 - F) and log u, and log g and log (1 - g) come from the level
    // table. Both parts of log F and log (1 - H) are at most 0, so their sum
    // adds no cancellation; u is a sum of two terms of one sign. Where H
    // comes within 0.001 of 1, the row formulas' 1 - H is a difference of
    // nearly equal numbers, which the regrouped form does not reproduce:
    // there the group takes the four logs, as the exact evaluation does.
    const bool regroup = Type == 0 && levelG.effect >= 0 && gLogs;
    const int *gLevel =
        regroup ? m.levelIndex + (size_t)levelG.effect * (size_t)nRows : nullptr;
    const bool sameGZ = UseZ && levelG.effect >= 0 && levelZ.effect >= 0 &&
                        sameLevels(m, levelG.effect, levelZ.effect, rowBegin, last - rowBegin);
    for (int i0 = rowBegin; i0 < last; i0 += kRowChunk) {
      const int n = last - i0 < kRowChunk ? last - i0 : kRowChunk;
      const bool tableG = levelG.effect >= 0 && unitWeights(m, levelG.effect, i0, n);
      const bool tableZ = UseZ && levelZ.effect >= 0 &&
                          (levelZ.effect == levelG.effect
                               ? tableG
                               : unitWeights(m, levelZ.effect, i0, n));
      const bool regroupChunk = regroup && tableG;
      formPredictorsFast(m, params, i0, n, K, Z, G, !tableZ, !tableG);
      // Type 0 looks the level tables up in its derivative loop.
      if (tableG) {
        if (Type != 0) levelLogisticRows(m, levelG, i0, n, gv, gd);
      } else {
        logisticPairsFast(G, gv, gd, n);
      }
      if (tableZ) {
        if (Type != 0) levelLogisticRows(m, levelZ, i0, n, av, ad);
      } else if (UseZ) {
        logisticPairsFast(Z, av, ad, n);
      }
      if (Type == 0 && n % 4 != 0) {  // the last rows take the row templates
        const int tail = n - n % 4;
        if (tableG) levelLogisticRows(m, levelG, i0 + tail, n - tail, gv + tail, gd + tail);
        if (tableZ) levelLogisticRows(m, levelZ, i0 + tail, n - tail, av + tail, ad + tail);
      }
      const int *gIdx = tableG ? m.levelIndex + (size_t)levelG.effect * (size_t)nRows : nullptr;
      const int *zIdx = tableZ ? m.levelIndex + (size_t)levelZ.effect * (size_t)nRows : nullptr;
      // Z and G looked up on the same levels
      const bool sharedGZ = tableG && tableZ && sameGZ;
      // One row or a group of rows: probabilities, predictions and the
      // derivatives, which replace the predictors.
      // Type 0, four rows: the row formulas regrouped, H = g + a d (1 - g),
      // F = g u with u = (1 - a) + a (1 - d), so that the derivatives share
      // their factors; and whether the group is in the logs' usual case
      // (below), which also rules out the scores' boundary values.
      // Common: the default model's case (regrouped logs, Z and G from
      // tables on the same levels) as constants, which frees registers.
      const auto groupDerivs = [&](int k, auto common) RESSEL_LAMBDA_INLINE {
        constexpr bool Common = decltype(common)::value;
        const bool regroupHere = Common || regroupChunk, tableGHere = Common || tableG,
                   sharedHere = Common || sharedGZ;
        const Quad v{};
        const Quad hLimit = splat(regroupHere ? 0.999 : 1.0, v);
        const int i = i0 + k;
        const Quad one = splat(1.0, v), N = countsV(m.setSize + i, v),
                   Kv = loadV(K + k, v);
        Quad g, dG, a = one, dZ = splat(0.0, v);
        if (tableGHere) {
          tablePairs(levelG, sharedHere ? &levelZ : nullptr, gIdx, i, &g, &dG, &a, &dZ);
        } else {
          g = loadV(gv + k, v);
          dG = loadV(gd + k, v);
        }
        if (UseZ && !sharedHere) {
          if (tableZ) {
            tablePairs(levelZ, nullptr, zIdx, i, &a, &dZ, nullptr, nullptr);
          } else {
            a = loadV(av + k, v);
            dZ = loadV(ad + k, v);
          }
        }
        const Quad d = clampCapacity(Kv, N) / N;
        const Quad g1 = one - g;
        const Quad u = (one - a) + a * (one - d);
        const Quad H = g + (a * d) * g1, F = g * u;
        storeV(predicted + i, H);
        storeV(predicted + nRows + i, F);
        if (regroupHere) storeV(uu + k, u);
        const Quad h = countsV(m.hits + i, v), mi = countsV(m.misses + i, v),
                   fa = countsV(m.falseAlarms + i, v),
                   cr = countsV(m.correctRejections + i, v);
        // u <= 1 and g <= 1 (each a rounded sum or product of numbers in
        // [0, 1] whose exact value is at most 1), so F = g u <= g <= H and
        // F <= u: F normal and H below the limit make H, 1 - H, F, 1 - F
        // and u positive normal numbers (a NaN fails the test).
        const bool inUsual =
            !any(~((F >= 2.2250738585072014e-308) & (H < hLimit)));
        usual[k >> 2] = inUsual;
        Quad DH, DF;
        if (inUsual) {
          DH = (h - (h + mi) * H) / (H * (one - H));
          DF = (fa - (fa + cr) * F) / (F * (one - F));
        } else {
          DH = binomialScoreV(h, mi, H);
          DF = binomialScoreV(fa, cr, F);
        }
        const Quad c = g1 * DH - g * DF;
        const Quad rK = c * a / N * (Quad)((QuadMask)one & (Kv > 0.0) & (Kv < N));
        const Quad rZ = UseZ ? dZ * (d * c) : splat(0.0, v);
        const Quad rG = dG * ((DF + DH) * u);
        storeV(K + k, rK);
        storeV(Z + k, rZ);
        storeV(G + k, rG);
        return RowSums<Quad>{rK, rZ, rG};
      };
      const auto rowDerivs = [&](const auto &v, int k) RESSEL_LAMBDA_INLINE {
        typedef std::decay_t<decltype(v)> V;
        if constexpr (Type == 0 && std::is_same<V, Quad>::value) {
          return groupDerivs(k, std::false_type{});
        } else {
        const int i = i0 + k;
        const auto r = rowProbabilities<Type>(
            loadV(K + k, v), countsV(m.setSize + i, v), loadV(gv + k, v),
            UseZ ? loadV(av + k, v) : splat(1.0, v));
        storeV(predicted + i, r.H);
        storeV(predicted + nRows + i, r.F);
        const auto t = rowDerivatives<Type, UseZ>(
            r, loadV(gd + k, v), UseZ ? loadV(ad + k, v) : splat(0.0, v),
            countsV(m.hits + i, v), countsV(m.misses + i, v),
            countsV(m.falseAlarms + i, v), countsV(m.correctRejections + i, v));
        storeV(K + k, t.rK);
        storeV(Z + k, t.rZ);
        storeV(G + k, t.rG);
        return RowSums<V>{t.rK, t.rZ, t.rG};
        }
      };
      // The four count terms from the stored predictions: a loop of their
      // own, so that the logs of successive groups overlap. A zero count
      // adds nothing, even where its log is -Inf.
      const auto rowTerms = [&](const auto &v, int k) RESSEL_LAMBDA_INLINE {
        typedef std::decay_t<decltype(v)> V;
        const int i = i0 + k;
        const V H = loadV(predicted + i, v), F = loadV(predicted + nRows + i, v);
        const auto h = countsV(m.hits + i, v), mi = countsV(m.misses + i, v),
                   fa = countsV(m.falseAlarms + i, v),
                   cr = countsV(m.correctRejections + i, v);
        V lH, lM, lF, lC;
        if constexpr (std::is_same<V, Quad>::value) {
          // H and F in [DBL_MIN, 1) (so not NaN) make all four arguments
          // positive normal numbers: the logs' usual case, tested on two
          // vectors instead of four, where every log is finite and a zero
          // count times its log is 0 without a selection. Each log takes a
          // division of its own there: cheaper in place than one shared by
          // four (log4V), whose products lengthen the chain. The regrouped
          // logs also need u normal and H below 0.999.
          // For type 0 the derivative loop has tested the group (the
          // regrouped case where the chunk takes it, else the four logs').
          bool fourLogs;
          if constexpr (Type == 0) {
            if (regroupChunk && usual[k >> 2]) {
              lH = vmath::logOf<Quad, false>(H);
              lC = vmath::logOf<Quad, false>(1.0 - F);
              const V lU = vmath::logOf<Quad, false>(loadV(uu + k, v));
              V lg, lg1;
              levelLookups(levelG.logValue, levelG.logComplement, gLevel, i, &lg, &lg1);
              return (h * lH + cr * lC) + ((mi + fa) * lU + (mi * lg1 + fa * lg));
            }
            fourLogs = regroupChunk ? false : usual[k >> 2];
          } else {
            fourLogs = false;
          }
          if (fourLogs || !any(~((H >= 2.2250738585072014e-308) & (H < 1.0) &
                                 (F >= 2.2250738585072014e-308) & (F < 1.0)))) {
            lH = vmath::logOf<Quad, false>(H);
            lM = vmath::logOf<Quad, false>(1.0 - H);
            lF = vmath::logOf<Quad, false>(F);
            lC = vmath::logOf<Quad, false>(1.0 - F);
            return ((h * lH + mi * lM) + (fa * lF + cr * lC));
          }
          vmath::log4V(H, 1.0 - H, F, 1.0 - F, &lH, &lM, &lF, &lC);
        } else {
          lH = std::log(H);
          lM = std::log(1.0 - H);
          lF = std::log(F);
          lC = std::log(1.0 - F);
        }
        return zeroWhere(h == 0.0, h * lH) + zeroWhere(mi == 0.0, mi * lM) +
               zeroWhere(fa == 0.0, fa * lF) + zeroWhere(cr == 0.0, cr * lC);
      };
      int k = 0;
      const auto derivLoop = [&](auto common) RESSEL_LAMBDA_INLINE {
        for (; k + 4 <= n; k += 4) {
          RowSums<Quad> r;
          if constexpr (Type == 0)
            r = groupDerivs(k, common);
          else
            r = rowDerivs(Quad{}, k);
          tK4 += r.rK;
          if (UseZ) tZ4 += r.rZ;
          tG4 += r.rG;
        }
      };
      if (Type == 0 && UseZ && regroupChunk && sharedGZ)
        derivLoop(std::true_type{});
      else
        derivLoop(std::false_type{});
      for (int k4 = 0; k4 < k; k4 += 4) total4 += rowTerms(Quad{}, k4);
      for (; k < n; ++k) {
        const RowSums<double> r = rowDerivs(0.0, k);
        total += rowTerms(0.0, k);
        tK += r.rK;
        if (UseZ) tZ += r.rZ;
        tG += r.rG;
      }
      scatterRowTermsWith<FastScatterPass>(m, i0, n, K, Z, G, T);
    }
    sum = total + laneSum(total4);
    T[0] = tK + laneSum(tK4);
    if (UseZ) T[1] = tZ + laneSum(tZ4);
    T[gMean] = tG + laneSum(tG4);
  }
};

}  // namespace ressel

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

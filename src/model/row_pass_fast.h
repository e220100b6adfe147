// The fit's fast pass over the condition table: the energy's likelihood and
// its row derivatives in one pass, as RowPass<true, true> (row_pass.h), but
// with the vector exp and log (support/vector_math.h) and four rows at a
// time. It runs only in functions compiled for AVX2 + FMA
// (posterior/energy_gradient_fast.cpp). Its steps per chunk of rows: the
// predictors (fast_predictors.h), the logistic values, from the level
// tables where a family allows (fast_level_tables.h), the probabilities,
// predictions and derivatives of groups of four rows, the count terms with
// their logs, and the scatter of the derivatives onto the levels.
//
// The row formulas are those of row_values.h on four lanes, except for
// type 0, which takes row_values.h's regrouped form (the same function,
// other rounding: its derivatives share their factors, and with per-level
// guessing values a row takes three logs). Otherwise what differs from
// the exact pass is rounding only: the logistic value and density come
// from one exp(-|x|) (the value e / (1 + e) below 0), a row's logs from
// the vector log, the multiply-adds may be fused, and the row sums are
// kept in four running sums added at the end, as are the grand means'
// sums; the level terms go in groups of four rows. The last rows of a
// chunk that do not fill four lanes take the row templates on doubles
// (with the C library's log).
#ifndef RESSEL_ROW_PASS_FAST_H
#define RESSEL_ROW_PASS_FAST_H

#include <cmath>
#include <type_traits>

#include "model/fast_level_tables.h"
#include "model/fast_lookups.h"
#include "model/fast_predictors.h"
#include "model/lanes.h"
#include "model/layout.h"
#include "model/model_args.h"
#include "model/row_columns.h"
#include "model/row_values.h"
#include "support/vector_math.h"

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

// The energy's row sum and the gradient's row terms (RowPassIO). Types 0
// to 2 only.
struct FastRowPass : RowPassIO {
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
      // Type 0, four rows: the regrouped row of row_values.h, and whether
      // the group is in the logs' usual case (below), which also rules out
      // the scores' boundary values.
      // Common: the default model's case (regrouped logs, Z and G from
      // tables on the same levels) as constants, which frees registers.
      // A row's (or group's) predictions, and its derivatives in place of
      // its predictors.
      const auto keepPredicted = [&](int i, const auto &H, const auto &F) RESSEL_LAMBDA_INLINE {
        storeV(predicted + i, H);
        storeV(predicted + nRows + i, F);
      };
      const auto keepTerms = [&](int k, const auto &t) RESSEL_LAMBDA_INLINE {
        storeV(K + k, t.rK);
        storeV(Z + k, t.rZ);
        storeV(G + k, t.rG);
        return t;
      };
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
        const RegroupedRow<Quad> r = regroupedProbabilities(Kv, N, g, a);
        const Quad H = r.H, F = r.F;
        keepPredicted(i, H, F);
        if (regroupHere) storeV(uu + k, r.u);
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
          DH = binomialQuotient(h, mi, H);
          DF = binomialQuotient(fa, cr, F);
        } else {
          DH = binomialScoreV(h, mi, H);
          DF = binomialScoreV(fa, cr, F);
        }
        return keepTerms(k, regroupedDerivatives<UseZ>(r, Kv, N, g, a, dG, dZ, DH, DF));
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
        keepPredicted(i, r.H, r.F);
        return keepTerms(k, rowDerivatives<Type, UseZ>(
                                r, loadV(gd + k, v), UseZ ? loadV(ad + k, v) : splat(0.0, v),
                                countsV(m.hits + i, v), countsV(m.misses + i, v),
                                countsV(m.falseAlarms + i, v),
                                countsV(m.correctRejections + i, v)));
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
        return countTerms(h, mi, fa, cr, lH, lM, lF, lC);
      };
      int k = 0;
      const auto derivLoop = [&](auto common) RESSEL_LAMBDA_INLINE {
        for (; k + 4 <= n; k += 4) {
          RowTerms<Quad> r;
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
        const RowTerms<double> r = rowDerivs(0.0, k);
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

RESSEL_VECTOR_CODE_END

#endif

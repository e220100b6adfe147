// The pass over the condition table that the likelihood, the gradient and
// their fused evaluation share: one template, so that the three cannot
// drift apart, and the fused one computes every row value exactly as the
// other two do.
//
// Per chunk of rows (row_columns.h): the predictors; the logistic values (with
// the gradient also their densities; the values are the same bits either
// way); then, two rows at a time, the probabilities, the predictions and
// the log arguments (energy), and the row derivatives, which replace the
// predictors (gradient); then the logs and the row sums, rows in order and
// left to right within a row (energy); then the grand means' sums in row
// order and the scatter of the row derivatives (gradient).
//
// An unknown model type (Type 3) has H = F = 0 in the likelihood and no row
// derivatives. A log whose count is 0 is taken but not used: countTerms()
// gives 0 for it. The indicators of the derivatives multiply finished
// products as 0.0 or 1.0 rather than guard them, so an infinite product
// stays visible as NaN.
#ifndef RESSEL_ROW_PASS_H
#define RESSEL_ROW_PASS_H

#include <cmath>

#include "model/layout.h"
#include "model/model_args.h"
#include "model/logistic.h"
#include "model/row_columns.h"
#include "model/row_values.h"

namespace ressel {

// The energy's row sum, the gradient's row terms, or both (RowPassIO).
template <bool Energy, bool Gradient>
struct RowPass : RowPassIO {

  template <int Type, bool UseZ>
  void run() {
    constexpr bool Derivatives = Gradient && Type <= 2;
    if constexpr (!Energy && !Derivatives) return;
    const int nRows = m.nRows();
    const int gMean = grandMeanG(m.useZ);
    double K[kRowChunk], Z[kRowChunk], G[kRowChunk];
    double gv[kRowChunk], gd[kRowChunk], av[kRowChunk], ad[kRowChunk];
    double LH[kRowChunk], LM[kRowChunk], LF[kRowChunk], LC[kRowChunk];
    double total = 0.0;
    double tK = 0.0, tZ = 0.0, tG = 0.0;
    if constexpr (Derivatives) {
      tK = T[0];
      tZ = UseZ ? T[1] : 0.0;
      tG = T[gMean];
    }
    const int last = rowEnd < 0 ? nRows : rowEnd;
    for (int i0 = rowBegin; i0 < last; i0 += kRowChunk) {
      const int n = last - i0 < kRowChunk ? last - i0 : kRowChunk;
      formPredictors(m, params, i0, n, K, Z, G);
      if constexpr (Derivatives) {
        logisticPairsOfAll(G, gv, gd, n);
        if (UseZ) logisticPairsOfAll(Z, av, ad, n);
      } else {
        logisticOfAll(G, gv, n);
        if (UseZ) logisticOfAll(Z, av, n);
      }
      const auto rowValues = [&](auto v, int k) {
        const int i = i0 + k;
        const auto r = rowProbabilities<Type>(
            loadV(K + k, v), countsV(m.setSize + i, v), loadV(gv + k, v),
            UseZ ? loadV(av + k, v) : splat(1.0, v));
        if constexpr (Energy) {
          storeV(predicted + i, r.H);
          storeV(predicted + nRows + i, r.F);
          storeV(LH + k, r.H);
          storeV(LM + k, 1.0 - r.H);
          storeV(LF + k, r.F);
          storeV(LC + k, 1.0 - r.F);
        }
        if constexpr (Derivatives) {
          const auto t = rowDerivatives<Type, UseZ>(
              r, loadV(gd + k, v), UseZ ? loadV(ad + k, v) : splat(0.0, v),
              countsV(m.hits + i, v), countsV(m.misses + i, v),
              countsV(m.falseAlarms + i, v),
              countsV(m.correctRejections + i, v));
          storeV(K + k, t.rK);
          storeV(Z + k, t.rZ);
          storeV(G + k, t.rG);
        }
      };
      int k = 0;
      for (; k + 2 <= n; k += 2) rowValues(Pair{}, k);
      for (; k < n; ++k) rowValues(0.0, k);
      if constexpr (Energy) {
        for (k = 0; k < n; ++k) {
          LH[k] = std::log(LH[k]);
          LM[k] = std::log(LM[k]);
          LF[k] = std::log(LF[k]);
          LC[k] = std::log(LC[k]);
        }
        const auto rowSums = [&](auto v, int k) {
          const int i = i0 + k;
          const auto h = countsV(m.hits + i, v), mi = countsV(m.misses + i, v),
                     fa = countsV(m.falseAlarms + i, v),
                     cr = countsV(m.correctRejections + i, v);
          return countTerms(h, mi, fa, cr, loadV(LH + k, v), loadV(LM + k, v),
                            loadV(LF + k, v), loadV(LC + k, v));
        };
        for (k = 0; k + 2 <= n; k += 2) {
          const Pair row = rowSums(Pair{}, k);
          total += row[0];
          total += row[1];
        }
        for (; k < n; ++k) total += rowSums(0.0, k);
      }
      if constexpr (Derivatives) {
        for (k = 0; k < n; ++k) {
          tK += K[k];
          if (UseZ) tZ += Z[k];
          tG += G[k];
        }
        scatterRowTerms(m, i0, n, K, Z, G, T);
      }
    }
    if constexpr (Energy) sum = total;
    if constexpr (Derivatives) {
      T[0] = tK;
      if (UseZ) T[1] = tZ;
      T[gMean] = tG;
    }
  }
};

}  // namespace ressel

#endif

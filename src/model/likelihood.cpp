// Binomial log likelihood of the condition table and the predicted hit and
// false-alarm probabilities of every row.
#include "model/likelihood.h"

#include <cmath>

#include "Ressel.h"
#include "model/layout.h"
#include "model/rows.h"

namespace ressel {

namespace {

// The likelihood for one model type and attention switch. Rows go in chunks
// (rows.h); within a row the four terms are added left to right, and the
// row total to the running sum, rows in order.
struct LikelihoodRows {
  const Model &m;
  const double *params;
  double *predicted;
  double sum;

  template <int Type, bool UseZ>
  void run() {
    const int nRows = m.nRows();
    // Per chunk: the predictors; the logistic values of every row (the exp
    // calls, one after another); the probabilities, two rows at a time;
    // the logs of H, 1 - H, F and 1 - F in one pass; and the sums, row by
    // row in order and left to right within a row. A log whose count is 0
    // is taken but not used: countLog() gives 0 for it.
    double K[kRowChunk], Z[kRowChunk], G[kRowChunk], gv[kRowChunk], av[kRowChunk];
    double LH[kRowChunk], LM[kRowChunk], LF[kRowChunk], LC[kRowChunk];
    double total = 0.0;
    for (int i0 = 0; i0 < nRows; i0 += kRowChunk) {
      const int n = nRows - i0 < kRowChunk ? nRows - i0 : kRowChunk;
      formPredictors(m, params, i0, n, K, Z, G);
      logisticOfAll(G, gv, n);
      if (UseZ) logisticOfAll(Z, av, n);
      const auto probabilities = [&](auto v, int k) {
        const int i = i0 + k;
        const auto r = rowProbabilities<Type>(
            loadV(K + k, v), countsV(m.setSize + i, v), loadV(gv + k, v),
            UseZ ? loadV(av + k, v) : splat(1.0, v));
        storeV(predicted + i, r.H);
        storeV(predicted + nRows + i, r.F);
        storeV(LH + k, r.H);
        storeV(LM + k, 1.0 - r.H);
        storeV(LF + k, r.F);
        storeV(LC + k, 1.0 - r.F);
      };
      int k = 0;
      for (; k + 2 <= n; k += 2) probabilities(Pair{}, k);
      for (; k < n; ++k) probabilities(0.0, k);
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
        return zeroWhere(h == 0.0, h * loadV(LH + k, v)) +
               zeroWhere(mi == 0.0, mi * loadV(LM + k, v)) +
               zeroWhere(fa == 0.0, fa * loadV(LF + k, v)) +
               zeroWhere(cr == 0.0, cr * loadV(LC + k, v));
      };
      for (k = 0; k + 2 <= n; k += 2) {
        const Pair row = rowSums(Pair{}, k);
        total += row[0];
        total += row[1];
      }
      for (; k < n; ++k) total += rowSums(0.0, k);
    }
    sum = total;
  }
};

}  // namespace

double logLikelihood(const Model &m, const double *params, double *predicted) {
  if (m.nRows() < 1) return 0.0;
  LikelihoodRows rows{m, params, predicted, 0.0};
  dispatchModel(m.modelType, m.useZ, rows);
  return rows.sum;
}

}  // namespace ressel

extern "C" double LogLikelihood(double *params, int nParams, int *hits,
                                int *misses, int *falseAlarms,
                                int *correctRejections, int *setSize,
                                int *levelIndex, double *effectWeight,
                                int *designDims, int *levelsK, int *levelsZ,
                                int *levelsG, int useZ, int modelType,
                                double *predicted) {
  (void)nParams;
  ressel::Model m{};
  m.hits = hits;
  m.misses = misses;
  m.falseAlarms = falseAlarms;
  m.correctRejections = correctRejections;
  m.setSize = setSize;
  m.levelIndex = levelIndex;
  m.effectWeight = effectWeight;
  m.designDims = designDims;
  m.levelsK = levelsK;
  m.levelsZ = levelsZ;
  m.levelsG = levelsG;
  m.useZ = useZ;
  m.modelType = modelType;
  return ressel::logLikelihood(m, params, predicted);
}

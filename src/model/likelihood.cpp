// Binomial log likelihood of the condition table and the predicted hit and
// false-alarm probabilities of every row.
#include "model/likelihood.h"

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
    // Per chunk: the predictors, then the logistic values of every row (the
    // exp calls, independent from row to row), then the probabilities and
    // the log terms.
    double K[kRowChunk], Z[kRowChunk], G[kRowChunk];
    double total = 0.0;
    for (int i0 = 0; i0 < nRows; i0 += kRowChunk) {
      const int n = nRows - i0 < kRowChunk ? nRows - i0 : kRowChunk;
      formPredictors(m, params, i0, n, K, Z, G);
      logisticOfAll(G, G, n);
      if (UseZ) logisticOfAll(Z, Z, n);
      for (int k = 0; k < n; ++k) {
        const int i = i0 + k;
        const Row r = rowProbabilities<Type>(K[k], (double)m.setSize[i], G[k],
                                             UseZ ? Z[k] : 1.0);
        const double row =
            countLog(m.hits[i], r.H) + countLog(m.misses[i], 1 - r.H) +
            countLog(m.falseAlarms[i], r.F) +
            countLog(m.correctRejections[i], 1 - r.F);
        total += row;
        predicted[i] = r.H;
        predicted[nRows + i] = r.F;
      }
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

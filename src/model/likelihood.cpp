// Binomial log likelihood of the condition table and the predicted hit and
// false-alarm probabilities of every row.
#include "model/likelihood.h"

#include "Ressel.h"
#include "model/layout.h"

namespace ressel {

double logLikelihood(const Model &m, const double *params, double *predicted) {
  const int nRows = m.nRows();
  if (nRows < 1) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < nRows; ++i) {
    const Row r = evaluateRow(m, params, i);
    const double row = countLog(m.hits[i], r.H) + countLog(m.misses[i], 1 - r.H) +
                       countLog(m.falseAlarms[i], r.F) +
                       countLog(m.correctRejections[i], 1 - r.F);
    sum += row;
    predicted[i] = r.H;
    predicted[nRows + i] = r.F;
  }
  return sum;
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

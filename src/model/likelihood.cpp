// Binomial log likelihood of the condition table and the predicted hit and
// false-alarm probabilities of every row.
#include "model/likelihood.h"

#include <cmath>

#include "Ressel.h"
#include "model/layout.h"
#include "model/row_pass.h"

namespace ressel {

double logLikelihood(const Model &m, const double *params, double *predicted) {
  // An empty table has the empty sum 0, and predicted is left untouched.
  if (m.nRows() < 1) return 0.0;
  RowPass<true, false> rows{{m, params, predicted, nullptr, 0.0}};
  // The total comes back in rows.sum, not as a return value, so rows must be a named object that
  // is still there after the dispatch.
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
  // Value-initialised so that fields this call doesn't supply, such as the prior centers, aren't
  // indeterminate.
  ressel::Model m{};
// Each listed field is assigned from the parameter of the same name, so the two names must stay
// identical.
#define RESSEL_SET_FIELD(name) m.name = name;
  RESSEL_LIKELIHOOD_FIELDS(RESSEL_SET_FIELD)
#undef RESSEL_SET_FIELD
  m.designDims = designDims;
  return ressel::logLikelihood(m, params, predicted);
}

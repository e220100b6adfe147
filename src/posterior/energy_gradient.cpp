// The energy and its gradient at one point, in one pass over the rows: what
// every leapfrog step of the no-U-turn kernel needs.
#include <R.h>

#include "host/frame.h"
#include "model/layout.h"
#include "model/row_pass.h"
#include "posterior/posterior_core.h"

namespace ressel {

double energyAndGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *logLik,
                         double *predicted, double *grad, int nParams) {
  // T as in energyGradient: the derivative of -E, on the stack unless the
  // vector is very long.
  const void *vmax = vmaxget();
  double *T = RESSEL_SCRATCH(double, nParams);
  for (int k = 0; k < nParams; ++k) T[k] = 0.0;

  RowPass<true, true> rows{m, params, predicted, T, 0.0};
  if (m.nRows() >= 1) dispatchModel(m.modelType, m.useZ, rows);
  *logLik = rows.sum;
  const double energy = -addLogPrior(m, blocks, params, rows.sum);

  addLogPriorGradient(m, blocks, params, T);
  for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
  vmaxset(vmax);
  return energy;
}

}  // namespace ressel

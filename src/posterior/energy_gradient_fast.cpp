// The fit's fast energy and gradient: the fused evaluation with the vector
// exp and log, four rows at a time, on processors with AVX2 and FMA (chosen
// at run time); elsewhere, and for an unknown model type, the exact one.

#include <R.h>

#include <cmath>

#include "host/frame.h"
#include "model/layout.h"
#include "model/row_pass.h"
#include "model/row_pass_fast.h"
#include "posterior/posterior_core.h"
#include "posterior/prior_fast.h"
#include "support/vector_math.h"

// The four-lane values never cross a call (everything they pass through is
// inlined into the AVX2 function).
RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

namespace {

#if RESSEL_HAVE_AVX2_PATH
// The rows' log likelihood; their derivatives are added to T.
RESSEL_AVX2_TARGET double fastRows(const Model &m, const double *params,
                                   double *predicted, double *T,
                                   int rowBegin = 0, int rowEnd = -1) {
  FastRowPass rows{{m, params, predicted, T, 0.0}};
  rows.rowBegin = rowBegin;
  rows.rowEnd = rowEnd;
  const bool z = m.useZ != 0;
  switch (m.modelType) {
    case 0:
      z ? rows.run<0, true>() : rows.run<0, false>();
      break;
    case 1:
      z ? rows.run<1, true>() : rows.run<1, false>();
      break;
    default:
      z ? rows.run<2, true>() : rows.run<2, false>();
      break;
  }
  return rows.sum;
}

// The energy and gradient without covariance blocks.
RESSEL_AVX2_TARGET double fastEnergyGradient(const Model &m, const double *params,
                                             double *logLik, double *predicted,
                                             double *grad, double *T, int nParams) {
  int k = 0;
  for (; k + 4 <= nParams; k += 4) storeV(T + k, splat(0.0, Quad{}));
  for (; k < nParams; ++k) T[k] = 0.0;
  const double sum = fastRows(m, params, predicted, T);
  *logLik = sum;
  const double energy = -fastLogPrior(m, params, sum, T);
  for (k = 0; k + 4 <= nParams; k += 4) storeV(grad + k, -loadV(T + k, Quad{}));
  for (; k < nParams; ++k) grad[k] = -T[k];
  return energy;
}

// Whether the fast pass runs for this model on this processor.
bool fastEvaluation(const Model &m) {
  return vmath::haveAvx2Fma() && m.modelType >= 0 && m.modelType <= 2 &&
         m.nRows() >= 1;
}
#endif

}  // namespace

bool fastRowRangeAvailable(const Model &m) {
#if RESSEL_HAVE_AVX2_PATH
  return fastEvaluation(m);
#else
  (void)m;
  return false;
#endif
}

double fastRowRange(const Model &m, const double *params, double *predicted,
                    double *T, int rowBegin, int rowEnd) {
#if RESSEL_HAVE_AVX2_PATH
  return fastRows(m, params, predicted, T, rowBegin, rowEnd);
#else
  (void)m; (void)params; (void)predicted; (void)T; (void)rowBegin; (void)rowEnd;
  return 0.0;
#endif
}

double energyAndGradientFast(const Model &m, const Blocks *blocks,
                             const double *params, double *logLik,
                             double *predicted, double *grad, int nParams) {
#if RESSEL_HAVE_AVX2_PATH
  if (fastEvaluation(m)) {
    // as energyAndGradient, with the fast pass over the rows
    const void *vmax = vmaxget();
    double *T = RESSEL_SCRATCH(double, nParams);
    if (!blocks) {
      const double energy = fastEnergyGradient(m, params, logLik, predicted, grad, T, nParams);
      vmaxset(vmax);
      return energy;
    }
    for (int k = 0; k < nParams; ++k) T[k] = 0.0;
    const double sum = fastRows(m, params, predicted, T);
    *logLik = sum;
    const double energy = -addLogPrior(m, blocks, params, sum);
    addLogPriorGradient(m, blocks, params, T);
    for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
    vmaxset(vmax);
    return energy;
  }
#endif
  return energyAndGradient(m, blocks, params, logLik, predicted, grad, nParams);
}

}  // namespace ressel

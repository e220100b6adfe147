// Gradient of the energy: the derivative of every term of energy(), in
// the same order (rows, grand means, variance terms, covariance blocks).
#include <R.h>
#include <R_ext/BLAS.h>
#include <Rmath.h>

#include "Ressel.h"
#include "host/frame.h"
#include "model/layout.h"
#include "model/row_pass.h"
#include "posterior/posterior.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

void addRowTerms(const Model &m, const double *params, double *T) {
  RowPass<false, true> rows{{m, params, nullptr, T, 0.0}};
  dispatchModel(m.modelType, m.useZ, rows);
}

}  // namespace

void energyGradient(const Model &m, const Blocks *blocks,
                      const double *params, double *grad, int nParams) {
  // T holds the derivative of -E; it lives on the stack unless the vector is
  // very long, and then R's transient memory is handed back before return.
  const void *vmax = vmaxget();
  double *T = RESSEL_SCRATCH(double, nParams);
  for (int k = 0; k < nParams; ++k) T[k] = 0.0;

  addRowTerms(m, params, T);
  addLogPriorGradient(m, blocks, params, T);

  for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
  vmaxset(vmax);
}

}  // namespace ressel

// The null block pointer is what leaves out the covariance terms; everything else is shared with
// gradLogPosterior.
extern "C" void gradLogPosteriorNoCov(const double *params, double *grad,
                                      int nParams, RESSEL_MODEL_ARGS) {
  ressel::energyGradient(RESSEL_MODEL_STRUCT, nullptr, params, grad,
                           nParams);
}

extern "C" void gradLogPosterior(const double *params, double *grad,
                                 int nParams, RESSEL_MODEL_ARGS,
                                 RESSEL_BLOCK_ARGS, int maxBlockDim) {
  (void)maxBlockDim;
  const ressel::Blocks blocks = RESSEL_BLOCK_STRUCT;
  ressel::energyGradient(RESSEL_MODEL_STRUCT, &blocks, params, grad,
                           nParams);
}

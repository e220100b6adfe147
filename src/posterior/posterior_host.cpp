// R entry points of the energies and their gradients. Everything the core
// reads is checked here first.
#include <R.h>
#include <Rinternals.h>

#include "entry_points.h"
#include "host/frame.h"
#include "model/model_host.h"
#include "posterior/posterior_core.h"

namespace {

SEXP energyCall(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::HostModel model;
  const double *p = ressel::readModelAndParams(&model, params, modelArgs);
  ressel::HostBlocks blocks;
  const ressel::Blocks *b =
      ressel::readBlocksIfGiven(&blocks, blockArgs, Rf_xlength(params));
  double *predicted =
      (double *)R_alloc(2 * (size_t)model.designDims[0] + 1, sizeof(double));
  double logLik = 0.0;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  REAL(result)[0] = ressel::energy(model.m, b, p, &logLik, predicted);
  UNPROTECT(1);
  return result;
}

SEXP gradientCall(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::HostModel model;
  const double *p = ressel::readModelAndParams(&model, params, modelArgs);
  const int nParams = (int)Rf_xlength(params);
  ressel::HostBlocks blocks;
  const ressel::Blocks *b =
      ressel::readBlocksIfGiven(&blocks, blockArgs, nParams);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nParams));
  ressel::energyGradient(model.m, b, p, REAL(result), nParams);
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP RLogPosteriorNoCov(SEXP params, RESSEL_MODEL_SEXPS) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return energyCall(params, args, nullptr);
}

extern "C" SEXP RLogPosteriorWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                                     SEXP blockPrecision, SEXP blockMean,
                                     SEXP blockUnits, SEXP blockDims,
                                     SEXP blockStart) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = RESSEL_BLOCK_SEXP_LIST;
  return energyCall(params, args, blockArgs);
}

extern "C" SEXP RgradLogPosteriorNoCov(SEXP params, RESSEL_MODEL_SEXPS) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return gradientCall(params, args, nullptr);
}

extern "C" SEXP RgradLogPosteriorWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                                         SEXP blockPrecision, SEXP blockMean,
                                         SEXP blockUnits, SEXP blockDims,
                                         SEXP blockStart) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = RESSEL_BLOCK_SEXP_LIST;
  return gradientCall(params, args, blockArgs);
}

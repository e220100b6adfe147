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
  ressel::PosteriorArgs a;
  ressel::readPosteriorArgs(&a, params, modelArgs, blockArgs);
  double *predicted =
      (double *)R_alloc(2 * (size_t)a.model.designDims[0] + 1, sizeof(double));
  double logLik = 0.0;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  REAL(result)[0] =
      ressel::energy(a.model.m, a.blocks, a.params, &logLik, predicted);
  UNPROTECT(1);
  return result;
}

SEXP gradientCall(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::PosteriorArgs a;
  ressel::readPosteriorArgs(&a, params, modelArgs, blockArgs);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, a.nParams));
  ressel::energyGradient(a.model.m, a.blocks, a.params, REAL(result),
                         a.nParams);
  UNPROTECT(1);
  return result;
}

}  // namespace

// Each evaluation's wrappers without and with covariance blocks:
// RLogPosteriorNoCov, RLogPosteriorWithCov, RgradLogPosteriorNoCov and
// RgradLogPosteriorWithCov.
#define RESSEL_POSTERIOR_WRAPPERS(noCov, withCov, call)                    \
  extern "C" SEXP noCov(SEXP params, RESSEL_MODEL_SEXPS) {                 \
    const SEXP args[] = RESSEL_MODEL_SEXP_LIST;                            \
    return call(params, args, nullptr);                                    \
  }                                                                        \
  extern "C" SEXP withCov(SEXP params, RESSEL_MODEL_SEXPS, RESSEL_BLOCK_SEXPS) { \
    const SEXP args[] = RESSEL_MODEL_SEXP_LIST;                            \
    const SEXP blockArgs[] = RESSEL_BLOCK_SEXP_LIST;                       \
    return call(params, args, blockArgs);                                  \
  }

RESSEL_POSTERIOR_WRAPPERS(RLogPosteriorNoCov, RLogPosteriorWithCov, energyCall)
RESSEL_POSTERIOR_WRAPPERS(RgradLogPosteriorNoCov, RgradLogPosteriorWithCov, gradientCall)

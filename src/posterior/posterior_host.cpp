// R entry points of the energies and their gradients. Everything the core
// reads is checked here first.
#include <R.h>
#include <Rinternals.h>

#include <cstring>

#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "model/model_host.h"
#include "posterior/curvature.h"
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

// The diagonal of the energy's Hessian at params by central differences of
// the gradient, with the step steps[k] for coordinate k.
SEXP curvatureCall(SEXP params, SEXP steps, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::PosteriorArgs a;
  ressel::readPosteriorArgs(&a, params, modelArgs, blockArgs);
  const int n = a.nParams;
  const double *h = ressel::doubleVector(steps, "steps", n);
  ressel::checkFinite(h, n, "steps");
  double *x = (double *)R_alloc(3 * (size_t)n + 1, sizeof(double));
  double *gp = x + n, *gm = gp + n;
  std::memcpy(x, a.params, (size_t)n * sizeof(double));
  const auto gradientAt = [&](const double *q, double *g) {
    ressel::energyGradient(a.model.m, a.blocks, q, g, n);
  };
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  for (int k = 0; k < n; ++k) {
    ressel::centralDifferences(gradientAt, x, k, h[k], gp, gm);
    REAL(result)[k] = ressel::centralCurvature(gp, gm, k, h[k]);
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP RCurvatureNoCov(SEXP params, SEXP steps, RESSEL_MODEL_SEXPS) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return curvatureCall(params, steps, args, nullptr);
}

extern "C" SEXP RCurvatureWithCov(SEXP params, SEXP steps, RESSEL_MODEL_SEXPS,
                                  RESSEL_BLOCK_SEXPS) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = RESSEL_BLOCK_SEXP_LIST;
  return curvatureCall(params, steps, args, blockArgs);
}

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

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
#include "posterior/convergence.h"

#include <cmath>

namespace {

// A null blockArgs selects the model without covariance blocks. The arguments are read before
// anything is sized from them.
SEXP energyCall(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::PosteriorArgs a;
  ressel::readPosteriorArgs(&a, params, modelArgs, blockArgs);
  // Two values per row, with one extra element so that the size is not 0 for an empty model. R
  // frees this memory when the .Call ends; the predictions and logLik are discarded here.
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
  // The gradient is written straight into the returned vector, which is newly allocated and so
  // cannot alias params, as energyGradient requires.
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

// RConvergenceDiagnostics(draws, strides, nVariables, nIterations, nChains,
// quantityStart, quantityParam, quantityCoef, quantityTransform, tail):
// R-hat, bulk and tail ESS (posterior/convergence.h) of the quantities, a
// quantities x 3 matrix. draws is a list of one double vector per chain,
// or of one vector holding every chain; variable v, iteration i of chain c
// lies at v * strides[1] + i * strides[2] (+ c * strides[3] in a single
// vector). Quantity q is the sum over k from quantityStart[q] to
// quantityStart[q + 1] - 1 (0-based) of quantityCoef[k] times variable
// quantityParam[k] (0-based), through the logistic function where
// quantityTransform[q] is 1.
namespace {

void pollInterrupt() { R_CheckUserInterrupt(); }

}  // namespace

extern "C" SEXP RConvergenceDiagnostics(SEXP draws, SEXP strides, SEXP nVariables,
                                        SEXP nIterations, SEXP nChains,
                                        SEXP quantityStart, SEXP quantityParam,
                                        SEXP quantityCoef, SEXP quantityTransform,
                                        SEXP tail) {
  const int nVar = ressel::intScalarAtLeast(nVariables, "nVariables", 1);
  const int n = ressel::intScalarAtLeast(nIterations, "nIterations", 1);
  const int C = ressel::intScalarAtLeast(nChains, "nChains", 1);
  const int wantTail = ressel::intScalar(tail, "tail");
  if ((double)n * C >= 2147483647.0) ressel::fail("'nIterations' x 'nChains' is too large");
  const double *st = ressel::doubleVector(strides, "strides", 3);
  for (int k = 0; k < 3; k++)
    if (!(st[k] >= 0) || st[k] != std::floor(st[k]) || st[k] > 4503599627370496.0)
      ressel::fail("'strides' must be whole numbers of at least 0");
  if (TYPEOF(draws) != VECSXP || (Rf_xlength(draws) != 1 && Rf_xlength(draws) != C))
    ressel::fail("'draws' must be a list of one double vector or of one per chain");
  const bool single = Rf_xlength(draws) == 1;
  const double **chain = (const double **)R_alloc(C, sizeof(double *));
  for (int c = 0; c < C; c++) {
    SEXP x = VECTOR_ELT(draws, single ? 0 : c);
    const double *base = ressel::doubleVectorAny(x, "draws");
    double offset = single ? c * st[2] : 0.0;
    double last = offset + (nVar - 1) * st[0] + (n - 1) * st[1];
    if (last >= (double)Rf_xlength(x))
      ressel::fail("'draws' is shorter than 'nVariables', 'nIterations' and 'strides' say");
    chain[c] = base + (R_xlen_t)offset;
  }
  const R_xlen_t Q = Rf_xlength(quantityStart) - 1;
  const int *start = ressel::intVectorAny(quantityStart, "quantityStart");
  if (Q < 0 || start[0] != 0) ressel::fail("'quantityStart' must start at 0");
  const R_xlen_t nTerms = Rf_xlength(quantityParam);
  const int *param = ressel::intVectorAny(quantityParam, "quantityParam");
  const double *coef = ressel::doubleVector(quantityCoef, "quantityCoef", nTerms);
  const int *transform = ressel::intVector(quantityTransform, "quantityTransform", Q);
  for (R_xlen_t q = 0; q < Q; q++) {
    if (start[q + 1] < start[q] || start[q + 1] > nTerms)
      ressel::fail("'quantityStart' must rise from 0 to the number of terms");
    if (transform[q] != 0 && transform[q] != 1)
      ressel::fail("'quantityTransform' must hold 0 or 1");
  }
  if (start[Q] != nTerms) ressel::fail("'quantityStart' must rise from 0 to the number of terms");
  for (R_xlen_t t = 0; t < nTerms; t++)
    if (param[t] < 0 || param[t] >= nVar)
      ressel::fail("'quantityParam' must lie in 0 to nVariables - 1");

  ressel::DrawsView view{chain, (std::ptrdiff_t)st[0], (std::ptrdiff_t)st[1], n, C};
  ressel::Quantities quantities{start, param, coef, transform};
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, (int)Q, 3));
  if (Q > 0) {
    double *scratch =
        (double *)R_alloc(ressel::diagnosticsScratchSize(n, C, (int)Q), sizeof(double));
    ressel::convergenceDiagnostics(view, quantities, (int)Q, wantTail != 0, scratch,
                                   REAL(result), pollInterrupt);
  }
  UNPROTECT(1);
  return result;
}

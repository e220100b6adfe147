// R entry points of the energies, their gradients and the quadratic form.
// Everything the core reads is checked here first.
#include <R.h>
#include <Rinternals.h>

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"
#include "posterior/posterior_core.h"

namespace {

// Reads and checks the model objects; returns the checked params.
const double *readPosteriorArgs(ressel::HostModel *model, SEXP params,
                                const SEXP *modelArgs) {
  ressel::readModel(model, modelArgs, true);
  return ressel::checkParams(params, "params", *model);
}

// The covariance blocks when the entry point takes them, else none.
const ressel::Blocks *readOptionalBlocks(ressel::HostBlocks *blocks,
                                         const SEXP *blockArgs,
                                         R_xlen_t nParams) {
  if (!blockArgs) return nullptr;
  ressel::readBlocks(blocks, blockArgs[0], blockArgs[1], blockArgs[2],
                     blockArgs[3], blockArgs[4], nParams);
  return &blocks->b;
}

SEXP energy(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::HostModel model;
  const double *p = readPosteriorArgs(&model, params, modelArgs);
  ressel::HostBlocks blocks;
  const ressel::Blocks *b =
      readOptionalBlocks(&blocks, blockArgs, Rf_xlength(params));
  double *predicted =
      (double *)R_alloc(2 * (size_t)model.designDims[0] + 1, sizeof(double));
  double logLik = 0.0;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  REAL(result)[0] = ressel::logPosterior(model.m, b, p, &logLik, predicted);
  UNPROTECT(1);
  return result;
}

SEXP gradient(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs) {
  ressel::HostModel model;
  const double *p = readPosteriorArgs(&model, params, modelArgs);
  const int nParams = (int)Rf_xlength(params);
  ressel::HostBlocks blocks;
  const ressel::Blocks *b = readOptionalBlocks(&blocks, blockArgs, nParams);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nParams));
  ressel::gradLogPosterior(model.m, b, p, REAL(result), nParams);
  UNPROTECT(1);
  return result;
}

// The energy and the gradient at params, reps times (for timing), fused or
// as the two separate evaluations: list(energy, logLik, predicted,
// gradient) of the last round.
SEXP energyGradient(SEXP params, const SEXP *modelArgs, const SEXP *blockArgs,
                    SEXP fused, SEXP reps) {
  ressel::HostModel model;
  const double *p = readPosteriorArgs(&model, params, modelArgs);
  const int nParams = (int)Rf_xlength(params);
  ressel::HostBlocks blocks;
  const ressel::Blocks *b = readOptionalBlocks(&blocks, blockArgs, nParams);
  const int isFused = ressel::intScalarAtLeast(fused, "fused", 0);
  if (isFused > 2) ressel::fail("'fused' must be 0, 1 or 2, not %d", isFused);
  const int n = ressel::intScalarAtLeast(reps, "reps", 1);
  const int nRows = model.designDims[0];

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = Rf_allocVector(STRSXP, 4);
  Rf_setAttrib(result, R_NamesSymbol, names);
  const char *labels[] = {"energy", "logLik", "predicted", "gradient"};
  for (int k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  SEXP energy = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(result, 0, energy);
  SEXP logLik = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(result, 1, logLik);
  SEXP predicted = Rf_allocMatrix(REALSXP, nRows, 2);
  SET_VECTOR_ELT(result, 2, predicted);
  SEXP grad = Rf_allocVector(REALSXP, nParams);
  SET_VECTOR_ELT(result, 3, grad);
  for (int r = 0; r < n; ++r) {
    if (isFused == 2) {
      REAL(energy)[0] = ressel::energyAndGradientFast(
          model.m, b, p, REAL(logLik), REAL(predicted), REAL(grad), nParams);
    } else if (isFused) {
      REAL(energy)[0] = ressel::energyAndGradient(
          model.m, b, p, REAL(logLik), REAL(predicted), REAL(grad), nParams);
    } else {
      REAL(energy)[0] = ressel::logPosterior(model.m, b, p, REAL(logLik),
                                             REAL(predicted));
      ressel::gradLogPosterior(model.m, b, p, REAL(grad), nParams);
    }
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP RLogPosteriorNoCov(SEXP params, RESSEL_MODEL_SEXPS) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return energy(params, args, nullptr);
}

extern "C" SEXP RLogPosteriorWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                                     SEXP blockPrecision, SEXP blockMean,
                                     SEXP blockUnits, SEXP blockDims,
                                     SEXP blockStart) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = {blockPrecision, blockMean, blockUnits, blockDims,
                            blockStart};
  return energy(params, args, blockArgs);
}

extern "C" SEXP RgradLogPosteriorNoCov(SEXP params, RESSEL_MODEL_SEXPS) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return gradient(params, args, nullptr);
}

extern "C" SEXP RgradLogPosteriorWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                                         SEXP blockPrecision, SEXP blockMean,
                                         SEXP blockUnits, SEXP blockDims,
                                         SEXP blockStart) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = {blockPrecision, blockMean, blockUnits, blockDims,
                            blockStart};
  return gradient(params, args, blockArgs);
}

// Test and benchmark access to the fused energy and gradient: fused 0 the
// energy then the gradient, 1 the fused evaluation, 2 the fit's fast one.
extern "C" SEXP REnergyGradientNoCov(SEXP params, RESSEL_MODEL_SEXPS,
                                     SEXP fused, SEXP reps) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return energyGradient(params, args, nullptr, fused, reps);
}

extern "C" SEXP REnergyGradientWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                                       SEXP blockPrecision, SEXP blockMean,
                                       SEXP blockUnits, SEXP blockDims,
                                       SEXP blockStart, SEXP fused, SEXP reps) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = {blockPrecision, blockMean, blockUnits, blockDims,
                            blockStart};
  return energyGradient(params, args, blockArgs, fused, reps);
}

// Test access to the raw quadratic form: x'Ax for the n elements
// x[0], x[incx], ... and the n x n matrix A.
extern "C" SEXP RQuadform(SEXP x, SEXP A, SEXP incx) {
  const double *px = ressel::doubleVectorAny(x, "x");
  if (TYPEOF(A) != REALSXP) ressel::fail("'A' must be a double matrix");
  int rows, cols;
  ressel::matrixDims(A, "A", &rows, &cols);
  if (rows != cols) ressel::fail("'A' must be square, not %d x %d", rows, cols);
  const int stride = ressel::intScalarAtLeast(incx, "incx", 1);
  const int n = rows;
  if (n > 0 && (R_xlen_t)(n - 1) * stride >= Rf_xlength(x))
    ressel::fail("'x' must hold %lld elements for %d values at stride %d",
                 (long long)(n - 1) * stride + 1, n, stride);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  REAL(result)[0] = QV2_quadform(px, REAL(A), n, stride);
  UNPROTECT(1);
  return result;
}

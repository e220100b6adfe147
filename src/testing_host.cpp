// Test-only entry points: R access to internals that no R code of the
// package calls, for the tests and benchmarks under tests/ and bench/. They
// check their arguments like every wrapper, but their layouts may change
// with the internals they expose.
#include <R.h>
#include <Rinternals.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "Ressel.h"
#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "host/utilities.h"
#include "support/vector_math.h"
#include "model/logistic.h"
#include "model/model_host.h"
#include "posterior/posterior_core.h"
#include "samplers/nuts/nuts.h"
#include "samplers/nuts/nuts_settings_host.h"
#include "samplers/nuts/shift_moves.h"

// Host utilities (test-utilities.R).

extern "C" SEXP Ralloc3Darray(SEXP mode, SEXP nrow, SEXP ncol, SEXP nface) {
  return alloc3Darray((SEXPTYPE)Rf_asInteger(mode), Rf_asInteger(nrow),
                      Rf_asInteger(ncol), Rf_asInteger(nface));
}

extern "C" SEXP RgetListElement(SEXP list, SEXP name) {
  if (TYPEOF(list) != VECSXP) Rf_error("'list' must be a list");
  if (TYPEOF(name) != STRSXP || Rf_length(name) != 1 ||
      STRING_ELT(name, 0) == NA_STRING)
    Rf_error("'name' must be a single string");
  return getListElement(list, R_CHAR(STRING_ELT(name, 0)));
}

// Random variates and the matrix inverse (test-variates.R).

extern "C" SEXP RstdWishartFactor(SEXP nu, SEXP p, SEXP upper) {
  const double v = ressel::doubleScalar(nu, "nu");
  const int side = ressel::intScalar(p, "p");
  const int up = ressel::intScalar(upper, "upper");
  // A side the factor refuses gets an empty result; the factor raises its own
  // error before writing anything.
  const int m = side > 0 ? side : 0;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, m, m));
  GetRNGstate();
  std_rWishart_factor(v, side, up, REAL(result));
  PutRNGstate();
  UNPROTECT(1);
  return result;
}

// list(info, matrix): the factorisation status and the matrix after the
// call (only its upper triangle is the inverse).
extern "C" SEXP RInvMatrixUpper(SEXP A) {
  const int n = ressel::squareDoubleSide(A);
  if (n < 0) Rf_error("'A' must be a square double matrix");
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP inverse = ressel::copyMatrix(A, n);
  SET_VECTOR_ELT(result, 1, inverse);
  SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(InvMatrixUpper(REAL(inverse), n)));
  UNPROTECT(1);
  return result;
}

// The logistic forms (test-logistic.R).

// The inline logistic forms on given arguments, for the test that compares
// their bits with R's plogis and dlogis (test-logistic.R). Columns:
// logisticOf, logisticPairOf (p, density), logisticOfAll, and
// logisticPairsOfAll (p, density), the last two over chunks of the
// arguments in order.
extern "C" SEXP RLogisticForms(SEXP x) {
  const int n = Rf_length(x);
  const double *v = REAL(x);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 6));
  double *o = REAL(out);
  for (int i = 0; i < n; ++i) {
    o[i] = ressel::logisticOf(v[i]);
    const ressel::LogisticPair l = ressel::logisticPairOf(v[i]);
    o[n + i] = l.p;
    o[2 * n + i] = l.density;
  }
  for (int i0 = 0; i0 < n; i0 += ressel::kRowChunk) {
    const int m = n - i0 < ressel::kRowChunk ? n - i0 : ressel::kRowChunk;
    ressel::logisticOfAll(v + i0, o + 3 * n + i0, m);
    ressel::logisticPairsOfAll(v + i0, o + 4 * n + i0, o + 5 * n + i0, m);
  }
  UNPROTECT(1);
  return out;
}

// The energies (helper-posterior.R, test-bit-identity.R, bench/).

// x'Ax for the n elements x[0], x[incx], ... and the n x n matrix A.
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

// The vector exp, log and logistic forms (test-vector-math.R).

namespace {

// |got - ref| in units of the last place of the double nearest ref (the
// subnormal spacing at the bottom); 0 where both are the same NaN, infinity
// or zero, Inf where only one is.
double ulpError(double got, long double ref) {
  const double r = (double)ref;
  if (std::isnan(r) || std::isnan(got)) return std::isnan(r) && std::isnan(got) ? 0.0 : R_PosInf;
  if (std::isinf(r) || std::isinf(got)) return got == r ? 0.0 : R_PosInf;
  int e;
  std::frexp(r, &e);
  const double ulp = std::ldexp(1.0, e - 53 < -1074 ? -1074 : e - 53);
  return (double)(std::fabs((long double)got - ref) / ulp);
}

}  // namespace

// what: 0 exp, 1 log, 2 the logistic function, 3 its density, 4 log four
// vectors at a time (log4V, the last ones as 1); path: 0 the
// two-lane path, 1 AVX2 + FMA (NULL where the processor lacks it), 2 the
// one chosen at run time. Returns list(value, errorUlp): the values and
// their errors in ulp against a long double reference where long double is
// wider than double (else NA).
extern "C" SEXP RVectorMath(SEXP xs, SEXP whatS, SEXP pathS) {
  const int what = Rf_asInteger(whatS), path = Rf_asInteger(pathS);
  if (path == 1 && !ressel::vmath::haveAvx2Fma()) return R_NilValue;
  const bool avx2 = path == 2 ? ressel::vmath::haveAvx2Fma() : path == 1;
  const int n = Rf_length(xs);
  const double *x = REAL(xs);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP value = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
  SEXP err = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n));
  double *v = REAL(value), *u = REAL(err);
  double *other = (double *)R_alloc(n > 0 ? n : 1, sizeof(double));
  if (what == 0)
    ressel::vmath::expAllPath(x, v, n, avx2);
  else if (what == 1)
    ressel::vmath::logAllPath(x, v, n, avx2);
  else if (what == 4)
    ressel::vmath::log4AllPath(x, v, n, avx2);
  else if (what == 2)
    ressel::vmath::logisticPairsAllPath(x, v, other, n, avx2);
  else
    ressel::vmath::logisticPairsAllPath(x, other, v, n, avx2);
  const bool wide = LDBL_MANT_DIG > DBL_MANT_DIG;
  for (int i = 0; i < n; ++i) {
    if (!wide) {
      u[i] = NA_REAL;
      continue;
    }
    const long double xi = x[i];
    long double ref;
    if (what == 0) {
      ref = expl(xi);
    } else if (what == 1 || what == 4) {
      ref = logl(xi);
    } else {
      const long double e = expl(-fabsl(xi)), q = 1.0L / (1.0L + e);
      ref = what == 3 ? e * q * q : (xi >= 0 ? q : e * q);
      if (std::isnan(x[i])) ref = x[i];
    }
    u[i] = ulpError(v[i], ref);
  }
  UNPROTECT(1);
  return out;
}

// The energy and its gradient (test-bit-identity.R, test-fast-evaluation.R).

namespace {

// The energy and the gradient at params, reps times (for timing): fused 0
// the two separate evaluations, 1 the fused one, 2 the fit's fast one;
// list(energy, logLik, predicted, gradient) of the last round.
SEXP energyGradientCall(SEXP params, const SEXP *modelArgs,
                        const SEXP *blockArgs, SEXP fused, SEXP reps) {
  ressel::PosteriorArgs a;
  ressel::readPosteriorArgs(&a, params, modelArgs, blockArgs);
  const ressel::Model &m = a.model.m;
  const ressel::Blocks *b = a.blocks;
  const double *p = a.params;
  const int nParams = a.nParams;
  const int isFused = ressel::intScalarAtLeast(fused, "fused", 0);
  if (isFused > 2) ressel::fail("'fused' must be 0, 1 or 2, not %d", isFused);
  const int n = ressel::intScalarAtLeast(reps, "reps", 1);
  const int nRows = m.nRows();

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
          m, b, p, REAL(logLik), REAL(predicted), REAL(grad), nParams);
    } else if (isFused) {
      REAL(energy)[0] = ressel::energyAndGradient(
          m, b, p, REAL(logLik), REAL(predicted), REAL(grad), nParams);
    } else {
      REAL(energy)[0] =
          ressel::energy(m, b, p, REAL(logLik), REAL(predicted));
      ressel::energyGradient(m, b, p, REAL(grad), nParams);
    }
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP REnergyGradientNoCov(SEXP params, RESSEL_MODEL_SEXPS,
                                     SEXP fused, SEXP reps) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  return energyGradientCall(params, args, nullptr, fused, reps);
}

extern "C" SEXP REnergyGradientWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                                       SEXP blockPrecision, SEXP blockMean,
                                       SEXP blockUnits, SEXP blockDims,
                                       SEXP blockStart, SEXP fused, SEXP reps) {
  const SEXP args[] = RESSEL_MODEL_SEXP_LIST;
  const SEXP blockArgs[] = RESSEL_BLOCK_SEXP_LIST;
  return energyGradientCall(params, args, blockArgs, fused, reps);
}

// The no-U-turn kernel (test-boundaries.R).

// The drift at the jumps (test-boundaries.R): nSteps leapfrog steps of
// signed size stepSize from position x with momentum p, under the inverse
// metric (an nParams vector, diagonal, or an nParams x nParams matrix),
// with the boundary drift for model type 1 when boundaries is 1.
//
// .Call("RBoundaryTrajectory", x, p, <the 26 model objects>,
//       inverseMetric, stepSize, nSteps, boundaries)
//
// Result: list(q, p, energy, kinetic, nReflections, nRefractions) at the
// end; energy is infinite when the trajectory left the density's support.
extern "C" SEXP RBoundaryTrajectory(SEXP x, SEXP p, RESSEL_MODEL_SEXPS,
                                    SEXP inverseMetric, SEXP stepSize,
                                    SEXP nSteps, SEXP boundaries) {
  using namespace ressel;
  HostModel model;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  int n = 0;
  const double *x0 = readModelAt(&model, modelObjects, x, "x", &n);
  const Model &m = model.m;
  const double *p0 = doubleVector(p, "p", n);
  const double eps = doubleScalar(stepSize, "stepSize");
  if (!std::isfinite(eps)) fail("'stepSize' must be a finite number");
  const int steps = intScalarAtLeast(nSteps, "nSteps", 0);
  const int useBoundaries = intScalarAtLeast(boundaries, "boundaries", 0);
  if (TYPEOF(inverseMetric) != REALSXP)
    fail("'inverseMetric' must be a double vector or matrix");
  const bool dense = Rf_getAttrib(inverseMetric, R_DimSymbol) != R_NilValue;
  if (dense) {
    int rows, cols;
    matrixDims(inverseMetric, "inverseMetric", &rows, &cols);
    if (rows != n || cols != n) fail("'inverseMetric' must be a %d x %d matrix", n, n);
  } else if (Rf_xlength(inverseMetric) != n) {
    fail("'inverseMetric' must have length %d", n);
  }
  NutsMetric metric{n, dense, REAL(inverseMetric),
                    (double *)R_alloc(dense ? (size_t)n * n + 1 : (size_t)n + 1,
                                      sizeof(double)),
                    false};
  if (!factorMetric(&metric))
    fail("'inverseMetric' must be %s",
         dense ? "a positive-definite matrix" : "positive and finite");

  const auto energyAt = [&](const double *q, double *ll, double *pred) {
    return energy(m, nullptr, q, ll, pred);
  };
  const auto gradientAt = [&](const double *q, double *grad) {
    energyGradient(m, nullptr, q, grad, n);
  };
  NutsWorkspace ws;
  initWorkspace(&ws, n, m.nRows(), 1);
  NutsCounters counters{false, 0.0, 0.0, 0.0};
  NutsKernel<decltype(energyAt), decltype(gradientAt)> kernel{
      energyAt, gradientAt, ws, metric, counters, INFINITY};
  BoundaryPlanes planes;
  if (useBoundaries && m.modelType == 1) {
    initBoundaries(&planes, m, n);
    kernel.boundaries = &planes;
  }
  NutsPoint &z = ws.forward;
  std::memcpy(z.q, x0, (size_t)n * sizeof(double));
  std::memcpy(z.p, p0, (size_t)n * sizeof(double));
  kernel.evaluate(z);
  applyInverse(metric, z.p, z.v);
  kernel.resetEvents();
  for (int k = 0; k < steps && std::isfinite(z.energy); ++k) kernel.leapfrog(z, eps);
  z.kinetic = 0.5 * dot(z.p, z.v, n);
  NutsStats stats;
  kernel.recordEvents(stats);

  const char *names[] = {"q", "p", "energy", "kinetic", "nReflections", "nRefractions"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP nm = Rf_allocVector(STRSXP, 6);
  Rf_setAttrib(result, R_NamesSymbol, nm);
  for (int k = 0; k < 6; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  SEXP q = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 0, q);
  std::memcpy(REAL(q), z.q, (size_t)n * sizeof(double));
  SEXP pOut = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 1, pOut);
  std::memcpy(REAL(pOut), z.p, (size_t)n * sizeof(double));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(z.energy));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(z.kinetic));
  SET_VECTOR_ELT(result, 4, Rf_ScalarInteger(stats.nReflections));
  SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(stats.nRefractions));
  UNPROTECT(1);
  return result;
}

// Sweeps of the likelihood-flat shift updates alone (test-nuts.R): from x,
// nSweeps sweeps over the directions of settings$shiftMoves (as the no-U-turn
// sampler takes them), carrying the energy and its gradient as the chain
// does.
//
// .Call("RShiftMoves", x, <the 26 model objects>, settings, nSweeps)
//
// Result: list(draws (nParams x nSweeps), energy, gradient): the energy and
// gradient at the start plus every sweep's changes.
extern "C" SEXP RShiftMoves(SEXP x, RESSEL_MODEL_SEXPS, SEXP settings,
                            SEXP nSweeps) {
  using namespace ressel;
  HostModel model;
  const SEXP modelObjects[] = RESSEL_MODEL_SEXP_LIST;
  int n = 0;
  const double *x0 = readModelAt(&model, modelObjects, x, "x", &n);
  const Model &m = model.m;
  const int sweeps = intScalarAtLeast(nSweeps, "nSweeps", 0);
  if (settings != R_NilValue && TYPEOF(settings) != VECSXP)
    fail("'settings' must be a named list");
  ShiftMoves moves;
  readShiftMoves(&moves, settings, m, n);

  const char *names[] = {"draws", "energy", "gradient"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP nm = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(result, R_NamesSymbol, nm);
  for (int k = 0; k < 3; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  SEXP draws = Rf_allocMatrix(REALSXP, n, sweeps);
  SET_VECTOR_ELT(result, 0, draws);
  SEXP grad = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(result, 2, grad);
  double *q = (double *)R_alloc((size_t)n + 1, sizeof(double));
  std::memcpy(q, x0, (size_t)n * sizeof(double));
  double ll;
  double *pred = (double *)R_alloc(2 * (size_t)m.nRows() + 1, sizeof(double));
  double e = energy(m, nullptr, q, &ll, pred);
  energyGradient(m, nullptr, q, REAL(grad), n);
  GetRNGstate();
  for (int s = 0; s < sweeps; ++s) {
    e += shiftSweep(moves, q, REAL(grad));
    std::memcpy(REAL(draws) + (size_t)s * n, q, (size_t)n * sizeof(double));
  }
  PutRNGstate();
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(e));
  UNPROTECT(1);
  return result;
}

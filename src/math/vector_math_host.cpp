// Test-only wrapper of the vector kernels: their values on either path,
// and their errors in ulp against a long double reference where long double
// is wider than double (else NA).
#include <cfloat>
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "math/vector_math.h"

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
// one chosen at run time. Returns list(value, errorUlp).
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

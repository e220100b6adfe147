// R entry points of the random variates.
#include <R.h>
#include <Rinternals.h>

#include <cstring>

#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "host/utilities.h"
#include "variates/variates.h"

extern "C" SEXP QV2_rWishartR(SEXP df, SEXP scal, SEXP inverse) {
  const int inv = ressel::intScalar(inverse, "inverse");
  // Rf_asReal would read a list or an empty vector as NA and still draw.
  if (TYPEOF(df) != REALSXP && TYPEOF(df) != INTSXP)
    ressel::fail("'df' must be a single number, not of type %s",
                 Rf_type2char(TYPEOF(df)));
  if (Rf_xlength(df) < 1)
    ressel::fail("'df' must be a single number, not of length 0");
  const double nu = Rf_asReal(df);
  const int n = ressel::squareDoubleSide(scal);
  if (n < 0) Rf_error("rWishart: scal must be a square, real matrix");
  SEXP result = PROTECT(ressel::copyMatrix(scal, n));
  GetRNGstate();
  QV2_rWishartC(nu, REAL(result), n, inv);
  PutRNGstate();
  UNPROTECT(1);
  return result;
}

extern "C" SEXP QV2_rmvGaussianR(SEXP mu, SEXP Sigma) {
  const int n = ressel::squareDoubleSide(Sigma);
  if (n < 0) Rf_error("Sigma must be a square, real matrix");
  if (n == 0) ressel::fail("'Sigma' must have at least one row, not 0 x 0");
  // Elements beyond the side would be dropped without a word.
  const double *m = ressel::doubleVector(mu, "mu", n);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  std::memcpy(REAL(result), m, (size_t)n * sizeof(double));
  // The draw factorises its own copy, so Sigma's storage is passed as is and
  // stays unchanged; a failed factorisation leaves no scratch behind.
  GetRNGstate();
  QV2_rmvGaussianC(REAL(result), REAL(Sigma), n);
  PutRNGstate();
  UNPROTECT(1);
  return result;
}

// R entry points of the random variates, and R-callable forms of the raw
// Bartlett factor and matrix inverse for tests and R code.
#include <R.h>
#include <Rinternals.h>

#include <cstring>

#include "host/check.h"
#include "host/frame.h"
#include "variates/variates.h"

namespace {

// Side of x when it is a square double matrix, otherwise -1.
int squareDoubleSide(SEXP x) {
  if (!Rf_isMatrix(x) || !Rf_isReal(x)) return -1;
  const int *dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  return dim[0] == dim[1] ? dim[0] : -1;
}

SEXP copyMatrix(SEXP x, int n) {
  SEXP result = Rf_allocMatrix(REALSXP, n, n);
  std::memcpy(REAL(result), REAL(x), (size_t)n * n * sizeof(double));
  return result;
}

}  // namespace

extern "C" SEXP QV2_rWishartR(SEXP df, SEXP scal, SEXP inverse) {
  const int inv = ressel::intScalar(inverse, "inverse");
  // Rf_asReal would read a list or an empty vector as NA and still draw.
  if (TYPEOF(df) != REALSXP && TYPEOF(df) != INTSXP)
    ressel::fail("'df' must be a single number, not of type %s",
                 Rf_type2char(TYPEOF(df)));
  if (Rf_xlength(df) < 1)
    ressel::fail("'df' must be a single number, not of length 0");
  const double nu = Rf_asReal(df);
  const int n = squareDoubleSide(scal);
  if (n < 0) Rf_error("rWishart: scal must be a square, real matrix");
  SEXP result = PROTECT(copyMatrix(scal, n));
  GetRNGstate();
  QV2_rWishartC(nu, REAL(result), n, inv);
  PutRNGstate();
  UNPROTECT(1);
  return result;
}

extern "C" SEXP QV2_rmvGaussianR(SEXP mu, SEXP Sigma) {
  const int n = squareDoubleSide(Sigma);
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
  const int n = squareDoubleSide(A);
  if (n < 0) Rf_error("'A' must be a square double matrix");
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP inverse = copyMatrix(A, n);
  SET_VECTOR_ELT(result, 1, inverse);
  SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(InvMatrixUpper(REAL(inverse), n)));
  UNPROTECT(1);
  return result;
}

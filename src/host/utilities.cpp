// R utilities for native callers, for the samplers' result arrays and for
// the wrappers of square matrices.
#include <R.h>
#include <Rinternals.h>

#include <cstring>

#include "Ressel.h"
#include "host/utilities.h"

extern "C" SEXP alloc3Darray(SEXPTYPE mode, int nrow, int ncol, int nface) {
  if (nrow < 0 || ncol < 0 || nface < 0)
    Rf_error("negative extents to 3D array");
  if ((double)nrow * (double)ncol * (double)nface > 2147483647.0)
    Rf_error("alloc3Darray: too many elements specified");
  SEXP result = PROTECT(Rf_allocVector(mode, (R_xlen_t)nrow * ncol * nface));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = nrow;
  INTEGER(dim)[1] = ncol;
  INTEGER(dim)[2] = nface;
  Rf_setAttrib(result, R_DimSymbol, dim);
  UNPROTECT(2);
  return result;
}

extern "C" SEXP getListElement(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // An unnamed list has no element of any name.
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t n = Rf_xlength(list);
  for (R_xlen_t i = 0; i < n; ++i)
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

namespace ressel {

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

}  // namespace ressel

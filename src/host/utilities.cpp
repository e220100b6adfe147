// R utilities for native callers and for the samplers' result arrays.
#include <R.h>
#include <Rinternals.h>

#include <cstring>

#include "Ressel.h"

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

// R-callable forms of the two utilities, for tests and R code.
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

// Checks of plain R objects for the host wrappers: types, lengths, scalars
// and ranges. Every check raises an R error that names the offending
// argument (through fail(), host/frame.h).
#ifndef RESSEL_CHECK_H
#define RESSEL_CHECK_H

#include <R.h>
#include <Rinternals.h>

namespace ressel {

// Single checks, reused by every wrapper.
int *intVector(SEXP x, const char *name, R_xlen_t length);
double *doubleVector(SEXP x, const char *name, R_xlen_t length);
int *intVectorAny(SEXP x, const char *name);
double *doubleVectorAny(SEXP x, const char *name);
double doubleScalar(SEXP x, const char *name);
// Any number in the integer range; a double beyond it is refused as too
// large (or too small) rather than coerced to NA.
int intScalar(SEXP x, const char *name);
int intScalarAtLeast(SEXP x, const char *name, int lowest);
// A double value that is finite, or finite and above 0.
double finiteScalar(SEXP x, const char *name);
double positiveScalar(SEXP x, const char *name);
// Every one of the length elements of x is finite.
void checkFinite(const double *x, R_xlen_t length, const char *name);
// Counts: a plain integer vector (no class, so no factor codes) of the given
// length without NA or negative elements.
int *countVector(SEXP x, const char *name, R_xlen_t length);
// Flags: an integer vector of the given length holding only 0 and 1.
int *flagVector(SEXP x, const char *name, R_xlen_t length);
void checkFunction(SEXP x, const char *name);
void checkEnvironment(SEXP x, const char *name);
// Dimensions of a matrix argument; fails unless x has a two-integer dim.
void matrixDims(SEXP x, const char *name, int *rows, int *cols);

}  // namespace ressel

#endif

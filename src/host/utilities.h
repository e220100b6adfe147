// Internal R utilities of the wrappers (the exported ones, alloc3Darray and
// getListElement, are declared in Ressel.h).
#ifndef RESSEL_UTILITIES_H
#define RESSEL_UTILITIES_H

#include <Rinternals.h>

namespace ressel {

// Side of x when it is a square double matrix, otherwise -1.
int squareDoubleSide(SEXP x);

// A fresh n x n double matrix with the elements of x (no attributes but
// dim); unprotected.
SEXP copyMatrix(SEXP x, int n);

}  // namespace ressel

#endif

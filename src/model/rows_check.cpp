// The inline logistic forms of rows.h evaluated on given arguments, for the
// test that compares their bits with R's plogis and dlogis
// (tests/testthat/test-logistic.R). Internal: registered for .Call only.
#include <R.h>
#include <Rinternals.h>

#include "model/rows.h"

// Columns: logisticOf, logisticPairOf (p, density), logisticOfAll, and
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

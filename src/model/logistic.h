// The logistic function and density of the row arithmetic: the inline
// forms of Rf_plogis and Rf_dlogis (same operations on the same exp, so the
// same bits for every non-NaN argument, including the infinities); a NaN
// goes to R's own functions. tests/testthat/test-logistic.R checks the bits.
#ifndef RESSEL_LOGISTIC_H
#define RESSEL_LOGISTIC_H

// The standard headers come before Rmath.h, whose macros rename functions.
#include <cmath>
#include <cstring>

#include <Rmath.h>

#include "model/lanes.h"

namespace ressel {

// Rf_plogis(x, 0, 1, 1, 0) is 1 / (1 + exp(-((x - 0) / 1))) for every
// argument that is not NaN (its infinite cases give the same 0 and 1).
RESSEL_INLINE double logisticOf(double x) {
  if (x != x) return Rf_plogis(x, 0.0, 1.0, 1, 0);
  return 1 / (1 + std::exp(-x));
}

// The logistic function and density of one argument. Rf_dlogis(x, 0, 1, 0)
// is e / ((1 * f) * f) with e = exp(-|x|) and f = 1 + e; for x >= 0 (and
// -0) that e is the very exp(-x) of the logistic function, so one exp
// serves both.
struct LogisticPair {
  double p, density;
};
RESSEL_INLINE LogisticPair logisticPairOf(double x) {
  if (x != x) return {Rf_plogis(x, 0.0, 1.0, 1, 0), Rf_dlogis(x, 0.0, 1.0, 0)};
  const double e = std::exp(-x);
  const double f = 1.0 + e;
  if (x >= 0) return {1 / f, e / (f * f)};
  const double e2 = std::exp(x);  // exp(-|x|)
  const double f2 = 1.0 + e2;
  return {1 / f, e2 / (f2 * f2)};
}

// The logistic function of x[0 .. n-1] into p (p must not be x), as
// logisticOf. The exp calls come first, one after another, then the
// divisions two at a time.
inline void logisticOfAll(const double *x, double *p, int n) {
  double e[kRowChunk];
  for (int k = 0; k < n; ++k) e[k] = std::exp(-x[k]);
  // A NaN argument, and only a NaN, gives a NaN here (e >= 0); then the
  // chunk goes to the one-at-a-time form, which hands NaN to R's function.
  bool nan = false;
  int k = 0;
  for (; k + 2 <= n; k += 2) {
    const Pair pk = 1.0 / (1.0 + loadPair(e + k));
    nan |= (pk[0] != pk[0]) | (pk[1] != pk[1]);
    storePair(p + k, pk);
  }
  for (; k < n; ++k) {
    p[k] = 1 / (1 + e[k]);
    nan |= p[k] != p[k];
  }
  if (nan)
    for (k = 0; k < n; ++k) p[k] = logisticOf(x[k]);
}

// The logistic function and density of x[0 .. n-1] into p and density
// (neither may be x), as logisticPairOf: exp(-|x|) for every row, exp(-x) only for
// the negative ones (elsewhere it is the same call).
inline void logisticPairsOfAll(const double *x, double *p, double *density,
                               int n) {
  double e1[kRowChunk], e2[kRowChunk];
  int negative[kRowChunk];
  int nNegative = 0;
  for (int k = 0; k < n; ++k) {
    e2[k] = std::exp(-std::fabs(x[k]));
    e1[k] = e2[k];
    negative[nNegative] = k;
    nNegative += x[k] < 0;
  }
  for (int j = 0; j < nNegative; ++j) {
    const int k = negative[j];
    e1[k] = std::exp(-x[k]);
  }
  // A NaN argument, and only a NaN, gives a NaN here (e1, e2 >= 0).
  bool nan = false;
  int k = 0;
  for (; k + 2 <= n; k += 2) {
    const Pair f1 = 1.0 + loadPair(e1 + k), v2 = loadPair(e2 + k),
               f2 = 1.0 + v2, pk = 1.0 / f1;
    nan |= (pk[0] != pk[0]) | (pk[1] != pk[1]);
    storePair(p + k, pk);
    storePair(density + k, v2 / (f2 * f2));
  }
  for (; k < n; ++k) {
    const double f1 = 1.0 + e1[k], f2 = 1.0 + e2[k];
    p[k] = 1 / f1;
    nan |= p[k] != p[k];
    density[k] = e2[k] / (f2 * f2);
  }
  if (nan)  // R's functions for the NaN rows
    for (k = 0; k < n; ++k)
      if (x[k] != x[k]) {
        p[k] = Rf_plogis(x[k], 0.0, 1.0, 1, 0);
        density[k] = Rf_dlogis(x[k], 0.0, 1.0, 0);
      }
}

}  // namespace ressel

#endif

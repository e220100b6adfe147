// The Euclidean metric of the no-U-turn kernel, diagonal or dense: its
// set-up from a given or unit inverse, its factor, the momentum draw and the
// product with the inverse. Plain arrays only.
#ifndef RESSEL_NUTS_METRIC_H
#define RESSEL_NUTS_METRIC_H

#include <cstddef>

#include "samplers/nuts/metric_sparse.h"

namespace ressel {

// The metric in use. dense: inverse is the full symmetric n x n Minv and
// factor its lower Cholesky factor L (Minv = L L'); diagonal: inverse holds
// Minv's diagonal and factor 1 / sqrt of it (the momentum's sd); sparse
// (metric_sparse.h; not dense): the arrowhead factor does the work and
// inverse holds Minv's diagonal, for the record.
struct NutsMetric {
  int n;
  bool dense;
  double *inverse, *factor;
  // The dense product with AVX2 and FMA where the processor has them (the
  // fast evaluation's companion; its multiply-adds round differently).
  bool fast;
  SparseMetric *sparse = nullptr;
};

// Sets factor from inverse; false (metric unchanged in meaning, factor
// garbage) when inverse is not positive definite.
bool factorMetric(NutsMetric *metric);
// p ~ N(0, M) from n norm_rand draws (z in index order, p = L^-T z).
void drawMomentum(const NutsMetric &metric, double *p);
// y = Minv x (with fast, where the processor has AVX2 and FMA, in fused
// multiply-adds four rows at a time).
void applyInverse(const NutsMetric &metric, const double *x, double *y);

// The initial inverse metric: the unit matrix when given is null, else the
// n values of a vector (the diagonal) or the n x n matrix given (givenMatrix;
// dense metrics take it symmetrised, so a matrix off by rounding is still
// accepted, diagonal ones its diagonal); then factored. False when it is not
// positive definite (positive and finite for a diagonal metric). The sparse
// metric takes the diagonal of what is given as its scale.
bool setInitialMetric(NutsMetric *metric, const double *given,
                      bool givenMatrix);

// Replaces the inverse metric by next (metric size doubles) and factors it;
// keeps the old one, re-factored, when next is not positive definite. scratch
// holds the metric size doubles.
void replaceMetric(NutsMetric *metric, const double *next, double *scratch);

// The sparse metric after a warmup window (est: the window's variances,
// count draws): both sides scaled so that diag(Minv) moves to the window's
// marginal variances, shrunk toward the metric in use with the weight of
// `weight` draws. The correlations stay the curvature's.
void rescaleSparseMetric(NutsMetric *metric, const double *variances,
                         double count, double weight);

// Doubles in the inverse (and in the factor): n x n dense, else n.
inline size_t metricSize(const NutsMetric &metric) {
  return metric.dense ? (size_t)metric.n * metric.n : (size_t)metric.n;
}

}  // namespace ressel

#endif

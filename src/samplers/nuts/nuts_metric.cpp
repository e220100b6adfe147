// The no-U-turn kernel's metric operations.
#include "samplers/nuts/nuts_metric.h"

// The standard headers come before Rmath.h, whose macros rename functions.
#include <cmath>
#include <cstring>

#include <R.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>

#include "support/vector_math.h"

// The four-lane values stay inside the AVX2 function.
RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

namespace {

#if RESSEL_HAVE_AVX2_PATH
// The dense product of applyInverse, four rows of y in one register: the
// columns are swept four at a time, as there.
RESSEL_AVX2_TARGET void denseProductAvx2(const double *A, const double *x,
                                         double *y, int n) {
  typedef vmath::D4 D4;
  // The sweeps below add into y, so it starts at zero and must not overlap x, which is read
  // throughout.
  for (int i = 0; i < n; ++i) y[i] = 0.0;
  // Rows up to n4 go four to a register and the rest one by one. With n = 10, n4 is 8: columns 0
  // to 7 take two passes of the sweep, each finishing rows 8 and 9 in scalar code, and columns 8
  // and 9 fall to the last loop.
  const int n4 = n - n % 4;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const double *a0 = A + (size_t)j * n, *a1 = a0 + n, *a2 = a1 + n,
                 *a3 = a2 + n;
    const D4 x0 = vmath::splatV<D4>(x[j]), x1 = vmath::splatV<D4>(x[j + 1]),
             x2 = vmath::splatV<D4>(x[j + 2]), x3 = vmath::splatV<D4>(x[j + 3]);
    for (int i = 0; i < n4; i += 4) {
      D4 v = vmath::loadV4<D4>(y + i);
      v += vmath::loadV4<D4>(a0 + i) * x0 + vmath::loadV4<D4>(a1 + i) * x1 +
           vmath::loadV4<D4>(a2 + i) * x2 + vmath::loadV4<D4>(a3 + i) * x3;
      vmath::storeV4(y + i, v);
    }
    for (int i = n4; i < n; ++i)
      y[i] += a0[i] * x[j] + a1[i] * x[j + 1] + a2[i] * x[j + 2] + a3[i] * x[j + 3];
  }
  for (; j < n; ++j) {
    const double *a = A + (size_t)j * n;
    for (int i = 0; i < n; ++i) y[i] += a[i] * x[j];
  }
}
#endif

}  // namespace

// Derives the factor from the inverse metric, so it must run after every change to that input. On
// false the factor may be partly overwritten, and a caller that goes on must restore a usable
// inverse and factor again, as replaceMetric does. The sparse form works the other way round: its
// own state is the input and the inverse's diagonal is refreshed from it.
bool factorMetric(NutsMetric *metric) {
  const int n = metric->n;
  if (metric->sparse) {
    if (!sparseFactor(metric->sparse)) return false;
    sparseInverseDiagonal(*metric->sparse, metric->inverse);
    return true;
  }
  if (!metric->dense) {
    for (int i = 0; i < n; ++i) {
      const double s = metric->inverse[i];
      // The negated comparison also rejects NaN. A variance of 4 gives the factor 0.5, the
      // standard deviation of a momentum whose mass is 1/4.
      if (!(s > 0.0) || !std::isfinite(s)) return false;
      metric->factor[i] = 1.0 / std::sqrt(s);
    }
    return true;
  }
  const size_t nn = (size_t)n * n;
  for (size_t k = 0; k < nn; ++k)
    if (!std::isfinite(metric->inverse[k])) return false;
  std::memcpy(metric->factor, metric->inverse, nn * sizeof(double));
  int info = 0;
  // LAPACK and BLAS demand a leading dimension of at least 1, even for n = 0.
  const int lda = n > 1 ? n : 1;
  // Cholesky in place, inverse = L L', from the lower triangle alone; a nonzero info means the
  // matrix is not positive definite.
  F77_CALL(dpotrf)("L", &n, metric->factor, &lda, &info FCONE);
  if (info != 0) return false;
  // dtrsv reads only the lower triangle, but a clean factor is easier to
  // inspect.
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) metric->factor[i + (size_t)j * n] = 0.0;
  return true;
}

// Takes n normals from R's generator in the dense and diagonal forms, so the generator's state
// must be loaded by the caller.
void drawMomentum(const NutsMetric &metric, double *p) {
  const int n = metric.n;
  if (metric.sparse) return sparseDrawMomentum(*metric.sparse, p);
  if (!metric.dense) {
    for (int i = 0; i < n; ++i) p[i] = norm_rand() * metric.factor[i];
    return;
  }
  for (int i = 0; i < n; ++i) p[i] = norm_rand();
  // p = L^-T z has covariance (L L')^-1 = M.
  const int inc = 1, lda = n > 1 ? n : 1;
  F77_CALL(dtrsv)("L", "T", "N", &n, metric.factor, &lda, p, &inc
                  FCONE FCONE FCONE);
}

// Computes y = M^-1 x, the velocity for a momentum x. In the dense form y is cleared first, so x
// and y must be separate arrays.
void applyInverse(const NutsMetric &metric, const double *x, double *y) {
  const int n = metric.n;
  if (metric.sparse) return sparseApplyInverse(*metric.sparse, x, y);
  const double *A = metric.inverse;
  if (!metric.dense) {
    for (int i = 0; i < n; ++i) y[i] = A[i] * x[i];
    return;
  }
#if RESSEL_HAVE_AVX2_PATH
  // The vector product may round differently from the loops below, hence the flag besides the
  // processor check.
  if (metric.fast && vmath::haveAvx2Fma()) return denseProductAvx2(A, x, y, n);
#endif
  // Column sweeps over the full symmetric matrix, four at a time: the inner
  // loop is a plain multiply-add over contiguous memory that the compiler
  // vectorises, several times faster than the reference dsymv.
  for (int i = 0; i < n; ++i) y[i] = 0.0;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const double *a0 = A + (size_t)j * n, *a1 = a0 + n, *a2 = a1 + n,
                 *a3 = a2 + n;
    const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
    for (int i = 0; i < n; ++i)
      y[i] += a0[i] * x0 + a1[i] * x1 + a2[i] * x2 + a3[i] * x3;
  }
  for (; j < n; ++j) {
    const double *a = A + (size_t)j * n;
    const double xj = x[j];
    for (int i = 0; i < n; ++i) y[i] += a[i] * xj;
  }
}

bool setInitialMetric(NutsMetric *metric, const double *given,
                      bool givenMatrix) {
  const int n = metric->n;
  if (metric->sparse) {
    SparseMetric &sm = *metric->sparse;
    // Positions follow the sparse ordering and perm leads back to the parameter. Without given
    // values the loop is skipped and the scales stay as they stand.
    for (int pos = 0; pos < n && given; ++pos) {
      const int i = sm.perm[pos];
      const double v = givenMatrix ? given[i + (size_t)i * n] : given[i];
      if (!(v > 0.0) || !std::isfinite(v)) return false;
      sm.s[pos] = std::sqrt(v);
    }
    return factorMetric(metric);
  }
  if (metric->dense) {
    const size_t nn = (size_t)n * n;
    std::memset(metric->inverse, 0, nn * sizeof(double));
    for (int i = 0; i < n; ++i)
      metric->inverse[i + (size_t)i * n] =
          given == nullptr ? 1.0 : (givenMatrix ? 0.0 : given[i]);
    if (givenMatrix) {
      // Averaging makes the matrix exactly symmetric, which the full-matrix product relies on:
      // entries 0.2 and 0.4 both become 0.3.
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          metric->inverse[i + (size_t)j * n] =
              0.5 * (given[i + (size_t)j * n] + given[j + (size_t)i * n]);
    }
  } else {
    for (int i = 0; i < n; ++i)
      metric->inverse[i] = given == nullptr
                               ? 1.0
                               : (givenMatrix ? given[i + (size_t)i * n]
                                              : given[i]);
  }
  return factorMetric(metric);
}

void rescaleSparseMetric(NutsMetric *metric, const double *variances,
                         double count, double weight) {
  SparseMetric &sm = *metric->sparse;
  if (count < 2) return;
  double *old = (double *)R_alloc(sm.n, sizeof(double));
  std::memcpy(old, sm.s, (size_t)sm.n * sizeof(double));
  for (int pos = 0; pos < sm.n; ++pos) {
    const int i = sm.perm[pos];
    const double current = metric->inverse[i];
    // Shrinks the estimate towards the current variance. With count 30, weight 10, estimate 5 and
    // current 1, the target is 160 / 40 = 4, so the scale doubles.
    const double target = (count * variances[i] + weight * current) / (count + weight);
    if (target > 0.0 && std::isfinite(target) && current > 0.0)
      sm.s[pos] *= std::sqrt(target / current);
  }
  // The old scales factored before, so putting them back recovers the previous metric.
  if (!factorMetric(metric)) {
    std::memcpy(sm.s, old, (size_t)sm.n * sizeof(double));
    factorMetric(metric);
  }
}

// The scratch must hold metricSize numbers; it keeps the old inverse until the new one has
// factored.
void replaceMetric(NutsMetric *metric, const double *next, double *scratch) {
  const size_t size = metricSize(*metric);
  std::memcpy(scratch, metric->inverse, size * sizeof(double));
  std::memcpy(metric->inverse, next, size * sizeof(double));
  if (!factorMetric(metric)) {
    std::memcpy(metric->inverse, scratch, size * sizeof(double));
    factorMetric(metric);
  }
}

}  // namespace ressel

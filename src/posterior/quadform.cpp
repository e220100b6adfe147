// Quadratic form x'Ax of a symmetric positive-definite matrix through its
// Cholesky factor: x'Ax = ||Ux||^2 with A = U'U.
#include <R.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cstddef>
#include <cstring>

#include "Ressel.h"
#include "posterior/posterior_core.h"

namespace ressel {

double factoredSquare(const double *factor, double *v, int n) {
  const int one = 1;
  F77_CALL(dtrmv)("U", "N", "N", &n, factor, &n, v, &one FCONE FCONE FCONE);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += v[i] * v[i];
  return sum;
}

}  // namespace ressel

// Only the upper triangle of A is read; A itself is left alone. The status
// of the factorisation is not examined: for a matrix that is not positive
// definite the value has no meaning.
extern "C" double QV2_quadform(const double *x, const double *A, int n,
                               int incx) {
  // LAPACK refuses order 0 with leading dimension 0; the empty form is 0.
  if (n <= 0) return 0.0;
  const size_t nn = (size_t)n * (size_t)n;
  // One allocation: the working copy of A, then the gathered vector.
  double *work = (double *)R_chk_calloc(nn + (size_t)n, sizeof(double));
  std::memcpy(work, A, nn * sizeof(double));
  double *v = work + nn;
  for (int i = 0; i < n; ++i) v[i] = x[(std::ptrdiff_t)i * incx];
  int info = 0;
  F77_CALL(dpotrf)("U", &n, work, &n, &info FCONE);
  const double result = ressel::factoredSquare(work, v, n);
  R_chk_free(work);
  return result;
}

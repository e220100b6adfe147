// Wishart draws through the Bartlett decomposition: with scal = U'U and an
// upper-triangular factor B (chi-square diagonal, standard normals above it),
// W = (B U)'(B U) is a Wishart(df, scal) draw.
//
// None of these functions loads or saves R's generator state, and none
// allocates R objects: the sampler with covariance blocks calls them in its
// inner loop.
#include <R.h>
#include <Rmath.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cmath>
#include <cstring>

#include "variates/variates.h"

namespace {

// The draw order is fixed (column by column, the diagonal's chi-square first,
// then the column's normals from the top row down) so that a seed gives the
// same factor in either form. Every one of the p*p entries is written.
double *bartlettFactor(double nu, int p, bool upper, double *ans) {
  if (p > nu || p <= 0)
    Rf_error("inconsistent degrees of freedom and dimension");
  for (int i = 0; i < p; ++i) {
    ans[i + i * p] = std::sqrt(Rf_rchisq(nu - i));
    for (int j = 0; j < i; ++j) {
      const double z = norm_rand();
      ans[upper ? j + i * p : i + j * p] = z;
      ans[upper ? i + j * p : j + i * p] = 0.0;
    }
  }
  return ans;
}

}  // namespace

extern "C" double *std_rWishart_factor(double nu, int p, int upper,
                                       double *ans) {
  return bartlettFactor(nu, p, upper != 0, ans);
}

extern "C" double *std_rWishart_factor_upper(double nu, int p, double *ans) {
  return bartlettFactor(nu, p, true, ans);
}

extern "C" void QV2_rWishartC(double df, double *scal, int n, int inverse) {
  if (n > df) Rf_error("df lower than dimension in Wishart rng.");
  // The Bartlett factor refuses n = 0 anyway; refusing it here, before any
  // scratch exists, also keeps a zero leading dimension away from LAPACK.
  if (n <= 0) Rf_error("inconsistent degrees of freedom and dimension");

  const size_t nn = (size_t)n * n;
  // T (the factor, then B U) and C (the copy of scal, then the draw) share
  // one zeroed block.
  double *T = (double *)R_chk_calloc(2 * nn, sizeof(double));
  double *C = T + nn;
  if (ressel::copyFactor("U", scal, C, n) != 0) {
    R_chk_free(T);
    Rf_error("scal matrix is not positive-definite.");
  }
  std_rWishart_factor_upper(df, n, T);

  const double one = 1.0, zero = 0.0;
  F77_CALL(dtrmm)("R", "U", "N", "N", &n, &n, &one, C, &n, T, &n
                  FCONE FCONE FCONE FCONE);
  F77_CALL(dsyrk)("U", "T", &n, &n, &one, T, &n, &zero, C, &n FCONE FCONE);
  if (inverse) {
    // W is positive definite for df >= n, so neither status is looked at.
    int info = 0;
    F77_CALL(dpotrf)("U", &n, C, &n, &info FCONE);
    F77_CALL(dpotri)("U", &n, C, &n, &info FCONE);
  }
  // Only the upper triangle was computed; mirror it so the result is exactly
  // symmetric.
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) C[i + j * n] = C[j + i * n];
  std::memcpy(scal, C, nn * sizeof(double));
  R_chk_free(T);
}

namespace ressel {

int copyFactor(const char *uplo, const double *A, double *F, int n) {
  std::memcpy(F, A, (size_t)n * n * sizeof(double));
  int info = 0;
  F77_CALL(dpotrf)(uplo, &n, F, &n, &info FCONE);
  return info;
}

}  // namespace ressel

// Multivariate normal draw through the lower Cholesky factor (x = mu + L z
// with Sigma = L L'), and the in-place inverse of a positive-definite matrix.
#include <R.h>
#include <Rmath.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <cstring>

#include "Ressel.h"
#include "variates/variates.h"

// Called in the sampler's inner loop: no R allocation, and the generator's
// state is left to the caller.
extern "C" void QV2_rmvGaussianC(double *x, double *Sigma, int n) {
  // Nothing to draw; also keeps a zero leading dimension away from LAPACK.
  if (n <= 0) return;
  const size_t nn = (size_t)n * n;
  // The factor and the normal variates z share one block.
  double *L = (double *)R_chk_calloc(nn + n, sizeof(double));
  double *z = L + nn;
  if (ressel::copyFactor("L", Sigma, L, n) != 0) {
    R_chk_free(L);
    Rf_error("Sigma matrix is not positive-definite");
  }
  for (int i = 0; i < n; ++i) z[i] = Rf_rnorm(0.0, 1.0);

  const double one = 1.0;
  const int inc = 1;
  F77_CALL(dtrmv)("L", "N", "N", &n, L, &n, z, &inc FCONE FCONE FCONE);
  F77_CALL(daxpy)(&n, &one, z, &inc, x, &inc);
  R_chk_free(L);
}

extern "C" int InvMatrixUpper(double *A, int n) {
  // LAPACK rejects a leading dimension below 1 even for an empty matrix.
  const int lda = n > 1 ? n : 1;
  int info = 0, infoInverse = 0;
  F77_CALL(dpotrf)("U", &n, A, &lda, &info FCONE);
  // Run whatever the factorisation said; only its status is reported.
  F77_CALL(dpotri)("U", &n, A, &lda, &infoInverse FCONE);
  return info;
}

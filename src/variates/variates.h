// Internal declarations of the random variates. The exported raw entry points
// (QV2_rWishartC, std_rWishart_factor, QV2_rmvGaussianC, InvMatrixUpper) are
// declared in Ressel.h.
#ifndef RESSEL_VARIATES_H
#define RESSEL_VARIATES_H

#include "Ressel.h"

extern "C" {

// Upper Bartlett factor, as std_rWishart_factor with upper set; the Wishart
// draw and the sampler with covariance blocks call it.
double *std_rWishart_factor_upper(double nu, int p, double *ans);
}

namespace ressel {

// F = the Cholesky factor (uplo "U" or "L") of the n x n matrix A, copied
// first; LAPACK's info (0: positive definite).
int copyFactor(const char *uplo, const double *A, double *F, int n);

}  // namespace ressel

#endif

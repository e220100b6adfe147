#include "samplers/blocks/block_updates.h"

// The standard headers come before Rmath.h, whose macros rename functions.
#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include "Ressel.h"
#include "host/frame.h"
#include "support/inline.h"

namespace ressel {

namespace {

// In-place inverse of a symmetric positive-definite n x n matrix given in its
// upper triangle, returned in full. The statuses are not looked at: the
// matrices inverted here are I + S or a Wishart draw, positive definite by
// construction, and a NaN input surfaces at the next factorisation that
// does report (the Wishart or normal draw).
void invertFull(double *A, int n) {
  int info = 0;
  F77_CALL(dpotrf)("U", &n, A, &n, &info FCONE);
  F77_CALL(dpotri)("U", &n, A, &n, &info FCONE);
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) A[i + j * n] = A[j + i * n];
}

// Unit average of component j, each term divided by U before it is added.
double unitAverage(const double *x, int units) {
  double sum = 0.0;
  for (int u = 0; u < units; ++u) sum += x[u] / units;
  return sum;
}

}  // namespace

void drawBlockPrecision(const double *params, int units, int dim,
                        const int *start, int stride, const double *mean,
                        double wishartDf, double *P) {
  const int d = dim;
  for (int i = 0; i < d * d; ++i) P[i] = 0.0;
  for (int j = 0; j < d; ++j) P[j + j * d] = 1.0;
  // Both triangles in one pass, so no symmetrising pass is needed before the
  // factorisation (which reads the upper one anyway).
  for (int u = 0; u < units; ++u)
    for (int j = 0; j < d; ++j) {
      const double ej = params[start[j * stride] + u] - mean[j * stride];
      for (int k = 0; k <= j; ++k) {
        const double t =
            ej * (params[start[k * stride] + u] - mean[k * stride]);
        P[k + j * d] += t;
        if (k != j) P[j + k * d] += t;
      }
    }
  invertFull(P, d);
  // Raises before drawing when df < d or the scale does not factorise, after
  // freeing its own scratch.
  QV2_rWishartC((double)units + wishartDf, P, d, 0);
}

// Out of line so that the stack scratch goes when it returns, not when the
// sampler's loop ends.
RESSEL_NOINLINE void drawBlockMean(const double *params, int units, int dim,
                                      const int *start, int stride,
                                      const int *meanFree, int nFree,
                                      const double *P, double *mean) {
  const int d = dim, f = nFree;
  if (f <= 0) {
    for (int j = 0; j < d; ++j) mean[j * stride] = 0.0;
    return;
  }

  int *freeIndex = RESSEL_SCRATCH(int, d);
  int *heldIndex = freeIndex + f;  // the d - f held components follow
  for (int j = 0, nf = 0, nh = 0; j < d; ++j) {
    if (meanFree[j * stride] != 0)
      freeIndex[nf++] = j;
    else
      heldIndex[nh++] = j;
  }
  double *xbar = RESSEL_SCRATCH(double, d);
  for (int j = 0; j < d; ++j)
    xbar[j] = unitAverage(params + start[j * stride], units);

  // mu receives the conditional mean, C its covariance (f x f).
  double *mu = RESSEL_SCRATCH(double, f);
  double *C;
  if (f == d) {
    // Joint conditional: Normal(xbar, Sigma / U) with Sigma = P^-1.
    C = RESSEL_SCRATCH(double, (size_t)d * d);
    std::memcpy(C, P, (size_t)d * d * sizeof(double));
    invertFull(C, d);
    for (int i = 0; i < d * d; ++i) C[i] /= units;
    for (int r = 0; r < f; ++r) mu[r] = xbar[r];
  } else {
    // Free means given the held ones at 0: precision U * P_FF, and the held
    // components' averages pull the free ones through the correlations,
    // mean xbar_F + P_FF^-1 P_FN xbar_N.
    C = RESSEL_SCRATCH(double, (size_t)f * f);
    for (int s = 0; s < f; ++s)
      for (int r = 0; r < f; ++r)
        C[r + s * f] = P[freeIndex[r] + freeIndex[s] * d];
    invertFull(C, f);  // P_FF^-1
    double *pull = RESSEL_SCRATCH(double, f);  // P_FN xbar_N
    for (int r = 0; r < f; ++r) {
      double sum = 0.0;
      for (int h = 0; h < d - f; ++h)
        sum += P[freeIndex[r] + heldIndex[h] * d] * xbar[heldIndex[h]];
      pull[r] = sum;
    }
    for (int r = 0; r < f; ++r) {
      double shift = 0.0;
      for (int s = 0; s < f; ++s) shift += C[r + s * f] * pull[s];
      mu[r] = xbar[freeIndex[r]] + shift;
    }
    for (int i = 0; i < f * f; ++i) C[i] /= units;
  }

  if (f == 1) {
    mu[0] = Rf_rnorm(mu[0], std::sqrt(C[0]));
  } else {
    // Raises "Sigma matrix is not positive-definite" before drawing, after
    // freeing its own scratch.
    QV2_rmvGaussianC(mu, C, f);
  }

  for (int j = 0; j < d; ++j) mean[j * stride] = 0.0;
  for (int r = 0; r < f; ++r) mean[freeIndex[r] * stride] = mu[r];
}

void updateBlocks(const double *params, int nCovBlocks, const int *blockUnits,
                  const int *blockDims, const int *blockStart,
                  const int *blockMeanFree, const int *nFree, double wishartDf,
                  double *blockMean, double *const *blockPrecision) {
  const int B = nCovBlocks;
  // Releases the R_alloc path of the mean draws' scratch every iteration.
  const void *vmax = vmaxget();
  for (int b = 0; b < B; ++b)
    drawBlockPrecision(params, blockUnits[b], blockDims[b], blockStart + b, B,
                       blockMean + b, wishartDf, blockPrecision[b]);
  for (int b = 0; b < B; ++b)
    drawBlockMean(params, blockUnits[b], blockDims[b], blockStart + b, B,
                  blockMeanFree + b, nFree[b], blockPrecision[b],
                  blockMean + b);
  vmaxset(vmax);
}

}  // namespace ressel

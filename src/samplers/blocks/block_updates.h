// The Gibbs updates of the covariance blocks' own state, on plain arrays.
//
// Block b groups `units` unit vectors of `dim` components; component j of
// unit u is params[start[j * stride] + u]. `start`, `meanFree` and `mean`
// point at row b of the B x maxBlockDim matrices blockStart, blockMeanFree
// and blockMean, so stride is B. The precision matrix P is dim x dim,
// column-major and always written in full (both triangles).
//
// The prior is Wishart(wishartDf, I) on P and flat on the free means, so
//   P | x, m        ~ Wishart(units + wishartDf, (I + S)^-1),
//                     S = sum_u (x_u - m)(x_u - m)',
//   m_F | x, P, m_N ~ Normal with precision units * P_FF about
//                     xbar_F + P_FF^-1 P_FN xbar_N   (held means m_N = 0).
// With every component free the second is Normal(xbar, P^-1 / units).
//
// These draw from R's generator without loading or saving its state, and
// raise R errors ("df lower than dimension in Wishart rng.", "scal matrix
// is not positive-definite.", "Sigma matrix is not positive-definite") with
// no heap scratch of their own left behind: their scratch is stack or
// R_alloc, which the caller releases with vmaxset.
#ifndef RESSEL_BLOCK_UPDATES_H
#define RESSEL_BLOCK_UPDATES_H

namespace ressel {

// P <- a draw from the precision's full conditional given the means `mean`.
void drawBlockPrecision(const double *params, int units, int dim,
                        const int *start, int stride, const double *mean,
                        double wishartDf, double *P);

// The block's means given P: the nFree components flagged in meanFree are
// drawn (Rf_rnorm for one, QV2_rmvGaussianC for more), the rest set to 0.
void drawBlockMean(const double *params, int units, int dim, const int *start,
                   int stride, const int *meanFree, int nFree, const double *P,
                   double *mean);

// Both stages for all B blocks: every precision first (about the previous
// means), then every block's means (given the new precision).
void updateBlocks(const double *params, int nCovBlocks, const int *blockUnits,
                  const int *blockDims, const int *blockStart,
                  const int *blockMeanFree, const int *nFree, double wishartDf,
                  double *blockMean, double *const *blockPrecision);

}  // namespace ressel

#endif

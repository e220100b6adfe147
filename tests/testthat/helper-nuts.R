# Fixtures for the no-U-turn sampler: the entry point with named arguments,
# and the posterior of the two-parameter design integrated on a grid.

no_block_spec <- list(nCovBlocks = 0L, units = integer(0), dims = integer(0),
                    start = matrix(0L, 0, 0), free = matrix(0L, 0, 0))

run_nuts <- function(d, start, nWarmup, nIterations, settings = list(),
                    spec = no_block_spec, wishartDf = 3, progressEvery = 0L,
                    progressFun = NULL, progressEnv = globalenv()) {
  Ressel:::native_call("RNutsSampler", c(list(
    nWarmup = nWarmup, nIterations = nIterations, startValues = start,
    nCovBlocks = spec$nCovBlocks, blockUnits = spec$units, blockDims = spec$dims,
    blockStart = spec$start, blockMeanFree = spec$free, wishartDf = wishartDf,
    settings = settings, progressEvery = progressEvery,
    progressFun = progressFun, progressEnv = progressEnv), d))
}

# Mean, sd and covariance of (K, G) under the two-parameter design's
# posterior, from a grid fitted to where the mass lies.
grid_moments <- function(d, n = 121L) {
  g <- grid_posterior(function(k, gg) -energy_no_cov(c(k, gg), d), n)
  stopifnot(max(g$w[c(1, n), ], g$w[, c(1, n)]) < 1e-8 * max(g$w))
  g[c("mean", "sd", "covariance")]
}

# Mean and sd of x against their targets, within 4 Monte Carlo standard
# errors (batch means); other adds the error of a second chain's estimate.
expect_moments <- function(x, mean, sd, label, seMean = 0, seSd = 0) {
  expect_lt(abs(base::mean(x) - mean), 4 * sqrt(batch_se(x)^2 + seMean^2), label = label)
  sq <- (x - mean)^2
  expect_lt(abs(sqrt(base::mean(sq)) - sd),
            4 * sqrt((batch_se(sq) / (2 * sd))^2 + seSd^2), label = label)
}

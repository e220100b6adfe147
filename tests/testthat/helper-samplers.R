# Fixtures for the step and sampler tests: the sampler without covariance
# blocks called with named settings, and the posterior wrappers as oracles.

run_no_cov <- function(d, start, nIterations, useMetropolis = 1L,
                     proposalSd = rep(0.1, length(start)), thin = 1L,
                     stepSize = 0.05, stepSizeRange = 0, nLeapfrog = 5L,
                     mass = rep(1, length(start)), progressEvery = 0L,
                     progressFun = NULL, progressEnv = globalenv(),
                     storePredicted = 0L) {
  unname(Ressel:::native_call("QV2_GibbsSamplerNoCov", c(list(
    nIterations = nIterations, startValues = start, stepSize = stepSize,
    stepSizeRange = stepSizeRange, nLeapfrog = nLeapfrog, mass = mass,
    progressEvery = progressEvery, progressFun = progressFun,
    progressEnv = progressEnv, storePredicted = storePredicted,
    useMetropolis = useMetropolis, proposalSd = proposalSd, thin = thin), d)))
}

energy_no_cov <- function(p, d) {
  Ressel:::native_call("RLogPosteriorNoCov", c(list(params = p), d))
}

grad_no_cov <- function(p, d) {
  Ressel:::native_call("RgradLogPosteriorNoCov", c(list(params = p), d))
}

# A design without effects and without attention: the parameters are the K
# and G grand means only. Counts are simulated at K and G over the set sizes.
two_param_design <- function(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3,
                           nTrials = 30L, modelType = 0L) {
  n <- length(setSizes)
  d <- one_row(modelType = modelType)
  d$setSize <- as.integer(setSizes)
  d$levelIndex <- matrix(integer(0), n, 0)
  d$effectWeight <- matrix(0, n, 0)
  d$hits <- d$misses <- d$falseAlarms <- d$correctRejections <- integer(n)
  p <- call_predicted(c(K, G), d)
  d$hits <- rbinom(n, nTrials, p[, 1])
  d$misses <- nTrials - d$hits
  d$falseAlarms <- rbinom(n, nTrials, p[, 2])
  d$correctRejections <- nTrials - d$falseAlarms
  d
}

# Monte Carlo standard error of a mean by batch means.
batch_se <- function(x, nBatches = 25L) {
  m <- colMeans(matrix(x[seq_len(nBatches * (length(x) %/% nBatches))],
                       ncol = nBatches))
  sd(m) / sqrt(nBatches)
}

# The posterior of a two-parameter (K, G) model integrated on a grid: a
# coarse grid finds where the mass lies, a fine one of n x n points covers
# it. logDensity(k, g) is the log posterior up to a constant. Returns the
# grids, the normalised weights w and the moments.
grid_posterior <- function(logDensity, n = 121L) {
  density <- function(K, G) {
    e <- outer(K, G, Vectorize(logDensity))
    w <- exp(e - max(e))
    w / sum(w)
  }
  K <- seq(0, 8, length.out = 41); G <- seq(-4, 3, length.out = 41)
  w <- density(K, G)
  inK <- range(K[rowSums(w) > 1e-9]); inG <- range(G[colSums(w) > 1e-9])
  K <- seq(inK[1] - 0.4, inK[2] + 0.4, length.out = n)
  G <- seq(inG[1] - 0.4, inG[2] + 0.4, length.out = n)
  w <- density(K, G)
  mean <- c(sum(rowSums(w) * K), sum(colSums(w) * G))
  dK <- K - mean[1]; dG <- G - mean[2]
  covariance <- matrix(c(sum(rowSums(w) * dK^2), sum(w * outer(dK, dG)),
                         sum(w * outer(dK, dG)), sum(colSums(w) * dG^2)), 2)
  list(K = K, G = G, w = w, mean = mean, sd = sqrt(diag(covariance)),
       covariance = covariance)
}

# A block is list(start = 0-based positions of unit 0's components,
# units = U, free = logical per component). Cells beyond a block's dimension
# hold junk: they must never be read.
block_spec <- function(blocks) {
  B <- length(blocks)
  dims <- vapply(blocks, function(b) length(b$start), 1L)
  maxD <- max(0L, dims)
  start <- matrix(-7L, B, maxD)
  free <- matrix(1L, B, maxD)
  for (b in seq_len(B)) {
    start[b, seq_len(dims[b])] <- as.integer(blocks[[b]]$start)
    free[b, seq_len(dims[b])] <- as.integer(blocks[[b]]$free)
  }
  list(nCovBlocks = B, units = vapply(blocks, function(b) as.integer(b$units), 1L),
       dims = dims, start = start, free = free)
}

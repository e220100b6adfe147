# Fixtures for the step and sampler tests: the sampler without covariance
# blocks called with named settings, and the posterior wrappers as oracles.

runNoCov <- function(d, start, nIterations, useMetropolis = 1L,
                     proposalSd = rep(0.1, length(start)), thin = 1L,
                     stepSize = 0.05, stepSizeRange = 0, nLeapfrog = 5L,
                     mass = rep(1, length(start)), progressEvery = 0L,
                     progressFun = NULL, progressEnv = globalenv(),
                     storePredicted = 0L) {
  do.call(.Call, c(
    list("QV2_GibbsSamplerNoCov", nIterations, start), modelArgs(d),
    list(stepSize, stepSizeRange, nLeapfrog, mass, progressEvery, progressFun,
         progressEnv, storePredicted, useMetropolis, proposalSd, thin),
    PACKAGE = "Ressel"))
}

energyNoCov <- function(p, d) {
  do.call(.Call, c(list("RLogPosteriorNoCov", p), modelArgs(d), PACKAGE = "Ressel"))
}

gradNoCov <- function(p, d) {
  do.call(.Call, c(list("RgradLogPosteriorNoCov", p), modelArgs(d), PACKAGE = "Ressel"))
}

# A design without effects and without attention: the parameters are the K
# and G grand means only. Counts are simulated at K and G over the set sizes.
twoParamDesign <- function(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3,
                           nTrials = 30L, modelType = 0L) {
  n <- length(setSizes)
  d <- oneRow(modelType = modelType)
  d$setSize <- as.integer(setSizes)
  d$levelIndex <- matrix(integer(0), n, 0)
  d$effectWeight <- matrix(0, n, 0)
  d$hits <- d$misses <- d$falseAlarms <- d$correctRejections <- integer(n)
  p <- callPredicted(c(K, G), d)
  d$hits <- rbinom(n, nTrials, p[, 1])
  d$misses <- nTrials - d$hits
  d$falseAlarms <- rbinom(n, nTrials, p[, 2])
  d$correctRejections <- nTrials - d$falseAlarms
  d
}

# Monte Carlo standard error of a mean by batch means.
batchSe <- function(x, nBatches = 25L) {
  m <- colMeans(matrix(x[seq_len(nBatches * (length(x) %/% nBatches))],
                       ncol = nBatches))
  sd(m) / sqrt(nBatches)
}

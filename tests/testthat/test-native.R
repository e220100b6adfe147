# The one place that knows the core's argument layouts: named arguments in
# any order reach the right positions, and a missing one is named.

test_that("named arguments reach the core in its order, whatever their order", {
  set.seed(61)
  d <- random_design(nRows = 8L)
  p <- random_params(d)
  shuffled <- c(list(params = p), d)[sample(length(d) + 1L)]
  expect_equal(Ressel:::native_call("RLogLikelihood", shuffled), ref_log_lik(p, d),
               tolerance = 1e-12)
  expect_equal(Ressel:::native_call("RPredictedProbabilities", shuffled),
               ref_probabilities(p, d), tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(Ressel:::native_call("RLogPosteriorNoCov", d[-3]),
               "RLogPosteriorNoCov: missing arguments params, falseAlarms", fixed = TRUE)
})

test_that("the Gibbs samplers' results come back named", {
  set.seed(62)
  d <- random_design(nRows = 6L)
  p <- random_params(d)
  n <- length(p)
  res <- Ressel:::native_call("QV2_GibbsSamplerNoCov", c(list(
    nIterations = 4L, startValues = p, stepSize = 0.05, stepSizeRange = 0,
    nLeapfrog = 2L, mass = rep(1, n), progressEvery = 0L, progressFun = NULL,
    progressEnv = globalenv(), storePredicted = 0L, useMetropolis = 1L,
    proposalSd = rep(0.1, n), thin = 2L), d))
  expect_named(res, c("chain", "logLikTrace", "predictedTrace"))
  expect_identical(dim(res$chain), c(n, 2L))
  expect_equal(res$logLikTrace[4], ref_log_lik(res$chain[, 2], d), tolerance = 1e-10)
})

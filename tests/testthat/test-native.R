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

test_that("only shifts that every row takes with weight 1 are likelihood-flat", {
  set.seed(63)
  d <- example_design(nParticipants = 3L, nTrials = 20L)
  grid <- expand.grid(setSize = c(2L, 4L, 6L, 8L), condition = 1:2, participant = 1:3)
  data <- counts_frame(d, participant = sprintf("p%d", grid$participant),
                       condition = sprintf("c%d", grid$condition))
  data$load <- grid$setSize / 4
  cases <- list(
    # grand mean, first level, count, kind per direction
    list(m = ressel_model(data, K ~ condition + participant, Z ~ participant,
                          G ~ participant, center = list(Z = "participant"),
                          fixed = list(K = "condition")),
         expected = rbind(c(1, 4, 2, 2), c(1, 6, 3, 0), c(2, 9, 3, 1), c(3, 12, 3, 0))),
    # a slope and a factor-by-slope term take the rows' values as weights
    list(m = suppressMessages(ressel_model(data, K ~ load + condition:load + participant, G ~ 1)),
         expected = rbind(c(1, 4, 3, 0))),
    # the covariance block's levels have a prior that is not shift invariant
    list(m = ressel_model(data, K ~ condition + participant, G ~ participant,
                          covariance = "participant"),
         expected = rbind(c(1, 3, 2, 0))))
  for (case in cases) {
    got <- Ressel:::shift_directions(case$m$run, case$m$blocks)
    expect_identical(unname(got), matrix(as.integer(case$expected), ncol = 4))
    # flat indeed: the likelihood of the shifted point is that of the point
    x <- start_values(case$m, chains = 1, seed = 1)[[1]]
    for (r in seq_len(nrow(got))) {
      y <- x
      y[got[r, 1]] <- y[got[r, 1]] + 0.7
      lv <- got[r, 2] + seq_len(got[r, 3]) - 1L
      y[lv] <- y[lv] - 0.7
      expect_equal(Ressel:::.loglik(case$m, y), Ressel:::.loglik(case$m, x), tolerance = 1e-12)
    }
  }
})

# The pointwise log likelihood of a fit, loo and waic, by condition row and
# by observation.

slope_fit <- results_fit("slope")
factor_fit <- results_fit("factor")

test_that("log_lik summed over rows is the fit's log likelihood trace plus the binomial coefficients", {
  for (fit in list(slope_fit, factor_fit)) {
    d <- fit$model$data
    ll <- log_lik(fit)
    expect_equal(dim(ll), c(prod(dim(fit$draws)[1:2]), nrow(d)))
    coef <- sum(lchoose(d$hits + d$misses, d$hits) +
                  lchoose(d$falseAlarms + d$correctRejections, d$falseAlarms))
    expect_equal(rowSums(ll), as.vector(fit$log_lik) + coef, tolerance = 1e-10)
  }
})

test_that("loo and waic of a fit use its pointwise log likelihood", {
  skip_if_not_installed("loo")
  l <- suppressWarnings(loo::loo(slope_fit))
  expect_s3_class(l, "psis_loo")
  expect_equal(nrow(l$pointwise), nrow(slope_fit$model$data))
  w <- suppressWarnings(loo::waic(slope_fit))
  expect_equal(w$pointwise[, "elpd_waic"],
               unname(apply(log_lik(slope_fit), 2, function(x)
                 log(mean(exp(x))) - var(x))))
})

test_that("loo through loo's function interface, row by row, gives loo of the whole matrix", {
  skip_if_not_installed("loo")
  # the route of designs too large for a draws x rows matrix
  S <- Ressel:::stack_draws(slope_fit$draws)
  units <- Ressel:::log_lik_units(slope_fit$model, "row")
  by_row <- suppressWarnings(Ressel:::loo_by_unit(slope_fit, S, units, cores = 1))
  whole <- suppressWarnings(loo::loo(slope_fit))
  expect_equal(by_row$pointwise, whole$pointwise)
  expect_equal(by_row$estimates, whole$estimates)
  # any block of rows on its own has the rows' values in the whole matrix
  expect_identical(Ressel:::unit_log_lik(slope_fit$model, S, units[5:9, ]),
                   log_lik(slope_fit)[, 5:9])
})

test_that("rows without trials are no observations of log_lik, loo or kfold", {
  d <- data.frame(setSize = c(2L, 4L, 6L, 8L), hits = c(20L, 15L, 0L, 10L),
                  misses = c(4L, 9L, 0L, 14L), falseAlarms = c(2L, 5L, 0L, 8L),
                  correctRejections = c(22L, 19L, 0L, 16L))
  fit <- suppressWarnings(ressel(ressel_model(d, K ~ 1, G ~ 1), chains = 2,
                                 iter = 600, seed = 1))
  ll <- log_lik(fit)
  expect_equal(attr(ll, "rows"), c(1L, 2L, 4L))
  expect_equal(ncol(ll), 3L)
  row4 <- data.frame(row = 4L, fit$model$data[4, c("hits", "misses", "falseAlarms", "correctRejections")])
  expect_equal(ll[, 3], Ressel:::unit_log_lik(fit$model, Ressel:::stack_draws(fit$draws), row4)[, 1])
  expect_equal(nrow(suppressWarnings(loo::loo(fit))$pointwise), 3L)
  kf <- loo::kfold(fit, K = 3, group = NULL, iter = 400)
  expect_equal(nrow(kf$pointwise), 3L)
})

# Two models of one participant's trials with different terms, fitted once.
trial_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      d <- droplevels(subset(change_detection, participant == "p01"))
      f1 <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 800, seed = 1)
      fits <<- list(data = d, f1 = f1, f0 = update(f1, K ~ 1))
    }
    fits
  }
})

test_that("log_lik by observation gives every trial its own Bernoulli log probability", {
  tf <- trial_fits()
  fit <- tf$f1
  ll <- log_lik(fit, unit = "observation")
  expect_equal(dim(ll), c(prod(dim(fit$draws)[1:2]), nrow(tf$data)))
  expect_equal(attr(ll, "observations"), seq_len(nrow(tf$data)))
  # plain-R oracle at two draws: the trial's probability of its response,
  # from the model's predicted rates of its condition row
  S <- as.matrix(fit)
  row <- fit$model$trial_row
  for (s in c(1L, nrow(S))) {
    p <- predicted(fit$model, S[s, ])
    pr <- ifelse(tf$data$change, p$hit[row], p$false_alarm[row])
    expect_equal(ll[s, ], log(ifelse(tf$data$response, pr, 1 - pr)), tolerance = 1e-12)
  }
  # per row, the trials add up to the row's value without its coefficients
  rl <- log_lik(fit)
  d <- fit$model$data
  coef <- lchoose(d$hits + d$misses, d$hits) +
    lchoose(d$falseAlarms + d$correctRejections, d$falseAlarms)
  expect_equal(t(rowsum(t(ll), row)), sweep(rl, 2, coef), ignore_attr = TRUE,
               tolerance = 1e-10)
  expect_error(log_lik(fit, unit = "trial"), "'unit' must be")
})

test_that("loo compares models with different terms by observation, not by row", {
  skip_if_not_installed("loo")
  tf <- trial_fits()
  expect_false(ncol(log_lik(tf$f1)) == ncol(log_lik(tf$f0)))
  expect_error(loo::loo_compare(suppressWarnings(loo::loo(tf$f1)),
                                suppressWarnings(loo::loo(tf$f0))))
  l1 <- loo::loo(tf$f1, unit = "observation")
  l0 <- loo::loo(tf$f0, unit = "observation")
  cmp <- loo::loo_compare(l1, l0)
  expect_equal(nrow(cmp), 2L)
  expect_equal(nrow(l1$pointwise), nrow(tf$data))
  # per trial every Pareto k is small: one trial moves the posterior little
  expect_lt(max(l1$diagnostics$pareto_k), 0.7)
  w <- loo::waic(tf$f1, unit = "observation")
  expect_equal(w$estimates["elpd_waic", "Estimate"],
               l1$estimates["elpd_loo", "Estimate"], tolerance = 0.01)
  # the function interface of large designs gives the same values
  S <- Ressel:::stack_draws(tf$f1$draws)
  units <- Ressel:::log_lik_units(tf$f1$model, "observation")
  by_unit <- Ressel:::loo_by_unit(tf$f1, S, units, cores = 1)
  expect_equal(by_unit$pointwise, l1$pointwise)
})

test_that("with count data the observations are the input rows, whatever the terms", {
  skip_if_not_installed("loo")
  # two input rows per condition: the model adds them up, the observations
  # keep them apart
  d <- data.frame(setSize = rep(c(3L, 6L), each = 4),
                  session = rep(c("a", "b"), 4),
                  hits = c(20L, 18L, 17L, 19L, 12L, 14L, 11L, 13L),
                  misses = c(4L, 6L, 7L, 5L, 12L, 10L, 13L, 11L),
                  falseAlarms = c(3L, 2L, 4L, 0L, 6L, 7L, 5L, 8L),
                  correctRejections = c(21L, 22L, 20L, 0L, 18L, 17L, 19L, 16L))
  fit <- ressel(d, K ~ session, G ~ 1, chains = 2, seed = 3)
  expect_equal(nrow(fit$model$data), 4L)
  ll <- log_lik(fit, unit = "observation")
  expect_equal(ncol(ll), 8L)
  S <- as.matrix(fit)
  cr <- fit$model$count_rows
  p <- predicted(fit$model, S[7, ])
  want <- dbinom(d$hits, d$hits + d$misses, p$hit[cr$row], log = TRUE) +
    dbinom(d$falseAlarms, d$falseAlarms + d$correctRejections,
           p$false_alarm[cr$row], log = TRUE)
  expect_equal(ll[7, ], want, tolerance = 1e-12)
  f0 <- update(fit, K ~ 1)
  expect_equal(nrow(f0$model$data), 2L)
  expect_equal(ncol(log_lik(f0, unit = "observation")), 8L)
  kf1 <- loo::kfold(fit, K = 2, group = NULL, unit = "observation", iter = 400)
  kf0 <- loo::kfold(f0, K = 2, group = NULL, unit = "observation", iter = 400)
  expect_equal(nrow(kf1$pointwise), 8L)
  expect_equal(nrow(loo::loo_compare(kf1, kf0)), 2L)
})

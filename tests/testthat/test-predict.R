# Predictions of a fit: the pointwise log likelihood, loo and waic,
# predictive intervals and replicated data.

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
  by_row <- suppressWarnings(Ressel:::loo_by_row(slope_fit, S, cores = 1))
  whole <- suppressWarnings(loo::loo(slope_fit))
  expect_equal(by_row$pointwise, whole$pointwise)
  expect_equal(by_row$estimates, whole$estimates)
  # any block of rows on its own has the rows' values in the whole matrix
  expect_identical(Ressel:::pointwise_log_lik(slope_fit$model, S, 5:9),
                   log_lik(slope_fit)[, 5:9])
})

test_that("predictive intervals contain the observed rates of most rows of data simulated from the model", {
  fit <- factor_fit
  p <- predict(fit, seed = 1)
  f <- fitted(fit)
  inside <- c(p$observed_hit >= p$hit_q5 & p$observed_hit <= p$hit_q95,
              p$observed_false_alarm >= p$false_alarm_q5 &
                p$observed_false_alarm <= p$false_alarm_q95)
  expect_gt(mean(inside), 0.75)
  expect_equal(p$observed_hit, with(fit$model$data, hits / (hits + misses)))
  # predictive intervals hold the binomial noise on top of the fitted ones
  expect_true(all(p$hit_q95 - p$hit_q5 >= f$hit_q95 - f$hit_q5 - 1e-12))
  # fitted means are those of the model's predicted probabilities per draw
  S <- matrix(fit$draws, ncol = dim(fit$draws)[3],
              dimnames = list(NULL, dimnames(fit$draws)[[3]]))
  fa <- t(apply(S, 1, function(x) predicted(fit$model, x)$false_alarm))
  expect_equal(f$false_alarm, colMeans(fa))
  expect_identical(predict(fit, seed = 4), predict(fit, seed = 4))
  expect_error(predict(fit, newdata = fit$model$data), "unused argument: newdata")
})

test_that("replicated data keep the trials of every row and come from kept draws", {
  fit <- slope_fit
  d <- fit$model$data
  r <- simulate(fit, nsim = 3, seed = 1)
  expect_equal(nrow(r), 3 * nrow(d))
  expect_equal(unique(r$.sim), 1:3)
  expect_equal(r$hits + r$misses, rep(d$hits + d$misses, 3))
  expect_equal(r$falseAlarms + r$correctRejections,
               rep(d$falseAlarms + d$correctRejections, 3))
  expect_true(all(r$.draw %in% seq_len(prod(dim(fit$draws)[1:2]))))
  expect_identical(simulate(fit, nsim = 2, seed = 5), simulate(fit, nsim = 2, seed = 5))
  expect_error(simulate(fit, nsim = 0), "'nsim'")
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
  expect_equal(ll[, 3], Ressel:::row_log_lik(fit)[, 4])
  expect_equal(nrow(suppressWarnings(loo::loo(fit))$pointwise), 3L)
  kf <- loo::kfold(fit, K = 3, group = NULL, iter = 400)
  expect_equal(nrow(kf$pointwise), 3L)
})

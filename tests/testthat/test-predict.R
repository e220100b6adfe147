# Predictions of a fit: predictive intervals and replicated data.

slope_fit <- results_fit("slope")
factor_fit <- results_fit("factor")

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

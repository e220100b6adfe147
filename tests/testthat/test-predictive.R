test_that("posterior predictive rates cover data simulated from the model", {
  fit <- questionFit()
  d <- fit$model$data
  yrep <- rstantools::posterior_predict(fit, rate = TRUE, seed = 1)
  n <- nrow(d)
  expect_equal(dim(yrep), c(prod(dim(fit$draws)[1:2]), 2 * n))
  expect_equal(colnames(yrep)[c(1, n + 1)], c("hits[1]", "falseAlarms[1]"))
  obs <- c(d$hits / (d$hits + d$misses),
           d$falseAlarms / (d$falseAlarms + d$correctRejections))
  lo <- apply(yrep, 2, quantile, 0.05)
  hi <- apply(yrep, 2, quantile, 0.95)
  # 84 rates: 90% intervals hold between 75% and all of them
  expect_gt(mean(obs >= lo & obs <= hi), 0.75)
  counts <- rstantools::posterior_predict(fit, ndraws = 7, seed = 1)
  expect_equal(dim(counts), c(7, 2 * n))
  expect_true(all(counts == round(counts)))
  expect_true(all(counts[, seq_len(n)] <= rep(d$hits + d$misses, each = 7)))
  expect_identical(rstantools::posterior_predict(fit, ndraws = 7, seed = 1), counts)
})

test_that("expected values are the predicted probabilities times the trials", {
  fit <- questionFit()
  d <- fit$model$data
  x <- as.matrix(fit, blocks = FALSE)
  p <- rstantools::posterior_epred(fit, rate = TRUE)
  at <- predicted(fit$model, x[5, ])
  expect_equal(unname(p[5, ]), c(at$hit, at$false_alarm))
  e <- rstantools::posterior_epred(fit)
  expect_equal(e[5, ], p[5, ] * c(d$hits + d$misses, d$falseAlarms + d$correctRejections))
  expect_identical(rstantools::log_lik(fit), log_lik(fit))
})

test_that("pp_check draws grouped rates, rows and any bayesplot check", {
  fit <- questionFit()
  for (type in c("rates", "rows", "stat_grouped"))
    expect_s3_class(bayesplot::pp_check(fit, type = type, ndraws = 20, seed = 1), "ggplot")
  p <- bayesplot::pp_check(fit, ndraws = 20, seed = 1)
  expect_setequal(levels(p$data$group), c("hits: uncued", "hits: cued",
                                          "false alarms: uncued", "false alarms: cued"))
  expect_error(bayesplot::pp_check(fit, type = "nonsense"), "no function 'ppc_nonsense'")
})

test_that("prior_summary lists every prior with its values", {
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
  m <- ressel_model(d, K ~ condition + participant, Z ~ participant, G ~ participant,
                    fixed = list(K = "condition"), covariance = "participant",
                    prior = ressel_prior(mean_K = 2.5, shape = 3))
  s <- rstantools::prior_summary(m)
  expect_equal(s$parameter, c("K grand mean", "Z grand mean", "G grand mean",
                              "K[condition] levels", "K[participant] levels",
                              "Z[participant] levels", "G[participant] levels"))
  expect_match(s$prior[1], "normal(mean 2.5, variance 4)", fixed = TRUE)
  expect_match(s$prior[4], "flat")
  expect_match(s$prior[5], "Wishart(df 4", fixed = TRUE)
  s2 <- rstantools::prior_summary(ressel_model(d, K ~ participant,
                                               prior = ressel_prior(shape = 3)))
  expect_match(s2$prior[3], "inverse-gamma(shape 3, rate 1)", fixed = TRUE)
  expect_output(print(s2), "K\\[participant\\] levels \\(2\\)")
})

test_that("a prior-only fit samples the prior and predicts from it", {
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
  prior <- ressel_prior(mean_K = 2, var_K = 1)
  fit <- ressel(d, K ~ participant, G ~ 1, prior = prior, prior_only = TRUE,
                chains = 2, iter = 2000, seed = 1)
  x <- as.matrix(fit)
  expect_true(fit$prior_only)
  expect_equal(mean(x[, "K"]), 2, tolerance = 0.1)
  expect_equal(sd(x[, "K"]), 1, tolerance = 0.1)
  expect_equal(sd(x[, "G"]), sqrt(3), tolerance = 0.1)
  # the data stay in the fit, for prior predictive checks
  expect_identical(fit$model$data$hits, ressel_model(d, K ~ participant)$data$hits)
  expect_equal(fit$log_lik[3, 2], log_likelihood(fit$model, fit$draws[3, 2, ]))
  expect_s3_class(bayesplot::pp_check(fit, ndraws = 20, seed = 1), "ggplot")
  expect_output(print(fit), "fit of the prior")
  expect_error(ressel(d, K ~ participant, fixed = list(K = "participant"),
                      prior_only = TRUE), "'prior_only'.*fixed")
})

# Power-scaling through priorsense: a deliberately tight prior far from
# the data is diagnosed, the default prior is not; the log prior per draw
# is the log posterior less the log likelihood.

test_that("powerscale_sensitivity flags a tight prior and not the default", {
  skip_if_not_installed("priorsense")
  d <- droplevels(subset(change_detection, participant == "p02"))
  default <- ressel(d, K ~ 1, G ~ 1, chains = 2, iter = 1000, seed = 1)
  # the conflict makes the sampler work harder: divergences are expected
  tight <- suppressMessages(suppressWarnings(
    ressel(d, K ~ 1, G ~ 1, prior = ressel_prior(mean_K = 1, var_K = 0.01),
           chains = 2, iter = 1000, seed = 1)))
  diag <- function(fit) {
    s <- powerscale_sensitivity(fit)
    s$diagnosis[s$variable == "K"]
  }
  expect_equal(diag(default), "-")
  expect_match(diag(tight), "prior-likelihood conflict")
  lp <- priorsense::log_prior_draws(default)
  S <- as.matrix(default)
  expect_equal(as.vector(lp[1, 1, 1]), log_posterior(default$model, S[1, ]) -
                 log_likelihood(default$model, S[1, ]))
  expect_s3_class(priorsense::powerscale_plot_dens(tight, help_text = FALSE), "ggplot")
})

test_that("fits that cannot be power-scaled are refused", {
  skip_if_not_installed("priorsense")
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02", "p03")))
  f <- suppressMessages(suppressWarnings(ressel(d, K ~ participant, G ~ participant, covariance = "participant",
                               chains = 2, iter = 300, seed = 1)))
  expect_error(powerscale_sensitivity(f), "covariance block")
})

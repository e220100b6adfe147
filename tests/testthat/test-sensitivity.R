# Power-scaling through priorsense: a deliberately tight prior far from
# the data is diagnosed, the default prior is not; the log prior per draw
# is the log posterior less the log likelihood.

test_that("powerscale_sensitivity flags a tight prior and not the default", {
  skip_if_not_installed("priorsense")
  d <- droplevels(subset(change_detection, participant == "p02"))
  default <- quiet(ressel(d, K ~ 1, G ~ 1, chains = 2, iter = 1000, seed = 1))
  # the conflict makes the sampler work harder: divergences are expected
  tight <- suppressMessages(suppressWarnings(
    ressel(d, K ~ 1, G ~ 1, prior = ressel_prior(mean_K = 1, var_K = 0.01),
           chains = 2, iter = 1000, seed = 1)))
  diag <- function(fit) {
    s <- powerscale_sensitivity(fit)
    s$diagnosis[s$variable == "K[all rows]"]
  }
  expect_equal(diag(default), "-")
  expect_match(diag(tight), "prior-likelihood conflict")
  # the two parts of the log prior add up to the log posterior less the
  # log likelihood; the first is the grand means' normal priors
  lp <- priorsense::log_prior_draws(default)
  S <- as.matrix(default)
  expect_equal(as.vector(lp[1, 1, 1]) + as.vector(lp[1, 1, 2]),
               unname(log_posterior(default$model, S[1, ]) - log_likelihood(default$model, S[1, ])))
  expect_equal(as.vector(lp[1, 1, 1]), unname(stats::dnorm(S[1, "K"], 3, 2, log = TRUE) +
                                                 stats::dnorm(S[1, "G"], 0, sqrt(3), log = TRUE)))
  expect_s3_class(priorsense::powerscale_plot_dens(tight, variable = "K[all rows]", help_text = FALSE), "ggplot")
})

test_that("fits that cannot be power-scaled are refused", {
  skip_if_not_installed("priorsense")
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02", "p03")))
  f <- suppressMessages(suppressWarnings(ressel(d, K ~ participant, G ~ participant, covariance = "participant",
                               chains = 2, iter = 300, seed = 1)))
  expect_error(powerscale_sensitivity(f), "covariance block")
})

test_that("without priorsense the function says how to install it", {
  skip_if(requireNamespace("priorsense", quietly = TRUE), "priorsense is installed")
  expect_error(powerscale_sensitivity(questionFit()), 'install.packages("priorsense")', fixed = TRUE)
})

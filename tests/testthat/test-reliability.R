# Model-based reliability against the squared correlation of the posterior
# means with the capacities the simulation put in, and its fall with fewer
# trials; split-half reliability on trial-level data.

test_that("reliability is near the simulated one with many trials and lower with few", {
  set.seed(11)
  K <- 3 + stats::rnorm(24, 0, 1)
  rel <- function(trials) {
    d <- simulate_participants(24, trials, K, seed = 2)
    fit <- quiet(ressel(d, K ~ participant, G ~ participant,
                                   chains = 2, iter = 800, seed = 3))
    r <- reliability(fit, "K")
    means <- capacity(fit, by = ~ participant)$mean
    list(model = r$reliability, lower = r$q5, upper = r$q95,
         simulated = stats::cor(means, K[order(sprintf("q%02d", 1:24))])^2)
  }
  many <- rel(200)
  few <- rel(6)
  expect_lt(abs(many$model - many$simulated), 0.1)
  expect_gt(many$model, 0.85)
  expect_lt(few$model, many$model - 0.2)
  expect_true(few$lower < few$model && few$model < few$upper)
})

test_that("split-half reliability refits odd and even trials, reproducibly", {
  d <- droplevels(subset(change_detection, participant %in% sprintf("p%02d", 1:6)))
  fit <- quiet(ressel(d, K ~ participant, G ~ participant,
                                 chains = 2, iter = 600, seed = 1))
  set.seed(5)
  before <- stats::runif(1)
  set.seed(5)
  a <- quiet(reliability(fit, split_half = TRUE, seed = 2))
  expect_identical(stats::runif(1), before)
  b <- quiet(reliability(fit, split_half = TRUE, seed = 2))
  expect_identical(a$split_half, b$split_half)
  # these six participants' capacities lie 1 to 4.6 items apart
  expect_gt(a$split_half, 0.5)
  expect_true(a$split_lower <= a$split_half && a$split_half <= a$split_upper &&
                a$split_upper <= 1)
  expect_output(print(a), "split_half")
})

test_that("reliability refuses what it cannot compute", {
  fit <- questionFit()
  counts <- quiet(ressel(simulate_participants(4, 10, c(2, 3, 4, 5)),
                                    K ~ participant, G ~ 1, chains = 2, iter = 300, seed = 1))
  prior <- quiet(ressel(simulate_participants(4, 10, c(2, 3, 4, 5)), K ~ participant,
                        G ~ 1, chains = 2, iter = 300, seed = 1, prior_only = TRUE))
  cases <- list(
    list(quote(reliability(prior)), "'fit' is a fit of the prior alone"),
    list(quote(reliability(fit, participant = "subject")), "'participant'"),
    list(quote(reliability(fit, family = "X")), "'family'"),
    list(quote(reliability(counts, split_half = TRUE)), "'split_half' needs trial-level"),
    list(quote(reliability(fit, iter = 100)), "need split_half = TRUE"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

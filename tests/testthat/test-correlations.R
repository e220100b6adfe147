# The correlation of participants' capacities with an outside score: a
# simulated correlation inside the interval in most replicates; the checks
# of the scores.

test_that("a simulated correlation of capacity and a score lies in its interval", {
  rho <- 0.6
  n <- 30
  inside <- vapply(1:3, function(r) {
    set.seed(100 + r)
    z <- stats::rnorm(n)
    score <- rho * z + sqrt(1 - rho^2) * stats::rnorm(n)
    d <- simulate_participants(n, 120, 3 + z, seed = r)
    fit <- quiet(ressel(d, K ~ participant, G ~ participant,
                                   chains = 2, iter = 600, seed = r))
    cr <- correlations(fit, data.frame(participant = sprintf("q%02d", 1:n), score = score),
                       families = FALSE, seed = r)
    cr$q5 < rho && rho < cr$q95
  }, TRUE)
  expect_gte(sum(inside), 2)
})

test_that("correlations give scores and families, and refuse bad scores by name", {
  fit <- questionFit()
  s <- data.frame(participant = c("p01", "p02", "p03"), span = c(3, 5, 4))
  expect_error(correlations(fit, s), "at least 4 participants")
  d <- droplevels(subset(change_detection, participant %in% sprintf("p%02d", 1:6)))
  f6 <- quiet(ressel(d, K ~ participant, Z ~ participant, G ~ participant,
                                chains = 2, iter = 400, seed = 1))
  s6 <- data.frame(participant = sprintf("p%02d", 6:1), span = c(1, 4, 2, 6, 5, 3))
  a <- correlations(f6, s6, seed = 1)
  expect_identical(a, correlations(f6, s6, seed = 1))
  expect_equal(paste(a$x, a$y), c("K span", "K Z", "K G", "Z G"))
  # the point-estimate r pairs each participant with their own score
  k <- capacity(f6, by = ~ participant)
  expect_equal(a$r_means[1], stats::cor(k$mean, s6$span[match(k$participant, s6$participant)]))
  expect_true(all(a$q5 <= a$mean & a$mean <= a$q95))
  named <- correlations(f6, stats::setNames(s6$span, s6$participant), families = FALSE, seed = 1)
  expect_equal(named$mean, a$mean[1])
  bad <- list(
    list(rbind(s6, data.frame(participant = "p99", span = 2)), "participant 'p99' is not in the fit"),
    list(transform(s6, span = replace(span, 2, NA)), "score 'span' is missing or not finite for participant 'p05'"),
    list(s6[-1, ], "'with' has no score for participant 'p06'"),
    list(data.frame(id = 1:6, span = 1:6), "'with' has no 'participant' column"),
    list(transform(s6, span = 1), "same value for every participant"))
  for (b in bad) expect_error(correlations(f6, b[[1]]), b[[2]], fixed = TRUE)
})

test_that("a covariance block's correlations come from its draws", {
  d <- droplevels(subset(change_detection, participant %in% sprintf("p%02d", 1:6)))
  f <- quiet(ressel(d, K ~ participant, G ~ participant, covariance = "participant",
                               chains = 2, iter = 400, seed = 1))
  a <- correlations(f)
  expect_equal(a$source, "covariance block")
  expect_equal(a$mean, mean(as.matrix(f)[, "cor[participant:K,G]"]))
})

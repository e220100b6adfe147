# The steps are reached through one-iteration runs of the sampler, whose
# result is the state after the step. Each is replayed in plain R from the
# same seed, with the posterior wrappers as the energy and its gradient.

step_design <- function() {
  set.seed(31)
  d <- random_design(nRows = 10, levelsK = c(3L, 2L), levelsZ = c(0L, 2L),
                    levelsG = c(2L, 0L))
  list(d = d, start = random_params(d, sdLevels = 0.2))
}

test_that("a Metropolis step: one normal per element in order, then one uniform", {
  s <- step_design(); d <- s$d; start <- s$start
  n <- length(start)
  # a zero sd keeps its element and, as in rnorm, draws nothing
  sd <- rep(c(0.1, 0.03, 0), length.out = n)
  e0 <- energy_no_cov(start, d)
  got <- want <- list()
  accepted <- logical(0)
  for (seed in 1:12) {
    set.seed(seed)
    res <- run_no_cov(d, start, 1L, proposalSd = sd, storePredicted = 1L)
    got[[seed]] <- list(res[[1]][, 1], res[[2]], res[[3]][, , 1], runif(1))

    set.seed(seed)
    proposal <- start + rnorm(n, 0, sd)
    accept <- -log(runif(1)) > energy_no_cov(proposal, d) - e0
    state <- if (accept) proposal else start
    want[[seed]] <- list(state, call_log_lik(state, d), call_predicted(state, d),
                         runif(1))
    accepted <- c(accepted, accept)
  }
  # the state bit for bit; the draw after the step shows the stream position
  expect_identical(lapply(got, `[`, c(1, 4)), lapply(want, `[`, c(1, 4)))
  expect_equal(got, want, tolerance = 1e-14)
  expect_true(any(accepted) && !all(accepted))
})

# Leapfrog in plain R: half momentum step and full position step, gradient at
# the new position, closing half step; kinetic energy after the last one.
hmc_replay <- function(start, d, stepSize, stepSizeRange, nLeapfrog, mass) {
  p <- rnorm(length(start), 0, mass^0.5)
  H0 <- energy_no_cov(start, d) + sum(p^2 / (mass + mass))
  g <- grad_no_cov(start, d)
  eps <- if (stepSizeRange != 0) runif(1, stepSize, stepSize + stepSizeRange) else stepSize
  x <- start
  for (l in seq_len(nLeapfrog)) {
    p <- p - eps * g * 0.5
    x <- x + eps * p / mass
    g <- grad_no_cov(x, d)
    p <- p - eps * g * 0.5
  }
  H1 <- energy_no_cov(x, d) + sum(p^2 / (mass + mass))
  accept <- -log(runif(1)) > H1 - H0
  list(accept = accept, state = if (accept) x else start)
}

test_that("a hybrid Monte Carlo step follows the leapfrog and the random stream", {
  s <- step_design(); d <- s$d; start <- s$start
  n <- length(start)
  set.seed(2)
  mass <- runif(n, 0.5, 2)
  cases <- expand.grid(nLeapfrog = c(0L, 1L, 2L), stepSizeRange = c(0, 0.04))
  for (k in seq_len(nrow(cases))) {
    L <- cases$nLeapfrog[k]; range <- cases$stepSizeRange[k]
    label <- sprintf("nLeapfrog %d, stepSizeRange %g", L, range)
    accepted <- logical(0)
    got <- want <- list()
    for (seed in 1:16) {
      set.seed(seed)
      res <- run_no_cov(d, start, 1L, useMetropolis = 0L, stepSize = 0.18,
                      stepSizeRange = range, nLeapfrog = L, mass = mass,
                      storePredicted = 1L)
      got[[seed]] <- list(res[[1]][, 1], res[[2]], res[[3]][, , 1], runif(1))
      set.seed(seed)
      ref <- hmc_replay(start, d, 0.18, range, L, mass)
      want[[seed]] <- list(ref$state, call_log_lik(ref$state, d),
                           call_predicted(ref$state, d), runif(1))
      accepted <- c(accepted, ref$accept)
    }
    expect_identical(lapply(got, `[[`, 4), lapply(want, `[[`, 4), label = label)
    expect_equal(got, want, tolerance = 1e-13, label = label)
    # without a trajectory the step always accepts the unchanged point
    if (L == 0) expect_true(all(accepted), label = label)
    else expect_true(any(accepted) && !all(accepted), label = label)
  }
})

test_that("NaN energies and Hamiltonians are rejected", {
  # type 2 at set size 1 evaluates 0/0 for K <= 0, so every proposal there
  # has a NaN energy; the chain must never sit at such a point
  set.seed(3)
  d <- two_param_design(setSizes = c(1L, 3L, 5L), K = 0.6, modelType = 2L)
  d$hits[1] <- 20L; d$misses[1] <- 0L
  start <- c(0.6, -0.3)
  expect_true(is.nan(energy_no_cov(c(-0.1, -0.3), d)))
  set.seed(4)
  res <- run_no_cov(d, start, 500L, proposalSd = c(0.6, 0.1))
  expect_true(all(res[[1]][1, ] > 0))
  expect_true(all(is.finite(res[[2]])))
  expect_gt(mean(diff(res[[1]][1, ]) != 0), 0.1)

  # a non-positive mass element makes every Hamiltonian NaN
  res <- run_no_cov(d, start, 20L, useMetropolis = 0L, mass = c(1, -1))
  expect_identical(res[[1]], matrix(start, 2, 20))
  expect_identical(res[[2]], rep(call_log_lik(start, d), 20))
})

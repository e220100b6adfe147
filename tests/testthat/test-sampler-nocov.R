sampler_fixture <- function() {
  set.seed(41)
  d <- random_design(nRows = 8, levelsK = c(2L), levelsZ = c(2L), levelsG = c(0L))
  list(d = d, start = random_params(d, sdLevels = 0.2))
}

test_that("both kernels sample the posterior of K and G integrated on a grid", {
  set.seed(42)
  d <- two_param_design(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3, nTrials = 30L)
  g <- grid_posterior(function(k, gg) -energy_no_cov(c(k, gg), d))
  expect_lt(max(g$w[c(1, 121), ], g$w[, c(1, 121)]), 1e-8 * max(g$w))
  mean <- g$mean; sd <- g$sd

  set.seed(43)
  chains <- list(
    metropolis = run_no_cov(d, mean, 20000L, proposalSd = 1.7 * sd)[[1]],
    hybrid = run_no_cov(d, mean, 3000L, useMetropolis = 0L, mass = 1 / sd^2,
                      stepSize = 0.3, stepSizeRange = 0.2, nLeapfrog = 6L)[[1]])
  for (kernel in names(chains)) {
    x <- chains[[kernel]]
    for (j in 1:2) {
      label <- sprintf("%s, parameter %d", kernel, j)
      # tolerances of 4 Monte Carlo standard errors from batch means
      expect_lt(abs(base::mean(x[j, ]) - mean[j]), 4 * batch_se(x[j, ]), label = label)
      sq <- (x[j, ] - mean[j])^2
      expect_lt(abs(sqrt(base::mean(sq)) - sd[j]), 4 * batch_se(sq) / (2 * sd[j]),
                label = label)
    }
    # both kernels move (a stuck chain passes the moment checks trivially
    # only if its standard error is 0, which fails expect_lt)
    expect_gt(base::mean(diff(x[1, ]) != 0), 0.3, label = kernel)
  }
})

test_that("a perfect row at set size 2 does not stop the chain above K = 2", {
  set.seed(44)
  d <- two_param_design(setSizes = c(2L, 4L, 6L, 8L), K = 4, G = -0.3, nTrials = 60L)
  d$hits[1] <- 60L; d$misses[1] <- 0L; d$falseAlarms[1] <- 0L; d$correctRejections[1] <- 60L
  start <- c(1.5, -0.3)
  set.seed(45)
  metropolis <- run_no_cov(d, start, 2000L, proposalSd = c(0.3, 0.15))[[1]]
  hybrid <- run_no_cov(d, start, 300L, useMetropolis = 0L, stepSize = 0.05,
                     nLeapfrog = 10L)[[1]]
  expect_gt(mean(metropolis[1, ] > 2), 0.9)
  expect_gt(mean(hybrid[1, ] > 2), 0.8)
})

test_that("thinning keeps iterations 3, 6 and 9 of the same stream", {
  s <- sampler_fixture()
  set.seed(46)
  every <- run_no_cov(s$d, s$start, 10L, thin = 1L, storePredicted = 1L)
  set.seed(46)
  thinned <- run_no_cov(s$d, s$start, 10L, thin = 3L, storePredicted = 1L)
  expect_identical(thinned[[1]], every[[1]][, c(3, 6, 9)])
  expect_identical(thinned[[2]], every[[2]])
  expect_identical(thinned[[3]], every[[3]])
  expect_gt(sum(diff(every[[2]]) != 0), 0)

  # hybrid steps ignore thin, whatever its value
  hybrid <- lapply(c(1L, 0L, 100L), function(thin) {
    set.seed(47)
    run_no_cov(s$d, s$start, 10L, useMetropolis = 0L, thin = thin)
  })
  expect_identical(hybrid[[2]], hybrid[[1]])
  expect_identical(hybrid[[3]], hybrid[[1]])
  expect_identical(dim(hybrid[[1]][[1]]), c(length(s$start), 10L))
})

test_that("predictions are stored per iteration only when asked", {
  s <- sampler_fixture()
  off <- run_no_cov(s$d, s$start, 7L, thin = 2L)
  on <- run_no_cov(s$d, s$start, 7L, thin = 2L, storePredicted = 1L)
  expect_identical(lengths(off), c(length(s$start) * 3L, 7L, 1L))
  expect_type(off[[3]], "double")
  expect_null(dim(off[[3]]))
  expect_identical(dim(on[[3]]), c(8L, 2L, 7L))
  expect_identical(dim(on[[1]]), c(length(s$start), 3L))
  expect_null(names(on))
})

test_that("after every iteration the records describe the chain's state", {
  s <- sampler_fixture()
  n <- length(s$start)
  check <- function(res, label) {
    states <- res[[1]]
    rejected <- c(all(states[, 1] == s$start),
                  colSums(states[, -1] != states[, -ncol(states)]) == 0)
    expect_true(any(rejected) && !all(rejected), label = label)
    logLik <- apply(states, 2, call_log_lik, d = s$d)
    predicted <- vapply(seq_len(ncol(states)),
                        function(i) call_predicted(states[, i], s$d), matrix(0, 8, 2))
    expect_equal(res[[2]], logLik, tolerance = 1e-14, label = label)
    expect_equal(res[[3]], predicted, tolerance = 1e-14, label = label)
  }
  set.seed(48)
  check(run_no_cov(s$d, s$start, 60L, proposalSd = rep(0.15, n), storePredicted = 1L),
        "Metropolis")
  check(run_no_cov(s$d, s$start, 60L, useMetropolis = 0L, stepSize = 0.15,
                 nLeapfrog = 3L, storePredicted = 1L), "hybrid")

  # a rejected first iteration keeps the start's log likelihood and predictions
  res <- run_no_cov(s$d, s$start, 2L, proposalSd = rep(50, n), storePredicted = 1L)
  expect_identical(res[[1]][, 1], s$start)
  expect_equal(res[[2]], rep(call_log_lik(s$start, s$d), 2), tolerance = 1e-14)
  expect_equal(res[[3]][, , 1], call_predicted(s$start, s$d), tolerance = 1e-14)
})

test_that("the progress callback runs before the step at multiples of progressEvery", {
  s <- sampler_fixture()
  seen <- function(every, nIterations = 100L) {
    calls <- list()
    run_no_cov(s$d, s$start, nIterations, progressEvery = every,
             progressFun = function(i) calls[[length(calls) + 1L]] <<- i)
    unlist(calls)
  }
  # values are kept as passed: each call must get its own object
  expect_identical(seen(25L), c(25L, 50L, 75L, 100L))
  expect_null(seen(0L))
  expect_null(seen(101L))
  expect_identical(seen(1L, 5L), 1:5)

  # a callback that draws at iteration 3 shifts the stream of step 3 onwards,
  # so the run equals two runs with that draw made in between
  set.seed(49)
  joint <- run_no_cov(s$d, s$start, 5L, progressEvery = 3L,
                    progressFun = function(i) runif(1))
  set.seed(49)
  first <- run_no_cov(s$d, s$start, 2L)
  runif(1)
  second <- run_no_cov(s$d, first[[1]][, 2], 3L)
  expect_identical(joint[[1]], cbind(first[[1]], second[[1]]))
  expect_identical(joint[[2]], c(first[[2]], second[[2]]))

})

test_that("an error or interrupt in the callback ends the run cleanly", {
  s <- sampler_fixture()
  fresh <- function() {
    set.seed(50)
    run_no_cov(s$d, s$start, 30L, storePredicted = 1L)
  }
  reference <- fresh()
  expect_error(run_no_cov(s$d, s$start, 30L, progressEvery = 1L,
                        progressFun = function(i) if (i == 3) stop("stop at 3")),
               "stop at 3", fixed = TRUE)
  expect_identical(fresh(), reference)

  skip_on_os("windows")
  for (k in 1:3) {
    outcome <- tryCatch(
      run_no_cov(s$d, s$start, 1000L, storePredicted = 1L, progressEvery = 1L,
               progressFun = function(i) if (i == 3) tools::pskill(Sys.getpid(), tools::SIGINT)),
      interrupt = function(e) "interrupted")
    expect_identical(outcome, "interrupted")
  }
  expect_identical(fresh(), reference)
})

test_that("bad arguments are refused with errors naming them", {
  s <- sampler_fixture()
  n <- length(s$start)
  run <- function(...) run_no_cov(s$d, s$start, 10L, ...)
  thinning <- "Thinning interval larger than number of iterations."
  expect_error(run_no_cov(s$d, s$start, 0L), thinning, fixed = TRUE)
  expect_error(run_no_cov(s$d, s$start, 0L, useMetropolis = 0L), thinning, fixed = TRUE)
  expect_error(run(thin = 11L), thinning, fixed = TRUE)
  # the thinning rule is applied before the other arguments are read
  expect_error(run(thin = 11L, mass = 1), thinning, fixed = TRUE)
  expect_identical(ncol(run(thin = 10L)[[1]]), 1L)

  cases <- list(
    list(list(nIterations = -1L), "'nIterations' must be at least 0, not -1"),
    list(list(thin = 0L), "'thin' must be at least 1 with Metropolis steps, not 0"),
    list(list(thin = -2L), "'thin' must be at least 1 with Metropolis steps, not -2"),
    list(list(start = s$start[-1]), "'startValues' has length"),
    list(list(mass = rep(1, n + 1)), sprintf("'mass' must have length %d", n)),
    list(list(proposalSd = rep(1L, n)), "'proposalSd' must be a double vector"),
    list(list(stepSize = 1L), "'stepSize' must be a double value"),
    list(list(stepSizeRange = "0"), "'stepSizeRange' must be a double value"),
    list(list(nLeapfrog = "a"), "'nLeapfrog' must be a single number"),
    list(list(progressEvery = -1L), "'progressEvery' must be at least 0"),
    list(list(progressEvery = 2L, progressFun = 1), "'progressFun' must be a function"),
    list(list(progressEvery = 2L, progressFun = identity, progressEnv = list()),
         "'progressEnv' must be an environment"),
    list(list(storePredicted = NA_integer_), "'storePredicted' must not be NA"),
    list(list(useMetropolis = "yes"), "'useMetropolis' must be a single number"),
    list(list(nIterations = 3e9), "'nIterations' is too large (3000000000; the largest accepted value is 2147483647)"),
    list(list(nIterations = Inf), "'nIterations' is too large (Inf;"),
    list(list(nLeapfrog = -1e10), "'nLeapfrog' is too small (-10000000000;"),
    list(list(progressEvery = 2^31), "'progressEvery' is too large"),
    list(list(thin = 1e12), "'thin' is too large"),
    list(list(start = replace(s$start, 2, NA)), "'startValues' must be finite (element 2 is NA)"),
    list(list(start = replace(s$start, n, -Inf)),
         sprintf("'startValues' must be finite (element %d is -Inf)", n)),
    list(list(d = modifyList(s$d, list(priorVarG = 0))), "'priorVarG' must be a finite positive number"),
    list(list(d = modifyList(s$d, list(hits = replace(s$d$hits, 1, NA)))), "'hits' must not be NA (row 1)"))
  for (cs in cases) {
    args <- modifyList(list(d = s$d, start = s$start, nIterations = 10L), cs[[1]])
    expect_error(do.call(run_no_cov, args), cs[[2]], fixed = TRUE)
  }
  # the progress arguments are not read when progress is off
  expect_silent(run(progressEvery = 0L, progressFun = 1, progressEnv = NULL))
})

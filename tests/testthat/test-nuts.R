# The no-U-turn sampler: statistical checks against posteriors computed
# independently of it (a grid integral, a long run of the block sampler),
# the warmup's adaptation, divergences, the random stream and the run's
# records, clean ends on errors and interrupts, and the argument checks.

test_that("with every metric the sampler matches the grid-integrated posterior of K and G", {
  set.seed(42)
  d <- two_param_design(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3, nTrials = 30L)
  ref <- grid_moments(d)
  set.seed(43)
  for (metric in c("sparse", "dense", "diag")) {
    res <- run_nuts(d, ref$mean, 600L, 4000L, list(metric = metric))
    for (j in 1:2)
      expect_moments(res$draws[j, ], ref$mean[j], ref$sd[j],
                    label = sprintf("%s metric, parameter %d", metric, j))
    # The adapted metric is the posterior's covariance (or its diagonal:
    # the sparse metric reports that of its inverse), estimated from the
    # last slow window.
    expected <- if (metric == "dense") ref$covariance else diag(ref$covariance)
    expect_equal(res$inverseMetric, expected, tolerance = 0.3, label = metric)
  }
  # A fixed dense metric far from the posterior's shape (correlation 0.9
  # where the posterior has almost none) leaves the target unchanged; a
  # momentum drawn inconsistently with the kinetic energy would not.
  skewed <- 0.1 * matrix(c(1, 0.9, 0.9, 1), 2)
  res <- run_nuts(d, ref$mean, 300L, 4000L,
                 list(inverseMetric = skewed, adaptMetric = 0L))
  expect_identical(res$inverseMetric, skewed)
  for (j in 1:2)
    expect_moments(res$draws[j, ], ref$mean[j], ref$sd[j],
                  label = sprintf("fixed skewed metric, parameter %d", j))
})

test_that("a capped force keeps the sampler exact, and a cap above every gradient changes nothing", {
  set.seed(44)
  d <- two_param_design(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3, nTrials = 30L)
  ref <- grid_moments(d)
  # The gradient's length in the metric's units is about sqrt(2) in the
  # bulk: a cap of 0.3 shortens nearly every kick, so the trajectories follow
  # a force that is not the energy's gradient; the weights still use the
  # true energy, and the draws must still follow the posterior.
  fixed <- list(inverseMetric = ref$covariance, adaptMetric = 0L)
  set.seed(45)
  res <- run_nuts(d, ref$mean, 300L, 4000L, c(fixed, list(gradientCap = 0.3)))
  for (j in 1:2)
    expect_moments(res$draws[j, ], ref$mean[j], ref$sd[j],
                   label = sprintf("force capped at 0.3, parameter %d", j))
  # warmup adapts on the plain gradient; sampling alone is capped
  run <- function(cap) {
    set.seed(46)
    run_nuts(d, ref$mean, 50L, 200L, c(list(adaptMetric = 0L), cap))
  }
  plain <- run(list())
  expect_identical(run(list(gradientCap = 1e6))$draws, plain$draws)
  capped <- run(list(gradientCap = 0.3))
  expect_identical(capped$stepSize, plain$stepSize)
  expect_false(identical(capped$draws, plain$draws))
})

test_that("the early depth limit holds in the first warmup iterations only and leaves the posterior", {
  set.seed(47)
  d <- two_param_design(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3, nTrials = 30L)
  ref <- grid_moments(d)
  # Depth 1 is far below what this posterior's trees reach (2 to 3). The
  # sparse metric's windows of a 300-iteration warmup close at 100 and 250,
  # so the limit holds through iteration 100, or through earlyIterations.
  set.seed(48)
  res <- run_nuts(d, ref$mean, 300L, 4000L, list(metric = "sparse", earlyTreeDepth = 1L))
  expect_true(all(res$treeDepth[1:100] <= 1))
  expect_gt(mean(res$treeDepth[101:300] > 1), 0.5)
  expect_gt(mean(res$treeDepth[-(1:300)] > 1), 0.5)
  for (j in 1:2)
    expect_moments(res$draws[j, ], ref$mean[j], ref$sd[j],
                   label = sprintf("early depth 1, parameter %d", j))
  short <- run_nuts(d, ref$mean, 300L, 10L, list(earlyTreeDepth = 1L, earlyIterations = 20L))
  expect_true(all(short$treeDepth[1:20] <= 1))
  expect_gt(mean(short$treeDepth[21:100] > 1), 0.5)
  # A warmup of 150 has one window (51 to 100), whose draws give the
  # sampling metric: only the initial buffer is limited.
  one <- run_nuts(d, ref$mean, 150L, 10L, list(metric = "sparse", earlyTreeDepth = 1L))
  expect_true(all(one$treeDepth[1:50] <= 1))
  expect_gt(mean(one$treeDepth[51:100] > 1), 0.5)
  # without metric windows the metric never changes, and nothing is limited
  fixed <- list(inverseMetric = ref$covariance, adaptMetric = 0L)
  run <- function(extra) {
    set.seed(49)
    run_nuts(d, ref$mean, 100L, 10L, c(fixed, extra))$draws
  }
  expect_identical(run(list(earlyTreeDepth = 1L)), run(list()))
})

test_that("without a given inverse metric the chain starts from the curvature at the mode", {
  # Far from the capacity kinks (set sizes 6 to 10, K near 3) and with many
  # trials the posterior is close to normal, so the inverse Hessian at the
  # mode is its covariance. Without warmup the starting metric is kept.
  set.seed(42)
  d <- two_param_design(setSizes = c(6L, 8L, 10L), K = 3, nTrials = 100L)
  ref <- grid_moments(d)
  start <- ref$mean + c(0.3, -0.2)
  sparse <- run_nuts(d, start, 0L, 5L, list(metric = "sparse"))
  expect_identical(sparse$metric, "sparse")
  expect_equal(sparse$inverseMetric, diag(ref$covariance), tolerance = 0.05)
  dense <- run_nuts(d, start, 0L, 5L)
  expect_identical(dense$metric, "dense")
  expect_equal(dense$inverseMetric, ref$covariance, tolerance = 0.05)
  diagonal <- run_nuts(d, start, 0L, 5L, list(metric = "diag"))
  expect_equal(diagonal$inverseMetric, diag(ref$covariance), tolerance = 0.05)
  expect_identical(run_nuts(d, start, 0L, 5L, list(inverseMetric = "identity"))$inverseMetric,
                   diag(2))
  # The mode search and the Hessian are warmup's cost.
  expect_gt(dense$gradientsWarmup, 2 * 2)
})

test_that("with covariance blocks the sampler matches a long run of the block sampler", {
  set.seed(5)
  d <- random_design(nRows = 12L, levelsK = 3L, levelsZ = 0L, levelsG = 3L, useZ = 0L)
  s <- layout_starts(d) - 1L
  spec <- list(nCovBlocks = 1L, units = 3L, dims = 2L,
               start = matrix(c(s["K", 1], s["G", 1]), 1),
               free = matrix(c(1L, 0L), 1))
  p <- random_params(d, sdLevels = 0.2)
  p[1] <- 1.5  # below every set size, so that the energy is finite
  set.seed(10)
  res <- run_nuts(d, p, 300L, 3000L, spec = spec, wishartDf = 3)
  # The step-size searches after the metric updates see the block state
  # drawn since the last transition (a stale energy once collapsed the step
  # size in this run).
  expect_gt(res$stepSize, 0.05)
  expect_lt(max(res$treeDepth), 10L)
  blocksSampler <- function(n, sd) {
    unname(Ressel:::native_call("QV2_GibbsSampler", c(list(
      nIterations = n, startValues = p, nCovBlocks = spec$nCovBlocks,
      blockUnits = spec$units, blockDims = spec$dims, blockStart = spec$start,
      blockMeanFree = spec$free, stepSize = 0.05, stepSizeRange = 0,
      nLeapfrog = 5L, mass = rep(1, length(p)), wishartDf = 3,
      progressEvery = 0L, progressFun = NULL, progressEnv = NULL,
      storePredicted = 0L, useMetropolis = 1L, proposalSd = sd, thin = 1L), d)))
  }
  ref <- blocksSampler(200000L, 0.9 * apply(res$draws, 1, sd))
  keep <- seq(20001L, 200000L, by = 5L)
  for (j in seq_along(p)) {
    x <- ref[[1]][j, keep]
    expect_moments(res$draws[j, ], mean(x), sd(x), label = sprintf("parameter %d", j),
                  seMean = batch_se(x), seSd = batch_se((x - mean(x))^2) / (2 * sd(x)))
  }
  m <- ref[[3]][1, keep]
  expect_moments(res$blockMean[1, ], mean(m), sd(m), label = "free block mean",
                seMean = batch_se(m), seSd = batch_se((m - mean(m))^2) / (2 * sd(m)))
  expect_true(all(res$blockMean[2, ] == 0))
  expect_identical(dim(res$blockPrecision[[1]]), c(2L, 2L, 3000L))
  lambda <- res$blockPrecision[[1]][1, 1, ]
  lambdaRef <- ref[[4]][[1]][1, 1, keep]
  expect_lt(abs(mean(lambda) - mean(lambdaRef)),
            4 * sqrt(batch_se(lambda)^2 + batch_se(lambdaRef)^2))
  # The sparse metric (here one local group per unit's K and G levels,
  # coupled through the block) reaches the same posterior.
  set.seed(10)
  sparse <- run_nuts(d, p, 300L, 3000L, list(metric = "sparse"), spec = spec,
                     wishartDf = 3)
  expect_identical(sparse$metric, "sparse")
  for (j in seq_along(p)) {
    x <- ref[[1]][j, keep]
    expect_moments(sparse$draws[j, ], mean(x), sd(x),
                   label = sprintf("sparse metric, parameter %d", j),
                   seMean = batch_se(x), seSd = batch_se((x - mean(x))^2) / (2 * sd(x)))
  }
})

test_that("the adapted step size brings the mean acceptance statistic near the target", {
  set.seed(5)
  d <- example_design(nParticipants = 3L, nTrials = 40L)
  run <- function(delta, nIterations = 1000L) {
    set.seed(1)
    run_nuts(d, d$params, 300L, nIterations, list(adaptDelta = delta))
  }
  steps <- c()
  for (delta in c(0.65, 0.9)) {
    res <- run(delta)
    accept <- mean(res$acceptStat[-(1:300)])
    # The averaged log step size of dual averaging lies below the last
    # iterates, so sampling accepts somewhat more than the target.
    expect_gt(accept, delta - 0.05, label = sprintf("target %.2f, got %.3f", delta, accept))
    expect_lt(accept, delta + 0.15, label = sprintf("target %.2f, got %.3f", delta, accept))
    steps[as.character(delta)] <- res$stepSize
  }
  # A higher target needs smaller steps.
  expect_lt(steps[["0.9"]], 0.8 * steps[["0.65"]])
})

test_that("too large a step size produces divergences and they are flagged", {
  set.seed(9)
  d <- two_param_design()
  ref <- grid_moments(d)
  # The plain leapfrog: the drift would reflect at the walls of zero
  # density (no attention) that such steps cross.
  fixed <- function(stepSize) {
    set.seed(10)
    run_nuts(d, ref$mean, 0L, 200L, list(stepSize = stepSize, adaptStepSize = 0L,
                                         adaptMetric = 0L, metric = "diag",
                                         inverseMetric = ref$sd^2, boundaries = 0L))
  }
  big <- fixed(20)
  expect_gt(mean(big$divergent), 0.5)
  # A divergence ends the trajectory at once: the first doubling fails.
  expect_true(all(big$treeDepth[big$divergent] == 0L))
  expect_true(all(big$nLeapfrog[big$divergent] == 1L))
  # No divergence at a sound step size; the threshold is a setting.
  expect_false(any(fixed(0.5)$divergent))
  set.seed(10)
  strict <- run_nuts(d, ref$mean, 0L, 200L, list(stepSize = 0.5, adaptStepSize = 0L,
                                               adaptMetric = 0L, metric = "diag",
                                               inverseMetric = ref$sd^2,
                                               divergenceThreshold = 1e-6))
  expect_gt(sum(strict$divergent), 0)
})

test_that("the same seed gives the same chain and the records describe it", {
  set.seed(11)
  d <- random_design(nRows = 8L, levelsK = 2L, levelsZ = 2L, levelsG = 0L)
  p <- random_params(d, sdLevels = 0.2)
  run <- function(seed, ...) {
    set.seed(seed)
    run_nuts(d, p, 60L, 40L, list(thin = 3L, ...))
  }
  a <- run(12); after <- runif(1)
  b <- run(12)
  expect_identical(a[names(a) != "timing"], b[names(b) != "timing"])
  expect_identical(after, runif(1))
  expect_false(identical(a$draws, run(13)$draws))

  n <- length(p)
  expect_identical(names(a), c("draws", "logLik", "acceptStat", "treeDepth", "nLeapfrog",
                               "divergent", "energy", "nReflections", "nRefractions",
                               "stepSize", "inverseMetric", "metric",
                               "gradientsWarmup", "gradientsSampling", "timing",
                               "sparseMetric", "localState"))
  expect_null(a$sparseMetric)
  expect_identical(dim(a$draws), c(n, 13L))
  expect_identical(dim(a$inverseMetric), c(n, n))
  expect_identical(lengths(a[c("acceptStat", "treeDepth", "nLeapfrog", "divergent", "energy")]),
                   setNames(rep(100L, 5), c("acceptStat", "treeDepth", "nLeapfrog",
                                            "divergent", "energy")))
  expect_equal(a$logLik, apply(a$draws, 2, ref_log_lik, d = d), tolerance = 1e-10)
  # The Hamiltonian is at least the energy of the draw (kinetic part >= 0).
  expect_true(all(a$energy[3 * (1:13) + 60] >= apply(a$draws, 2, energy_no_cov, d = d) - 1e-12))
  expect_true(all(a$nLeapfrog >= 2^a$treeDepth - 1 & a$nLeapfrog <= 2^(a$treeDepth + 1) - 1))
  # One gradient per leapfrog step; warmup adds the start and the step-size
  # searches after each metric update.
  expect_equal(a$gradientsSampling, sum(a$nLeapfrog[-(1:60)]))
  expect_gt(a$gradientsWarmup, sum(a$nLeapfrog[1:60]))
  # Warmup and sampling are timed apart and add up to the whole run; the
  # metric and evaluation times are there only when profiled.
  expect_named(a$timing, c("total", "metric", "evaluation", "warmup", "sampling"))
  expect_true(all(a$timing[c("warmup", "sampling")] >= 0))
  expect_equal(a$timing[["warmup"]] + a$timing[["sampling"]], a$timing[["total"]])
  expect_true(all(is.na(a$timing[c("metric", "evaluation")])))

  # The sparse metric comes back as its inverse's diagonal; thin 1 keeps
  # every draw.
  set.seed(12)
  sparse <- run_nuts(d, p, 60L, 40L, list(metric = "sparse"))
  expect_identical(length(sparse$inverseMetric), n)
  expect_identical(dim(sparse$draws), c(n, 40L))
  # and as its whole state: a run that goes on from the last draw under that
  # state and step size, unadapted, is the longer run itself
  set.seed(12)
  first <- run_nuts(d, p, 60L, 20L, list(metric = "sparse"))
  rest <- run_nuts(d, first$draws[, 20], 0L, 20L,
                   list(metric = "sparse", sparseMetric = first$sparseMetric,
                        stepSize = first$stepSize, adaptStepSize = 0L, adaptMetric = 0L))
  expect_identical(cbind(first$draws, rest$draws), sparse$draws)
  expect_identical(rest$sparseMetric, first$sparseMetric)
  expect_identical(rest$inverseMetric, sparse$inverseMetric)
})

test_that("the draws do not depend on the number of threads", {
  # 2,400 rows: three ranges of rows, so that the threads share them.
  d <- example_design(nParticipants = 300L)
  run <- function(threads) {
    set.seed(21)
    res <- run_nuts(d, d$params, 20L, 10L, list(threads = threads))
    res[names(res) != "timing"]
  }
  one <- run(1L)
  expect_identical(run(3L), one)
  expect_identical(run(8L), one)
})

test_that("a callback error or an interrupt ends the run cleanly", {
  set.seed(14)
  d <- random_design(nRows = 8L, levelsK = 2L, levelsZ = 2L, levelsG = 0L)
  p <- random_params(d, sdLevels = 0.2)
  fresh <- function() {
    set.seed(15)
    res <- run_nuts(d, p, 20L, 20L)
    res[names(res) != "timing"]
  }
  reference <- fresh()
  seen <- integer(0)
  run_nuts(d, p, 5L, 5L, progressEvery = 3L, progressFun = function(i) seen <<- c(seen, i))
  expect_identical(seen, c(3L, 6L, 9L))
  expect_error(run_nuts(d, p, 20L, 20L, progressEvery = 1L,
                       progressFun = function(i) if (i == 3) stop("stop at 3")),
               "stop at 3", fixed = TRUE)
  expect_identical(fresh(), reference)

  skip_on_os("windows")
  for (k in 1:3) {
    outcome <- tryCatch(
      run_nuts(d, p, 500L, 500L, progressEvery = 1L,
              progressFun = function(i) if (i == 3) tools::pskill(Sys.getpid(), tools::SIGINT)),
      interrupt = function(e) "interrupted")
    expect_identical(outcome, "interrupted")
  }
  expect_identical(fresh(), reference)
})

test_that("bad arguments are refused with errors naming them", {
  set.seed(16)
  d <- random_design(nRows = 8L, levelsK = 2L, levelsZ = 2L, levelsG = 0L)
  p <- random_params(d, sdLevels = 0.2)
  n <- length(p)
  s <- layout_starts(d) - 1L
  block_spec <- list(nCovBlocks = 1L, units = 2L, dims = 2L,
                    start = matrix(c(s["K", 1], s["Z", 1]), 1), free = matrix(1L, 1, 2))
  notPd <- diag(n); notPd[1, 2] <- notPd[2, 1] <- 2
  cases <- list(
    list(list(nWarmup = -1L), "'nWarmup' must be at least 0, not -1"),
    list(list(nIterations = "a"), "'nIterations' must be a single number"),
    list(list(start = p[-1]), "'startValues' has length"),
    list(list(start = replace(p, 2, NaN)), "'startValues' must be finite (element 2"),
    list(list(settings = 1), "'settings' must be a named list"),
    list(list(settings = list(1)), "'settings' must be a named list"),
    list(list(settings = list(stepsize = 1)), "'settings' has an unknown entry 'stepsize'"),
    list(list(settings = list(stepSize = 0)), "'settings$stepSize' must be positive"),
    list(list(settings = list(stepSize = "1")), "'settings$stepSize' must be a single number"),
    list(list(settings = list(stepSize = Inf)), "'settings$stepSize' must be a finite number"),
    list(list(settings = list(maxTreeDepth = 0L)), "'settings$maxTreeDepth' must be at least 1, not 0"),
    list(list(settings = list(maxTreeDepth = 2.5)), "'settings$maxTreeDepth' must be a single whole number"),
    list(list(settings = list(adaptDelta = 1)), "'settings$adaptDelta' must lie strictly between 0 and 1"),
    list(list(settings = list(metric = "full")), "'settings$metric' must be \"diag\", \"dense\" or \"sparse\""),
    list(list(settings = list(inverseMetric = rep(1, n - 1))), sprintf("'settings$inverseMetric' must have length %d", n)),
    list(list(settings = list(inverseMetric = diag(n - 1))), sprintf("'settings$inverseMetric' must be a %d x %d matrix", n, n)),
    list(list(settings = list(inverseMetric = notPd)), "'settings$inverseMetric' must be a positive-definite matrix"),
    list(list(settings = list(inverseMetric = "flat")), "'settings$inverseMetric' must be \"identity\" or \"curvature\""),
    list(list(settings = list(inverseMetric = 1:3)), "'settings$inverseMetric' must be a double vector or matrix"),
    list(list(settings = list(metric = "diag", inverseMetric = -rep(1, n))), "'settings$inverseMetric' must be positive and finite"),
    list(list(settings = list(adaptMetric = 2L)), "'settings$adaptMetric' must be 0 or 1, not 2"),
    list(list(settings = list(findStepSize = NA)), "'settings$findStepSize' must be a single whole number"),
    list(list(settings = list(initBuffer = -1L)), "'settings$initBuffer' must be at least 0"),
    list(list(settings = list(baseWindow = 0L)), "'settings$baseWindow' must be at least 1"),
    list(list(settings = list(shrinkTarget = "zero")), "'settings$shrinkTarget' must be \"identity\", \"diagonal\" or \"previous\""),
    list(list(settings = list(shrinkWeight = -1)), "'settings$shrinkWeight' must not be negative"),
    list(list(settings = list(divergenceThreshold = 0)), "'settings$divergenceThreshold' must be positive"),
    list(list(settings = list(thin = 0L)), "'settings$thin' must be at least 1, not 0"),
    list(list(settings = list(thin = 11L)), "'settings$thin' (11) must not exceed 'nIterations' (10)"),
    list(list(settings = list(stepSize = 1, stepSize = 2)), "'settings' has the entry 'stepSize' more than once"),
    list(list(settings = list(trajectory = "fixed")), "'settings$trajectory' must be \"nuts\" or \"static\""),
    list(list(settings = list(nLeapfrog = 0L)), "'settings$nLeapfrog' must be at least 1, not 0"),
    list(list(settings = list(stepSizeJitter = 1)), "'settings$stepSizeJitter' must lie in [0, 1)"),
    list(list(settings = list(boundaries = 2L)), "'settings$boundaries' must be 0 or 1, not 2"),
    list(list(settings = list(gradientCap = -1)), "'settings$gradientCap' must not be negative"),
    list(list(settings = list(earlyTreeDepth = 31L)), "'settings$earlyTreeDepth' must be at most 30, not 31"),
    list(list(settings = list(earlyIterations = -2L)), "'settings$earlyIterations' must be at least -1"),
    list(list(settings = list(shiftMoves = matrix(1, 1, 4))), "'settings$shiftMoves' must be an integer matrix"),
    list(list(settings = list(shiftMoves = matrix(1L, 1, 3))), "'settings$shiftMoves' must have 4 columns"),
    list(list(settings = list(shiftMoves = matrix(c(4L, 4L, 2L, 0L), 1))), "row 1: 4 is not a grand mean's position"),
    list(list(settings = list(shiftMoves = matrix(c(1L, 2L, 2L, 0L), 1))), "row 1: levels 2 to 3 lie outside 4.."),
    list(list(settings = list(shiftMoves = matrix(c(1L, 4L, 2L, 3L), 1))), "row 1: kind must be 0, 1 or 2, not 3"),
    list(list(settings = list(shiftMoves = matrix(c(1L, 5L, 1L, 0L), 1))), "row 1: levels 5 to 5 are not a level block of the family of the grand mean at 1"),
    list(list(settings = list(shiftOverrelax = 64L)), "'settings$shiftOverrelax' must be at most 63, not 64"),
    list(list(wishartDf = NA_real_), "'wishartDf' must be a finite number"),
    list(list(spec = modifyList(block_spec, list(units = 0L))), "'blockUnits' must be at least 1"),
    list(list(spec = modifyList(block_spec, list(start = matrix(c(0L, n - 1L), 1)))),
         "'blockStart' places component 2 of block 1"),
    list(list(spec = modifyList(block_spec, list(free = matrix(1, 1, 2)))),
         "'blockMeanFree' must be an integer matrix"),
    list(list(spec = block_spec, wishartDf = -0.5), "df lower than dimension in Wishart rng."),
    list(list(progressEvery = 1L, progressFun = 1), "'progressFun' must be a function"))
  for (cs in cases) {
    args <- modifyList(list(d = d, start = p, nWarmup = 5L, nIterations = 10L), cs[[1]])
    expect_error(do.call(run_nuts, args), cs[[2]], fixed = TRUE, label = cs[[2]])
  }
  # A sparse metric's state carried over from an earlier run.
  state <- run_nuts(d, p, 5L, 0L, settings = list(metric = "sparse"))$sparseMetric
  for (cs in list(
    list(list(metric = "diag", sparseMetric = state), "'settings$sparseMetric' needs the sparse metric"),
    list(list(metric = "sparse", sparseMetric = state, inverseMetric = "curvature"),
         "'settings$sparseMetric' and 'settings$inverseMetric' cannot both be given"),
    list(list(metric = "sparse", sparseMetric = state[-1]),
         sprintf("'settings$sparseMetric' must be the %d numbers a run of this model returned", length(state))),
    list(list(metric = "sparse", sparseMetric = -state), "'settings$sparseMetric' is not a usable metric")))
    expect_error(run_nuts(d, p, 5L, 10L, settings = cs[[1]]), cs[[2]], fixed = TRUE, label = cs[[2]])
  # Without attention, K above every set size gives hit probabilities of 1,
  # and the misses make the density 0 there.
  set.seed(17)
  expect_error(run_nuts(two_param_design(), c(50, 0), 5L, 5L),
               "'startValues' must be a point of positive posterior density", fixed = TRUE)
  # Warmup alone is a valid run.
  expect_identical(dim(run_nuts(d, p, 5L, 0L)$draws), c(n, 0L))
})

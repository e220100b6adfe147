# The Gibbs sampler with covariance blocks. Exact tests replay the run's
# random stream in plain R with the step frozen (Metropolis with every
# proposal sd 0, so the parameters never move); statistical tests compare
# the chain with posteriors computed independently of the sampler.

run_blocks <- function(d, start, blocks, nIterations, useMetropolis = 1L,
                      proposalSd = rep(0, length(start)), thin = 1L,
                      wishartDf = 3, stepSize = 0.05, stepSizeRange = 0,
                      nLeapfrog = 5L, mass = rep(1, length(start)),
                      progressEvery = 0L, progressFun = NULL,
                      progressEnv = globalenv(), storePredicted = 0L,
                      spec = block_spec(blocks)) {
  unname(Ressel:::native_call("QV2_GibbsSampler", c(list(
    nIterations = nIterations, startValues = start, nCovBlocks = spec$nCovBlocks,
    blockUnits = spec$units, blockDims = spec$dims, blockStart = spec$start,
    blockMeanFree = spec$free, stepSize = stepSize, stepSizeRange = stepSizeRange,
    nLeapfrog = nLeapfrog, mass = mass, wishartDf = wishartDf,
    progressEvery = progressEvery, progressFun = progressFun,
    progressEnv = progressEnv, storePredicted = storePredicted,
    useMetropolis = useMetropolis, proposalSd = proposalSd, thin = thin), d)))
}

# Slice k of a d x d x n array, kept a matrix when d is 1.
slice <- function(a, k) array(a[, , k], dim(a)[1:2])

# Unit vectors of a block as a U x D matrix.
unit_matrix <- function(p, b) {
  matrix(vapply(b$start, function(s) p[s + seq_len(b$units)], numeric(b$units)),
         b$units)
}

# Upper Bartlett factor: column by column, the diagonal's chi-square first,
# then the column's normals from the top row down.
bartlett_upper <- function(nu, p) {
  B <- matrix(0, p, p)
  for (i in seq_len(p)) {
    B[i, i] <- sqrt(rchisq(1, nu - (i - 1)))
    for (j in seq_len(i - 1)) B[j, i] <- rnorm(1)
  }
  B
}

# One iteration of the block draws in plain R, from the definitions:
# P ~ Wishart(U + df, (I + S)^-1) about the previous means, then the free
# means from their normal full conditional given the held ones at 0.
replay_precision <- function(X, m, wishartDf) {
  D <- ncol(X)
  V <- solve(diag(D) + crossprod(sweep(X, 2, m)))
  crossprod(bartlett_upper(nrow(X) + wishartDf, D) %*% chol(V))
}

replay_mean <- function(X, P, free) {
  U <- nrow(X)
  xbar <- colMeans(X)
  m <- numeric(ncol(X))
  if (!any(free)) return(m)
  Fr <- which(free); N <- which(!free)
  if (all(free)) {
    mu <- xbar; C <- solve(P) / U
  } else {
    mu <- xbar[Fr] + solve(P[Fr, Fr, drop = FALSE], P[Fr, N, drop = FALSE] %*% xbar[N])
    C <- solve(P[Fr, Fr, drop = FALSE]) / U
  }
  m[Fr] <- if (length(Fr) == 1) rnorm(1, mu, sqrt(C)) else
    drop(mu + t(chol(C)) %*% rnorm(length(Fr)))
  m
}

# The run with a frozen step: per iteration the step's draws (a normal of sd
# 0 per parameter, which R returns without drawing, and the acceptance
# uniform), then every precision, then every block's means.
replay_frozen <- function(p, blocks, nIterations, wishartDf) {
  X <- lapply(blocks, unit_matrix, p = p)
  means <- lapply(blocks, function(b) numeric(length(b$start)))
  prec <- vector("list", length(blocks))
  out <- list()
  for (n in seq_len(nIterations)) {
    rnorm(length(p), 0, 0)
    runif(1)
    for (b in seq_along(blocks)) prec[[b]] <- replay_precision(X[[b]], means[[b]], wishartDf)
    for (b in seq_along(blocks)) means[[b]] <- replay_mean(X[[b]], prec[[b]], blocks[[b]]$free)
    out[[n]] <- list(prec = prec, means = means)
  }
  out
}

# Design with an effect on K and G over 5 units and a second on K and Z over
# 3 units; the blocks below take every branch of the mean draw.
block_design <- function() {
  random_design(nRows = 15L, levelsK = c(5L, 3L), levelsZ = c(0L, 3L),
               levelsG = c(5L, 0L), useZ = 1L)
}
mixed_blocks <- function(d) {
  s <- layout_starts(d) - 1L
  list(list(start = c(s["K", 1], s["G", 1]), units = 5L, free = c(TRUE, TRUE)),
       list(start = c(s["K", 2], s["Z", 2], 0L), units = 3L,
            free = c(TRUE, FALSE, TRUE)),
       list(start = 1L, units = 1L, free = TRUE),
       list(start = c(s["G", 1], s["K", 2] + 1L), units = 2L, free = c(FALSE, TRUE)),
       list(start = c(s["K", 1] + 2L, 2L), units = 1L, free = c(FALSE, FALSE)))
}

test_that("with the step frozen, the block draws replay the stream in plain R", {
  set.seed(41)
  d <- block_design()
  p <- random_params(d)
  blocks <- mixed_blocks(d)
  set.seed(7)
  res <- run_blocks(d, p, blocks, 3L, wishartDf = 2.5)
  after <- runif(1)
  set.seed(7)
  ref <- replay_frozen(p, blocks, 3L, wishartDf = 2.5)
  expect_identical(after, runif(1))
  expect_identical(res[[1]], matrix(p, length(p), 3))
  for (n in 1:3) for (b in seq_along(blocks)) {
    expect_equal(slice(res[[4]][[b]], n), ref[[n]]$prec[[b]], tolerance = 1e-10)
    expect_equal(res[[3]][b + length(blocks) * (seq_along(blocks[[b]]$start) - 1), n],
                 ref[[n]]$means[[b]], tolerance = 1e-10)
  }
})

test_that("thinning keeps the step's parameters and the later block draws of the same iterations", {
  set.seed(3)
  d <- block_design()
  p <- random_params(d)
  blocks <- mixed_blocks(d)
  sd <- rep(0.05, length(p))
  set.seed(9)
  every <- run_blocks(d, p, blocks, 5L, proposalSd = sd, storePredicted = 1L)
  set.seed(9)
  thinned <- run_blocks(d, p, blocks, 5L, proposalSd = sd, thin = 2L, storePredicted = 1L)
  B <- length(blocks); maxD <- 3L
  expect_identical(lengths(thinned), c(length(p) * 2L, 5L, B * maxD * 2L, B, 15L * 2L * 5L))
  expect_null(names(thinned))
  expect_identical(dim(thinned[[1]]), c(length(p), 2L))
  expect_identical(dim(thinned[[3]]), c(B * maxD, 2L))
  expect_identical(dim(thinned[[5]]), c(15L, 2L, 5L))
  expect_identical(thinned[[1]], every[[1]][, c(2, 4)])
  expect_identical(thinned[[3]], every[[3]][, c(2, 4)])
  for (b in seq_len(B)) {
    D <- length(blocks[[b]]$start)
    expect_identical(dim(thinned[[4]][[b]]), c(D, D, 2L))
    expect_identical(thinned[[4]][[b]], every[[4]][[b]][, , c(2, 4), drop = FALSE])
  }
  # The traces are not thinned.
  expect_identical(thinned[[2]], every[[2]])
  expect_identical(thinned[[5]], every[[5]])
  # The chain moved, and the traces describe its state after each step.
  expect_gt(length(unique(as.vector(every[[1]]))), length(p))
  for (n in 1:5) {
    expect_equal(every[[2]][n], ref_log_lik(every[[1]][, n], d), tolerance = 1e-10)
    expect_equal(every[[5]][, , n], unname(ref_probabilities(every[[1]][, n], d)),
                 tolerance = 1e-10)
  }
  # Held means are exactly 0, cells beyond a block's dimension too, and every
  # kept precision is symmetric to the last bit.
  means <- array(every[[3]], c(B, maxD, 5L))
  for (b in seq_len(B)) {
    held <- c(!blocks[[b]]$free, rep(TRUE, maxD - length(blocks[[b]]$start)))
    expect_true(all(means[b, held, ] == 0))
    expect_true(all(means[b, !held, ] != 0))
    for (n in 1:5) expect_identical(slice(every[[4]][[b]], n), t(slice(every[[4]][[b]], n)))
  }
  # Without predictions the fifth element is a placeholder of length 1.
  set.seed(9)
  plain <- run_blocks(d, p, blocks, 5L, proposalSd = sd, thin = 2L)
  expect_length(plain[[5]], 1L)
  expect_identical(plain[1:4], thinned[1:4])
})

test_that("hybrid Monte Carlo keeps every iteration, whatever thin says", {
  set.seed(4)
  d <- block_design()
  p <- random_params(d)
  blocks <- mixed_blocks(d)
  res <- run_blocks(d, p, blocks, 4L, useMetropolis = 0L, thin = 0L,
                   stepSize = 0.02, nLeapfrog = 3L)
  expect_identical(dim(res[[1]]), c(length(p), 4L))
  expect_identical(dim(res[[3]]), c(length(blocks) * 3L, 4L))
  expect_identical(dim(res[[4]][[2]]), c(3L, 3L, 4L))
  expect_gt(length(unique(as.vector(res[[1]]))), length(p))
  for (n in 1:4) expect_equal(res[[2]][n], ref_log_lik(res[[1]][, n], d), tolerance = 1e-10)
})

test_that("without blocks the run is that of the sampler without covariance blocks", {
  set.seed(5)
  d <- block_design()
  p <- random_params(d)
  empty <- list(nCovBlocks = 0L, units = integer(0), dims = integer(0),
                start = matrix(0L, 0, 0), free = matrix(0L, 0, 0))
  for (metropolis in 1:0) {
    set.seed(12)
    ref <- run_no_cov(d, p, 6L, useMetropolis = metropolis, proposalSd = rep(0.1, length(p)),
                    thin = 2L, stepSize = 0.03, nLeapfrog = 3L, storePredicted = 1L)
    set.seed(12)
    res <- run_blocks(d, p, list(), 6L, useMetropolis = metropolis,
                     proposalSd = rep(0.1, length(p)), thin = 2L, stepSize = 0.03,
                     nLeapfrog = 3L, storePredicted = 1L, spec = empty)
    expect_identical(res[c(1, 2, 5)], ref)
    expect_identical(dim(res[[3]]), c(0L, if (metropolis) 3L else 6L))
    expect_identical(res[[4]], list())
  }
})

test_that("the Wishart degrees of freedom may reach the block dimension but not go below", {
  set.seed(6)
  d <- block_design()
  p <- random_params(d)
  s <- layout_starts(d) - 1L
  blocks <- list(list(start = c(s["K", 2], s["Z", 2], 0L), units = 1L,
                      free = c(TRUE, TRUE, TRUE)))
  res <- run_blocks(d, p, blocks, 3L, wishartDf = 2)
  expect_true(all(is.finite(res[[3]])))
  expect_error(run_blocks(d, p, blocks, 3L, wishartDf = 1.99),
               "df lower than dimension in Wishart rng.", fixed = TRUE)
})

test_that("the sampler refuses malformed arguments with a message naming them", {
  set.seed(8)
  d <- block_design()
  p <- random_params(d)
  blocks <- mixed_blocks(d)
  good <- block_spec(blocks)
  with <- function(...) modifyList(good, list(...))
  cases <- list(
    list(spec = with(units = c(5L, 0L, 1L, 2L, 1L)), "'blockUnits' must be at least 1"),
    list(spec = with(dims = c(2L, 3L, 0L, 2L, 2L)), "'blockDims' must be at least 1"),
    list(spec = with(units = 1:4), "'blockUnits' must have length 5"),
    list(spec = with(start = good$start[, 1:2]), "'blockStart' must have 5 rows"),
    list(spec = with(start = good$start[-1, ]), "'blockStart' must have 5 rows"),
    list(spec = with(free = good$free + 0), "'blockMeanFree' must be an integer matrix"),
    list(spec = with(free = as.vector(good$free)), "'blockMeanFree' must be a matrix"),
    list(spec = with(start = replace(good$start, 1, -1L)), "'blockStart' places component 1 of block 1"),
    list(spec = with(start = replace(good$start, 1, length(p) - 4L)), "'blockStart' places component 1 of block 1"),
    list(spec = with(nCovBlocks = -1L), "'nCovBlocks' must be at least 0"),
    list(wishartDf = 3L, "'wishartDf' must be a double value"),
    list(wishartDf = NaN, "'wishartDf' must be a finite number"),
    list(thin = 0L, "'thin' must be at least 1"),
    list(thin = 6L, "Thinning interval larger than number of iterations."),
    list(proposalSd = rep(0, 3), "'proposalSd' must have length"),
    list(mass = rep(1L, length(p)), "'mass' must be a double vector"),
    list(progressEvery = 1L, progressFun = 1, "'progressFun' must be a function"),
    list(start = p[-1], "'startValues' has length"),
    list(start = replace(p, 3, NaN), "'startValues' must be finite (element 3 is NaN)"),
    list(nIterations = 2^31, "'nIterations' is too large"),
    list(spec = with(nCovBlocks = 1e10), "'nCovBlocks' is too large"),
    list(d = modifyList(d, list(igShape = 0)), "'igShape' must be a finite positive number, not 0"),
    list(d = modifyList(d, list(fixedG = replace(d$fixedG, 1, 5L))),
         "'fixedG' must be 0 or 1 for every effect (effect 1 has 5)"),
    list(d = modifyList(d, list(falseAlarms = factor(d$falseAlarms))),
         "'falseAlarms' must be a plain integer vector, not an object of class factor"))
  for (case in cases) {
    msg <- case[[length(case)]]
    args <- modifyList(list(d = d, start = p, blocks = blocks, nIterations = 5L),
                       case[-length(case)])
    expect_error(do.call(run_blocks, args), msg, fixed = TRUE)
  }
})

test_that("a callback error or an error mid-run ends the run cleanly", {
  set.seed(10)
  d <- block_design()
  p <- random_params(d)
  blocks <- mixed_blocks(d)
  seen <- integer(0)
  res <- run_blocks(d, p, blocks, 6L, progressEvery = 2L,
                   progressFun = function(n) seen <<- c(seen, n),
                   progressEnv = environment())
  expect_identical(seen, c(2L, 4L, 6L))
  stopper <- function(n) if (n == 3L) stop("stop at 3")
  expect_error(run_blocks(d, p, blocks, 6L, progressEvery = 1L, progressFun = stopper),
               "stop at 3", fixed = TRUE)
  # A parameter whose square overflows makes the Wishart scale fail to
  # factorise after the first step.
  bad <- replace(p, blocks[[1]]$start[1] + 1L, 1e200)
  expect_error(run_blocks(d, bad, blocks, 3L), "scal matrix is not positive-definite.",
               fixed = TRUE)
  # The package is still usable afterwards.
  expect_identical(dim(run_blocks(d, p, blocks, 2L)[[1]]), c(length(p), 2L))
})

test_that("a free mean held beside a correlated one follows its exact conditional", {
  # Two correlated components, the second's mean held at 0. Integrating the
  # precision out of its Wishart conditional leaves the free mean's marginal
  # posterior proportional to det(I + S(m))^(-(U + df) / 2), computed here by
  # quadrature. A draw centred on the free component's own average would
  # settle at that average (0.6) instead.
  set.seed(2)
  d <- random_design(nRows = 10L, levelsK = 8L, levelsZ = 0L, levelsG = 8L, useZ = 0L)
  U <- 8L; df <- 3
  X <- matrix(rnorm(2 * U), U) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2))
  X <- sweep(sweep(X, 2, colMeans(X)), 2, c(0.6, 0.75), "+")
  s <- layout_starts(d) - 1L
  blocks <- list(list(start = c(s["K", 1], s["G", 1]), units = U, free = c(TRUE, FALSE)))
  p <- c(3, 0, X)

  S0 <- crossprod(sweep(X, 2, colMeans(X)))
  dens <- function(m1) vapply(m1, function(a) {
    e <- colMeans(X) - c(a, 0)
    det(diag(2) + S0 + U * tcrossprod(e))^(-(U + df) / 2)
  }, 0)
  mass0 <- integrate(dens, -Inf, Inf)$value
  exactMean <- integrate(function(a) a * dens(a), -Inf, Inf)$value / mass0
  exactSd <- sqrt(integrate(function(a) (a - exactMean)^2 * dens(a), -Inf, Inf)$value / mass0)

  set.seed(1)
  m1 <- run_blocks(d, p, blocks, 20000L, wishartDf = df)[[3]][1, ]
  expect_lt(abs(mean(m1) - exactMean), 4 * batch_se(m1))
  expect_equal(sd(m1), exactSd, tolerance = 0.05)
  expect_gt(abs(mean(m1) - 0.6), 0.4)
})

test_that("on simulated correlated participant effects the block covariance is recovered", {
  # Participant effects on K, Z and G, whose prior is carried by the block
  # alone, drawn so that their sample covariance is exactly Sigma and their
  # averages are away from 0, so that a scatter about the wrong means would
  # show (the grand means absorb the shift only in part).
  P <- 30L; nTrials <- 200L
  d <- example_design(nParticipants = P, nTrials = nTrials)
  d$fixedK[1] <- 1L; d$fixedZ[1] <- 1L; d$fixedG[2] <- 1L
  set.seed(3)
  Sigma <- diag(c(0.8, 0.6, 0.5)) %*% matrix(c(1, 0.5, -0.3, 0.5, 1, 0.4, -0.3, 0.4, 1), 3) %*%
    diag(c(0.8, 0.6, 0.5))
  Z <- scale(matrix(rnorm(3 * P), P), scale = FALSE)
  shift <- c(0.5, -0.4, 0.3)
  E <- sweep(Z %*% solve(chol(cov(Z))) %*% chol(Sigma), 2, shift, "+")
  s <- layout_starts(d) - 1L
  p <- d$params
  p[1:3] <- p[1:3] - shift
  p[s["K", 1] + 1:P] <- E[, 1]; p[s["Z", 1] + 1:P] <- E[, 2]; p[s["G", 2] + 1:P] <- E[, 3]
  pr <- call_predicted(p, d)
  d$hits <- rbinom(nrow(pr), nTrials, pr[, 1]); d$misses <- nTrials - d$hits
  d$falseAlarms <- rbinom(nrow(pr), nTrials, pr[, 2])
  d$correctRejections <- nTrials - d$falseAlarms
  blocks <- list(list(start = c(s["K", 1], s["Z", 1], s["G", 2]), units = P,
                      free = c(TRUE, TRUE, TRUE)))

  res <- run_blocks(d, p, blocks, 2000L, useMetropolis = 0L, stepSize = 0.01,
                   stepSizeRange = 0.01, nLeapfrog = 10L, wishartDf = 4)
  kept <- 401:2000
  covariance <- matrix(rowMeans(vapply(kept, function(k) as.vector(solve(res[[4]][[1]][, , k])),
                                       numeric(9))), 3)
  # Prior shrinkage (I / 29 on the diagonal), the effects' measurement error
  # and Monte Carlo error are each a few hundredths here.
  expect_lt(max(abs(covariance - Sigma)), 0.1)
})

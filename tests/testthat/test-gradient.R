# Largest elementwise error relative to 1 + |reference|.
rel_err <- function(x, ref) max(abs(x - ref) / (1 + abs(ref)))

test_that("the gradient is the finite-difference derivative of the energy", {
  set.seed(31)
  for_each_posterior_case(function(d, blocks, label) {
    p <- interior_params(d)
    fd <- central_diff(function(x) call_energy(x, d, blocks), p)
    g <- call_grad(p, d, blocks)
    expect_length(g, length(p))
    expect_lt(rel_err(g, fd), 1e-6, label = label)
  })
})

test_that("without rows the gradient holds the prior terms alone", {
  d <- random_design(nRows = 0L, levelsK = c(3L, 2L), levelsZ = c(0L, 0L),
                    levelsG = c(1L, 4L), useZ = 0L)
  d$fixedK <- c(1L, 0L); d$centerG <- c(1L, 0L); d$centerK <- c(0L, 1L)
  p <- c(2.5, -0.3, 9, 9, 9, 0.7, 0.2, -0.4, 0.1, 0.3, -0.2, 0.5)
  k2 <- p[7:8]; g2 <- p[9:12]
  expected <- with(d, c(
    (p[1] - priorMeanK) / priorVarK, (p[2] - priorMeanG) / priorVarG,
    0, 0, 0,  # fixed block
    0,        # centred block of one level
    (igShape + 1 / 2) * (k2 - mean(k2)) / (igRate + sum((k2 - mean(k2))^2) / 2),
    (igShape + 2) * g2 / (igRate + sum(g2^2) / 2)))
  g <- call_grad(p, d)
  expect_equal(g, expected, tolerance = 1e-14)
  expect_identical(g[3:6], c(0, 0, 0, 0))
})

test_that("covariance blocks: empty, one-dimensional, overlapping, lower triangle", {
  set.seed(32)
  d <- flagged_design(list(centerG = c(0, 0, 1)), nRows = 10, useZ = 1L, modelType = 1L)
  p <- interior_params(d)
  base <- call_grad(p, d)
  expect_identical(call_grad(p, d, list()), base)
  empty <- list(list(start = c(3L, 4L), units = 0L, mean = c(1, 1), precision = diag(2)))
  expect_identical(call_grad(p, d, empty), base)

  # D = 1 blocks add lambda * (p[s + u] - m); positions 7..8 lie in both
  two <- list(list(start = 5L, units = 4L, mean = 0.3, precision = matrix(2.5)),
              list(start = 7L, units = 3L, mean = -1, precision = matrix(0.5)))
  added <- numeric(length(p))
  added[6:9] <- 2.5 * (p[6:9] - 0.3)
  added[8:10] <- added[8:10] + 0.5 * (p[8:10] + 1)
  expect_equal(call_grad(p, d, two) - base, added, tolerance = 1e-12)

  blocks <- test_blocks(d)
  skewed <- blocks
  for (b in seq_along(skewed)) {
    P <- skewed[[b]]$precision
    P[lower.tri(P)] <- runif(sum(lower.tri(P)), -50, 50)
    skewed[[b]]$precision <- P
  }
  expect_identical(call_grad(p, d, skewed), call_grad(p, d, blocks))

  # a block too large for the stack buffers, with repeated positions
  big <- c(blocks, list(list(start = sample(0:15, 20, TRUE), units = 2L,
                             mean = rnorm(20, 0, 0.1), precision = random_precision(20))))
  fd <- central_diff(function(x) call_energy(x, d, big), p)
  expect_lt(rel_err(call_grad(p, d, big), fd), 1e-6)
})

test_that("type 2 with set size 1 makes K's derivative NaN where the row reaches", {
  d <- random_design(nRows = 2L, levelsK = c(2L, 0L), levelsZ = c(0L, 0L),
                    levelsG = c(0L, 2L), useZ = 1L, modelType = 2L, weights = FALSE)
  d$setSize <- c(1L, 4L)
  d$levelIndex <- cbind(1:2, 1:2)
  # positions: K, Z, G means; K levels 1, 2; G levels 1, 2
  g <- call_grad(c(0.3, 1, 0, 0, 0.5, 0.1, -0.1), d)
  expect_true(all(is.nan(g[c(1, 4)])))
  expect_true(all(is.finite(g[-c(1, 4)])))
})

test_that("a zero count at a boundary probability leaves the gradient defined", {
  # row 1 is perfect (no misses, no false alarms) with K above its set size,
  # so H = 1 and F = 0 there; row 2 is an ordinary row. Effect 1 gives each
  # row its own K and G level. Positions: K, G means; K levels; G levels.
  design <- function(type, counts1 = c(10L, 0L, 0L, 10L)) {
    d <- random_design(nRows = 2L, levelsK = 2L, levelsZ = 0L, levelsG = 2L,
                      useZ = 0L, modelType = type, weights = FALSE)
    d$setSize <- c(2L, 8L)
    d$levelIndex <- cbind(1:2)
    d$hits <- c(counts1[1], 12L); d$misses <- c(counts1[2], 8L)
    d$falseAlarms <- c(counts1[3], 5L); d$correctRejections <- c(counts1[4], 15L)
    d
  }
  p <- c(4, 0.2, 0.3, -0.2, 0.1, -0.3)  # row 1: K = 4.3 > 2; row 2: K = 3.8
  for (type in 0:2) {
    d <- design(type)
    g <- call_grad(p, d)
    expect_true(all(is.finite(g)), label = paste("type", type))
    # the energy is smooth around p (row 1 stays above its set size)
    expect_lt(rel_err(g, central_diff(function(x) call_energy(x, d), p)), 1e-6,
              label = paste("type", type))
    # row 1 adds nothing to K: the same as without that row
    row2 <- d
    for (nm in c("hits", "misses", "falseAlarms", "correctRejections", "setSize"))
      row2[[nm]] <- d[[nm]][2]
    row2$levelIndex <- d$levelIndex[2, , drop = FALSE]
    row2$effectWeight <- d$effectWeight[2, , drop = FALSE]
    expect_identical(g[c(1, 3)], call_grad(p, row2)[c(1, 3)], label = paste("type", type))

    # a positive count meeting the boundary stays undefined, through the
    # zero indicator too
    g1 <- call_grad(p, design(type, c(9L, 1L, 0L, 10L)))
    expect_true(all(is.nan(g1[c(1, 2, 3, 5)])), label = paste("type", type))
    expect_true(all(is.finite(g1[c(4, 6)])), label = paste("type", type))
  }
})

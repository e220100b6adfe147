test_that("likelihood and predictions match the plain-R model on random designs", {
  set.seed(11)
  cases <- expand.grid(modelType = 0:2, useZ = 0:1, weights = c(FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    # effect 1 enters K and G, effect 2 only K and Z, effect 3 only G
    d <- random_design(nRows = 15, levelsK = c(3L, 2L, 0L), levelsZ = c(0L, 2L, 0L),
                      levelsG = c(3L, 0L, 4L), useZ = cs$useZ,
                      modelType = cs$modelType, weights = cs$weights)
    for (rep in 1:3) {
      p <- random_params(d, sdLevels = 1)
      label <- sprintf("type %d, useZ %d, weights %s", cs$modelType, cs$useZ, cs$weights)
      expect_equal(call_predicted(p, d), unname(ref_probabilities(p, d)),
                   tolerance = 1e-13, label = label)
      expect_equal(call_log_lik(p, d), ref_log_lik(p, d), tolerance = 1e-13, label = label)
    }
  }
})

test_that("interior log likelihoods are the plain sum of all four terms, bit for bit", {
  # Terms added left to right per row, rows in order: skipping zero counts
  # must not change any result whose probabilities lie inside (0, 1).
  orderedSum <- function(p, d) {
    pr <- unname(ref_probabilities(p, d))
    stopifnot(all(pr > 0 & pr < 1))
    total <- 0
    for (i in seq_along(d$hits)) {
      H <- pr[i, 1]; F <- pr[i, 2]
      row <- d$hits[i] * log(H) + d$misses[i] * log(1 - H) +
        d$falseAlarms[i] * log(F) + d$correctRejections[i] * log(1 - F)
      total <- total + row
    }
    total
  }
  set.seed(12)
  for (type in 0:2) for (useZ in 0:1) {
    d <- random_design(nRows = 20, useZ = useZ, modelType = type, nTrials = 6L,
                      setSizes = c(6L, 8L))
    p <- random_params(d)
    expect_identical(call_log_lik(p, d), orderedSum(p, d))
  }
})

test_that("the parameter vector is read in the documented layout", {
  # levelsK (3, 2), levelsZ (0, 2), levelsG (3, 0): 13 parameters; a row with
  # levels (2, 1) uses K = p0 + p4 + p9, Z = p1 + p11, G = p2 + p7 (0-based).
  d <- one_row(setSize = 8L, modelType = 0L, useZ = 1L)
  d$levelIndex <- matrix(c(2L, 1L), 1)
  d$effectWeight <- matrix(c(1, 1), 1)
  d$levelsK <- c(3L, 2L); d$levelsZ <- c(0L, 2L); d$levelsG <- c(3L, 0L)
  p <- (1:13) / 10
  K <- p[1] + p[5] + p[10]; a <- plogis(p[2] + p[12]); g <- plogis(p[3] + p[8])
  dd <- K / 8
  expected <- c(a * dd + (1 - a) * g + a * (1 - dd) * g, (1 - a) * g + a * (1 - dd) * g)
  expect_equal(as.vector(call_predicted(p, d)), expected, tolerance = 1e-15)
  expect_error(call_predicted(p[1:12], d), "needs 13 parameters", fixed = TRUE)
})

test_that("hand-computed edge values", {
  lp <- function(p, d) as.vector(call_predicted(p, d))
  # N = 4, K = 2, G = 0: g = 0.5, d = 0.5, a = 1
  expect_equal(lp(c(2, 0), one_row(modelType = 0L)), c(0.75, 0.25))
  expect_equal(lp(c(2, 0), one_row(modelType = 1L)), c(0.75, 0.5))
  expect_equal(lp(c(2, 0), one_row(modelType = 2L)), c(11 / 12, 0.25))
  expect_equal(call_log_lik(c(2, 0), one_row(modelType = 0L)), 6 * log(0.75) + 2 * log(0.25))
  # K below 0: nothing held, pure guessing
  for (type in 0:2) expect_equal(lp(c(-1, 0), one_row(modelType = type)), c(0.5, 0.5))
  # K above N without attention: H = 1, F = 0 in every type
  for (type in 0:2) expect_equal(lp(c(5, 0.3), one_row(modelType = type)), c(1, 0))
  # type 1 at K = N keeps guessing on no-change trials; above N it stops
  d1 <- one_row(modelType = 1L, useZ = 1L)
  a <- plogis(0.7); g <- plogis(-0.4)
  expect_equal(lp(c(4, 0.7, -0.4), d1)[2], g)
  expect_equal(lp(c(4 + 1e-9, 0.7, -0.4), d1)[2], (1 - a) * g)
  # type 2: q reaches 1 at Kc = N - 1 from the product formula too
  d2 <- one_row(modelType = 2L)
  expect_equal(lp(c(3, 0.2), d2)[1], 1)
  expect_equal(lp(c(3 - 1e-7, 0.2), d2)[1], 1, tolerance = 1e-6)
  # type 2 with N = 1 and K <= 0 evaluates 0/0
  expect_true(is.nan(call_log_lik(c(-1, 0), one_row(setSize = 1L, modelType = 2L))))
})

test_that("a zero count contributes nothing, even where its probability is 0 or 1", {
  # perfect row at K >= N without attention: H = 1, F = 0
  perfect <- one_row(setSize = 2L, counts = c(10L, 0L, 0L, 10L))
  for (type in 0:1) {
    perfect$modelType <- type
    expect_identical(call_log_lik(c(3, 0.4), perfect), 0)
  }
  # only the zero-count terms drop; the others stay as computed
  halfPerfect <- one_row(setSize = 2L, counts = c(10L, 0L, 3L, 7L))
  expect_identical(call_log_lik(c(3, 0.4), halfPerfect), -Inf)
  # a positive count meeting probability 0 or 1 is still -Inf
  expect_identical(call_log_lik(c(3, 0.4), one_row(setSize = 2L, counts = c(9L, 1L, 0L, 10L))), -Inf)
  # type 2 reaches H = 1 already at K = N - 1
  t2 <- one_row(setSize = 4L, counts = c(8L, 0L, 2L, 6L), modelType = 2L)
  expect_equal(call_log_lik(c(3.5, 0), t2), 2 * log(0.5 * 0.125) + 6 * log(1 - 0.0625))
})

test_that("empty designs, ignored Z counts and surplus parameters", {
  empty <- random_design(nRows = 0L, levelsK = 2L, levelsZ = 0L, levelsG = 0L)
  expect_identical(call_log_lik(c(1, 0, 0, 0.1, 0.2), empty), 0)
  expect_identical(dim(call_predicted(c(1, 0, 0, 0.1, 0.2), empty)), c(0L, 2L))

  # without attention the Z counts are ignored and no Z block is stepped over
  set.seed(3)
  d <- random_design(nRows = 10, levelsK = c(2L, 0L), levelsZ = c(3L, 0L),
                    levelsG = c(0L, 2L), useZ = 0L)
  p <- random_params(d)
  withZ <- d; withZ$levelsZ <- c(3L, 0L)
  expect_identical(call_log_lik(p, withZ), call_log_lik(p, d))
  expect_identical(call_log_lik(c(p, 99, -99), d), call_log_lik(p, d))
})

test_that("bad arguments are refused with a message naming them", {
  set.seed(5)
  d <- random_design(nRows = 6, levelsK = c(2L, 0L), levelsZ = c(0L, 2L),
                    levelsG = c(0L, 3L), useZ = 1L)
  p <- random_params(d)
  bad <- list(
    list(function(d) { d$hits <- as.numeric(d$hits); d }, "'hits' must be an integer vector"),
    list(function(d) { d$misses <- d$misses[-1]; d }, "'misses' must have length 6"),
    list(function(d) { d$setSize[2] <- 0L; d }, "'setSize' must be at least 1"),
    list(function(d) { d$levelIndex <- as.vector(d$levelIndex); d }, "'levelIndex' must be a matrix"),
    list(function(d) { storage.mode(d$levelIndex) <- "double"; d }, "'levelIndex' must be an integer matrix"),
    list(function(d) { d$levelIndex[1, 2] <- 3L; d }, "'levelIndex' must lie in 1..2 for effect 2"),
    list(function(d) { d$levelIndex[2, 1] <- 0L; d }, "'levelIndex' must lie in 1..2 for effect 1"),
    list(function(d) { d$effectWeight <- d$effectWeight[, 1]; d }, "'effectWeight' must have length 12"),
    list(function(d) { d$effectWeight <- 1L * (d$effectWeight > 0); d }, "'effectWeight' must be a double vector"),
    list(function(d) { d$levelsG <- c(-1L, 3L); d }, "'levelsG' must not be negative"),
    list(function(d) { d$levelsK <- 2L; d }, "'levelsK' must have length 2"),
    list(function(d) { d$modelType <- 3L; d }, "'modelType' must be 0, 1 or 2"),
    list(function(d) { d$useZ <- NA_integer_; d }, "'useZ' must not be NA"),
    list(function(d) { d$useZ <- 3e9; d }, "'useZ' is too large (3000000000;"),
    list(function(d) { d$hits[4] <- NA; d }, "'hits' must not be NA (row 4)"),
    list(function(d) { d$correctRejections[2] <- -3L; d },
         "'correctRejections' must not be negative (row 2 has -3)"),
    list(function(d) { d$falseAlarms <- factor(d$falseAlarms); d },
         "'falseAlarms' must be a plain integer vector, not an object of class factor"))
  for (b in bad) {
    expect_error(call_log_lik(p, b[[1]](d)), b[[2]], fixed = TRUE)
    expect_error(call_predicted(p, b[[1]](d)), b[[2]], fixed = TRUE)
  }
  # names and other attributes without a class leave the counts as they are
  plain <- d
  names(plain$hits) <- letters[seq_along(plain$hits)]
  attr(plain$misses, "note") <- "from the pilot"
  plain$falseAlarms <- matrix(plain$falseAlarms)
  expect_identical(call_log_lik(p, plain), call_log_lik(p, d))
  # a non-finite parameter is a value, not a fault
  expect_true(is.na(call_log_lik(replace(p, 1, NA), d)))
  expect_error(call_log_lik(as.integer(p), d), "'params' must be a double vector", fixed = TRUE)
  expect_error(call_log_lik(p[-1], d), "'params' has length 9 but the model layout needs 10",
               fixed = TRUE)
})

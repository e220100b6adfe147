test_that("the energy matches the plain-R posterior for every model, flag set and block set", {
  set.seed(21)
  for_each_posterior_case(function(d, blocks, label) {
    p <- random_params(d, sdLevels = 0.6)
    expect_equal(call_energy(p, d, blocks), ref_energy(p, d, blocks), tolerance = 1e-12,
                 label = label)
  })
})

test_that("the energy is the negated likelihood plus the prior terms", {
  # the likelihood and the prior separate exactly: changing the counts moves
  # the energy by the change in log likelihood alone
  set.seed(22)
  d <- flagged_design(list(centerG = c(0, 0, 1)), nRows = 10, useZ = 1L)
  p <- random_params(d)
  d2 <- d; d2$hits <- rev(d$hits); d2$falseAlarms <- rev(d$falseAlarms)
  expect_equal(call_energy(p, d2) - call_energy(p, d), call_log_lik(p, d) - call_log_lik(p, d2),
               tolerance = 1e-12)
})

test_that("without rows only the prior terms remain; fixed and one-level centred blocks", {
  # effect 1: K block fixed, G block centred with one level; effect 2: K block
  # centred, G block plain. The fixed block adds nothing and the later blocks
  # still sit behind it.
  d <- random_design(nRows = 0L, levelsK = c(3L, 2L), levelsZ = c(0L, 0L),
                    levelsG = c(1L, 4L), useZ = 0L)
  d$fixedK <- c(1L, 0L); d$centerG <- c(1L, 0L); d$centerK <- c(0L, 1L)
  p <- c(2.5, -0.3, 9, 9, 9, 0.7, 0.2, -0.4, 0.1, 0.3, -0.2, 0.5)
  with(d, {
    k2 <- p[7:8]; g2 <- p[9:12]
    logPost <- -(p[1] - priorMeanK)^2 / (2 * priorVarK) - (p[2] - priorMeanG)^2 / (2 * priorVarG) -
      igShape * log(igRate) -                                          # centred G, n = 1
      (igShape + 1 / 2) * log(igRate + sum((k2 - mean(k2))^2) / 2) -  # centred K, n = 2
      (igShape + 2) * log(igRate + sum(g2^2) / 2)
    expect_equal(call_energy(p, d), -logPost, tolerance = 1e-14)
    # the fixed block's values do not matter
    expect_identical(call_energy(replace(p, 3:5, c(-40, 0, 1e3)), d), call_energy(p, d))
  })
})

test_that("covariance blocks: empty, one-dimensional, lower triangle, bit-identical quadratic forms", {
  set.seed(23)
  d <- flagged_design(list(centerK = c(1, 0, 0)), nRows = 10, useZ = 1L, modelType = 2L)
  p <- random_params(d)
  expect_identical(call_energy(p, d, list()), call_energy(p, d))
  empty <- list(list(start = c(3L, 4L), units = 0L, mean = c(1, 1), precision = diag(2)))
  expect_identical(call_energy(p, d, empty), call_energy(p, d))

  # D = 1: adds lambda/2 * sum (p[s + u] - m)^2
  one <- list(list(start = 5L, units = 4L, mean = 0.3, precision = matrix(2.5)))
  expect_equal(call_energy(p, d, one) - call_energy(p, d), 2.5 / 2 * sum((p[6:9] - 0.3)^2),
               tolerance = 1e-12)

  # only the upper triangle is read
  blocks <- test_blocks(d)
  skewed <- blocks
  for (b in seq_along(skewed)) {
    P <- skewed[[b]]$precision
    P[lower.tri(P)] <- runif(sum(lower.tri(P)), -50, 50)
    skewed[[b]]$precision <- P
  }
  expect_identical(call_energy(p, d, skewed), call_energy(p, d, blocks))

  # one factorisation per block gives the same bits as one quadratic form per
  # unit; the last block is too large for the stack buffers
  blocks[[4]] <- list(start = sample(0:15, 20, TRUE), units = 2L, mean = rnorm(20, 0, 0.1),
                      precision = random_precision(20))
  expect_equal(call_energy(p, d, blocks), ref_energy(p, d, blocks), tolerance = 1e-12)
  logPost <- -call_energy(p, d)
  for (b in blocks) {
    q <- 0
    for (u in seq_len(b$units) - 1L)
      q <- q + call_quadform(p[b$start + u + 1] - b$mean, b$precision)
    logPost <- logPost + -q / 2
  }
  expect_identical(call_energy(p, d, blocks), -logPost)
})

test_that("the quadratic form reads strided elements and the upper triangle", {
  set.seed(24)
  x <- rnorm(12)
  expect_equal(call_quadform(x, diag(4), 3L), sum(x[c(1, 4, 7, 10)]^2), tolerance = 1e-15)
  expect_equal(call_quadform(x, matrix(2.5), 5L), 2.5 * x[1]^2, tolerance = 1e-15)
  expect_identical(call_quadform(x, matrix(0, 0, 0), 1L), 0)
  A <- random_precision(3)
  expect_equal(call_quadform(x, A, 4L), drop(t(x[c(1, 5, 9)]) %*% A %*% x[c(1, 5, 9)]),
               tolerance = 1e-13)
  A2 <- A; A2[lower.tri(A2)] <- c(-9, 100, 7)
  expect_identical(call_quadform(x, A2, 4L), call_quadform(x, A, 4L))
  expect_identical(A2[2, 1], -9)  # the caller's matrix is untouched
})

test_that("the posterior wrappers refuse bad model arguments and bad blocks", {
  set.seed(25)
  d <- flagged_design(nRows = 6, useZ = 1L)
  p <- random_params(d)
  blocks <- test_blocks(d)[c(1, 3)]
  withBlocks <- function(name, bargs) {
    do.call(.Call, c(list(name, p), model_args(d2), bargs, PACKAGE = "Ressel"))
  }
  modelRules <- list(
    list(function(d) { d$centerK <- d$centerK[-1]; d }, "'centerK' must have length 3, not 2"),
    list(function(d) { d$fixedZ <- as.numeric(d$fixedZ); d }, "'fixedZ' must be an integer vector"),
    list(function(d) { d$igRate <- 1L; d }, "'igRate' must be a double value"),
    list(function(d) { d$priorVarG <- numeric(0); d }, "'priorVarG' must be a double value"),
    list(function(d) { d$levelIndex[3, 3] <- 5L; d }, "'levelIndex' must lie in 1..4 for effect 3"),
    list(function(d) { d$modelType <- -1L; d }, "'modelType' must be 0, 1 or 2"),
    list(function(d) { d$useZ <- 0L; d }, "'levelsZ' must be 0 for every effect when 'useZ' is 0"),
    list(function(d) { d$misses[6] <- NA; d }, "'misses' must not be NA (row 6)"),
    list(function(d) { d$hits[1] <- -1L; d }, "'hits' must not be negative (row 1 has -1)"),
    list(function(d) { d$centerG[3] <- 2L; d },
         "'centerG' must be 0 or 1 for every effect (effect 3 has 2)"),
    list(function(d) { d$fixedK[1] <- -1L; d },
         "'fixedK' must be 0 or 1 for every effect (effect 1 has -1)"),
    list(function(d) { d$fixedZ[2] <- NA; d },
         "'fixedZ' must be 0 or 1 for every effect (effect 2 has NA)"),
    list(function(d) { d$priorVarK <- 0; d }, "'priorVarK' must be a finite positive number, not 0"),
    list(function(d) { d$priorVarZ <- -2; d }, "'priorVarZ' must be a finite positive number, not -2"),
    list(function(d) { d$priorVarG <- Inf; d }, "'priorVarG' must be a finite positive number, not Inf"),
    list(function(d) { d$igShape <- NaN; d }, "'igShape' must be a finite positive number, not NaN"),
    list(function(d) { d$igRate <- -1.5; d }, "'igRate' must be a finite positive number, not -1.5"),
    list(function(d) { d$priorMeanK <- NA_real_; d }, "'priorMeanK' must be a finite number, not NA"),
    list(function(d) { d$priorMeanZ <- -Inf; d }, "'priorMeanZ' must be a finite number, not -Inf"))
  for (rule in modelRules) {
    d2 <- rule[[1]](d)
    for (name in c("RLogPosteriorNoCov", "RgradLogPosteriorNoCov"))
      expect_error(do.call(.Call, c(list(name, p), model_args(d2), PACKAGE = "Ressel")),
                   rule[[2]], fixed = TRUE)
    for (name in c("RLogPosteriorWithCov", "RgradLogPosteriorWithCov"))
      expect_error(withBlocks(name, block_args(blocks)), rule[[2]], fixed = TRUE)
  }
  d2 <- d
  for (name in c("RLogPosteriorNoCov", "RgradLogPosteriorNoCov")) {
    expect_error(do.call(.Call, c(list(name, p[-17]), model_args(d), PACKAGE = "Ressel")),
                 "'params' has length 16 but the model layout needs 17", fixed = TRUE)
    expect_error(do.call(.Call, c(list(name, as.integer(p)), model_args(d), PACKAGE = "Ressel")),
                 "'params' must be a double vector", fixed = TRUE)
  }

  good <- block_args(blocks)  # precision, mean, units, dims, start
  blockRules <- list(
    list(function(a) { a[[1]] <- a[[1]][[1]]; a }, "'blockPrecision' must be a list of precision matrices"),
    list(function(a) { a[[3]] <- a[[3]][1]; a }, "'blockUnits' must have length 2, not 1"),
    list(function(a) { a[[4]] <- as.numeric(a[[4]]); a }, "'blockDims' must be an integer vector"),
    list(function(a) { a[[3]][1] <- -1L; a }, "'blockUnits' must not be negative (block 1 has -1)"),
    list(function(a) { a[[4]][2] <- 0L; a[[1]][[2]] <- matrix(0, 0, 0); a },
         "'blockDims' must be at least 1 for a block with units (block 2 has 0)"),
    list(function(a) { storage.mode(a[[2]]) <- "integer"; a }, "'blockMean' must be a double matrix"),
    list(function(a) { a[[2]] <- a[[2]][1, , drop = FALSE]; a }, "'blockMean' must have 2 rows and at least 2 columns"),
    list(function(a) { a[[2]] <- as.vector(a[[2]]); a }, "'blockMean' must be a matrix"),
    list(function(a) { storage.mode(a[[5]]) <- "double"; a }, "'blockStart' must be an integer matrix"),
    list(function(a) { a[[5]] <- a[[5]][, 1, drop = FALSE]; a }, "'blockStart' must have 2 rows and at least 2 columns"),
    list(function(a) { a[[5]][1, 2] <- -1L; a }, "'blockStart' places component 2 of block 1 at -1"),
    list(function(a) { a[[5]][2, 1] <- 16L; a },
         "'blockStart' places component 1 of block 2 at 16, but its 2 units must lie inside 'params' (positions 0..16)"),
    list(function(a) { a[[3]][1] <- 12L; a }, "'blockStart' places component 2 of block 1 at 6, but its 12 units"),
    list(function(a) { a[[1]][[2]] <- diag(3); a }, "'blockPrecision' element 2 must be a 2 x 2 double matrix"),
    list(function(a) { a[[1]][[1]] <- 1:4; a }, "'blockPrecision' element 1 must be a 2 x 2 double matrix"))
  for (rule in blockRules)
    for (name in c("RLogPosteriorWithCov", "RgradLogPosteriorWithCov"))
      expect_error(withBlocks(name, rule[[1]](good)), rule[[2]], fixed = TRUE)
  # a block without units needs no positions at all
  spare <- good; spare[[3]][2] <- 0L; spare[[5]][2, ] <- 1000L
  expect_identical(withBlocks("RLogPosteriorWithCov", spare),
                   call_energy(p, d, blocks[1]))

  quadRules <- list(
    list(list(1:3, diag(3), 1L), "'x' must be a double vector"),
    list(list(c(1, 2, 3), c(1, 0, 0, 1), 1L), "'A' must be a matrix"),
    list(list(c(1, 2, 3), matrix(1, 2, 3), 1L), "'A' must be square, not 2 x 3"),
    list(list(c(1, 2, 3), diag(2), 0L), "'incx' must be at least 1, not 0"),
    list(list(c(1, 2, 3), diag(2), 3L), "'x' must hold 4 elements for 2 values at stride 3"))
  for (rule in quadRules)
    expect_error(do.call(call_quadform, rule[[1]]), rule[[2]], fixed = TRUE)
})

# Wishart and multivariate normal draws, and the upper-triangle inverse.
# The exact tests replay each draw in plain R from the same seed; the
# distribution tests check the moments over a few thousand draws.

r_wishart1 <- function(df, scal, inverse = 0L)
  .Call("QV2_rWishartR", df, scal, inverse, PACKAGE = "Ressel")
rmv_gaussian1 <- function(mu, Sigma)
  .Call("QV2_rmvGaussianR", mu, Sigma, PACKAGE = "Ressel")
bartlett <- function(nu, p, upper)
  .Call("RstdWishartFactor", nu, p, upper, PACKAGE = "Ressel")
inv_upper <- function(A) .Call("RInvMatrixUpper", A, PACKAGE = "Ressel")

# Upper Bartlett factor drawn in plain R: column by column, the diagonal's
# chi-square first, then the column's normals from the top row down.
bartlett_r <- function(nu, p) {
  B <- matrix(0, p, p)
  for (i in seq_len(p)) {
    B[i, i] <- sqrt(rchisq(1, nu - (i - 1)))
    for (j in seq_len(i - 1)) B[j, i] <- rnorm(1)
  }
  B
}

scal3 <- matrix(c(2.0, 0.6, -0.4,
                  0.6, 1.5,  0.3,
                 -0.4, 0.3,  0.8), 3)

wishartCases <- list(
  list(df = 3.7, scal = matrix(2.5)),
  list(df = 2, scal = matrix(c(1.3, -0.4, -0.4, 0.7), 2)),
  list(df = 5.25, scal = scal3),
  list(df = 3, scal = scal3))

test_that("a Wishart draw replays the Bartlett construction from its seed", {
  for (case in wishartCases) for (inverse in 0:1) {
    n <- nrow(case$scal)
    set.seed(11)
    W <- r_wishart1(case$df, case$scal, inverse)
    set.seed(11)
    BU <- bartlett_r(case$df, n) %*% chol(case$scal)
    expected <- crossprod(BU)
    if (inverse) expected <- solve(expected)
    # The df = n inverse can be badly conditioned, hence the looser bound.
    expect_equal(W, expected, tolerance = 1e-10)
    expect_identical(W, t(W))
  }
  # n = 1: scal times one chi-square variate with df degrees of freedom.
  set.seed(5); X <- rchisq(1, 3.7)
  set.seed(5); expect_equal(r_wishart1(3.7, matrix(2.5)), matrix(2.5 * X))
  set.seed(5); expect_equal(r_wishart1(3.7, matrix(2.5), 1L), matrix(1 / (2.5 * X)))
})

test_that("a Wishart draw reads only the upper triangle of scal and keeps it", {
  asym <- scal3
  asym[lower.tri(asym)] <- c(9, -7, 100)
  kept <- asym + 0
  for (inverse in 0:1) {
    set.seed(3); W <- r_wishart1(4, scal3, inverse)
    set.seed(3); expect_identical(r_wishart1(4, asym, inverse), W)
  }
  expect_identical(asym, kept)
})

test_that("a Wishart draw checks its arguments with the fixed messages", {
  expect_equal(dim(r_wishart1(3, diag(3))), c(3L, 3L))   # df = n is allowed
  errors <- list(
    list(2.5, diag(3), "df lower than dimension in Wishart rng."),
    list(1, matrix(0, 0, 0), "inconsistent degrees of freedom and dimension"),
    list(0, matrix(0, 0, 0), "inconsistent degrees of freedom and dimension"),
    list(-1, matrix(0, 0, 0), "df lower than dimension in Wishart rng."),
    list(3, matrix(c(1, 2, 2, 1), 2), "scal matrix is not positive-definite."),
    list(3, matrix(c(0, 0, 0, 1), 2), "scal matrix is not positive-definite."),
    list(3, matrix(c(1L, 0L, 0L, 1L), 2), "rWishart: scal must be a square, real matrix"),
    list(3, matrix(1, 2, 3), "rWishart: scal must be a square, real matrix"),
    list(3, c(1, 0, 0, 1), "rWishart: scal must be a square, real matrix"),
    list(numeric(0), diag(2), "'df' must be a single number, not of length 0"),
    list(list(3), diag(2), "'df' must be a single number, not of type list"),
    list("3", diag(2), "'df' must be a single number, not of type character"))
  for (e in errors) expect_error(r_wishart1(e[[1]], e[[2]]), e[[3]], fixed = TRUE)
  expect_error(r_wishart1(3, diag(2), NA), "'inverse'")
})

test_that("the Bartlett factor's two forms are transposes from one seed", {
  for (p in 1:4) {
    set.seed(p); U <- bartlett(p + 0.5, p, 1L)
    set.seed(p); L <- bartlett(p + 0.5, p, 0L)
    set.seed(p); expect_equal(U, bartlett_r(p + 0.5, p), tolerance = 1e-15)
    expect_identical(L, t(U))
  }
  expect_equal(dim(bartlett(3, 3L, 1L)), c(3L, 3L))     # p = nu is allowed
  for (p in c(0L, -1L, 4L))
    expect_error(bartlett(3.5, p, 1L),
                 "inconsistent degrees of freedom and dimension", fixed = TRUE)
})

test_that("Wishart draws have mean df * scal", {
  set.seed(20)
  df <- 5; N <- 4000
  draws <- vapply(seq_len(N), function(i) c(r_wishart1(df, scal3)), numeric(9))
  # Var(W_ij) = df * (S_ij^2 + S_ii S_jj)
  se <- sqrt(df * (c(scal3)^2 + outer(diag(scal3), diag(scal3))) / N)
  expect_lt(max(abs(rowMeans(draws) - df * c(scal3)) / se), 4)
})

sigma3 <- matrix(c(1.0, 0.5, -0.3,
                   0.5, 2.0,  0.4,
                  -0.3, 0.4,  0.7), 3)

test_that("a normal draw is mu + t(chol(Sigma)) z with z drawn in order", {
  cases <- list(
    list(mu = c(1, -2, 3), Sigma = diag(3)),
    list(mu = 0.5, Sigma = matrix(4)),
    list(mu = c(-1, 0, 2), Sigma = sigma3),
    list(mu = c(3, 4), Sigma = sigma3[1:2, 1:2]))
  for (case in cases) {
    n <- nrow(case$Sigma)
    set.seed(7); x <- rmv_gaussian1(case$mu, case$Sigma)
    set.seed(7); z <- rnorm(n)
    expect_equal(x, case$mu + c(t(chol(case$Sigma)) %*% z),
                 tolerance = 1e-14)
  }
  set.seed(7); z <- rnorm(3)
  set.seed(7); expect_identical(rmv_gaussian1(c(1, -2, 3), diag(3)), c(1, -2, 3) + z)
})

test_that("a normal draw reads only the lower triangle of Sigma and keeps it", {
  asym <- sigma3
  asym[upper.tri(asym)] <- c(50, -8, 1e3)
  mu <- c(1, 2, 3)
  kept <- list(asym + 0, mu + 0)
  set.seed(9); x <- rmv_gaussian1(mu, sigma3)
  set.seed(9); expect_identical(rmv_gaussian1(mu, asym), x)
  expect_identical(list(asym, mu), kept)
})

test_that("a normal draw checks its arguments", {
  errors <- list(
    list(c(0, 0), matrix(c(1L, 0L, 0L, 1L), 2), "Sigma must be a square, real matrix"),
    list(c(0, 0), matrix(1, 2, 3), "Sigma must be a square, real matrix"),
    list(c(0, 0), c(1, 0, 0, 1), "Sigma must be a square, real matrix"),
    list(c(0, 0), matrix(c(1, 0, 0, 0), 2), "Sigma matrix is not positive-definite"),
    list(c(0, 0), matrix(c(-1, 0, 0, 1), 2), "Sigma matrix is not positive-definite"),
    list(c(0, 0), matrix(c(1, 2, 2, 1), 2), "Sigma matrix is not positive-definite"),
    list(0, diag(2), "'mu' must have length 2, not 1"),
    list(c(0, 0, 0), diag(2), "'mu' must have length 2, not 3"),
    list(c(0L, 0L), diag(2), "'mu' must be a double vector, not of type integer"),
    list(numeric(0), matrix(0, 0, 0), "'Sigma' must have at least one row, not 0 x 0"))
  for (e in errors)
    expect_error(rmv_gaussian1(e[[1]], e[[2]]), e[[3]], fixed = TRUE)
})

test_that("normal draws have mean mu and covariance Sigma", {
  set.seed(21)
  mu <- c(1, -1, 0.5); N <- 4000
  X <- t(vapply(seq_len(N), function(i) rmv_gaussian1(mu, sigma3), numeric(3)))
  expect_lt(max(abs(colMeans(X) - mu) / sqrt(diag(sigma3) / N)), 4)
  # Var of a sample covariance entry is about (S_ij^2 + S_ii S_jj) / N.
  se <- sqrt((sigma3^2 + outer(diag(sigma3), diag(sigma3))) / N)
  expect_lt(max(abs(cov(X) - sigma3) / se), 4)
})

test_that("InvMatrixUpper inverts the upper triangle and reports the factorisation", {
  r <- inv_upper(matrix(c(4, 2, 2, 3), 2))
  expect_identical(r[[1]], 0L)
  expect_equal(r[[2]], matrix(c(0.375, 2, -0.25, 0.5), 2), tolerance = 1e-15)

  A <- sigma3
  A[lower.tri(A)] <- NA                      # never read, never written
  r <- inv_upper(A)
  expect_identical(r[[1]], 0L)
  up <- upper.tri(A, diag = TRUE)
  expect_equal(r[[2]][up], solve(sigma3)[up], tolerance = 1e-12)
  expect_true(all(is.na(r[[2]][!up])))

  expect_identical(inv_upper(matrix(c(-1, 0, 0, 1), 2))[[1]], 1L)
  expect_identical(inv_upper(matrix(c(1, 2, 2, 1), 2))[[1]], 2L)
  expect_error(inv_upper(matrix(c(1L, 0L, 0L, 1L), 2)), "'A' must be a square double matrix", fixed = TRUE)
})

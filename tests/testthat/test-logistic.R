# The inline logistic function and density of the row loops (src/model/logistic.h)
# give the bits of Rf_plogis(x, 0, 1, 1, 0) and Rf_dlogis(x, 0, 1, 0), which
# R's plogis and dlogis call, on random and edge arguments, in every form
# the loops use (one at a time, and a chunk at a time with its pairs).
logistic_forms <- function(x) .Call("RLogisticForms", as.double(x), PACKAGE = "Ressel")

expect_same_bits <- function(x) {
  f <- logistic_forms(x)
  p <- plogis(x)
  d <- dlogis(x)
  for (k in c(1, 2, 4)) expect_true(identical(f[, k], p, num.eq = FALSE),
                                     label = paste("logistic, form", k))
  for (k in c(3, 6)) expect_true(identical(f[, k], d, num.eq = FALSE),
                                  label = paste("density, form", k))
}

test_that("the inline logistic forms give R's bits on random arguments", {
  set.seed(161)
  expect_same_bits(c(rnorm(1e5), rnorm(1e5, 0, 10), runif(1e5, -800, 800),
                   rcauchy(1e4), rnorm(1e4, 0, 1e-8), rnorm(1e4, 0, 1e-300)))
  # every exponent, both signs, random mantissas
  e <- rep(-1074:1023, each = 4)
  expect_same_bits(c(1, -1) * runif(length(e), 1, 2) * 2^e)
})

test_that("the inline logistic forms give R's bits on edge arguments", {
  big <- .Machine$double.xmax
  tiny <- .Machine$double.xmin
  edge <- c(0, -0, 1, -1, 0.5, -0.5, 2^-1074, -2^-1074, tiny, -tiny, big, -big,
            Inf, -Inf, NaN, -NaN, NA, 708, 709, 710, -708, -709, -710, -745, -746,
            745, 746, 36, 37, -36, -37, 1e-17, -1e-17, 2^-53, -2^-53, 2^-54, -2^-54)
  near <- c(outer(c(708.39, 709.78, 745.13, 36.04, 37.43), c(-1, 1) * 1e-12, "+"))
  expect_same_bits(c(edge, near, -near))
  # chunk boundaries, odd lengths and a NaN inside a chunk
  for (n in c(1, 2, 3, 255, 256, 257, 513)) expect_same_bits(rnorm(n))
  expect_same_bits(replace(rnorm(300), c(7, 290), c(NaN, NA)))
})

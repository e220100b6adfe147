# The vector exp, log and logistic forms of the fit's fast evaluation
# (src/support/vector_math.h; log4 is log four vectors at a time with one
# shared division), on both paths (two lanes everywhere; AVX2 + FMA
# where the processor has it): within 2 ulp of the C library's exp and log
# and of a long double reference over the whole double range, exact at the
# edges, and the same values whatever the length of the array.
vector_math <- function(x, what, path) {
  .Call("RVectorMath", as.double(x), match(what, c("exp", "log", "plogis", "dlogis", "log4")) - 1L,
        as.integer(path), PACKAGE = "Ressel")
}
paths <- function() {
  p <- c(lanes2 = 0L, avx2 = 1L)
  if (is.null(vector_math(1, "exp", 1L))) p <- p[1]
  p
}
# |a - b| in units of the last place of b (the subnormal spacing at the
# bottom); 0 where both are the same (NA, NaN, infinities and zeros
# included).
ulps_from <- function(a, b) {
  same <- (is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) & a == b)
  spacing <- 2^pmax(floor(log2(abs(b))) - 52, -1074)
  ifelse(same, 0, abs(a - b) / spacing)
}

set.seed(262)
every_exponent <- rep(-1074:1023, each = 8)
exp_args <- c(runif(1e5, -746, 710), rnorm(5e4, 0, 3), runif(2e4, -746, -708),
             c(-1, 1) * runif(length(every_exponent), 1, 2) * 2^every_exponent)
log_args <- c(runif(length(every_exponent), 1, 2) * 2^every_exponent, runif(5e4),
             1 + rnorm(2e4, 0, 1e-3), exp(runif(5e4, -745, 709)))
logistic_args <- c(rnorm(5e4, 0, 5), runif(5e4, -800, 800), rnorm(1e4, 0, 1e-8))

test_that("exp and log are within 2 ulp of the C library and of long double", {
  for (path in paths()) {
    for (what in c("exp", "log", "log4")) {
      x <- if (what == "exp") exp_args else log_args
      r <- vector_math(x, what, path)
      libm <- if (what == "exp") exp(x) else log(x)
      label <- paste(what, names(path))
      expect_lte(max(ulps_from(r[[1]], libm)), 2, label = label)
      if (!anyNA(r[[2]])) expect_lte(max(r[[2]]), 2, label = paste(label, "(long double)"))
    }
  }
})

test_that("the logistic function and density are within 4 and 8 ulp", {
  for (path in paths()) {
    p <- vector_math(logistic_args, "plogis", path)
    d <- vector_math(logistic_args, "dlogis", path)
    if (!anyNA(p[[2]])) {
      expect_lte(max(p[[2]]), 4, label = names(path))
      expect_lte(max(d[[2]]), 8, label = names(path))
    }
    # R's forms, away from the range where its exp(-x) overflows
    inside <- logistic_args > -700
    expect_equal(p[[1]][inside], plogis(logistic_args[inside]), tolerance = 1e-14)
    expect_equal(d[[1]], dlogis(logistic_args), tolerance = 1e-14)
  }
})

# Every NaN and infinity, whatever its sign and payload: the largest
# payloads once overflowed the exponent's extraction (undefined behaviour
# that a sanitizer reports and an optimiser may exploit). The oracles: the
# C library's log for the infinities, and for a NaN the NaN itself made
# quiet, payload kept (x + x, as the C library returns it; R's NA stays NA).
test_that("log of every kind of NaN and infinity is NaN with its payload, or log's infinity", {
  from_hex <- function(h) readBin(as.raw(strtoi(substring(h, seq(15, 1, -2), seq(16, 2, -2)), 16L)),
                                  "double", n = 1L)
  nans <- vapply(c("7ff8000000000000", "7fffffffffffffff", "7ff0000000000001",
                   "7ff4000000000000", "fff8000000000000", "ffffffffffffffff",
                   "fff0000000000001", "7ff00000000007a2"), from_hex, 0, USE.NAMES = FALSE)
  odd <- c(nans, NA, Inf, -Inf)
  expected <- c(nans + nans, NA_real_ + NA_real_, Inf, NaN)
  bits <- function(v) writeBin(v, raw())
  # in every lane beside ordinary arguments (the general path), and as
  # whole vectors of them
  at <- c(1:11, 2, 1, 10, 6)
  x <- c(odd, 2, odd[c(2, 1, 10, 6)], 0.5, 3)
  where <- c(1:11, 13:16)
  for (path in paths()) {
    for (what in c("log", "log4")) {
      l <- vector_math(x, what, path)[[1]]
      expect_identical(bits(l[where]), bits(expected[at]), label = paste(names(path), what))
      l <- vector_math(rep(odd[2], 16), what, path)[[1]]
      expect_identical(bits(l), bits(rep(expected[2], 16)), label = paste(names(path), what))
    }
  }
})

test_that("the edges give the C library's values, at any array length", {
  big <- .Machine$double.xmax
  tiny <- .Machine$double.xmin
  edge <- c(0, -0, 1, -1, 2^-1074, -2^-1074, tiny, -tiny, big, -big, Inf, -Inf, NaN,
            NA, 709.782712893383973, 709.782712893384, 710, -708.39641853226410,
            -745.13321910194110, -745.13321910194122, -745.2, -746, 1e-300, 2^-53)
  logistic <- c(0, -0, Inf, -Inf, NaN, 800, -800)
  for (path in paths()) {
    e <- vector_math(edge, "exp", path)[[1]]
    l <- vector_math(edge, "log", path)[[1]]
    lib_log <- suppressWarnings(log(edge))
    l4 <- vector_math(rev(edge), "log4", path)[[1]]
    expect_identical(is.na(l4), rev(is.na(lib_log)))
    expect_lte(max(ulps_from(l4, rev(lib_log))), 1, label = names(path))
    expect_lte(max(ulps_from(e, exp(edge))), 1, label = names(path))
    # the same but at 1, -1, the largest finite result, 1e-300 and 2^-53
    special <- c(1:2, 5:14, 16:22)
    expect_identical(e[special], exp(edge)[special])
    expect_identical(is.na(e), is.na(exp(edge)))
    expect_identical(is.nan(l), is.nan(lib_log))
    expect_identical(is.na(l), is.na(lib_log))
    expect_lte(max(ulps_from(l, lib_log)), 1, label = names(path))
    expect_identical(l[edge == 0 & !is.na(edge)], c(-Inf, -Inf))
    expect_identical(l[edge == 1 & !is.na(edge)], 0)
    expect_identical(vector_math(logistic, "plogis", path)[[1]],
                     c(0.5, 0.5, 1, 0, NaN, 1, 0))
    expect_identical(vector_math(logistic[1:5], "dlogis", path)[[1]], c(0.25, 0.25, 0, 0, NaN))
    # the last values of an array go through a padded vector
    x <- runif(21, -5, 5)
    for (what in c("exp", "log", "plogis", "dlogis")) {
      arg <- if (what == "log") abs(x) else x
      full <- vector_math(arg, what, path)[[1]]
      for (n in 1:20) expect_identical(vector_math(arg[seq_len(n)], what, path)[[1]], full[seq_len(n)])
    }
  }
})

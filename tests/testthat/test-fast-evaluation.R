# The fit's fast energy and gradient (vector exp and log, four rows at a
# time; the exact evaluation where the processor lacks AVX2 and FMA)
# against the exact fused evaluation. The stated bound: the energy, the log
# likelihood and every predicted probability within 1e-12 + 4 eps / m of
# their size, every gradient element within 1e-12 + 4 eps / m of the
# gradient's largest element (a sum over rows can cancel to near 0, so
# elements are not compared to their own size), where m is the smallest of
# H, 1 - H, F and 1 - F over the rows with trials of that pair: a
# probability within m of 0 or 1 leaves its complement's log with digits
# lost to cancellation in both evaluations, each in its own order. Where
# the exact value is not finite, the fast one is the same infinity or NaN.
# (Largest seen: 2e-15 energy, 9e-14 gradient, 7e-14 predictions; against
# the conditioning term at most 1.4 eps / m energy and 2.8 eps / m gradient.)
energy_gradient <- function(p, d, blocks, how) {
  if (is.null(blocks))
    do.call(.Call, c(list("REnergyGradientNoCov", p), model_args(d), list(how, 1L),
                     PACKAGE = "Ressel"))
  else
    do.call(.Call, c(list("REnergyGradientWithCov", p), model_args(d), block_args(blocks),
                     list(how, 1L), PACKAGE = "Ressel"))
}

# The largest deviations of fast from exact at p, in the units of the bound
# (Inf where a non-finite value differs).
fast_deviation <- function(p, d, blocks = NULL) {
  exact <- energy_gradient(p, d, blocks, 1L)
  fast <- energy_gradient(p, d, blocks, 2L)
  relative <- function(a, b, scale) {
    if (!identical(is.finite(a), is.finite(b)) || !identical(a[!is.finite(a)], b[!is.finite(b)]))
      return(Inf)
    ok <- is.finite(a)
    if (!any(ok)) 0 else max(abs(a[ok] - b[ok]) / scale[ok])
  }
  finite_max <- function(x) max(abs(x[is.finite(x)]), .Machine$double.xmin)
  pr <- matrix(exact$predicted, ncol = 2)
  trials <- cbind(d$hits + d$misses > 0, d$falseAlarms + d$correctRejections > 0)
  m <- min(pmin(pr, 1 - pr)[trials & is.finite(pr)], 1)
  structure(c(energy = relative(fast$energy, exact$energy, max(abs(exact$energy), 1e-300)),
    gradient = relative(fast$gradient, exact$gradient,
                        rep(finite_max(exact$gradient), length(exact$gradient))),
    logLik = relative(fast$logLik, exact$logLik, max(abs(exact$logLik), 1e-300)),
    predicted = relative(fast$predicted, exact$predicted, pmax(exact$predicted, 1e-300))),
    m = m)
}

# Non-finite values must match whatever m; a probability that rounds to 0
# or 1 (m = 0) leaves no digit to bound.
expect_within_bound <- function(dev, label) {
  expect_true(all(is.finite(dev)), label = paste(label, "(same non-finite values)"))
  bound <- 1e-12 + 4 * .Machine$double.eps / attr(dev, "m")
  expect_lte(max(dev / bound), 1, label = label)
}

test_that("fast and exact agree within the bound on the fixture's table of cases", {
  # the table has every model type, useZ, flag set and block set, and the
  # edge points (K at 0 and N, extreme guessing and attention)
  for (cs in readRDS(bit_identity_fixture())) {
    if (length(cs$d$hits) == 0L) next
    blockSets <- c(list(NULL), if (!is.null(cs$blocks)) list(cs$blocks))
    for (k in seq_along(cs$params)) for (bl in blockSets)
      expect_within_bound(fast_deviation(cs$params[[k]], cs$d, bl),
                        sprintf("%s, point %d", cs$label, k))
  }
})

test_that("fast and exact agree at kinks, zero counts and extreme probabilities", {
  set.seed(2601)
  for (type in 0:2) for (useZ in 0:1) for (nRows in c(1L, 3L, 13L, 258L)) {
    d <- random_design(nRows = nRows, useZ = useZ, modelType = type)
    # many zero counts, and rows with all trials in one outcome
    zero <- runif(nRows) < 0.3
    d$hits[zero] <- 0L
    d$misses[!zero & runif(nRows) < 0.3] <- 0L
    d$falseAlarms[runif(nRows) < 0.3] <- 0L
    d$correctRejections[runif(nRows) < 0.3] <- 0L
    n <- layout_length(d)
    label <- sprintf("type %d, useZ %d, %d rows", type, useZ, nRows)
    starts <- layout_starts(d)["K", ]
    k_levels <- unlist(lapply(which(!is.na(starts)), function(j)
      starts[j] + seq_len(d$levelsK[j]) - 1L))
    for (point in 1:7) {
      p <- random_params(d, sdLevels = 2)
      if (point == 2) p <- p * 12  # logistic arguments far out: probabilities near 0 and 1
      if (point == 3) p[1:2] <- c(40, -40)
      # every capacity on a kink: K = 0, K = N - 1 or N for the rows of set size 3 and 4
      if (point >= 5) p[k_levels] <- 0
      if (point >= 5) p[1] <- c(0, 3, 4)[point - 4]
      expect_within_bound(fast_deviation(p, d), paste(label, "point", point))
    }
  }
})

test_that("fast and exact agree where Z or G takes its logistic values per level", {
  # one effect alone in Z or G with weights 1: the fast pass computes the
  # levels' logistic values once; 600 rows make three chunks, and a weight
  # other than 1 in the second one sends that chunk down the per-row path
  set.seed(2602)
  for (type in 0:2) for (useZ in 0:1) for (shared in c(FALSE, TRUE)) {
    d <- random_design(nRows = 600L, levelsK = c(3L, 2L), levelsZ = c(0L, 5L),
                       levelsG = if (shared) c(0L, 5L) else c(7L, 0L), useZ = useZ,
                       modelType = type, weights = FALSE)
    d$levelIndex[, 2] <- sort(d$levelIndex[, 2])  # runs of one level, and groups across two
    d$hits[runif(600) < 0.2] <- 0L
    label <- sprintf("type %d, useZ %d, %s", type, useZ,
                     if (shared) "Z and G from one effect" else "G from the first effect")
    starts <- layout_starts(d)["K", ]
    k_levels <- unlist(lapply(which(!is.na(starts)), function(j)
      starts[j] + seq_len(d$levelsK[j]) - 1L))
    g_mean <- if (useZ) 3L else 2L
    for (point in 1:6) {
      # points 4 to 6 from the first one: every capacity at or above its set
      # size (d = 1), with attention near 1 (point 4) or exactly 1 (point 5,
      # with Z), and guessing exactly 0 in every level (point 6)
      p <- if (point <= 3) random_params(d, sdLevels = 2) else first
      if (point == 1) first <- p
      if (point == 2) p <- p * 12
      if (point >= 4) p[c(1, k_levels)] <- c(8, rep(0, length(k_levels)))
      if (point %in% 4:5 && useZ) p[2] <- c(30, 40)[point - 3]
      if (point == 6) p[g_mean] <- -800
      if (point == 3) d$effectWeight[300, ] <- 1.5
      expect_within_bound(fast_deviation(p, d), paste(label, "point", point))
    }
  }
})

test_that("far out, fast and exact differ only as the probabilities' conditioning allows", {
  # logistic arguments 2 to 12 times their usual spread, over seeds: the
  # deviation grows as probabilities near 0 or 1, and no more than the bound
  for (seed in 1:6) for (type in 0:2) {
    set.seed(seed)
    d <- random_design(nRows = 258L, useZ = 1L, modelType = type)
    p <- random_params(d, sdLevels = 2)
    for (scale in c(2, 4, 12))
      expect_within_bound(fast_deviation(p * scale, d),
                          sprintf("seed %d, type %d, scale %g", seed, type, scale))
  }
})

test_that("the fast evaluation runs where the processor has AVX2 and FMA", {
  skip_if(is.null(.Call("RVectorMath", 1, 0L, 1L, PACKAGE = "Ressel")),
          "no AVX2 and FMA here: the fit uses the exact evaluation")
  d <- example_design(nParticipants = 8L)
  p <- d$params
  expect_false(identical(energy_gradient(p, d, NULL, 1L), energy_gradient(p, d, NULL, 2L)))
})

test_that("control$exact = TRUE gives the draws of the build before the fast evaluation", {
  skip_if_not(R.version$arch == "x86_64" && grepl("linux", R.version$os),
              "the fixture's bits are those of x86-64 Linux")
  skip_if_not(same_libm(), "this machine's exp and log round differently from the fixture's")
  expect_identical(exact_draws(list(exact = TRUE)),
                   readRDS(test_path("fixtures", "exact-draws.rds")))
})

test_that("the sampler's exact setting chooses the evaluation of its trajectories", {
  d <- example_design(nParticipants = 2L)
  ll <- function(res) apply(res$draws, 2, call_log_lik, d = d)
  for (trajectory in c("nuts", "static")) {
    settings <- list(trajectory = trajectory)
    exact <- run_nuts(d, d$params, 30L, 20L, c(settings, exact = 1L))
    fast <- run_nuts(d, d$params, 30L, 20L, c(settings, exact = 0L))
    # the exact pass gives the log likelihood entry point's bits; the fast
    # one the same values within the bound
    expect_identical(exact$logLik, ll(exact))
    expect_equal(fast$logLik, ll(fast), tolerance = 1e-12)
    if (!is.null(.Call("RVectorMath", 1, 0L, 1L, PACKAGE = "Ressel")))
      expect_false(identical(fast$logLik, ll(fast)))
  }
  expect_error(run_nuts(d, d$params, 5L, 5L, list(exact = 2L)),
               "'settings$exact' must be 0 or 1, not 2", fixed = TRUE)
})

# The convergence rule as the summary reports it.

slope_fit <- results_fit("slope")

test_that("the summary warns in print when the chains disagree, and reports divergences", {
  fit <- slope_fit
  fit$draws[, 2, "K"] <- fit$draws[, 2, "K"] + 5
  fit$diagnostics <- lapply(fit$diagnostics, function(d) {
    d$divergent <- c(1L, integer(nrow(d) - 1L))
    d
  })
  s <- summary(fit)
  expect_match(s$convergence, "R-hat above 1.01, worst K ")
  expect_match(s$convergence, "2 divergent transitions")
  expect_output(print(s), "Divergent transitions: 2 of")
  expect_output(print(s), "Warning: The chains may not have converged")
})

# posterior's diagnostics of one quantity's iterations x chains matrix.
posterior_diagnostics <- function(x) suppressWarnings(
  c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x)))

# The native diagnostics of every variable of a draws array, as quantities
# of one variable each.
native_of <- function(a, tail = TRUE) {
  n <- dim(a)[3]
  Ressel:::native_diagnostics(a, list(quantity = seq_len(n), param = seq_len(n),
                                      coef = rep(1, n)), n, tail = tail)
}

expect_close <- function(x, y) {
  x <- as.vector(x)
  y <- as.vector(y)
  expect_identical(is.na(x), is.na(y))
  ok <- !is.na(y)
  expect_lte(max(0, abs(x[ok] - y[ok]) / pmax(1, abs(y[ok]))), 1e-8)
}

test_that("the native diagnostics equal posterior's rhat(), ess_bulk() and ess_tail()", {
  set.seed(4)
  # draws of every kind posterior treats apart, at even and odd iteration
  # counts, with one chain and with the fewest iterations that have an ESS
  cases <- list(
    ar = function(n, C) stats::arima.sim(list(ar = 0.6), n * C),
    slow = function(n, C) stats::arima.sim(list(ar = 0.995), n * C),  # lags past the direct ones
    shifted = function(n, C) rnorm(n * C) + rep(c(1, numeric(C - 1)), each = n),
    ties = function(n, C) round(rnorm(n * C)),
    two_values = function(n, C) rep(c(0, 1), length.out = n * C),
    mass_at_zero = function(n, C) ifelse(runif(n * C) < 0.97, 0, rnorm(n * C)),
    signed_zero = function(n, C) sample(c(-0, 0, 1), n * C, TRUE),
    constant_chain = function(n, C) c(rep(5, n), rnorm(n * (C - 1))),
    constant = function(n, C) rep(2, n * C),
    tiny_spread = function(n, C) rnorm(n * C) * 1e-17,
    na = function(n, C) replace(rnorm(n * C), 3, NA),
    infinite = function(n, C) replace(rnorm(n * C), 1, Inf),
    top_tied = function(n, C) c(rep(1, n * C - 2), 2, 3))
  for (dims in list(c(1000, 4), c(999, 3), c(201, 1), c(6, 2), c(5, 2), c(4, 1))) {
    a <- array(vapply(cases, function(f) as.numeric(f(dims[1], dims[2])),
                      numeric(prod(dims))), c(dims, length(cases)))
    got <- native_of(a)
    for (j in seq_along(cases)) {
      x <- matrix(a[, , j], dims[1], dims[2])
      expect_close(got[j, ], posterior_diagnostics(x))
    }
  }
})

test_that("quantities combine variables in place, through the logistic function, from either layout", {
  set.seed(5)
  a <- array(rnorm(400 * 3 * 3), c(400, 3, 3))
  a[, 2, 1] <- a[, 2, 1] + 0.3
  terms <- list(quantity = c(1, 2, 2, 3), param = c(2, 1, 3, 1), coef = c(1, 0.5, -2, 1))
  got <- Ressel:::native_diagnostics(a, terms, 3, logistic = c(FALSE, TRUE, TRUE))
  oracle <- list(a[, , 2], stats::plogis(0.5 * a[, , 1] - 2 * a[, , 3]), stats::plogis(a[, , 1]))
  for (q in 1:3) expect_close(got[q, ], posterior_diagnostics(oracle[[q]]))
  chains <- lapply(1:3, function(c) list(draws = t(a[, c, ])))
  expect_identical(Ressel:::native_diagnostics(chains, terms, 3, logistic = c(FALSE, TRUE, TRUE)),
                   got)
  bad <- list(
    list(terms = list(quantity = 1, param = 4, coef = 1), "quantityParam"),
    list(terms = list(quantity = 1, param = 0, coef = 1), "quantityParam"))
  for (b in bad)
    expect_error(Ressel:::native_diagnostics(a, b$terms, 1), b[[2]])
  expect_error(Ressel:::native_call("RConvergenceDiagnostics", list(
    draws = list(a[1:10]), strides = c(400 * 3, 1, 400), nVariables = 3L,
    nIterations = 400L, nChains = 3L, quantityStart = c(0L, 1L), quantityParam = 0L,
    quantityCoef = 1, quantityTransform = 0L, tail = 1L)), "'draws' is shorter")
})

test_that("the check of a fit equals posterior on its parameters and on every cell", {
  fit <- slope_fit
  fit$draws[, 2, "K[participant:b]"] <- fit$draws[, 2, "K[participant:b]"] + 3
  cells <- Ressel:::cell_terms(fit$model)
  got <- Ressel:::native_diagnostics(fit$draws, cells$terms, length(cells$name),
                                     cells$logistic)
  # oracle: the cells as capacity(), attention() and guessing() give them
  want <- do.call(rbind, lapply(c("K", "Z", "G"), function(f) {
    a <- Ressel:::cell_draws(fit, f, NULL)$draws
    t(vapply(seq_len(dim(a)[3]), function(j) posterior_diagnostics(a[, , j]), numeric(3)))
  }))
  expect_close(got, unname(want))
  expect_identical(cells$name, unlist(lapply(c("K", "Z", "G"), function(f)
    dimnames(Ressel:::cell_draws(fit, f, NULL)$draws)[[3]])))
  vars <- dimnames(fit$draws)[[3]]
  lev <- function(p) fit$draws[, , p]
  expect_close(native_of(fit$draws)[, 1:2], t(vapply(vars, function(p)
    posterior_diagnostics(lev(p))[1:2], numeric(2))))
})

test_that("the cells' check names the cells whose chains disagree, from either source", {
  fit <- slope_fit
  fit$draws[, 2, "K[participant:b]"] <- fit$draws[, 2, "K[participant:b]"] + 3
  # oracle: each cell's capacity in plain R, grand mean + levels + slope
  d <- fit$model$data
  lev <- function(p) fit$draws[, , p]
  rhat <- vapply(seq_len(nrow(d)), function(i)
    posterior::rhat(lev("K") + lev(sprintf("K[participant:%s]", d$participant[i])) +
                      lev("K[x]") * d$x[i]), 0)
  bad <- unique(sprintf("K[%s,%s]", d$participant, d$x)[rhat > 1.01])
  expect_true(all(sprintf("K[b,%g]", c(-1, 0, 2)) %in% bad))

  msg <- Ressel:::cell_failures(fit$model, fit$draws)
  expect_match(msg, "capacity() K[b,", fixed = TRUE)
  # the three worst named are participant b's
  named <- regmatches(msg, gregexpr("K\\[[^]]*\\]", msg))[[1]]
  expect_setequal(named, sprintf("K[b,%g]", c(-1, 0, 2)))
  chains <- lapply(1:2, function(c) list(draws = t(fit$draws[, c, ])))
  expect_identical(Ressel:::cell_failures(fit$model, chains), msg)
  vars <- dimnames(fit$draws)[[3]]
  expect_identical(as.vector(Ressel:::rule_failures(fit$model, chains)),
                   c(Ressel:::convergence_failures(
                       vars, vapply(vars, function(p) posterior::rhat(lev(p)), 0),
                       vapply(vars, function(p) posterior::ess_bulk(lev(p)), 0), 2), msg))
})

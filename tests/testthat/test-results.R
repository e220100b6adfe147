# Fixtures: a design with a participant factor and a numeric slope on K, and
# one with a factor x factor term, as count data simulated from the model.

slope_model <- function() {
  d <- expand.grid(participant = factor(c("a", "b", "c")), x = c(-1, 0, 2),
                   setSize = c(3L, 6L))
  d <- d[-(1:2), ]  # unbalanced: participant a lacks x = -1 at set size 3
  simulated_counts(d, list(K ~ participant + x, Z ~ 1, G ~ participant),
    c(K = 3, Z = 2, G = -0.3, "K[participant:a]" = 0.4, "K[participant:b]" = 0,
      "K[participant:c]" = -0.4, "G[participant:a]" = 0, "G[participant:b]" = 0.3,
      "G[participant:c]" = -0.3, "K[x]" = 0.4), seed = 2)
}

factor_model <- function() {
  d <- expand.grid(a = factor(c("a1", "a2")), b = factor(c("b1", "b2", "b3")),
                   setSize = c(2L, 4L, 6L))
  p <- c(K = 3, Z = 2.5, G = 0, "K[a:a1]" = 0.3, "K[a:a2]" = -0.3,
         "K[b:b1]" = -0.5, "K[b:b2]" = 0, "K[b:b3]" = 0.5)
  inter <- outer(c("a1", "a2"), c("b1", "b2", "b3"), paste, sep = ":")
  p[sprintf("K[a:b:%s]", inter)] <- c(0.2, -0.2, 0, 0, -0.2, 0.2)
  simulated_counts(d, list(K ~ a * b, Z ~ 1, G ~ 1), p, seed = 3)
}

slope_fit <- quick_fit(slope_model())
factor_fit <- quick_fit(factor_model())

# Stacked draws of one named parameter.
draw_of <- function(fit, name) as.vector(fit$draws[, , name])

test_that("capacity and guessing per cell equal grand mean plus the cell's effects per draw", {
  fit <- slope_fit
  d <- fit$model$data
  # slope in the cells: K + participant level + slope * x
  k <- capacity(fit, by = ~ participant + x, summary = FALSE)
  cells <- attr(k, "cells")
  expect_equal(nrow(cells), nrow(unique(d[c("participant", "x")])))
  for (i in seq_len(nrow(cells))) {
    want <- draw_of(fit, "K") +
      draw_of(fit, sprintf("K[participant:%s]", cells$participant[i])) +
      draw_of(fit, "K[x]") * cells$x[i]
    expect_equal(as.vector(k[, i]), want)
  }
  # slope averaged over the cell's rows (a has fewer rows at x = -1)
  k <- capacity(fit, by = ~ participant, summary = FALSE)
  for (lev in c("a", "b", "c")) {
    xbar <- mean(d$x[d$participant == lev])
    want <- draw_of(fit, "K") + draw_of(fit, sprintf("K[participant:%s]", lev)) +
      draw_of(fit, "K[x]") * xbar
    expect_equal(as.vector(k[, sprintf("K[%s]", lev)]), want)
  }
  g <- guessing(fit, by = "participant", summary = FALSE)
  expect_equal(as.vector(g[, "G[b]"]),
               plogis(draw_of(fit, "G") + draw_of(fit, "G[participant:b]")))
  z <- attention(fit, by = ~ 1, summary = FALSE)
  expect_equal(as.vector(z), plogis(draw_of(fit, "Z")))
})

test_that("capacity of a factor x factor term adds both main levels and the interaction level", {
  fit <- factor_fit
  tab <- capacity(fit, prob = 0.8)
  expect_named(tab, c("a", "b", "mean", "sd", "q10", "q90"))
  expect_equal(nrow(tab), 6L)
  for (i in seq_len(nrow(tab))) {
    a <- as.character(tab$a[i])
    b <- as.character(tab$b[i])
    v <- draw_of(fit, "K") + draw_of(fit, sprintf("K[a:%s]", a)) +
      draw_of(fit, sprintf("K[b:%s]", b)) +
      draw_of(fit, sprintf("K[a:b:%s:%s]", a, b))
    expect_equal(tab$mean[i], mean(v))
    expect_equal(tab$sd[i], sd(v))
    expect_equal(c(tab$q10[i], tab$q90[i]), unname(quantile(v, c(0.1, 0.9))))
  }
  # a cell over a alone averages the b and interaction levels over its rows
  v <- draw_of(fit, "K") + draw_of(fit, "K[a:a2]") +
    rowMeans(sapply(c("b1", "b2", "b3"), function(b)
      draw_of(fit, sprintf("K[b:%s]", b)) + draw_of(fit, sprintf("K[a:b:a2:%s]", b))))
  expect_equal(capacity(fit, by = ~ a)$mean[2], mean(v))
})

test_that("cell functions refuse bad arguments by name", {
  expect_error(capacity(slope_fit, by = ~ nothing), "'by'.*'nothing'")
  expect_error(capacity(slope_fit, prob = 1.5), "'prob'")
  expect_error(capacity(slope_fit, summary = NA), "'summary'")
  expect_error(capacity(list()), "'fit' must be a ressel_fit")
  no_z <- slope_fit
  no_z$model <- ressel_model(slope_fit$model$data, K ~ participant + x)
  expect_error(attention(no_z), "no attention")
})

test_that("log_lik summed over rows is the fit's log likelihood trace plus the binomial coefficients", {
  for (fit in list(slope_fit, factor_fit)) {
    d <- fit$model$data
    ll <- log_lik(fit)
    expect_equal(dim(ll), c(prod(dim(fit$draws)[1:2]), nrow(d)))
    coef <- sum(lchoose(d$hits + d$misses, d$hits) +
                  lchoose(d$falseAlarms + d$correctRejections, d$falseAlarms))
    expect_equal(rowSums(ll), as.vector(fit$log_lik) + coef, tolerance = 1e-10)
  }
})

test_that("loo and waic of a fit use its pointwise log likelihood", {
  skip_if_not_installed("loo")
  l <- suppressWarnings(loo::loo(slope_fit))
  expect_s3_class(l, "psis_loo")
  expect_equal(nrow(l$pointwise), nrow(slope_fit$model$data))
  w <- suppressWarnings(loo::waic(slope_fit))
  expect_equal(w$pointwise[, "elpd_waic"],
               unname(apply(log_lik(slope_fit), 2, function(x)
                 log(mean(exp(x))) - var(x))))
})

test_that("summary agrees with posterior's summarise_draws on the same draws", {
  fit <- slope_fit
  s <- summary(fit, prob = 0.8)
  ref <- posterior::summarise_draws(posterior::as_draws_array(fit$draws),
                                    "mean", "sd", "median",
                                    ~ posterior::quantile2(.x, probs = c(0.1, 0.9)),
                                    "rhat", "ess_bulk", "ess_tail")
  expect_equal(s$table$variable, ref$variable)
  for (v in c("mean", "sd", "median", "q10", "q90", "rhat", "ess_bulk", "ess_tail"))
    expect_equal(s$table[[v]], as.vector(ref[[v]]), info = v)
  expect_equal(summary(fit, families = "G")$table$variable,
               c("G", sprintf("G[participant:%s]", c("a", "b", "c"))))
  expect_equal(summary(fit, terms = ~ 1 + x)$table$variable, c("K", "Z", "G", "K[x]"))
  expect_equal(summary(fit, terms = ~ x)$table$variable, "K[x]")
  expect_equal(summary(fit, families = "K", terms = "participant")$table$variable,
               sprintf("K[participant:%s]", c("a", "b", "c")))
  expect_output(print(s), "Posterior summary \\(80% intervals\\)")
  expect_error(summary(fit, families = "Q"), "'families'")
  expect_error(summary(fit, terms = "condition"), "'terms'.*'condition'")
})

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

test_that("draws come out with their chains, names and block quantities", {
  fit <- slope_fit
  dims <- dim(fit$draws)
  a <- posterior::as_draws_array(fit)
  expect_equal(dim(a), dims)
  expect_equal(posterior::variables(a), fit$model$parameters$name)
  expect_equal(unname(unclass(a)[, 2, "K[x]"]), fit$draws[, 2, "K[x]"])
  df <- posterior::as_draws_df(fit)
  expect_equal(df$.chain, rep(seq_len(dims[2]), each = dims[1]))
  expect_equal(df$G, as.vector(fit$draws[, , "G"]))
  m <- posterior::as_draws_matrix(fit)
  expect_equal(posterior::nchains(m), dims[2])
  expect_equal(posterior::as_draws_array(posterior::as_draws(fit)), a)

  # a covariance fit carries its block quantities as named draws
  blk <- c("mean[participant:K]", "sd[participant:K]", "cov[participant:K,G]",
           "cor[participant:K,G]")
  fit$block_draws <- array(rnorm(prod(dims[1:2]) * 4), c(dims[1:2], 4),
                           dimnames = list(iteration = NULL, chain = NULL,
                                           variable = blk))
  fit$model$covariance <- list(term = "participant", families = c("K", "G"))
  expect_equal(posterior::variables(posterior::as_draws_array(fit)),
               c(fit$model$parameters$name, blk))
  expect_equal(posterior::as_draws_df(fit)[["cor[participant:K,G]"]],
               as.vector(fit$block_draws[, , 4]))
  expect_equal(posterior::variables(posterior::as_draws_matrix(fit, blocks = FALSE)),
               fit$model$parameters$name)
  expect_equal(summary(fit, families = "K", terms = "participant")$table$variable,
               c(sprintf("K[participant:%s]", c("a", "b", "c")), blk[1:2]))

  skip_if_not_installed("coda")
  mc <- coda::as.mcmc.list(fit, blocks = FALSE)
  expect_equal(coda::nchain(mc), dims[2])
  expect_equal(coda::niter(mc), dims[1])
  expect_equal(coda::varnames(mc), fit$model$parameters$name)
  expect_equal(as.vector(mc[[2]][, "K"]), fit$draws[, 2, "K"])
  expect_equal(stats::start(mc), fit$warmup + 1)
})

test_that("predictive intervals contain the observed rates of most rows of data simulated from the model", {
  fit <- factor_fit
  p <- predict(fit, seed = 1)
  f <- fitted(fit)
  inside <- c(p$observed_hit >= p$hit_q5 & p$observed_hit <= p$hit_q95,
              p$observed_false_alarm >= p$false_alarm_q5 &
                p$observed_false_alarm <= p$false_alarm_q95)
  expect_gt(mean(inside), 0.75)
  expect_equal(p$observed_hit, with(fit$model$data, hits / (hits + misses)))
  # predictive intervals hold the binomial noise on top of the fitted ones
  expect_true(all(p$hit_q95 - p$hit_q5 >= f$hit_q95 - f$hit_q5 - 1e-12))
  # fitted means are those of the model's predicted probabilities per draw
  S <- matrix(fit$draws, ncol = dim(fit$draws)[3],
              dimnames = list(NULL, dimnames(fit$draws)[[3]]))
  fa <- t(apply(S, 1, function(x) predicted(fit$model, x)$false_alarm))
  expect_equal(f$false_alarm, colMeans(fa))
  expect_identical(predict(fit, seed = 4), predict(fit, seed = 4))
  expect_error(predict(fit, newdata = fit$model$data), "unused argument: newdata")
})

test_that("replicated data keep the trials of every row and come from kept draws", {
  fit <- slope_fit
  d <- fit$model$data
  r <- simulate(fit, nsim = 3, seed = 1)
  expect_equal(nrow(r), 3 * nrow(d))
  expect_equal(unique(r$.sim), 1:3)
  expect_equal(r$hits + r$misses, rep(d$hits + d$misses, 3))
  expect_equal(r$falseAlarms + r$correctRejections,
               rep(d$falseAlarms + d$correctRejections, 3))
  expect_true(all(r$.draw %in% seq_len(prod(dim(fit$draws)[1:2]))))
  expect_identical(simulate(fit, nsim = 2, seed = 5), simulate(fit, nsim = 2, seed = 5))
  expect_error(simulate(fit, nsim = 0), "'nsim'")
})

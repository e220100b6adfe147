# Capacity, attention and guessing per cell against the draws they come from.

slope_fit <- results_fit("slope")
factor_fit <- results_fit("factor")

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

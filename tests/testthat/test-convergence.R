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

test_that("the cells' check names the cells whose chains disagree, in any block size and from either source", {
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

  src <- Ressel:::draws_source(fit$draws)
  msg <- Ressel:::cell_failures(fit$model, src)
  expect_match(msg, "capacity() K[b,", fixed = TRUE)
  # the three worst named are participant b's
  named <- regmatches(msg, gregexpr("K\\[[^]]*\\]", msg))[[1]]
  expect_setequal(named, sprintf("K[b,%g]", c(-1, 0, 2)))
  chains <- lapply(1:2, function(c) list(draws = t(fit$draws[, c, ])))
  expect_identical(Ressel:::cell_failures(fit$model, src, size = 1), msg)
  expect_identical(Ressel:::cell_failures(fit$model, Ressel:::draws_source(chains)), msg)
  vars <- dimnames(fit$draws)[[3]]
  expect_identical(as.vector(Ressel:::rule_failures(fit$model, chains)),
                   c(Ressel:::convergence_failures(
                       vars, vapply(vars, function(p) posterior::rhat(lev(p)), 0),
                       vapply(vars, function(p) posterior::ess_bulk(lev(p)), 0), 2), msg))
})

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

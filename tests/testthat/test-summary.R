# The summary of a fit against posterior's own summaries.

slope_fit <- results_fit("slope")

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

test_that("the summary leads with the cells, keeps them, and shows raw parameters on request", {
  fit <- questionFit()
  s <- summary(fit)
  expect_equal(s$cells, Ressel:::marginal_cells(fit, 0.9))
  expect_identical(fit$cache$summary$cells, s$cells)
  out <- capture.output(print(s))
  expect_true(all(nchar(out) <= 80))
  expect_match(out, "Capacity K \\(items\\) by term level", all = FALSE)
  expect_match(out, "parameters = \"raw\"", all = FALSE, fixed = TRUE)
  expect_identical(as.data.frame(s), s$cells)
  all_rows <- capture.output(print(s, n = Inf))
  expect_false(any(grepl("more row", all_rows)))
  raw <- summary(fit, parameters = "raw", terms = "condition")
  expect_identical(as.data.frame(raw), raw$table)
  expect_match(capture.output(print(raw)), "trade off", all = FALSE)
  expect_equal(summary(fit, families = "G", terms = "1")$cells$term, "(all rows)")
  # a kept summary never outlives a change of the draws
  moved <- fit
  moved$draws[, , "K"] <- moved$draws[, , "K"] + 1
  expect_equal(summary(moved)$cells$mean[1], s$cells$mean[1] + 1)
  expect_error(summary(fit, parameters = "all"), "'parameters'")
})

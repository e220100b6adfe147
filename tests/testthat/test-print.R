# Printouts stay within 80 columns and a screen.

test_that("print(fit) fits 80 columns, limits rows per family and says how to see all", {
  fit <- questionFit()
  out <- capture.output(print(fit))
  expect_true(all(nchar(out) <= 80))
  expect_match(out, "print(summary(fit), n = Inf)", fixed = TRUE, all = FALSE)
  fewer <- capture.output(print(summary(fit), n = 2))
  rows_k <- grep("^ participant", fewer)
  expect_lte(length(rows_k), 6L)  # at most 2 rows of each of the three families
  expect_error(print(fit, digits = "a"), "'digits'")
})

test_that("a fit with too few draws prints no convergence verdict", {
  d <- droplevels(subset(change_detection, participant == "p01"))
  suppressWarnings(expect_warning(
    fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 5, seed = 1),
    "Too few draws to judge convergence: 3 kept draws per chain"))
  for (x in list(fit, summary(fit), summary(fit, parameters = "raw"))) {
    out <- paste(capture.output(print(x)), collapse = " ")
    expect_match(out, "Too few draws to judge convergence: 3 kept draws per chain")
    expect_no_match(out, "Inf|Largest R-hat|Warning|converged")
  }
})

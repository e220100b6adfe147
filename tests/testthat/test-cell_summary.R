test_that("the cell table holds every family's term levels on the natural scale", {
  fit <- questionFit()
  tab <- Ressel:::marginal_cells(fit, prob = 0.9)
  expect_equal(unique(tab$family), c("K", "Z", "G"))
  k <- tab[tab$family == "K", ]
  expect_equal(k$term, c("(all rows)", "condition", "condition", rep("participant", 3)))
  by_cond <- capacity(fit, by = ~ condition)
  expect_equal(k$mean[2:3], by_cond$mean)
  expect_equal(k$q95[2:3], by_cond$q95)
  g <- tab[tab$family == "G" & tab$term == "participant", ]
  expect_equal(g$mean, guessing(fit, by = ~ participant)$mean)
  expect_true(all(g$mean > 0 & g$mean < 1))
  out <- capture.output(Ressel:::print_cells(tab, 0.9, n = 3))
  expect_true(all(nchar(out) <= 80))
  expect_true(any(grepl("3 more rows of K", out)))
  expect_match(out[length(out)], "n = Inf", fixed = TRUE)
})

# Planning by simulation: precision grows with participants; the plan is
# reproducible and leaves the caller's stream alone; bad designs are
# refused by argument.

test_that("intervals shrink as participants grow, reproducibly", {
  set.seed(9)
  before <- stats::runif(1)
  set.seed(9)
  plan <- function() plan_study(participants = c(3, 14), trials = 12, set_sizes = c(3, 6),
                                conditions = c("uncued", "cued"), effect = 1,
                                replicates = 3, seed = 4, chains = 2, iter = 400)
  a <- plan()
  expect_identical(stats::runif(1), before)
  s <- a$summary
  expect_setequal(s$quantity, c("K[uncued]", "K[cued]", "K[cued - uncued]"))
  for (q in unique(s$quantity)) {
    w <- s$width[s$quantity == q]
    expect_lt(w[2], w[1])
  }
  # the contrast's truth is the effect put in
  r <- a$replicates
  expect_equal(r$truth[r$quantity == "K[cued - uncued]"], rep(1, 6))
  expect_identical(plan()$replicates, r)
  expect_s3_class(plot(a), "ggplot")
  expect_output(print(a), "coverage")
})

test_that("a fit's posterior gives the population values", {
  fit <- questionFit()
  p <- plan_study(participants = 3, trials = 8, set_sizes = c(3, 6), fit = fit,
                  replicates = 2, seed = 1, chains = 2, iter = 300)
  expect_setequal(unique(p$replicates$quantity), c("K[uncued]", "K[cued]", "K[cued - uncued]"))
  # the truths are the fit's condition capacities plus the simulated participants
  k <- capacity(fit, by = ~ condition)
  expect_lt(max(abs(p$replicates$truth[p$replicates$quantity == "K[cued]"] - k$mean[2])), 2)
  # the simulated studies take the fit's task format unless told otherwise
  wd <- quiet(update(fit, type = "whole_display", iter = 300))
  plan <- function(...) plan_study(participants = 3, trials = 8, set_sizes = c(3, 6), fit = wd,
                                   replicates = 1, seed = 1, chains = 1, iter = 200, ...)
  expect_identical(plan()$replicates[-(1:3)], plan(type = "whole_display")$replicates[-(1:3)])
})

test_that("bad designs are refused naming the argument", {
  cases <- list(
    list(list(participants = 10, trials = 0), "'trials' must be whole numbers of at least 2"),
    list(list(participants = 1, trials = 10), "'participants' must be whole numbers of at least 2"),
    list(list(participants = 10, trials = 10, conditions = "a"), "'conditions'"),
    list(list(participants = 10, trials = 10, sd = c(K = 1)), "'sd'"),
    list(list(participants = 10, trials = 10, replicates = 0), "'replicates'"))
  for (cs in cases) expect_error(do.call(plan_study, cs[[1]]), cs[[2]], fixed = TRUE)
})

# Reading the data frame into the condition table.

trials <- trial_fixture()

test_that("trial-level and count input of one experiment give identical models", {
  counts <- counts_of(trials)
  args <- list(K ~ condition + participant, Z ~ participant, G ~ x,
               type = "whole_display", covariance = "participant",
               covariance_mean = "free")
  mt <- do.call(ressel_model, c(list(trials), args))
  mc <- do.call(ressel_model, c(list(counts), args, list(
    counts = c(hits = "H", misses = "M", falseAlarms = "FA",
               correctRejections = "CR"))))
  for (k in c("data", "run", "blocks", "parameters", "effects",
              "effect_levels", "covariance"))
    expect_identical(mt[[k]], mc[[k]], label = k)
  expect_identical(mt$shape, "trials")
  expect_identical(mc$shape, "counts")
  expect_identical(sum(mt$run$hits, mt$run$misses, mt$run$falseAlarms,
                       mt$run$correctRejections), nrow(trials))
  expect_identical(nobs(mt), nrow(trials))
  # duplicated count rows are added up
  mc2 <- ressel_model(rbind(counts, counts), K ~ condition, counts = c(
    hits = "H", misses = "M", falseAlarms = "FA", correctRejections = "CR"))
  expect_identical(mc2$run$hits, 2L * ressel_model(trials, K ~ condition)$run$hits)
})

test_that("change and response may be logical, 0/1 or two-level factors", {
  ref <- ressel_model(trials, K ~ participant)$run
  recoded <- transform(trials, change = as.integer(change),
                       response = factor(ifelse(response, "yes", "no")))
  expect_identical(ressel_model(recoded, K ~ participant)$run, ref)
  # a declared second level counts even when no trial has it
  none <- transform(trials, response = factor(rep("no", nrow(trials)), c("no", "yes")))
  expect_identical(ressel_model(none, K ~ participant)$run$hits, rep(0L, 6))
  renamed <- setNames(trials, sub("setSize", "n", names(trials)))
  expect_identical(ressel_model(renamed, K ~ participant, set_size = "n")$run, ref)
})

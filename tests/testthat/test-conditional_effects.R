test_that("conditional effects are the cell means of each variable and plot per effect", {
  fit <- questionFit()
  ce <- conditional_effects(fit, effects = c("condition", "condition:participant"))
  expect_s3_class(ce, "ressel_conditional_effects")
  expect_equal(ce$condition, capacity(fit, by = ~ condition))
  # plain-R oracle: the cued cell averages its rows' capacities per draw
  both <- ce[["condition:participant"]]
  expect_equal(nrow(both), 6L)
  expect_equal(mean(both$mean[both$condition == "cued"]),
               ce$condition$mean[ce$condition$condition == "cued"], tolerance = 1e-8)
  g <- conditional_effects(fit, effects = "participant", family = "G", prob = 0.5)
  expect_true(all(g$participant$mean > 0 & g$participant$mean < 1))
  expect_named(g$participant, c("participant", "mean", "sd", "q25", "q75"))
  expect_output(print(ce), "Capacity K \\(items\\) of condition")
  plots <- withr::with_tempfile("f", fileext = ".pdf", {
    grDevices::pdf(f); on.exit(grDevices::dev.off())
    plot(ce)
  })
  expect_length(plots, 2L)
  expect_s3_class(plots[[2]], "ggplot")
})

test_that("conditional effects refuse what they cannot show", {
  fit <- questionFit()
  cases <- list(
    list(list(effects = "block"), "'by': 'block' is not a variable"),
    list(list(effects = "a:b:c"), "joins more than two variables"),
    list(list(family = "X"), "'family' must be"),
    list(list(prob = 2), "prob"),
    list(list(bogus = 1), "unused argument: bogus"))
  for (case in cases)
    expect_error(do.call(conditional_effects, c(list(fit), case[[1]])), case[[2]])
})

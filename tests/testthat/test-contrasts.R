# Cell quantities by hand from the parameter draws: every participant saw
# every condition and set size, so a condition's capacity is the grand
# mean, the condition's level and the mean of the participants' levels.
handCells <- function(fit) {
  x <- as.matrix(fit, blocks = FALSE)
  parts <- sprintf("K[participant:p0%d]", 1:3)
  list(
    cued = x[, "K"] + x[, "K[condition:cued]"] + rowMeans(x[, parts]),
    uncued = x[, "K"] + x[, "K[condition:uncued]"] + rowMeans(x[, parts]),
    K_part = x[, "K"] + rowMeans(x[, c("K[condition:uncued]", "K[condition:cued]")]) +
      x[, parts],
    G_part = plogis(x[, "G"] + x[, sprintf("G[participant:p0%d]", 1:3)]))
}

test_that("cell contrasts are differences of the cells' draws", {
  fit <- questionFit()
  h <- handCells(fit)
  diff <- h$cued - h$uncued
  got <- cell_contrasts(fit, "K", by = ~ condition, prob = 0.8)
  expect_equal(got$contrast, "cued - uncued")
  expect_equal(unlist(got[1, c("mean", "sd", "q10", "q90", "prob_positive")]),
               c(mean = mean(diff), sd = sd(diff),
                 q10 = quantile(diff, 0.1, names = FALSE),
                 q90 = quantile(diff, 0.9, names = FALSE),
                 prob_positive = mean(diff > 0)))
  g <- cell_contrasts(fit, "G", by = "participant")
  expect_equal(g$contrast, c("p02 - p01", "p03 - p01", "p03 - p02"))
  d32 <- h$G_part[, 3] - h$G_part[, 2]
  expect_equal(g$mean[3], mean(d32))
  expect_equal(g$evidence_ratio[3], mean(d32 > 0) / mean(d32 <= 0))
  per <- cell_contrasts(fit, "K", by = ~ condition, per = ~ participant)
  expect_equal(per$participant, factor(c("p01", "p02", "p03")), ignore_attr = TRUE)
  # an additive model: the same difference in every participant
  expect_equal(per$mean, rep(mean(diff), 3))
  chosen <- cell_contrasts(fit, "G", by = "participant", pairs = list(c("p01", "p03")))
  expect_equal(chosen$mean, -g$mean[2])
})

test_that("cell contrasts and rankings refuse what they cannot compare", {
  fit <- questionFit()
  expect_error(cell_contrasts(fit, "K"), "'by' must name")
  expect_error(cell_contrasts(fit, "X", by = ~ condition), "'family'")
  expect_error(cell_contrasts(fit, "K", by = ~ condition, per = ~ condition), "share")
  expect_error(cell_contrasts(fit, "K", by = ~ condition, pairs = list(c("cued", "cue"))),
               "'cue' is not a cell")
  expect_warning(z <- cell_contrasts(fit, "Z", by = ~ condition), "Z has no term with condition")
  expect_equal(z$mean, 0)
  expect_error(rank_cells(fit, "K", k = 4), "'k' must be")
  expect_error(rank_cells(fit, "K", by = ~ 1), "single cell")
})

test_that("rankings count the draws in which each cell is lowest", {
  fit <- questionFit()
  k <- handCells(fit)$K_part
  r <- t(apply(k, 1, rank))
  got <- rank_cells(fit, "K", k = 2)
  o <- match(as.character(got$participant), c("p01", "p02", "p03"))
  expect_equal(got$prob_first, colMeans(r == 1)[o], ignore_attr = TRUE)
  expect_equal(got$prob_top_k, colMeans(r <= 2)[o], ignore_attr = TRUE)
  expect_equal(got$mean, colMeans(k)[o], ignore_attr = TRUE)
  expect_true(all(diff(got$rank) >= 0))
  top <- rank_cells(fit, "K", highest = TRUE)
  expect_equal(top$prob_first, colMeans(r == 3)[match(as.character(top$participant),
                                                       c("p01", "p02", "p03"))],
               ignore_attr = TRUE)
})

test_that("hypotheses about cells match the draws, in brms's columns", {
  fit <- questionFit()
  h <- handCells(fit)
  diff <- h$cued - h$uncued
  x <- as.matrix(fit, blocks = FALSE)
  avg <- x[, "K"] + rowMeans(x[, 4:5]) + rowMeans(x[, 6:8])
  res <- hypothesis(fit, c("cued - uncued > 0", "G[p01] = G[p02]",
                           "0.5 < cued - uncued < 1.5", "K < 2"))
  tab <- res$hypothesis
  expect_named(tab, c("Hypothesis", "Estimate", "Est.Error", "CI.Lower", "CI.Upper",
                      "Evid.Ratio", "Post.Prob", "Star"))
  expect_equal(tab$Estimate[1], mean(diff))
  expect_equal(tab$Post.Prob[1], mean(diff > 0))
  expect_equal(c(tab$CI.Lower[1], tab$CI.Upper[1]),
               quantile(diff, c(0.05, 0.95), names = FALSE))
  d12 <- h$G_part[, 1] - h$G_part[, 2]
  expect_equal(c(tab$Estimate[2], tab$CI.Lower[2], tab$CI.Upper[2]),
               c(mean(d12), quantile(d12, c(0.025, 0.975), names = FALSE)))
  expect_true(is.na(tab$Post.Prob[2]))
  expect_equal(tab$Post.Prob[3], mean(diff > 0.5 & diff < 1.5))
  expect_equal(tab$Evid.Ratio[3], tab$Post.Prob[3] / (1 - tab$Post.Prob[3]))
  expect_equal(tab$Estimate[4], mean(avg - 2))
  expect_equal(tab$Post.Prob[4], mean(avg < 2))
  expect_output(print(res), "Evid.Ratio")
  expect_error(hypothesis(fit, "cued - uncued"), "no comparison")
  expect_error(hypothesis(fit, "cued > sometimes"), "'sometimes' is not a level")
  expect_error(hypothesis(fit, "cued == uncued"), "'='")
})

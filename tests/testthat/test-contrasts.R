# A printout as one line, its wrapping undone.
printed <- function(x) gsub("\\s+", " ", paste(capture.output(print(x)), collapse = " "))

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
  # R's ':' and functions of the draws would give a number from the wrong values
  expect_error(hypothesis(fit, "Z:cued - uncued > 0"), "'hypothesis'.*backticks")
  expect_error(hypothesis(fit, "range(cued) > 0"), "'hypothesis'.*2 values")
  expect_equal(hypothesis(fit, "`cued:p01` > K[p01]")$hypothesis$Estimate > 0,
               mean(h$cued) > mean(h$uncued))
})

test_that("averages over participants weigh them alike on unbalanced data", {
  d <- droplevels(subset(change_detection, participant %in% sprintf("p0%d", 1:4)))
  rows <- ressel_model(d, K ~ condition + participant, G ~ participant)$data
  # three of p01's uncued rows gone: the rows now over-represent p01 in cued
  gone <- which(rows$participant == "p01" & rows$condition == "uncued")[1:3]
  fit <- quick_fit(ressel_model(rows[-gone, ], K ~ condition + participant,
                                G ~ participant))
  x <- as.matrix(fit, blocks = FALSE)
  effect <- x[, "K[condition:cued]"] - x[, "K[condition:uncued]"]
  # the equal-weight contrast is the model's condition effect in every draw
  h <- hypothesis(fit, "cued - uncued > 0.5")
  expect_equal(h$samples$H1 + 0.5, unname(effect))
  got <- cell_contrasts(fit, "K", by = ~ condition)
  expect_equal(got$mean, mean(effect))
  expect_equal(got$q5, quantile(effect, 0.05, names = FALSE))
  # the row-weighted average, by hand from the kept rows
  kept <- rows[-gone, ]
  part <- x[, sprintf("K[participant:%s]", kept$participant)]
  cond <- x[, sprintf("K[condition:%s]", kept$condition)]
  by_row <- x[, "K"] + part + cond
  rw <- rowMeans(by_row[, kept$condition == "cued"]) -
    rowMeans(by_row[, kept$condition == "uncued"])
  expect_gt(abs(mean(rw) - mean(effect)), 0.01)
  expect_equal(cell_contrasts(fit, "K", by = ~ condition, weights = "rows")$mean, mean(rw))
  expect_equal(hypothesis(fit, "cued - uncued > 0", weights = "rows")$samples$H1, unname(rw))
  # capacity() by condition: the grand mean, the level and the mean of the
  # participants' levels
  cued <- x[, "K"] + x[, "K[condition:cued]"] +
    rowMeans(x[, sprintf("K[participant:p0%d]", 1:4)])
  expect_equal(capacity(fit, by = ~ condition)$mean[2], mean(cued))
  expect_error(capacity(fit, by = ~ condition, weights = "row"), "'weights' must be")
  expect_length(attr(got, "notes"), 0L)
  # a participant without uncued rows: the two cells average over different
  # participants, which the printout says
  none <- quick_fit(ressel_model(rows[!(rows$participant == "p01" & rows$condition == "uncued"), ],
                                 K ~ condition + participant, G ~ participant))
  expect_match(printed(cell_contrasts(none, "K", by = ~ condition)),
               "cued - uncued: the two cells average over different levels of participant")
})

test_that("contrasts compare with a chosen reference in the data's level order", {
  fit <- questionFit()
  default <- cell_contrasts(fit, "K", by = ~ condition)
  # the data's factor levels are uncued, cued
  expect_equal(default$contrast, "cued - uncued")
  ref <- cell_contrasts(fit, "K", by = ~ condition, reference = "cued")
  expect_equal(ref$contrast, "uncued - cued")
  expect_equal(ref$mean, -default$mean)
  g <- cell_contrasts(fit, "G", by = ~ participant, reference = "p02")
  expect_equal(g$contrast, c("p01 - p02", "p03 - p02"))
  expect_error(cell_contrasts(fit, "K", by = ~ condition, reference = "cue"),
               "'reference': 'cue' is not a cell")
  expect_error(cell_contrasts(fit, "K", by = ~ condition, reference = "cued",
                              pairs = list(c("cued", "uncued"))), "not both")
})

test_that("differences the model fixes at zero are said to be, not scored", {
  fit <- questionFit()
  # Z has no condition term: its conditions are equal in every draw
  z <- suppressWarnings(cell_contrasts(fit, "Z", by = ~ condition))
  expect_equal(unlist(z[c("mean", "sd", "prob_positive", "evidence_ratio")]),
               c(mean = 0, sd = 0, prob_positive = NA, evidence_ratio = NA))
  expect_match(printed(z), "fixes them at zero; they are no evidence either way")
  h <- hypothesis(fit, c("Z[cued] > Z[uncued]", "cued > uncued"), by = ~ condition)
  expect_equal(h$hypothesis$Post.Prob[1], NA_real_)
  expect_equal(h$hypothesis$Evid.Ratio[1], NA_real_)
  expect_false(is.na(h$hypothesis$Post.Prob[2]))
  expect_match(printed(h), "hypothesis 1 compares two values that the model fixes at zero")
  # equal cells share their rank in every draw instead of a coin flip each
  r <- rank_cells(fit, "Z", by = ~ condition)
  expect_equal(r$rank, c(1, 1))
  expect_equal(r$prob_first, c(1, 1))
  expect_match(printed(r), "Z[uncued], Z[cued] are equal in every draw", fixed = TRUE)
  # cells that differ keep their ranks
  expect_length(attr(rank_cells(fit, "K"), "notes"), 0)
})

test_that("cell tables print like the summary: three digits, no repeated rows", {
  fit <- questionFit()
  per <- cell_contrasts(fit, "K", by = ~ condition, per = ~ participant)
  # the table keeps every participant's row; the printout shows one
  expect_equal(nrow(per), 3L)
  out <- capture.output(print(per))
  expect_length(grep("cued - uncued", out), 1L)
  expect_match(printed(per), "identical for every participant by construction")
  # G has a participant term, but by participant and per condition there is
  # nothing to compare per condition: no note there
  g <- capture.output(print(cell_contrasts(fit, "G", by = ~ participant)))
  expect_length(grep("identical", g), 0L)
  tables <- list(capacity(fit), coef(fit)$G, rank_cells(fit, "K"), per,
                 cell_contrasts(fit, "G", by = ~ participant))
  for (tab in tables) {
    out <- capture.output(print(tab))
    expect_true(all(nchar(out) <= 80), label = out[1])
    # no number with a point has more than three significant digits
    num <- unlist(regmatches(out, gregexpr("[0-9]+\\.[0-9]+", out)))
    digits <- nchar(sub("^0+", "", sub(".", "", num, fixed = TRUE)))
    expect_true(all(digits <= 3), label = out[1])
  }
})

# The data check against plain aggregations of the data and against
# ressel_model(): every error it reports stops the model, and data with only
# warnings build.

check_of <- function(d, ...) check_data(d, participant = "participant",
                                        conditions = "condition", ...)

test_that("the bundled experiment has only its perfect cells to report, counted as plain R counts them", {
  d <- change_detection
  cells <- aggregate(cbind(miss = change & !response, fa = !change & response) ~
                       participant + condition + setSize, data = d, FUN = sum)
  n_perfect <- sum(cells$miss == 0 & cells$fa == 0)
  chk <- check_of(d)
  expect_s3_class(chk, "ressel_data_check")
  expect_equal(chk$level, "warning")
  expect_match(chk$problem, sprintf("^%d cells are perfect", n_perfect))
  expect_output(print(chk), "1 problem in the data \\(0 that stop a fit\\)")
  expect_output(print(check_of(d[d$setSize > 6 & d$participant == "p01", ])),
                "No problems")
})

test_that("each kind of problem is found, named in words, and errors are exactly what stops ressel_model()", {
  base <- appData()
  cases <- list(
    list("na set size", function(d) { d$setSize[c(3, 8)] <- NA; d },
         "error", "Rows 3, 8 have no set size"),
    list("text set size", function(d) { d$setSize <- as.character(d$setSize); d$setSize[5] <- "four"; d },
         "error", "not numeric: row 5 is not a number \\('four'\\)"),
    list("fractional set size", function(d) { d$setSize[2] <- 2.5; d },
         "error", "whole numbers of at least 1: row 2 has 2.5"),
    list("missing response", function(d) { d$response[4] <- NA; d },
         "error", "Row 4 has no value in column 'response'"),
    list("three responses", function(d) { d$response <- c("yes", "no", "maybe")[1 + (seq_len(nrow(d)) %% 3)]; d },
         "error", "'response' must say yes or no"),
    list("missing condition", function(d) { d$condition[7] <- NA; d },
         "error", "Row 7 has no value in column 'condition'"),
    list("no column", function(d) { d$setSize <- NULL; d },
         "error", "There is no column 'setSize'"),
    list("few trials", function(d) d[d$participant != "p01" | d$trial <= 40, ],
         "warning", "cells have fewer than 10 trials"),
    list("false alarms above hits", function(d) { p <- d$participant == "p02"; d$response[p] <- !d$change[p]; d },
         "warning", "1 participant reported a change more often .*p02 \\(100% false alarms, 0% hits\\)"))
  for (cs in cases) {
    d <- cs[[2]](base)
    chk <- check_of(d)
    hit <- grepl(cs[[4]], chk$problem)
    expect_true(any(hit), label = cs[[1]])
    expect_equal(chk$level[hit][1], cs[[3]], label = cs[[1]])
    built <- tryCatch(suppressMessages(ressel_model(d, K ~ condition + participant,
                                                    G ~ participant)),
                      error = function(e) e)
    expect_equal(inherits(built, "error"), any(chk$level == "error"), label = cs[[1]])
  }
})

test_that("all problems are listed at once, and few-trial cells match a plain count", {
  d <- appData()
  d$setSize[1] <- NA
  d$response[2] <- NA
  d$condition[3] <- NA
  chk <- check_of(d)
  expect_equal(sum(chk$level == "error"), 3)
  d <- appData()
  d <- d[d$participant != "p01" | d$trial <= 40, ]
  n <- aggregate(trial ~ participant + condition + setSize, data = d, FUN = length)
  chk <- check_of(d)
  expect_match(chk$problem, sprintf("^%d cells have fewer than 10 trials", sum(n$trial < 10)),
               all = FALSE)
})

test_that("count data: empty rows are a warning, bad counts an error", {
  d <- data.frame(participant = rep(c("a", "b"), each = 2), condition = "c",
                  setSize = c(2, 4, 2, 4), hits = c(20, 15, 0, 14),
                  misses = c(5, 10, 0, 11), falseAlarms = c(3, 6, 0, 5),
                  correctRejections = c(22, 19, 0, 20))
  chk <- check_of(d)
  expect_match(chk$problem, "^Row 3 has no trials", all = FALSE)
  d$hits[2] <- -1
  chk <- check_of(d)
  expect_match(chk$problem, "'hits' must hold whole numbers of at least 0: row 2", all = FALSE)
  expect_error(ressel_model(d, K ~ participant))
  expect_error(check_data(d, min_trials = "a"), "'min_trials'")
})

test_that("every problem that stops ressel_model() is one sentence, in trials and counts", {
  counts <- data.frame(participant = rep(c("a", "b"), each = 2), condition = "c",
                       setSize = c(2, 4, 2, 4), hits = c(20, 15, 9, 14),
                       misses = c(5, 10, 4, 11), falseAlarms = c(3, 6, 2, 5),
                       correctRejections = c(22, 19, 8, 20))
  big <- .Machine$integer.max
  rename <- function(d, to) { names(d)[names(d) == "condition"] <- to; d }
  # name, data, the sentence, the condition column
  cases <- list(
    list("infinite count", within(counts, hits[2] <- Inf),
         "^The count column 'hits' must hold whole numbers of at least 0: row 2 is not\\.$"),
    list("count too large for a row", within(counts, hits[1] <- big),
         "^The counts are too large: row 1 has more change or no-change trials than the integer range \\(2,147,483,647\\) allows\\.$"),
    list("counts adding up too far", within(counts, hits <- big %/% 3),
         "^The counts are too large: they add up to 2,863,311,643 trials"),
    list("no trials", within(counts, hits <- misses <- falseAlarms <- correctRejections <- 0),
         "^The data have no trials: every count is 0\\.$"),
    list("condition named like a count", rename(counts, "hit"),
         "^The column 'hit' has a name that the model's tables use", "hit"),
    list("trials: condition named like a count", rename(appData(), "misses"),
         "^The column 'misses' has a name that the model's tables use", "misses"),
    list("trials: numbers as text", within(appData(), setSize <- as.character(setSize)),
         "^The set size column 'setSize' holds text, not numbers"),
    list("trials: text with gaps", within(appData(), { setSize <- as.character(setSize); setSize[2] <- NA }),
         "^Row 2 has no set size"))
  for (cs in cases) {
    cond <- if (length(cs) > 3) cs[[4]] else "condition"
    chk <- check_data(cs[[2]], participant = "participant", conditions = cond)
    errors <- chk$problem[chk$level == "error"]
    expect_match(errors, cs[[3]], all = FALSE, label = cs[[1]])
    expect_no_match(errors, "rows? +are", label = cs[[1]])
    built <- tryCatch(suppressMessages(ressel_model(
      cs[[2]], stats::reformulate(c(cond, "participant"), response = "K"))),
      error = function(e) e)
    expect_s3_class(built, "error")
  }
  expect_error(check_data(appData(), participant = c("participant", "condition")),
               "'participant' must be one column name or NULL")
  expect_error(check_data(appData(), conditions = NA), "'conditions' must be column names")
})

trials <- trial_fixture()

# Each case: the model call, and the argument run and names expected of it,
# written from the condition table's columns (looked up by name).
test_that("formulas give the hand-built argument run and parameter names", {
  P <- c("p1", "p2", "p3")
  cases <- list(
    factors = list(
      args = list(K ~ condition + participant, G ~ participant,
                  fixed = list(K = "condition")),
      expect = function(t) list(
        levelIndex = cbind(match(t$condition, c("a", "b")), match(t$participant, P)),
        effectWeight = matrix(1, nrow(t), 2),
        levelsK = c(2L, 3L), levelsZ = c(0L, 0L), levelsG = c(0L, 3L),
        fixedK = c(1L, 0L), useZ = 0L,
        names = c("K", "G", "K[condition:a]", "K[condition:b]",
                  paste0("K[participant:", P, "]"),
                  paste0("G[participant:", P, "]")))),
    slope = list(
      args = list(K ~ x, Z ~ 1),
      expect = function(t) list(
        levelIndex = matrix(1L, nrow(t), 1), effectWeight = matrix(t$x),
        levelsK = 1L, levelsZ = 0L, levelsG = 0L, fixedK = 0L, useZ = 1L,
        names = c("K", "Z", "G", "K[x]"))),
    factor_by_factor = list(
      args = list(K ~ condition:participant),
      expect = function(t) list(
        levelIndex = cbind(match(paste(t$condition, t$participant),
                                 paste(rep(c("a", "b"), each = 3), P))),
        effectWeight = matrix(1, nrow(t), 1),
        levelsK = 6L, levelsZ = 0L, levelsG = 0L, fixedK = 0L, useZ = 0L,
        names = c("K", "G", paste0("K[condition:participant:",
                                   rep(c("a", "b"), each = 3), ":", P, "]")))),
    factor_by_slope = list(
      args = list(G ~ participant:x),
      expect = function(t) list(
        levelIndex = cbind(match(t$participant, P)), effectWeight = matrix(t$x),
        levelsK = 0L, levelsZ = 0L, levelsG = 3L, fixedK = 0L, useZ = 0L,
        names = c("K", "G", paste0("G[participant:x:", P, "]")))),
    shared = list(
      args = list(K ~ participant, Z ~ participant + condition, G ~ participant),
      expect = function(t) list(
        levelIndex = cbind(match(t$participant, P), match(t$condition, c("a", "b"))),
        effectWeight = matrix(1, nrow(t), 2),
        levelsK = c(3L, 0L), levelsZ = c(3L, 2L), levelsG = c(3L, 0L),
        fixedK = c(0L, 0L), useZ = 1L,
        names = c("K", "Z", "G", paste0(rep(c("K", "Z", "G"), each = 3),
                                        "[participant:", P, "]"),
                  "Z[condition:a]", "Z[condition:b]"))),
    covariance = list(
      args = list(K ~ participant, G ~ participant, covariance = "participant"),
      expect = function(t) list(
        levelIndex = cbind(match(t$participant, P)),
        effectWeight = matrix(1, nrow(t), 1),
        levelsK = 3L, levelsZ = 0L, levelsG = 3L, fixedK = 1L, useZ = 0L,
        names = c("K", "G", paste0(rep(c("K", "G"), each = 3),
                                   "[participant:", P, "]")),
        blocks = list(nCovBlocks = 1L, blockUnits = 3L, blockDims = 2L,
                      blockStart = matrix(c(2L, 5L), 1), # 0-based
                      blockMeanFree = matrix(0L, 1, 2), wishartDf = 3))))
  for (case in names(cases)) {
    m <- do.call(ressel_model, c(list(trials), cases[[case]]$args))
    e <- cases[[case]]$expect(m$data)
    r <- m$run
    storage.mode(e$levelIndex) <- "integer"
    expect_identical(names(r), c(
      "hits", "misses", "falseAlarms", "correctRejections", "setSize",
      "levelIndex", "effectWeight", "levelsK", "centerK", "fixedK", "levelsZ",
      "centerZ", "fixedZ", "levelsG", "centerG", "fixedG", "igShape", "igRate",
      "priorMeanK", "priorVarK", "priorMeanZ", "priorVarZ", "priorMeanG",
      "priorVarG", "useZ", "modelType"))
    for (k in c("levelIndex", "effectWeight", "levelsK", "levelsZ", "levelsG",
                "fixedK", "useZ"))
      expect_identical(r[[k]], e[[k]], label = paste(case, k))
    expect_identical(r$setSize, m$data$setSize, label = case)
    expect_identical(parameter_table(m)$name, e$names, label = case)
    expect_identical(parameter_table(m)$position, seq_along(e$names))
    expect_identical(m$n_params, length(e$names))
    expect_identical(m$blocks, e$blocks, label = case)
    # the core reads the layout: a full-length vector evaluates
    expect_true(is.finite(log_likelihood(m, rep(0.3, m$n_params))))
  }
})

test_that("the parameter table labels terms and levels as the data do", {
  m <- ressel_model(trials, K ~ condition:participant + x, G ~ participant:x)
  tab <- parameter_table(m)
  expect_identical(names(tab), c("name", "family", "term", "level", "position"))
  row <- tab[tab$name == "K[condition:participant:b:p3]", ]
  expect_identical(unlist(row[c("family", "term", "level")], use.names = FALSE),
                   c("K", "condition:participant", "b:p3"))
  expect_identical(tab$level[tab$name == "K[x]"], "x")
  expect_identical(tab$term[tab$name == "G[participant:x:p2]"], "participant:x")
  expect_true(all(is.na(tab[1:2, c("term", "level")])))
  # terms() puts main effects before interactions
  expect_identical(m$effects$kind, c("slope", "factor:factor", "factor:slope"))
})

test_that("terms are one effect per set of variables, in any order", {
  m <- ressel_model(trials, K ~ condition:participant, G ~ participant:condition)
  expect_identical(nrow(m$effects), 1L)
  expect_identical(m$run$levelsG, 6L)
  expect_true(all(m$effects[c("in_K", "in_G")]))
})

test_that("model types, flags and priors reach the run", {
  m <- ressel_model(trials, K ~ participant, Z ~ participant, type = "two_item",
                    center = list(Z = "participant"),
                    prior = ressel_prior(mean_K = 2, shape = 3))
  expect_identical(m$run$modelType, 2L)
  expect_identical(m$run$centerZ, 1L)
  expect_identical(m$run$centerK, 0L)
  expect_identical(c(m$run$priorMeanK, m$run$igShape), c(2, 3))
  expect_identical(ressel_model(trials, type = 1)$type_name, "whole_display")
  expect_identical(ressel_model(trials)$type_name, "single_probe")
})

test_that("print, summary and formula describe the model", {
  m <- ressel_model(trials, K ~ condition + participant, Z ~ participant,
                    G ~ participant, covariance = "participant",
                    fixed = list(K = "condition"))
  out <- capture.output(print(m))
  expect_match(out, "12 condition rows, 144 trials", all = FALSE)
  expect_match(out, "K ~ 1 \\+ condition \\(2, fixed\\) \\+ participant \\(3, covariance\\)",
               all = FALSE)
  expect_match(out, "covariance block: participant across K, Z, G, 3 units",
               all = FALSE)
  expect_match(capture.output(print(ressel_model(trials, K ~ 1))),
               "no attention", all = FALSE)
  expect_match(capture.output(print(ressel_model(trials, K ~ x, G ~ participant:x))),
               "K ~ 1 \\+ x \\(slope\\)|G ~ 1 \\+ participant:x \\(3 slopes\\)", all = FALSE)
  s <- summary(m)
  expect_identical(s$trials, 144L)
  expect_identical(as.vector(s$parameters), c(6L, 4L, 4L))
  expect_output(print(s), "Effects")
  expect_identical(names(formula(m)), c("K", "Z", "G"))
  expect_identical(names(formula(ressel_model(trials))), c("K", "G"))
})

test_that("unused factor levels are dropped with a message", {
  d <- trials
  d$participant <- factor(d$participant, c("p1", "p2", "p3", "p9"))
  expect_message(m <- ressel_model(d, K ~ participant), "unused level of 'participant': p9")
  expect_identical(m$run$levelsK, 3L)
})

test_that("bad input is an R error naming the argument or column", {
  counts <- counts_of(trials)
  cnt <- c(hits = "H", misses = "M", falseAlarms = "FA", correctRejections = "CR")
  with_counts <- function(...) {
    d <- counts
    for (a in list(...)) d[[a[[1]]]][a[[2]]] <- a[[3]]
    ressel_model(d, K ~ participant, counts = cnt)
  }
  modify <- function(col, value) {
    d <- trials
    d[[col]] <- value
    d
  }
  cases <- list(
    list(quote(ressel_model(trials[setdiff(names(trials), "setSize")])), "setSize"),
    list(quote(ressel_model(trials[setdiff(names(trials), "response")])),
         "'change' and 'response'.*missing: 'response'"),
    list(quote(ressel_model(trials[0, ])), "'data' has no rows"),
    list(quote(ressel_model(as.list(trials))), "'data' must be a data frame"),
    list(quote(ressel_model(modify("participant", replace(trials$participant, 3, NA)),
                            K ~ participant)), "'participant' has missing values"),
    list(quote(ressel_model(modify("response", replace(trials$response, 1, NA)))),
         "'response' has missing values"),
    list(quote(ressel_model(modify("change", rep(c(0, 2), 72)))),
         "'change'.*values other than 0 and 1"),
    list(quote(ressel_model(modify("response", rep(c("a", "b", "c"), 48)))),
         "'response'.*3 levels"),
    list(quote(ressel_model(modify("change", rep("A", 144)))),
         "'change'.*single value"),
    list(quote(with_counts(list("H", 1, -1))), "'H' must be at least 0"),
    list(quote(with_counts(list("FA", 2, 1.5))), "'FA' must hold whole numbers"),
    list(quote(with_counts(list("CR", 2, Inf))), "'CR' has non-finite"),
    list(quote(ressel_model(modify("setSize", replace(trials$setSize, 1, 0L)))),
         "'setSize' must be at least 1"),
    list(quote(ressel_model(modify("setSize", replace(trials$setSize, 1, 2.5)))),
         "'setSize' must hold whole numbers"),
    list(quote(ressel_model(trials, K ~ age)), "unknown variable 'age'"),
    list(quote(ressel_model(trials, K ~ log(x))), "function"),
    list(quote(ressel_model(trials, K ~ .)), "'\\.' is not supported"),
    list(quote(ressel_model(trials, K ~ 0 + participant)), "grand mean"),
    list(quote(ressel_model(trials, G ~ participant - 1)), "grand mean"),
    list(quote(ressel_model(trials, K ~ participant + offset(x))), "offset"),
    list(quote(ressel_model(trials, K ~ participant:condition:x)), "more than two"),
    list(quote(ressel_model(trials, K ~ x:setSize)), "two numeric"),
    list(quote(ressel_model(trials, K ~ response)), "'response' holds the trial outcomes"),
    list(quote(ressel_model(trials, Q ~ participant)), "must be K, Z or G"),
    list(quote(ressel_model(trials, K ~ x, K ~ participant)), "two formulas for K"),
    list(quote(ressel_model(trials, K ~ x, covarince = "x")), "unknown argument 'covarince'"),
    list(quote(ressel_model(trials, type = "three_item")), "'type'"),
    list(quote(ressel_model(modify("setSize", rep(c(1L, 3L), 72)), type = "two_item")),
         "two_item type needs set sizes of at least 2"),
    list(quote(ressel_model(trials, K ~ participant, G ~ condition,
                            covariance = "participant")), "enters only the K family"),
    list(quote(ressel_model(trials, K ~ participant, G ~ participant,
                            covariance = "participant", covariance_df = 0.5)),
         "'covariance_df' must be greater than 1"),
    list(quote(ressel_model(trials, K ~ participant, fixed = list(G = "participant"))),
         "'fixed': term 'participant' is not in the formula for G"),
    list(quote(ressel_model(trials, K ~ participant, center = list(Z = "participant"))),
         "no attention"),
    list(quote(ressel_model(trials, K ~ participant, fixed = "participant")),
         "'fixed' must be a list named by family"),
    list(quote(ressel_model(trials, prior = list(mean_K = 1))), "'prior'"),
    list(quote(ressel_prior(var_K = 0)), "'var_K' must be positive"),
    list(quote(ressel_prior(mean_G = NA)), "'mean_G' must be a single finite number"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
})

test_that("the bundled data set carries the truth of its documented model", {
  m <- ressel_model(change_detection, K ~ condition + participant,
                    Z ~ participant, G ~ participant)
  truth <- attr(change_detection, "truth")
  expect_identical(names(truth), parameter_table(m)$name)
  expect_identical(nrow(change_detection), 20160L)
  expect_true(is.finite(log_likelihood(m, truth)))
})

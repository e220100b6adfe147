# Predictions from a fit: fitted and predicted rates, replicated data, the
# pointwise log likelihood, leave-one-out cross-validation and WAIC.

# Hit and false-alarm probabilities of the condition rows `rows` (all by
# default) at every kept draw: a list of two matrices [draw, row], chains
# stacked in order.
predicted_draws <- function(fit, rows = NULL) {
  model <- fit$model
  if (!is.null(rows)) model <- row_subset_model(model, rows)
  S <- stack_draws(fit$draws)
  n <- n_rows(model)
  hit <- fa <- matrix(NA_real_, nrow(S), n)
  for (s in seq_len(nrow(S))) {
    p <- .predicted(model, S[s, ])
    hit[s, ] <- p[, 1]
    fa[s, ] <- p[, 2]
  }
  list(hit = hit, false_alarm = fa)
}

trial_counts <- function(model) {
  d <- model$data
  list(change = d$hits + d$misses, same = d$falseAlarms + d$correctRejections)
}

# Binomial counts of hits and false alarms on the rows' change and no-change
# trials at the given probabilities: vectors per row, or matrices [draw, row]
# (each draw of a row on that row's trials). All hits are drawn first.
draw_counts <- function(p_hit, p_false_alarm, trials) {
  each <- if (is.matrix(p_hit)) nrow(p_hit) else 1L
  draw <- function(p, n) {
    x <- stats::rbinom(length(p), rep(n, each = each), p)
    if (is.matrix(p)) matrix(x, nrow(p)) else x
  }
  list(hits = draw(p_hit, trials$change),
       false_alarms = draw(p_false_alarm, trials$same))
}

# Mean and interval of every column of a draws matrix. Column by column
# (summarise_draws() costs milliseconds per variable, minutes for a design
# of tens of thousands of rows).
column_summary <- function(m, fit, prob, name) {
  probs <- interval_probs(prob)
  s <- vapply(seq_len(ncol(m)), function(j) {
    x <- m[, j]
    c(mean(x), posterior::quantile2(x, probs = probs))
  }, numeric(1L + length(probs)))
  s <- as.data.frame(t(matrix(s, ncol = ncol(m))))
  names(s) <- c(name, paste(name, names(posterior::quantile2(0, probs = probs)),
                            sep = "_"))
  s
}

# The summaries of a draws x rows matrix, or of a function of a block of
# rows that gives it (so that only one block is held at a time).
column_summary_of <- function(m, fit, prob, name) {
  if (is.matrix(m)) return(column_summary(m, fit, prob, name))
  blocks <- row_blocks(n_rows(fit$model), prod(dim(fit$draws)[1:2]))
  do.call(rbind, lapply(blocks, function(rows) column_summary(m(rows), fit, prob, name)))
}

prediction_table <- function(fit, hit, fa, prob) {
  model <- fit$model
  n <- trial_counts(model)
  d <- model$data
  out <- d[setdiff(names(d), count_names)]
  out$change_trials <- n$change
  out$observed_hit <- ifelse(n$change > 0, d$hits / n$change, NA_real_)
  out <- cbind(out, column_summary_of(hit, fit, prob, "hit"))
  out$no_change_trials <- n$same
  out$observed_false_alarm <- ifelse(n$same > 0, d$falseAlarms / n$same, NA_real_)
  out <- cbind(out, column_summary_of(fa, fit, prob, "false_alarm"))
  rownames(out) <- NULL
  out
}

#' Predicted hit and false-alarm rates
#'
#' Per condition row of the model's data, the predicted hit and false-alarm
#' rates with intervals, next to the observed rates. They are computed from
#' the kept draws (never stored during the fit).
#'
#' `fitted()` summarises the posterior of the hit and false-alarm
#' *probabilities* of every row (the expected rates). `predict()` summarises
#' the posterior predictive distribution of the *observed rates*: in every
#' draw, the row's counts are drawn from binomials with the row's numbers of
#' change and no-change trials and that draw's probabilities, and divided by
#' the numbers of trials. Its intervals are wider, by the binomial noise of
#' the row's trials, and are the ones an observed rate should fall in (at
#' about the rate `prob`) if the model is right.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param prob Probability of the central intervals (default 0.9).
#' @param summary `TRUE` for the table; `FALSE` for the draws, a list of two
#'   matrices `hit` and `false_alarm` with one row per draw (chains stacked
#'   in order) and one column per condition row.
#' @param seed For `predict()`: `NULL`, or a number that makes the binomial
#'   draws reproducible (the caller's random stream is restored).
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return With `summary = TRUE` a data frame with one row per condition row
#'   (in the order of the model's condition table): its design columns and
#'   set size, `change_trials`, `observed_hit`, `hit` (posterior mean) and
#'   its interval bounds (`hit_q5`, `hit_q95` for `prob = 0.9`),
#'   `no_change_trials`, `observed_false_alarm`, `false_alarm` and its
#'   bounds.
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' head(fitted(fit))
#' p <- predict(fit, seed = 1)
#' mean(p$observed_hit >= p$hit_q5 & p$observed_hit <= p$hit_q95)
#' @importFrom stats fitted
#' @export
fitted.ressel_fit <- function(object, prob = 0.9, summary = TRUE, ...) {
  check_fit(object)
  no_dots(...)
  prob <- check_prob(prob)
  summary <- check_flag(summary, "summary")
  if (!summary) return(predicted_draws(object))
  # block by block of rows: a large design's draws x rows matrices are
  # never held whole
  prediction_table(object, function(rows) predicted_draws(object, rows)$hit,
                   function(rows) predicted_draws(object, rows)$false_alarm, prob)
}

#' @rdname fitted.ressel_fit
#' @importFrom stats predict
#' @export
predict.ressel_fit <- function(object, prob = 0.9, summary = TRUE,
                               seed = NULL, ...) {
  check_fit(object)
  no_dots(...)
  prob <- check_prob(prob)
  summary <- check_flag(summary, "summary")
  seed <- check_seed(seed)
  if (!is.null(seed)) {
    restore <- local_seed(seed)
    on.exit(restore())
  }
  p <- predicted_draws(object)
  n <- trial_counts(object$model)
  x <- draw_counts(p$hit, p$false_alarm, n)
  rate <- function(count, trials) {
    tr <- matrix(trials, nrow(count), ncol(count), byrow = TRUE)
    ifelse(tr > 0, count / tr, NA_real_)
  }
  hit <- rate(x$hits, n$change)
  fa <- rate(x$false_alarms, n$same)
  if (!summary) return(list(hit = hit, false_alarm = fa))
  prediction_table(object, hit, fa, prob)
}

#' Replicated data from the posterior predictive distribution
#'
#' Draws new counts for every condition row of the model's data at kept
#' posterior draws: for each simulation one kept draw is chosen at random
#' (without replacement while there are enough), and the row's hits and
#' false alarms are drawn from binomials with the row's numbers of change
#' and no-change trials and that draw's hit and false-alarm probabilities.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param nsim Number of replicated data sets.
#' @param seed `NULL`, or a number passed to [set.seed()] before drawing;
#'   the caller's random stream is restored afterwards.
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return A data frame of the condition table (design columns, set size and
#'   the four counts, named as in the model's condition table), one copy per
#'   simulation stacked, with leading columns `.sim` (the simulation) and
#'   `.draw` (the kept draw used, counting chains stacked in order as in
#'   [log_lik()]).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' rep <- simulate(fit, nsim = 20, seed = 1)
#' head(rep)
#' # observed and replicated total hits
#' c(sum(fit$model$data$hits), range(tapply(rep$hits, rep$.sim, sum)))
#' @export
simulate.ressel_fit <- function(object, nsim = 1, seed = NULL, ...) {
  check_fit(object)
  no_dots(...)
  nsim <- check_whole_number(nsim, "nsim", 1L)
  seed <- check_seed(seed)
  if (!is.null(seed)) {
    restore <- local_seed(seed)
    on.exit(restore())
  }
  model <- object$model
  S <- stack_draws(object$draws)
  pick <- if (nsim <= nrow(S)) sample.int(nrow(S), nsim) else
    sample.int(nrow(S), nsim, replace = TRUE)
  d <- model$data
  n <- trial_counts(model)
  sims <- lapply(seq_len(nsim), function(i) {
    p <- .predicted(model, S[pick[i], ])
    x <- draw_counts(p[, 1], p[, 2], n)
    hits <- x$hits
    fas <- x$false_alarms
    out <- d
    out$hits <- as.integer(hits)
    out$misses <- as.integer(n$change - hits)
    out$falseAlarms <- as.integer(fas)
    out$correctRejections <- as.integer(n$same - fas)
    cbind(.sim = i, .draw = pick[i], out)
  })
  out <- do.call(rbind, sims)
  rownames(out) <- NULL
  out
}

# n * log(p) with zero counts adding nothing, as in the core.
count_log <- function(n, p) ifelse(n == 0, 0, n * log(p))

#' Pointwise log likelihood
#'
#' The log likelihood of every condition row at every kept draw, in the
#' layout the \pkg{loo} package expects.
#'
#' Each condition row is one observation: its hits are binomial on its
#' change trials with the row's hit probability and its false alarms
#' binomial on its no-change trials with the false-alarm probability. The
#' values include the binomial coefficients, so they are proper log
#' probabilities of the row's counts, and differ from the fit's log
#' likelihood trace `fit$log_lik` (which leaves them out) by a constant per
#' row. Cross-validation with [loo::loo()] then leaves out one condition row
#' at a time. Rows without trials (possible with count data) are not
#' observations and are left out. The method also serves the generic of
#' \pkg{rstantools}.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return A numeric matrix with one row per kept draw (the iterations of
#'   chain 1, then of chain 2, and so on) and one column per condition row
#'   with trials (in the order of the model's condition table; the
#'   attribute `rows` gives their numbers in that table).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.ressel_fit <- function(object, ...) {
  check_fit(object)
  no_dots(...)
  rows <- rows_with_trials(object$model)
  structure(row_log_lik(object)[, rows, drop = FALSE], rows = rows)
}

rows_with_trials <- function(model) {
  d <- model$data
  which(d$hits + d$misses + d$falseAlarms + d$correctRejections > 0)
}

# The log likelihood of every condition row at every kept draw, block by
# block of rows.
row_log_lik <- function(object) {
  model <- object$model
  S <- stack_draws(object$draws)
  ll <- matrix(0, nrow(S), n_rows(model))
  for (rows in row_blocks(n_rows(model), nrow(S)))
    ll[, rows] <- pointwise_log_lik(model, S, rows)
  ll
}

# The model restricted to some of its condition rows (same parameters).
row_subset_model <- function(model, rows) {
  run <- model$run
  for (nm in c("hits", "misses", "falseAlarms", "correctRejections", "setSize"))
    run[[nm]] <- run[[nm]][rows]
  run$levelIndex <- run$levelIndex[rows, , drop = FALSE]
  run$effectWeight <- run$effectWeight[rows, , drop = FALSE]
  model$run <- run
  model
}

# Log likelihood of the condition rows `rows` at every draw of S (draws x
# parameters): a draws x rows matrix, binomial coefficients included.
pointwise_log_lik <- function(model, S, rows) {
  sub <- row_subset_model(model, rows)
  run <- sub$run
  hit <- fa <- matrix(NA_real_, nrow(S), length(rows))
  for (s in seq_len(nrow(S))) {
    p <- .predicted(sub, S[s, ])
    hit[s, ] <- p[, 1]
    fa[s, ] <- p[, 2]
  }
  by_row <- function(x) matrix(x, nrow(S), length(rows), byrow = TRUE)
  coef <- lchoose(run$hits + run$misses, run$hits) +
    lchoose(run$falseAlarms + run$correctRejections, run$falseAlarms)
  (count_log(by_row(run$hits), hit) + count_log(by_row(run$misses), 1 - hit)) +
    (count_log(by_row(run$falseAlarms), fa) +
       count_log(by_row(run$correctRejections), 1 - fa)) + by_row(coef)
}

#' Leave-one-out cross-validation and WAIC
#'
#' Pareto-smoothed importance-sampling leave-one-out cross-validation
#' ([loo::loo()]) and the widely applicable information criterion
#' ([loo::waic()]) of a fit, from its pointwise log likelihood
#' ([log_lik()]: one observation per condition row). The relative effective
#' sample sizes of `loo()` come from [loo::relative_eff()] with the fit's
#' chains. Compare models of the same data with [loo::loo_compare()].
#' For a large design (more than 20 million draws times rows) `loo()` goes
#' through loo's function interface, which asks for the log likelihood of
#' one row at a time, so no draws x rows matrix is held.
#' Needs the \pkg{loo} package.
#'
#' @section Pareto k warnings:
#' `loo()` approximates the refit without one condition row by importance
#' sampling; it warns ("Pareto k diagnostic values are too high") when
#' leaving out a row would change the posterior too much for that, and the
#' estimate and its comparison are then unreliable. This happens when a
#' row carries much of the information on some parameter: a participant's
#' own levels rest on that participant's few rows, so leaving out one of
#' them moves the participant's capacity, attention and guessing. A few
#' values between 0.7 and 1 in a large comparison change little; many of
#' them, or any above 1, mean the comparison should be made by
#' [kfold()][kfold.ressel_fit] instead, which refits the model without whole
#' groups (by default whole participants) and so needs no approximation.
#' It also answers the question that usually matters for such data: how
#' well the model predicts a new participant.
#'
#' @param x A `ressel_fit` from [ressel()].
#' @param cores Number of cores used by \pkg{loo}.
#' @param ... Passed to [loo::loo()] or [loo::waic()].
#' @return An object of class `psis_loo` (`loo()`) or `waic` (`waic()`)
#'   from \pkg{loo}.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection,
#'                          participant %in% c("p01", "p02", "p03")))
#'   f1 <- ressel(d, K ~ participant, Z ~ participant, G ~ participant,
#'                chains = 2, iter = 2000, seed = 1)
#'   f2 <- update(f1, type = "two_item")
#'   # each participant's levels rest on few rows: some Pareto k values are
#'   # high (see the section above) ...
#'   loo::loo_compare(loo::loo(f1), loo::loo(f2))
#'   # ... and leaving out whole participants needs no approximation
#'   loo::loo_compare(loo::kfold(f1, K = 3), loo::kfold(f2, K = 3))
#'   loo::waic(f1)
#' }
#' @name loo.ressel_fit
NULL

#' @rdname loo.ressel_fit
#' @exportS3Method loo::loo
loo.ressel_fit <- function(x, ..., cores = 1) {
  need_package("loo", "loo()")
  check_fit(x, "x")
  cores <- check_whole_number(cores, "cores", 1L)
  if (dim(x$draws)[1] < 2L)
    stop_arg("loo() needs at least 2 kept draws per chain, and the fit has %d; refit with a larger 'iter'",
             dim(x$draws)[1])
  S <- stack_draws(x$draws)
  if (as.double(nrow(S)) * n_rows(x$model) > loo_matrix_limit)
    return(loo_by_row(x, S, cores, ...))
  ll <- log_lik.ressel_fit(x)
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain_ids(x), cores = cores)
  loo::loo(ll, r_eff = r_eff, cores = cores, ...)
}

# Above this many draws x rows the pointwise log likelihood is not held as
# one matrix: loo's function interface asks for it row by row.
loo_matrix_limit <- 2e7

# loo() through loo's function interface, over the rows with trials (as
# log_lik()): the log likelihood of one row at every draw, computed for a
# block of rows at a time and kept until the rows move past the block.
loo_by_row <- function(x, S, cores, ...) {
  model <- x$model
  keep <- rows_with_trials(model)
  blocks <- lapply(row_blocks(length(keep), nrow(S)), function(b) keep[b])
  block_of <- rep(seq_along(blocks), lengths(blocks))
  first <- cumsum(c(1L, lengths(blocks)))
  cache <- new.env(parent = emptyenv())
  cache$block <- 0L
  llfun <- function(data_i, draws) {
    i <- data_i$observation
    b <- block_of[i]
    if (cache$block != b) {
      cache$ll <- pointwise_log_lik(model, draws, blocks[[b]])
      cache$block <- b
    }
    cache$ll[, i - first[b] + 1L]
  }
  data <- data.frame(observation = seq_along(keep))
  r_eff <- loo::relative_eff(function(data_i, draws) exp(llfun(data_i, draws)),
                             chain_id = chain_ids(x), cores = cores,
                             data = data, draws = S)
  loo::loo(llfun, data = data, draws = S, r_eff = r_eff, cores = cores, ...)
}

#' @rdname loo.ressel_fit
#' @exportS3Method loo::waic
waic.ressel_fit <- function(x, ...) {
  need_package("loo", "waic()")
  check_fit(x, "x")
  loo::waic(log_lik.ressel_fit(x), ...)
}

# Predictions from a fit: fitted and predicted rates and replicated data.

# Hit and false-alarm probabilities of the condition rows `rows` (all by
# default) at every kept draw: a list of two matrices [draw, row], chains
# stacked in order.
predicted_draws <- function(fit, rows = NULL) {
  row_probabilities(fit$model, stack_draws(fit$draws), rows)
}

# The same at every draw of S (draws x parameters).
row_probabilities <- function(model, S, rows = NULL) {
  if (!is.null(rows)) model <- row_subset_model(model, rows)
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
  local_seed(check_seed(seed))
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
  local_seed(check_seed(seed))
  model <- object$model
  S <- stack_draws(object$draws)
  pick <- if (nsim <= nrow(S)) sample.int(nrow(S), nsim) else
    sample.int(nrow(S), nsim, replace = TRUE)
  d <- model$data
  n <- trial_counts(model)
  p <- row_probabilities(model, S[pick, , drop = FALSE])
  sims <- lapply(seq_len(nsim), function(i) {
    x <- draw_counts(p$hit[i, ], p$false_alarm[i, ], n)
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

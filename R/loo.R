# The pointwise log likelihood of a fit, by condition row or by observation,
# and what loo builds on it: leave-one-out cross-validation and WAIC.

# n * log(p) with zero counts adding nothing, as in the core.
count_log <- function(n, p) ifelse(n == 0, 0, n * log(p))

#' Pointwise log likelihood
#'
#' The log likelihood of every condition row (or of every observation of
#' the data) at every kept draw, in the layout the \pkg{loo} package
#' expects.
#'
#' With `unit = "row"` (the default) each condition row is one
#' observation: its hits are binomial on its change trials with the row's
#' hit probability and its false alarms binomial on its no-change trials
#' with the false-alarm probability. The values include the binomial
#' coefficients, so they are proper log probabilities of the row's counts,
#' and differ from the fit's log likelihood trace `fit$log_lik` (which
#' leaves them out) by a constant per row. Cross-validation with
#' [loo::loo()] then leaves out one condition row at a time.
#'
#' The condition rows depend on the model's terms: a model with a
#' condition effect has twice the rows of one without, so the two cannot be
#' compared row by row ([loo::loo_compare()] refuses them). With
#' `unit = "observation"` the units are those of the data instead, the same
#' for every model of the same data: each trial of trial-level data, each
#' row of count data (with its own binomial coefficients). Use it to
#' compare models with different terms.
#'
#' Rows (or count rows) without trials are not observations and are left
#' out. The method also serves the generic of \pkg{rstantools}.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param unit `"row"` (condition rows) or `"observation"` (trials, or rows
#'   of count data).
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return A numeric matrix with one row per kept draw (the iterations of
#'   chain 1, then of chain 2, and so on) and one column per unit with
#'   trials, in the order of the model's condition table (attribute `rows`:
#'   their numbers in that table) or of the data (attribute
#'   `observations`: their row numbers in the data given to
#'   [ressel_model()]).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' dim(log_lik(fit, unit = "observation"))  # one column per trial
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.ressel_fit <- function(object, ..., unit = c("row", "observation")) {
  check_fit(object)
  no_dots(...)
  unit <- check_unit(unit)
  units <- log_lik_units(object$model, unit)
  S <- stack_draws(object$draws)
  ll <- matrix(0, nrow(S), nrow(units))
  for (b in row_blocks(nrow(units), nrow(S)))
    ll[, b] <- unit_log_lik(object$model, S, units[b, , drop = FALSE])
  structure(ll, rows = if (unit == "row") units$index,
            observations = if (unit == "observation") units$index)
}

check_unit <- function(unit) check_choice(unit, c("row", "observation"), "unit")

# The units of the pointwise log likelihood that hold trials: a data frame
# with `index` (the unit's number among the condition rows or the data's
# rows), `row` (its condition row) and its four counts.
log_lik_units <- function(model, unit) {
  if (unit == "row") {
    units <- data.frame(index = seq_len(n_rows(model)),
                        row = seq_len(n_rows(model)), row_counts(model))
  } else if (model$shape == "trials") {
    tr <- model$trials
    ch <- as_binary(tr[[model$columns$change]], model$columns$change)
    re <- as_binary(tr[[model$columns$response]], model$columns$response)
    units <- data.frame(index = seq_along(ch), row = model$trial_row,
                        trial_outcomes(ch, re))
  } else {
    units <- data.frame(index = seq_len(nrow(model$count_rows)),
                        model$count_rows)
  }
  n <- units$hits + units$misses + units$falseAlarms + units$correctRejections
  units[n > 0, , drop = FALSE]
}

# Log likelihood of the units (rows of a log_lik_units() table) at every
# draw of S: a draws x units matrix. The probabilities are computed once per
# condition row the units belong to.
unit_log_lik <- function(model, S, units) {
  rows <- unique(units$row)
  p <- row_probabilities(model, S, rows)
  hit <- p$hit
  fa <- p$false_alarm
  at <- match(units$row, rows)
  if (!identical(at, seq_along(rows))) {
    hit <- hit[, at, drop = FALSE]
    fa <- fa[, at, drop = FALSE]
  }
  by_unit <- function(x) matrix(x, nrow(S), nrow(units), byrow = TRUE)
  coef <- lchoose(units$hits + units$misses, units$hits) +
    lchoose(units$falseAlarms + units$correctRejections, units$falseAlarms)
  (count_log(by_unit(units$hits), hit) + count_log(by_unit(units$misses), 1 - hit)) +
    (count_log(by_unit(units$falseAlarms), fa) +
       count_log(by_unit(units$correctRejections), 1 - fa)) + by_unit(coef)
}

#' Leave-one-out cross-validation and WAIC
#'
#' Pareto-smoothed importance-sampling leave-one-out cross-validation
#' ([loo::loo()]) and the widely applicable information criterion
#' ([loo::waic()]) of a fit, from its pointwise log likelihood
#' ([log_lik()]: one observation per condition row, or with
#' `unit = "observation"` per trial or row of count data). The relative
#' effective sample sizes of `loo()` come from [loo::relative_eff()] with
#' the fit's chains. Compare models of the same data with
#' [loo::loo_compare()]; models with different terms have different
#' condition rows, so compare them with `unit = "observation"` in every
#' `loo()` call. For a large design (more than 20 million draws times
#' units) `loo()` goes through loo's function interface, which asks for the
#' log likelihood of one unit at a time, so no draws x units matrix is
#' held.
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
#' @param unit `"row"` (condition rows, the default) or `"observation"`
#'   (trials, or rows of count data: the same units for every model of the
#'   same data); see [log_lik()].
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
#'   # models with different terms have different condition rows: compare
#'   # them trial by trial
#'   f3 <- update(f1, K ~ 1)
#'   loo::loo_compare(loo::loo(f1, unit = "observation"),
#'                    loo::loo(f3, unit = "observation"))
#'   # ... and leaving out whole participants needs no approximation
#'   loo::loo_compare(loo::kfold(f1, K = 3), loo::kfold(f2, K = 3))
#'   loo::waic(f1)
#' }
#' @name loo.ressel_fit
NULL

#' @rdname loo.ressel_fit
#' @exportS3Method loo::loo
loo.ressel_fit <- function(x, ..., unit = c("row", "observation"), cores = 1) {
  need_package("loo", "loo()")
  check_fit(x, "x")
  unit <- check_unit(unit)
  cores <- check_whole_number(cores, "cores", 1L)
  if (dim(x$draws)[1] < 2L)
    stop_arg("loo() needs at least 2 kept draws per chain, and the fit has %d; refit with a larger 'iter'",
             dim(x$draws)[1])
  S <- stack_draws(x$draws)
  units <- log_lik_units(x$model, unit)
  if (as.double(nrow(S)) * nrow(units) > loo_matrix_limit)
    return(loo_by_unit(x, S, units, cores, ...))
  ll <- log_lik.ressel_fit(x, unit = unit)
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain_ids(x), cores = cores)
  loo::loo(ll, r_eff = r_eff, cores = cores, ...)
}

# Above this many draws x units the pointwise log likelihood is not held as
# one matrix: loo's function interface asks for it unit by unit.
loo_matrix_limit <- 2e7

# loo() through loo's function interface, over the units with trials (as
# log_lik()): the log likelihood of one unit at every draw, computed for a
# block of units at a time and kept until the units move past the block.
loo_by_unit <- function(x, S, units, cores, ...) {
  model <- x$model
  blocks <- row_blocks(nrow(units), nrow(S))
  block_of <- rep(seq_along(blocks), lengths(blocks))
  first <- cumsum(c(1L, lengths(blocks)))
  cache <- new.env(parent = emptyenv())
  cache$block <- 0L
  llfun <- function(data_i, draws) {
    i <- data_i$observation
    b <- block_of[i]
    if (cache$block != b) {
      cache$ll <- unit_log_lik(model, draws, units[blocks[[b]], , drop = FALSE])
      cache$block <- b
    }
    cache$ll[, i - first[b] + 1L]
  }
  data <- data.frame(observation = seq_len(nrow(units)))
  r_eff <- loo::relative_eff(function(data_i, draws) exp(llfun(data_i, draws)),
                             chain_id = chain_ids(x), cores = cores,
                             data = data, draws = S)
  loo::loo(llfun, data = data, draws = S, r_eff = r_eff, cores = cores, ...)
}

#' @rdname loo.ressel_fit
#' @exportS3Method loo::waic
waic.ressel_fit <- function(x, ..., unit = c("row", "observation")) {
  need_package("loo", "waic()")
  check_fit(x, "x")
  loo::waic(log_lik.ressel_fit(x, unit = check_unit(unit)), ...)
}

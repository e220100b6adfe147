# How reliably a fit tells participants apart: the model-based reliability
# of their cell values per draw and, at trial level, split-half
# reliability from refits on odd and even trials.

# The participant variable of a fit, checked.
check_participant <- function(model, participant) {
  if (!is.character(participant) || length(participant) != 1L || is.na(participant))
    stop_arg("'participant' must be the name of the variable whose levels are the participants")
  if (!participant %in% model_variables(model))
    stop_arg("'participant': '%s' is not a variable of the model (variables: %s)",
             participant, paste(model_variables(model), collapse = ", "))
  participant
}

# The participants' cell values of one family, per cell of `by`: a list
# with the table of the `by` cells and, per cell, a draws x participants
# matrix whose columns are named by participant.
participant_cells <- function(fit, family, participant, by) {
  model <- fit$model
  by <- if (is.null(by)) character() else resolve_by(model, by, "by")
  by <- setdiff(by, participant)
  cm <- cell_matrix(fit, family, c(participant, by))
  cells <- cm$cells
  key <- if (length(by)) do.call(paste, c(lapply(cells[by], as.character), sep = "\r")) else
    rep("", nrow(cells))
  groups <- unique(key)
  first <- match(groups, key)
  list(cells = cells[first, by, drop = FALSE], by = by,
       draws = lapply(groups, function(g) {
         i <- which(key == g)
         x <- cm$draws[, i, drop = FALSE]
         colnames(x) <- as.character(cells[[participant]][i])
         x
       }))
}

# Reliability in each draw: the share of the between-participant variance
# that the posterior uncertainty of single participants leaves.
draw_reliability <- function(x) {
  error <- mean(apply(x, 2L, stats::var))
  1 - error / apply(x, 1L, stats::var)
}

#' Reliability of participants' cell values
#'
#' How well a fit tells its participants apart, for capacity, attention or
#' guessing per cell of other variables (for instance per condition).
#'
#' The model-based reliability is computed in every posterior draw: with
#' \eqn{V_s} the variance of the participants' cell values across
#' participants in draw \eqn{s} and \eqn{E} the participants' average
#' posterior variance, the reliability is \eqn{1 - E / V_s}, the share of
#' the between-participant variance that is not posterior uncertainty. Its
#' posterior mean is close to (a little below, as the mean of a ratio) the
#' squared correlation that the participants' posterior means would have
#' with their true values, the classical definition; the interval comes
#' from the draws. It approaches 1 with many trials per participant and
#' falls with few. In a draw whose participants spread less than their
#' posterior uncertainty it is negative: an interval reaching below 0 says
#' that the data hardly tell the participants apart in that family (as
#' often for attention).
#'
#' With `split_half = TRUE` (trial-level data only) the model is refitted on
#' the odd and on the even trials of every condition row (in the order of
#' the data), the correlation of the participants' posterior means in the
#' two halves is computed per cell, and the Spearman-Brown correction
#' \eqn{2r / (1 + r)} gives the reliability of the whole; its interval
#' comes from Fisher's z with the number of participants. The two refits
#' are futures (run in parallel under a parallel [future::plan()]) with
#' seeds derived from `seed`.
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param family `"K"`, `"Z"` or `"G"`.
#' @param by Variables whose cells get a reliability each, as in
#'   [capacity()] (for instance `~ condition`); `NULL` (default) averages
#'   each participant's values over all their condition rows.
#' @param participant The variable whose levels are the participants.
#' @param prob Probability of the intervals (default 0.9).
#' @param split_half Also compute split-half reliability from refits.
#' @param seed For the refits: a whole number (default the fit's seed).
#'   Your own random stream is left as it was.
#' @param ... Arguments of [ressel()] for the refits (`chains`, `iter`, ...);
#'   by default the fit's own.
#' @return A data frame of class `ressel_reliability` with one row per cell
#'   of `by`: the `by` columns, `participants`, `reliability` (posterior
#'   mean), `sd` and the interval bounds (named as [posterior::quantile2()]
#'   names them); with `split_half = TRUE` also `split_half` and its bounds
#'   `split_lower`, `split_upper`.
#' @seealso [correlations()], [capacity()].
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% sprintf("p%02d", 1:8)))
#' fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'               G ~ participant, chains = 2, iter = 1000, seed = 1)
#' reliability(fit, "K", by = ~ condition)
#' reliability(fit, "G")
#' @export
reliability <- function(fit, family = "K", by = NULL, participant = "participant",
                        prob = 0.9, split_half = FALSE, seed = NULL, ...) {
  check_fit(fit, "fit")
  # without data the participants' values are the prior's: a ratio of its
  # variances, not a reliability (it came out near -12)
  if (isTRUE(fit$prior_only))
    stop_arg("'fit' is a fit of the prior alone; reliability needs a fit to data")
  model <- fit$model
  family <- check_family(family, model)
  participant <- check_participant(model, participant)
  prob <- check_prob(prob)
  split_half <- check_flag(split_half, "split_half")
  if (split_half && model$shape != "trials")
    stop_arg("'split_half' needs trial-level data (one row per trial); the fit's model was built from counts")
  pc <- participant_cells(fit, family, participant, by)
  n <- vapply(pc$draws, ncol, 0L)
  if (any(n < 3L))
    stop_arg("'participant': reliability needs at least 3 participants per cell, and a cell has %d",
             min(n))
  q <- interval_names(prob)
  rows <- lapply(pc$draws, function(x) {
    r <- draw_reliability(x)
    b <- stats::quantile(r, interval_probs(prob), names = FALSE)
    stats::setNames(data.frame(ncol(x), mean(r), stats::sd(r), b[1], b[2]),
                    c("participants", "reliability", "sd", q))
  })
  out <- cbind(pc$cells, do.call(rbind, rows))
  if (split_half) {
    halves <- split_half_means(fit, family, participant, pc$by, seed, list(...))
    sh <- lapply(seq_along(halves$a), function(i)
      spearman_brown(halves$a[[i]], halves$b[[i]], prob))
    out <- cbind(out, do.call(rbind, sh))
  } else if (...length()) {
    stop_arg("arguments for refits (%s) need split_half = TRUE",
             paste(names(list(...)), collapse = ", "))
  }
  rownames(out) <- NULL
  structure(out, class = c("ressel_reliability", "data.frame"), family = family,
            prob = prob)
}

# Spearman-Brown corrected correlation of two halves' participant means,
# with a Fisher-z interval.
spearman_brown <- function(a, b, prob) {
  ids <- intersect(names(a), names(b))
  r <- stats::cor(a[ids], b[ids])
  half <- stats::qnorm((1 + prob) / 2) / sqrt(max(1, length(ids) - 3))
  lim <- tanh(atanh(r) + c(-1, 1) * half)
  sb <- function(x) 2 * x / (1 + x)
  data.frame(split_half = sb(r), split_lower = sb(lim[1]), split_upper = sb(lim[2]))
}

# Posterior means of the participants' cell values in refits on the odd
# and the even trials of every condition row.
split_half_means <- function(fit, family, participant, by, seed, args) {
  model <- fit$model
  if (is.null(seed)) seed <- fit$seed
  seed <- check_seed(seed)
  tr <- model$trials
  position <- stats::ave(seq_along(model$trial_row), model$trial_row, FUN = seq_along)
  settings <- refit_settings(fit, args)
  restore <- keep_rng()
  on.exit(restore())
  fits <- future.apply::future_lapply(0:1, function(h) {
    d <- tr[position %% 2L == h, , drop = FALSE]
    cols <- model$columns[c("setSize", "change", "response")]
    names(cols) <- c("set_size", "change", "response")
    f <- suppressWarnings(do.call(stats::update, c(list(fit, data = d), cols, settings,
      list(seed = sample.int(.Machine$integer.max, 1L)))))
    pc <- participant_cells(f, family, participant, by)
    lapply(pc$draws, colMeans)
  }, future.seed = seed)
  list(a = fits[[1]], b = fits[[2]])
}

# The future framework's seeding moves the caller's stream and may switch
# its generator; returns the function that puts both back.
keep_rng <- function() {
  old_seed <- get0(".Random.seed", globalenv(), inherits = FALSE)
  old_kind <- RNGkind()
  function() {
    if (is.null(old_seed)) {
      RNGkind(old_kind[1], old_kind[2], old_kind[3])
      if (exists(".Random.seed", globalenv(), inherits = FALSE))
        rm(list = ".Random.seed", envir = globalenv())
    } else assign(".Random.seed", old_seed, envir = globalenv())
  }
}

#' @export
print.ressel_reliability <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  fam <- attr(x, "family")
  cat(sprintf("Reliability of the participants' %s (%g%% intervals):\n",
              c(K = "capacity K", Z = "attention Z", G = "guessing G")[[fam]],
              100 * attr(x, "prob")))
  tab <- format_columns(as.data.frame(unclass(x), stringsAsFactors = FALSE), digits)
  names(tab)[names(tab) == "participants"] <- "n"
  print(tab, row.names = FALSE, right = TRUE)
  invisible(x)
}


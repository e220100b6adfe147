# Differences and rankings of cell quantities on their natural scale:
# capacity in items, attention and guessing as probabilities.

check_family <- function(family, model) {
  have <- model_families(model)
  if (!is.character(family) || length(family) != 1L || !family %in% family_names)
    stop_arg("'family' must be one of %s", paste0('"', have, '"', collapse = ", "))
  if (!family %in% have)
    stop_arg("'family': the model has no attention (Z) family; add a Z formula to ressel_model()")
  family
}

# The variables of the terms of a family.
family_variables <- function(model, family) {
  e <- model$effects
  terms <- e$term[e[[paste0("in_", family)]]]
  unique(unlist(lapply(strsplit(terms, ":", fixed = TRUE), function(v)
    vapply(v, clean_name, ""))))
}

# Cell draws as a matrix [draw, cell] with the cell table.
cell_matrix <- function(fit, family, by) {
  cd <- cell_draws(fit, family, by)
  list(draws = stack_draws(cd$draws), cells = cd$cells)
}

# Mean, sd, interval and the probability of a positive value of every
# column of a matrix of draws.
difference_summary <- function(x, prob) {
  q <- t(apply(x, 2L, stats::quantile, probs = interval_probs(prob),
               names = FALSE))
  if (ncol(x) == 0L) q <- matrix(numeric(), 0L, 2L)
  p <- colMeans(x > 0)
  out <- data.frame(mean = colMeans(x), sd = apply(x, 2L, stats::sd),
                    lower = q[, 1], upper = q[, 2], prob_positive = p,
                    evidence_ratio = p / (1 - p))
  names(out)[3:4] <- interval_names(prob)
  out
}

#' Differences between cells on the natural scale
#'
#' Pairwise differences of capacity (`K`, in items), attention (`Z`) or
#' guessing (`G`, both as probabilities) between the cells of one or more
#' variables, for instance the condition effect on capacity averaged over
#' participants (`by = ~ condition`) or per participant (`per = ~
#' participant`). The cell values are those of [capacity()]: identified
#' even where grand means and effect levels trade off.
#'
#' Each difference is computed in every posterior draw, so its posterior
#' mean, sd and interval come straight from the draws;
#' `prob_positive` is the posterior probability that the difference is
#' positive and `evidence_ratio` its odds, \eqn{P / (1 - P)}{P / (1 - P)}
#' (infinite when every draw is positive).
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param family `"K"`, `"Z"` or `"G"`.
#' @param by The variables whose cells are compared: a one-sided formula
#'   or variable names. With several variables the cells are their
#'   combinations.
#' @param per Variables within whose cells the comparisons are made (for
#'   instance `~ participant`), or `NULL` to average over every variable
#'   not in `by`.
#' @param pairs `NULL` for all pairs, or a list of pairs of cell labels
#'   (labels as in the `contrast` column, the levels of the `by` variables
#'   joined by `:`), each compared as first minus second.
#' @param prob Probability of the central interval (default 0.9).
#' @return A data frame with one row per difference: the `per` columns,
#'   `contrast` (e.g. `"cued - uncued"`, later level minus earlier), `mean`,
#'   `sd`, the interval bounds (named as [posterior::quantile2()] names
#'   them, `q5` and `q95` for `prob = 0.9`), `prob_positive` and
#'   `evidence_ratio`.
#' @seealso [hypothesis.ressel_fit()] for hypotheses written as text,
#'   [rank_cells()].
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'               G ~ participant, chains = 2, iter = 2000, seed = 1)
#' cell_contrasts(fit, "K", by = ~ condition)
#' cell_contrasts(fit, "K", by = ~ condition, per = ~ participant)
#' cell_contrasts(fit, "G", by = ~ participant)
#' @export
cell_contrasts <- function(fit, family = "K", by, per = NULL, pairs = NULL,
                           prob = 0.9) {
  check_fit(fit, "fit")
  family <- check_family(family, fit$model)
  prob <- check_prob(prob)
  if (missing(by)) stop_arg("'by' must name the variables to compare, e.g. by = ~ condition")
  by <- resolve_by(fit$model, by, "by")
  if (!length(by)) stop_arg("'by' must name at least one variable")
  per <- if (is.null(per)) character() else resolve_by(fit$model, per, "per")
  if (length(intersect(by, per)))
    stop_arg("'per' and 'by' share the variable '%s'", intersect(by, per)[1])
  uses <- family_variables(fit$model, family)
  if (!length(intersect(by, uses)))
    warning(sprintf("%s has no term with %s in this model, so its cells do not differ",
                    family, paste(by, collapse = " or ")), call. = FALSE)
  cm <- cell_matrix(fit, family, c(by, per))
  cells <- cm$cells
  label <- do.call(paste, c(lapply(cells[by], as.character), sep = ":"))
  group <- if (length(per))
    do.call(paste, c(lapply(cells[per], as.character), sep = "\r")) else
      rep("", nrow(cells))
  if (!is.null(pairs)) {
    if (is.character(pairs) && length(pairs) == 2L) pairs <- list(pairs)
    ok <- is.list(pairs) && all(vapply(pairs, function(p)
      is.character(p) && length(p) == 2L, TRUE))
    if (!ok) stop_arg("'pairs' must be a list of pairs of cell labels, e.g. list(c(\"cued\", \"uncued\"))")
    unknown <- setdiff(unlist(pairs), label)
    if (length(unknown))
      stop_arg("'pairs': '%s' is not a cell (cells: %s)", unknown[1],
               paste(unique(label), collapse = ", "))
  }
  rows <- list()
  diffs <- list()
  for (g in unique(group)) {
    idx <- which(group == g)
    pr <- if (is.null(pairs)) {
      if (length(idx) < 2L) next
      cmb <- utils::combn(length(idx), 2L)
      lapply(seq_len(ncol(cmb)), function(k) idx[cmb[2:1, k]])
    } else lapply(pairs, function(p) idx[match(p, label[idx])])
    for (p in pr) {
      if (anyNA(p)) next
      diffs[[length(diffs) + 1L]] <- cm$draws[, p[1]] - cm$draws[, p[2]]
      rows[[length(rows) + 1L]] <- cbind(
        cells[p[1], per, drop = FALSE],
        data.frame(contrast = paste(label[p[1]], "-", label[p[2]]),
                   stringsAsFactors = FALSE))
    }
  }
  if (!length(rows)) stop_arg("no pair of cells to compare")
  out <- cbind(do.call(rbind, rows),
               difference_summary(do.call(cbind, diffs), prob))
  rownames(out) <- NULL
  out
}

#' Rank the cells of a quantity
#'
#' Ranks cells, by default participants, by capacity, attention or
#' guessing in every posterior draw, and gives the posterior probability
#' that each is the lowest (or highest) and that it is among the `k`
#' lowest (highest), with the posterior mean rank and its interval.
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param family `"K"`, `"Z"` or `"G"`.
#' @param by The variables whose cells are ranked (default `~
#'   participant`).
#' @param k Size of the bottom (top) group.
#' @param highest Rank from the highest value instead of the lowest.
#' @param prob Probability of the rank interval (default 0.9).
#' @return A data frame with one row per cell, ordered by mean rank (rank 1
#'   the lowest, or the highest with `highest = TRUE`): the `by` columns,
#'   `mean` (of the quantity), `rank` (posterior mean rank), `rank_lower`,
#'   `rank_upper` (the interval of the rank), `prob_first` (probability of
#'   rank 1) and `prob_top_k` (probability of a rank of at most `k`).
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% c("p01", "p02", "p03", "p04")))
#' fit <- ressel(d, K ~ participant, Z ~ participant, G ~ participant,
#'               chains = 2, iter = 2000, seed = 1)
#' rank_cells(fit, "K", k = 2)
#' @export
rank_cells <- function(fit, family = "K", by = ~ participant, k = 1,
                       highest = FALSE, prob = 0.9) {
  check_fit(fit, "fit")
  family <- check_family(family, fit$model)
  prob <- check_prob(prob)
  highest <- check_flag(highest, "highest")
  by <- resolve_by(fit$model, by, "by")
  cm <- cell_matrix(fit, family, by)
  n <- ncol(cm$draws)
  if (n < 2L) stop_arg("'by' gives a single cell; there is nothing to rank")
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 || k > n ||
      k != round(k))
    stop_arg("'k' must be a whole number from 1 to %d (the number of cells)", n)
  x <- if (highest) -cm$draws else cm$draws
  r <- t(apply(x, 1L, rank, ties.method = "random"))
  if (n == 1L) r <- t(r)
  q <- t(apply(r, 2L, stats::quantile, probs = interval_probs(prob),
               names = FALSE, type = 1))
  out <- cbind(cm$cells, data.frame(
    mean = colMeans(cm$draws), rank = colMeans(r), rank_lower = q[, 1],
    rank_upper = q[, 2], prob_first = colMeans(r == 1),
    prob_top_k = colMeans(r <= k)))
  out <- out[order(out$rank), , drop = FALSE]
  rownames(out) <- NULL
  out
}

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

# Cell draws as a matrix [draw, cell] with the cell table.
cell_matrix <- function(fit, family, by, weights = "levels") {
  cd <- cell_draws(fit, family, by, weights)
  list(draws = stack_draws(cd$draws), cells = cd$cells)
}

# Differences smaller than this in every draw are rounding of cells that
# the model makes equal: means over different rows of the same values.
equal_tolerance <- function(x) 1e-9 * max(1, abs(x), na.rm = TRUE)

# Whether each column of a matrix of differences is zero in every draw.
zero_columns <- function(x, scale = x) {
  tol <- equal_tolerance(scale)
  apply(abs(x) <= tol, 2L, all)
}

# Per cell of `by`, the combinations of the levels averaged over that the
# cell holds (NULL when nothing is averaged over).
averaged_combinations <- function(model, fam, by) {
  vars <- averaged_factors(model, fam, by)
  if (!length(vars)) return(NULL)
  key <- do.call(paste, c(lapply(model$data[vars], as.character), sep = "\r"))
  lapply(split(key, cell_design(model, by)$cell), unique)
}

# Whether the family has a term in which a variable of `a` meets one of `b`.
terms_combine <- function(model, family, a, b) {
  e <- model$effects
  terms <- e$term[e[[paste0("in_", family)]]]
  any(vapply(strsplit(terms, ":", fixed = TRUE), function(v) {
    v <- vapply(v, clean_name, "")
    any(a %in% v) && any(b %in% v)
  }, TRUE))
}

# Mean, sd, interval and the probability of a positive value of every
# column of a matrix of draws. A difference that is zero in every draw is
# fixed by the model, not estimated: its probability and odds are NA.
difference_summary <- function(x, prob, zero = zero_columns(x)) {
  x[, zero] <- 0
  q <- t(apply(x, 2L, stats::quantile, probs = interval_probs(prob),
               names = FALSE))
  if (ncol(x) == 0L) q <- matrix(numeric(), 0L, 2L)
  p <- colMeans(x > 0)
  p[zero] <- NA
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
#' (infinite when every draw is positive). A difference that the model
#' fixes at zero (the family has no term with the `by` variables) is zero
#' in every draw: it is no evidence either way, so its `prob_positive` and
#' `evidence_ratio` are `NA` and the printout says so.
#'
#' Variables in neither `by` nor `per` are averaged over with every level
#' weighted alike by default (`weights = "levels"`, the marginal means of a
#' balanced reference grid, as estimated marginal means do): on unbalanced
#' data, where participants contribute different numbers of rows to the
#' conditions, the condition contrast then compares the same mix of
#' participants and, in a model without a participant x condition term,
#' equals the model's condition effect in every draw. `weights = "rows"`
#' gives the row-weighted average (see [capacity()]). When two cells
#' compared hold different levels of the variables averaged over (a
#' participant with no rows in one condition), the printout says so: their
#' difference then also holds differences between those levels.
#'
#' Without `pairs` or `reference`, every pair of cells is compared as the
#' later cell minus the earlier, in the order of the data's levels (a
#' factor's levels; text in alphabetical order); `reference` compares every
#' other cell with the one chosen.
#'
#' When `per` is given but the family has no term that combines the `per`
#' and `by` variables, the differences are the same in every `per` cell by
#' construction; the result keeps every row, and its printout shows them
#' once with a note.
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
#' @param reference `NULL`, or the label of the cell that every other cell
#'   is compared with (as other minus reference), such as `"uncued"`.
#' @param weights `"levels"` (default) or `"rows"`: how the variables in
#'   neither `by` nor `per` are averaged over (see Details).
#' @return A data frame with one row per difference: the `per` columns,
#'   `contrast` (e.g. `"cued - uncued"`, later level minus earlier), `mean`,
#'   `sd`, the interval bounds (named as [posterior::quantile2()] names
#'   them, `q5` and `q95` for `prob = 0.9`), `prob_positive` and
#'   `evidence_ratio`; of class `ressel_table`, a data frame that prints to
#'   three significant digits.
#' @seealso [hypothesis.ressel_fit()] for hypotheses written as text,
#'   [rank_cells()].
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'               G ~ participant, chains = 2, iter = 2000, seed = 1)
#' cell_contrasts(fit, "K", by = ~ condition)
#' cell_contrasts(fit, "K", by = ~ condition, reference = "cued")
#' cell_contrasts(fit, "K", by = ~ condition, per = ~ participant)
#' cell_contrasts(fit, "G", by = ~ participant)
#' @export
cell_contrasts <- function(fit, family = "K", by, per = NULL, pairs = NULL,
                           prob = 0.9, reference = NULL, weights = "levels") {
  check_fit(fit, "fit")
  family <- check_family(family, fit$model)
  prob <- check_prob(prob)
  weights <- check_weights(weights)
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
  cm <- cell_matrix(fit, family, c(by, per), weights)
  cells <- cm$cells
  label <- do.call(paste, c(lapply(cells[by], as.character), sep = ":"))
  group <- if (length(per))
    do.call(paste, c(lapply(cells[per], as.character), sep = "\r")) else
      rep("", nrow(cells))
  if (!is.null(reference)) {
    if (!is.null(pairs)) stop_arg("give 'pairs' or 'reference', not both")
    if (!is.character(reference) || length(reference) != 1L || is.na(reference))
      stop_arg("'reference' must be one cell label, such as \"%s\"", label[1])
    if (!reference %in% label)
      stop_arg("'reference': '%s' is not a cell (cells: %s)", reference,
               paste(unique(label), collapse = ", "))
    pairs <- lapply(setdiff(unique(label), reference), function(l) c(l, reference))
  }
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
  combos <- averaged_combinations(fit$model, family, c(by, per))
  uneven <- character()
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
      if (!is.null(combos) && !setequal(combos[[p[1]]], combos[[p[2]]]))
        uneven <- c(uneven, paste(label[p[1]], "-", label[p[2]]))
      diffs[[length(diffs) + 1L]] <- cm$draws[, p[1]] - cm$draws[, p[2]]
      rows[[length(rows) + 1L]] <- cbind(
        cells[p[1], per, drop = FALSE],
        data.frame(contrast = paste(label[p[1]], "-", label[p[2]]),
                   stringsAsFactors = FALSE))
    }
  }
  if (!length(rows)) stop_arg("no pair of cells to compare")
  x <- do.call(cbind, diffs)
  zero <- zero_columns(x, cm$draws)
  out <- cbind(do.call(rbind, rows), difference_summary(x, prob, zero))
  rownames(out) <- NULL
  notes <- if (any(zero))
    sprintf("%s zero in every draw: %s has no term with %s, so the model fixes %s at zero; %s no evidence either way (prob_positive and evidence_ratio NA).",
            if (all(zero)) "Every difference is" else "Some differences are",
            family, paste(by, collapse = " or "),
            if (all(zero)) "them" else "those", if (all(zero)) "they are" else "these are")
  # per cells that cannot differ: the same difference in each of them
  same <- length(per) && length(unique(group)) > 1L &&
    !terms_combine(fit$model, family, by, per) &&
    all(vapply(split(seq_len(ncol(x)), out$contrast), function(j)
      all(abs(x[, j, drop = FALSE] - x[, j[1]]) <= equal_tolerance(cm$draws)), TRUE))
  if (same)
    notes <- c(notes, sprintf("The differences are identical for every %s by construction: %s has no term that combines %s with %s.",
                              paste(per, collapse = " x "), family,
                              paste(per, collapse = " or "), paste(by, collapse = " or ")))
  if (length(uneven))
    notes <- c(notes, sprintf("%s: the two cells average over different levels of %s (some are missing from one of them), so the difference also holds differences between those levels.",
                              paste(unique(uneven), collapse = ", "),
                              paste(averaged_factors(fit$model, family, c(by, per)),
                                    collapse = " x ")))
  cell_table(out, notes = notes, collapse = if (same) per)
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
#' Cells that are equal in every draw (cells the model does not tell
#' apart, such as conditions of a family without a condition term) share
#' the better rank, and the printout names them.
#'
#' @return A data frame of class `ressel_table` with one row per cell,
#'   ordered by mean rank (rank 1 the lowest, or the highest with
#'   `highest = TRUE`): the `by` columns,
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
  eq <- equal_cells(cm$draws)
  x <- if (highest) -eq$draws else eq$draws
  # cells the model makes equal share the better rank in every draw rather
  # than being ordered by coin flips
  r <- t(apply(x, 1L, rank, ties.method = "min"))
  if (n == 1L) r <- t(r)
  q <- t(apply(r, 2L, stats::quantile, probs = interval_probs(prob),
               names = FALSE, type = 1))
  out <- cbind(cm$cells, data.frame(
    mean = colMeans(cm$draws), rank = colMeans(r), rank_lower = q[, 1],
    rank_upper = q[, 2], prob_first = colMeans(r == 1),
    prob_top_k = colMeans(r <= k)))
  labels <- cell_labels(cm$cells)
  notes <- vapply(eq$groups, function(g)
    sprintf("%s are equal in every draw (%s has no term that tells them apart), so they share their rank.",
            paste0(family, labels[g], collapse = ", "), family), "")
  out <- out[order(out$rank), , drop = FALSE]
  rownames(out) <- NULL
  cell_table(out, notes = notes)
}

# Cells whose draws agree in every draw up to rounding: `draws` with each
# such cell's draws replaced by those of the first of its group, and the
# groups of two or more cells.
equal_cells <- function(draws) {
  tol <- equal_tolerance(draws)
  groups <- list()
  # only cells that agree in the first draw can agree in all
  o <- order(draws[1, ])
  near <- cumsum(c(TRUE, diff(draws[1, o]) > tol))
  for (cand in split(o, near)) {
    while (length(cand) > 1L) {
      same <- cand[vapply(cand, function(j)
        all(abs(draws[, j] - draws[, cand[1]]) <= tol), TRUE)]
      if (length(same) > 1L) {
        draws[, same] <- draws[, same[1]]
        groups[[length(groups) + 1L]] <- same
      }
      cand <- setdiff(cand, same)
    }
  }
  list(draws = draws, groups = groups)
}

# Capacity, attention and guessing per cell of chosen variables, per draw.

# Linear predictor of one family in the condition rows `rows`: the grand
# mean plus every effect's weighted level, effect by effect. For a matrix of
# draws (draws x parameters) a draws x rows matrix, else a vector. Its cost
# is linear in the rows: no rows x parameters design is formed.
family_predictor <- function(model, fam, S, rows = seq_len(n_rows(model)), at = NULL) {
  if (!is.matrix(S)) return(drop(family_predictor(model, fam, matrix(S, 1L), rows, at)))
  # `at`: where each parameter sits in S, when S holds only some columns
  col <- if (is.null(at)) identity else function(k) at[k]
  index <- model_level_index(model)
  weight <- model_effect_weight(model)
  starts <- model_block_starts(model)
  out <- matrix(S[, col(match(fam, model$parameters$name))], nrow(S), length(rows))
  for (j in seq_len(ncol(index))) {
    s <- starts[fam, j]
    if (is.na(s)) next
    out <- out + S[, col(s + index[rows, j] - 1L), drop = FALSE] *
      rep(weight[rows, j], each = nrow(S))
  }
  out
}

# The parameters that family_predictor() reads for `rows`.
predictor_columns <- function(model, fam, rows) {
  index <- model_level_index(model)
  starts <- model_block_starts(model)
  cols <- match(fam, model$parameters$name)
  for (j in seq_len(ncol(index))) {
    s <- starts[fam, j]
    if (!is.na(s)) cols <- c(cols, s + index[rows, j] - 1L)
  }
  unique(cols[!is.na(cols)])
}

# Rows per block of draws x rows work, so that it stays near 4 million
# numbers whatever the design.
row_blocks <- function(n_rows, n_draws) {
  size <- max(1L, floor(4e6 / max(1L, n_draws)))
  split(seq_len(n_rows), ceiling(seq_len(n_rows) / size))
}

# Variables of the model that cells can be formed by.
model_variables <- function(model) {
  setdiff(names(model$data), c(count_names, model$columns$setSize))
}

resolve_by <- function(model, by, arg = "by") {
  if (is.null(by)) return(model_variables(model))
  if (inherits(by, "formula")) {
    rhs <- by[[length(by)]]
    labels <- attr(stats::terms(by), "term.labels")
    vars <- unlist(lapply(labels, function(l) all.names(str2lang(l), functions = TRUE)))
    odd <- setdiff(vars, c(all.vars(rhs), ":", "*"))
    if (length(odd))
      stop_arg("'%s' must name variables only, as in ~ participant + condition; %s applies '%s', which cells cannot use",
               arg, paste(deparse(by), collapse = ""), odd[1])
    by <- all.vars(rhs)
  }
  if (!is.character(by) || anyNA(by))
    stop_arg("'%s' must be a one-sided formula such as ~ participant + condition, or variable names",
             arg)
  allowed <- c(model_variables(model), model$columns$setSize)
  bad <- setdiff(by, allowed)
  if (length(bad))
    stop_arg("'%s': '%s' is not a variable of the model (variables: %s)", arg,
             bad[1], paste(allowed, collapse = ", "))
  unique(by)
}

# Cells of the condition rows by the `by` variables: the cell table and the
# cell of every row.
cell_design <- function(model, by) {
  d <- model$data
  n <- nrow(d)
  if (!length(by))
    return(list(cells = data.frame(row.names = 1L), cell = rep(1L, n)))
  g <- group_rows(d[by])
  cells <- d[g$first, by, drop = FALSE]
  rownames(cells) <- NULL
  list(cells = cells, cell = g$group)
}

# Mean over each cell's rows of the family's linear predictor, per draw:
# draws x cells, summed block of rows by block of rows. `cell` gives the
# cell of each of `rows`; S is a draws x parameters matrix or a
# draws_source(), from which each block takes only the parameters it reads.
cell_means <- function(model, fam, S, cell, n_cells, rows = seq_along(cell),
                       weight = NULL) {
  # `weight`: per row of `rows`, summing to 1 within each cell; NULL weighs
  # the cell's rows alike
  n_draws <- if (is.function(S)) source_draws(S) else nrow(S)
  total <- matrix(0, n_cells, n_draws)
  for (b in row_blocks(length(rows), n_draws)) {
    r <- rows[b]
    p <- if (is.function(S)) {
      cols <- predictor_columns(model, fam, r)
      at <- integer(model$n_params)
      at[cols] <- seq_along(cols)
      family_predictor(model, fam, S(cols), r, at)
    } else {
      family_predictor(model, fam, S, r)
    }
    part <- rowsum(if (is.null(weight)) t(p) else t(p) * weight[b], cell[b])
    at <- as.integer(rownames(part))
    total[at, ] <- total[at, ] + part
  }
  if (is.null(weight)) total <- total / tabulate(cell, n_cells)
  t(total)
}

check_weights <- function(weights) {
  if (!is.character(weights) || length(weights) != 1L ||
      !weights %in% c("levels", "rows"))
    stop_arg("'weights' must be \"levels\" (every level of a variable averaged over counts alike) or \"rows\" (every condition row counts alike)")
  weights
}

# The factors a family's cells by `by` average over: the variables of the
# family's terms that are not in `by` and not slopes.
averaged_factors <- function(model, fam, by) {
  d <- model$data
  vars <- setdiff(family_variables(model, fam), c(by, model$columns$setSize))
  vars[vapply(vars, function(v) !is.numeric(d[[v]]), TRUE)]
}

# Row weights for the cells `cell` (one per condition row). With "levels",
# each combination of the levels of the factors averaged over gets the same
# weight in a cell, split evenly over its rows: the marginal means of a
# balanced grid, so that a participant with fewer rows in one condition
# counts as much as the others. NULL means every row alike.
cell_weights <- function(model, fam, by, cell, weights) {
  if (weights == "rows") return(NULL)
  vars <- averaged_factors(model, fam, by)
  if (!length(vars)) return(NULL)
  combo <- group_rows(model$data[vars])$group
  key <- match(paste(cell, combo), unique(paste(cell, combo)))
  in_combo <- tabulate(key)[key]
  per_cell <- tabulate(cell[!duplicated(key)], max(cell))[cell]
  1 / (in_combo * per_cell)
}

cell_labels <- function(cells) {
  if (!ncol(cells)) return("")
  vals <- do.call(paste, c(lapply(cells, as.character), sep = ","))
  paste0("[", vals, "]")
}

# Draws [iteration, chain, cell] of one family's cell values.
cell_draws <- function(fit, fam, by, weights = "levels") {
  model <- fit$model
  if (fam == "Z" && !uses_attention(model))
    stop_arg("the model has no attention (Z) family; add a Z formula to ressel_model()")
  by <- resolve_by(model, by)
  cd <- cell_design(model, by)
  a <- fit$draws
  n_cells <- max(1L, nrow(cd$cells))
  v <- cell_means(model, fam, draws_source(a), cd$cell, n_cells,
                  weight = cell_weights(model, fam, by, cd$cell, weights))
  if (fam != "K") v <- stats::plogis(v)
  out <- array(v, c(dim(a)[1:2], n_cells),
               dimnames = list(iteration = NULL, chain = NULL,
                               variable = paste0(fam, cell_labels(cd$cells))))
  list(draws = out, cells = cd$cells)
}

cell_result <- function(fit, fam, by, prob, summary, weights = "levels") {
  check_fit(fit, "fit")
  prob <- check_prob(prob)
  summary <- check_flag(summary, "summary")
  cd <- cell_draws(fit, fam, by, check_weights(weights))
  if (!summary) {
    out <- posterior::as_draws_matrix(cd$draws)
    attr(out, "cells") <- cbind(cd$cells, variable = dimnames(cd$draws)[[3]])
    return(out)
  }
  out <- cbind(cd$cells, summarise_array(cd$draws, prob)[-1])
  rownames(out) <- NULL
  cell_table(out)
}

#' Capacity, attention and guessing per cell
#'
#' The quantities researchers report, per cell of chosen variables (for
#' instance per participant and condition) and per posterior draw: capacity
#' `K` in items, attention `Z` and guessing `G` as probabilities.
#'
#' A cell's value in a draw is the mean, over the condition rows of the
#' cell, of the family's linear predictor (grand mean plus the weighted
#' effect levels of the row), turned into a probability with the logistic
#' function for `Z` and `G`. For a design of factors in which `by` holds
#' every variable of the family's terms this is the grand mean plus the
#' levels of the cell's effects. A factor of the family's terms left out of
#' `by` is averaged over with every level weighted alike (`weights =
#' "levels"`, the default): each combination of the levels averaged over
#' that the cell holds counts the same, however many condition rows it has,
#' as in the marginal means of a balanced reference grid (estimated marginal
#' means). So on unbalanced data, where participants contribute different
#' numbers of rows to the conditions, a difference between conditions is
#' not mixed with differences between participants. `weights = "rows"`
#' weighs every condition row of the cell alike instead, so that levels
#' enter in proportion to their rows. A slope's variable in `by` makes one
#' cell per value; left out, its value is averaged over the cell's rows (the
#' effect at the cell's mean value).
#' These cell values are identified even where the grand mean and the
#' levels trade off. Capacity is reported unclamped; the model clamps it to
#' 0 and the set size in each row.
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param by The variables that define the cells: a one-sided formula such
#'   as `~ participant + condition`, a character vector of column names, or
#'   `NULL` (default) for every variable of the model; `~ 1` gives a single
#'   cell averaged over all condition rows. The set size column may be used
#'   too.
#' @param prob Probability of the central interval (default 0.9).
#' @param summary `TRUE` for a table of summaries, `FALSE` for the draws.
#' @param weights How the levels of the factors left out of `by` are
#'   averaged: `"levels"` (default) weighs every level (every combination of
#'   levels) alike, `"rows"` every condition row alike (see Details).
#' @return With `summary = TRUE`, a data frame with one row per cell: the
#'   `by` columns, then `mean`, `sd` and the interval bounds (named as
#'   [posterior::quantile2()] names them, `q5` and `q95` for `prob = 0.9`),
#'   computed by [posterior::summarise_draws()]. Cells are ordered by the
#'   `by` variables (factor levels, numbers ascending). With `summary =
#'   FALSE`, a `posterior::draws_matrix` with one row per draw (chains
#'   stacked in order) and one column per cell, named like `K[p01,cued]`;
#'   its attribute `cells` is the cell table with the column name in
#'   `variable`.
#' @seealso [summary.ressel_fit()], [plot.ressel_fit()] (`type =
#'   "capacity"`).
#' @examples
#' d <- droplevels(subset(change_detection, participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ 1, G ~ participant,
#'               chains = 2, iter = 3000, seed = 1)
#' capacity(fit)
#' capacity(fit, by = ~ condition, prob = 0.95)
#' guessing(fit, by = ~ participant)
#' attention(fit, by = ~ 1)
#' k <- capacity(fit, summary = FALSE)
#' dim(k)
#' @export
capacity <- function(fit, by = NULL, prob = 0.9, summary = TRUE,
                     weights = "levels") {
  cell_result(fit, "K", by, prob, summary, weights)
}

#' @rdname capacity
#' @export
attention <- function(fit, by = NULL, prob = 0.9, summary = TRUE,
                      weights = "levels") {
  cell_result(fit, "Z", by, prob, summary, weights)
}

#' @rdname capacity
#' @export
guessing <- function(fit, by = NULL, prob = 0.9, summary = TRUE,
                     weights = "levels") {
  cell_result(fit, "G", by, prob, summary, weights)
}

# The variables of the terms of a family.
family_variables <- function(model, family) {
  e <- model$effects
  terms <- e$term[e[[paste0("in_", family)]]]
  unique(unlist(lapply(strsplit(terms, ":", fixed = TRUE), function(v)
    vapply(v, clean_name, ""))))
}

# Cell tables (capacity(), coef(), cell_contrasts(), rank_cells()) print
# like the summary: three significant digits, whole numbers as they are,
# and their notes after the table.
cell_table <- function(x, notes = NULL, collapse = NULL) {
  structure(x, class = c("ressel_table", "data.frame"),
            notes = if (length(notes)) notes, collapse = collapse)
}

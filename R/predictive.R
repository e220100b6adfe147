# Posterior (and prior) predictive draws and checks in the conventions of
# rstantools and bayesplot, and the table of every prior of a model.

# Kept draws to use: all of them, or `ndraws` spread evenly over the
# stacked draws.
pick_draws <- function(fit, ndraws) {
  n <- prod(dim(fit$draws)[1:2])
  if (is.null(ndraws)) return(seq_len(n))
  if (!is.numeric(ndraws) || length(ndraws) != 1L || !is.finite(ndraws) ||
      ndraws < 1 || ndraws != round(ndraws))
    stop_arg("'ndraws' must be NULL or a positive whole number")
  if (ndraws >= n) return(seq_len(n))
  unique(round(seq(1, n, length.out = ndraws)))
}

outcome_names <- function(model) {
  n <- nrow(model$data)
  c(sprintf("hits[%d]", seq_len(n)), sprintf("falseAlarms[%d]", seq_len(n)))
}

# Hit and false-alarm probabilities of the chosen draws as one matrix
# [draw, 2 x rows]: the rows' hit probabilities, then their false-alarm
# probabilities.
epred_matrix <- function(fit, draws) {
  p <- row_probabilities(fit$model, stack_draws(fit$draws)[draws, , drop = FALSE])
  out <- cbind(p$hit, p$false_alarm)
  colnames(out) <- outcome_names(fit$model)
  out
}

trials_vector <- function(model) {
  n <- trial_counts(model)
  c(n$change, n$same)
}

#' Posterior predictive draws
#'
#' Methods for the \pkg{rstantools} generics. Each condition row has two
#' outcomes: its hits (binomial on its change trials) and its false alarms
#' (binomial on its no-change trials). `posterior_predict()` draws new
#' outcomes at the posterior draws, `posterior_epred()` gives their
#' expected values (the hit and false-alarm probabilities times the
#' numbers of trials). With `rate = TRUE` both are divided by the numbers
#' of trials: observed-rate replicates and the probabilities themselves.
#' On a prior-only fit (`ressel(..., prior_only = TRUE)`) they are prior
#' predictive draws.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param ndraws `NULL` for every kept draw, or the number of draws to use
#'   (spread evenly over the chains).
#' @param rate Give rates (divided by the numbers of trials) instead of
#'   counts; rows without trials of a kind give `NA`.
#' @param seed For `posterior_predict()`: `NULL` or a number that makes the
#'   binomial draws reproducible (the caller's random stream is restored).
#' @param ... Not used.
#' @return A matrix with one row per draw (chains stacked in order) and
#'   two columns per condition row: `hits[1]`, ..., `hits[n]`, then
#'   `falseAlarms[1]`, ..., `falseAlarms[n]`, rows in the order of the
#'   model's condition table.
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 1000, seed = 1)
#' if (requireNamespace("rstantools", quietly = TRUE)) {
#'   yrep <- rstantools::posterior_predict(fit, ndraws = 100, seed = 1)
#'   dim(yrep)
#'   p <- rstantools::posterior_epred(fit, rate = TRUE)
#'   colMeans(p)[1:4]
#' }
#' @name posterior_predict.ressel_fit
#' @exportS3Method rstantools::posterior_predict
posterior_predict.ressel_fit <- function(object, ndraws = NULL, rate = FALSE,
                                         seed = NULL, ...) {
  check_fit(object)
  no_dots(...)
  rate <- check_flag(rate, "rate")
  local_seed(check_seed(seed))
  p <- epred_matrix(object, pick_draws(object, ndraws))
  n <- trials_vector(object$model)
  half <- seq_len(ncol(p) / 2)
  x <- draw_counts(p[, half, drop = FALSE], p[, -half, drop = FALSE],
                   trial_counts(object$model))
  y <- cbind(x$hits, x$false_alarms)
  dimnames(y) <- dimnames(p)
  if (rate) y <- y / matrix(ifelse(n > 0, n, NA), nrow(p), ncol(p), byrow = TRUE)
  y
}

#' @rdname posterior_predict.ressel_fit
#' @exportS3Method rstantools::posterior_epred
posterior_epred.ressel_fit <- function(object, ndraws = NULL, rate = FALSE,
                                       ...) {
  check_fit(object)
  no_dots(...)
  rate <- check_flag(rate, "rate")
  p <- epred_matrix(object, pick_draws(object, ndraws))
  if (rate) return(p)
  n <- trials_vector(object$model)
  p * matrix(n, nrow(p), ncol(p), byrow = TRUE)
}

# The pointwise log likelihood for rstantools' generic too.
#' @rawNamespace S3method(rstantools::log_lik, ressel_fit)
NULL

# Variables grouped by default in predictive checks: those with at most
# six levels (conditions), never the participants.
default_check_by <- function(model) {
  v <- setdiff(model_variables(model), "participant")
  v[vapply(v, function(x) length(unique(model$data[[x]])) <= 6L, TRUE)]
}

# Observed and replicated hit and false-alarm rates of the cells of `by`
# and the set size.
check_cells <- function(fit, by, ndraws, seed) {
  model <- fit$model
  by <- resolve_by(model, by, "by")
  size <- model$columns$setSize
  cd <- cell_design(model, unique(c(by, size)))
  # sums over the rows of a cell, not means: counts add up
  cell_sum <- function(x) {
    if (is.matrix(x)) return(t(rowsum(t(x), cd$cell, reorder = TRUE)))
    as.vector(rowsum(x, cd$cell, reorder = TRUE))
  }
  yrep <- posterior_predict.ressel_fit(fit, ndraws = ndraws, seed = seed)
  n <- nrow(model$data)
  tr <- trial_counts(model)
  d <- model$data
  hits_rep <- unname(cell_sum(yrep[, seq_len(n), drop = FALSE]))
  fa_rep <- unname(cell_sum(yrep[, n + seq_len(n), drop = FALSE]))
  ch <- cell_sum(tr$change)
  sa <- cell_sum(tr$same)
  y <- c(cell_sum(d$hits) / ch, cell_sum(d$falseAlarms) / sa)
  rep <- cbind(sweep(hits_rep, 2L, ch, "/"), sweep(fa_rep, 2L, sa, "/"))
  cells <- rbind(cd$cells, cd$cells)
  outcome <- rep(c("hits", "false alarms"), each = nrow(cd$cells))
  other <- setdiff(c(by), size)
  group <- if (length(other))
    paste(outcome, do.call(paste, c(lapply(cells[other], as.character), sep = ", ")),
          sep = ": ") else outcome
  keep <- is.finite(y)
  list(y = y[keep], yrep = rep[, keep, drop = FALSE],
       x = cells[[size]][keep], group = factor(group[keep], unique(group[keep])),
       per_outcome = length(unique(group)) / 2)
}

#' Posterior and prior predictive checks
#'
#' Plots the observed hit and false-alarm rates against their replicates
#' from the posterior predictive distribution (or, for a fit made with
#' `prior_only = TRUE`, the prior predictive distribution), through
#' \pkg{bayesplot}.
#'
#' The default `type = "rates"` aggregates the condition rows into cells of
#' `by` and the set size and draws, per cell, the observed rate and the
#' central intervals of the replicated rates
#' ([bayesplot::ppc_intervals_grouped()]), one panel per outcome (hit,
#' false alarm) and cell of `by`, with the set size along the x axis.
#' `type = "rows"` does the same for every condition row. Any other `type`
#' names a \pkg{bayesplot} function `ppc_<type>` (such as
#' `"dens_overlay"`, `"ecdf_overlay"`, `"stat_grouped"`), called with the
#' rates of the cells of `by` and the set size (and their groups, when it
#' takes `group`).
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param type `"rates"`, `"rows"` or the suffix of a \pkg{bayesplot}
#'   `ppc_` function.
#' @param by Variables that form the cells along with the set size; by
#'   default those with at most six levels (conditions, not participants).
#' @param ndraws Number of replicated data sets (default 500).
#' @param seed `NULL` or a number that makes the replicates reproducible.
#' @param ... Passed to the \pkg{bayesplot} function.
#' @return A `ggplot` object.
#' @examples
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection,
#'                          participant %in% c("p01", "p02", "p03")))
#'   fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'                 G ~ participant, chains = 2, iter = 2000, seed = 1)
#'   bayesplot::pp_check(fit, seed = 1)
#'   bayesplot::pp_check(fit, type = "stat_grouped", stat = "mean", seed = 1)
#' }
#' @exportS3Method bayesplot::pp_check
pp_check.ressel_fit <- function(object, type = "rates", by = NULL,
                                ndraws = 500, seed = NULL, ...) {
  check_fit(object)
  need_package("bayesplot", "pp_check()")
  if (!is.character(type) || length(type) != 1L || is.na(type))
    stop_arg("'type' must be \"rates\", \"rows\" or the name of a bayesplot ppc_ function without 'ppc_'")
  if (is.null(by)) by <- default_check_by(object$model)
  what <- if (isTRUE(object$prior_only)) "Prior" else "Posterior"
  if (type == "rows") {
    yrep <- posterior_predict.ressel_fit(object, ndraws = ndraws, rate = TRUE,
                                         seed = seed)
    d <- object$model$data
    n <- trials_vector(object$model)
    y <- c(d$hits, d$falseAlarms) / ifelse(n > 0, n, NA)
    keep <- is.finite(y)
    grp <- factor(rep(c("hits", "false alarms"), each = nrow(d)),
                  c("hits", "false alarms"))[keep]
    p <- bayesplot::ppc_intervals_grouped(y[keep], yrep[, keep, drop = FALSE],
                                          group = grp, ...)
    return(p + ggplot2::labs(x = "condition row", y = "rate",
                             subtitle = sprintf("%s predictive intervals of the observed rates", what)))
  }
  cc <- check_cells(object, by, ndraws, seed)
  if (type == "rates") {
    dots <- list(...)
    if (is.null(dots$facet_args))
      dots$facet_args <- list(ncol = max(1, min(4, cc$per_outcome)))
    p <- do.call(bayesplot::ppc_intervals_grouped,
                 c(list(cc$y, cc$yrep, x = cc$x, group = cc$group), dots))
    return(p + ggplot2::labs(x = "set size", y = "rate",
                             subtitle = sprintf("%s predictive intervals of the observed rates", what)))
  }
  fun_name <- paste0("ppc_", type)
  if (!exists(fun_name, envir = asNamespace("bayesplot"), inherits = FALSE))
    stop_arg("'type': bayesplot has no function '%s'", fun_name)
  fun <- get(fun_name, envir = asNamespace("bayesplot"))
  args <- list(y = cc$y, yrep = cc$yrep)
  if ("group" %in% names(formals(fun))) args$group <- cc$group
  do.call(fun, c(args, list(...)))
}

#' Priors of a model or fit
#'
#' Every prior of the model with its values: the normal priors of the grand
#' means, the shrinkage prior of each term's levels in each family (normal
#' about zero, or about their mean when centred, with an inverse-gamma
#' variance), the flat prior of fixed terms and the covariance block's
#' Wishart prior. A method for the \pkg{rstantools} generic.
#'
#' @param object A `ressel_fit` or a `ressel_model`.
#' @param ... Not used.
#' @return A data frame of class `ressel_prior_summary` with columns
#'   `parameter`, `family`, `term`, `levels` (number of parameters), and
#'   `prior` (the prior in words with its values).
#' @examples
#' m <- ressel_model(change_detection, K ~ condition + participant,
#'                   G ~ participant, fixed = list(K = "condition"))
#' if (requireNamespace("rstantools", quietly = TRUE))
#'   rstantools::prior_summary(m)
#' @name prior_summary.ressel_fit
#' @exportS3Method rstantools::prior_summary
prior_summary.ressel_fit <- function(object, ...) {
  check_fit(object)
  prior_summary.ressel_model(object$model, ...)
}

#' @rdname prior_summary.ressel_fit
#' @exportS3Method rstantools::prior_summary
prior_summary.ressel_model <- function(object, ...) {
  check_model(object)
  no_dots(...)
  pr <- object$prior
  fams <- model_families(object)
  scale <- c(K = "in items", Z = "on the logistic scale", G = "on the logistic scale")
  rows <- lapply(fams, function(f) data.frame(
    parameter = sprintf("%s grand mean", f), family = f, term = NA_character_,
    levels = 1L, prior = sprintf("normal(mean %g, variance %g), %s",
                                 pr[[paste0("mean_", f)]], pr[[paste0("var_", f)]],
                                 scale[[f]]),
    stringsAsFactors = FALSE))
  e <- object$effects
  cv <- object$covariance
  for (j in seq_len(nrow(e))) for (f in fams) {
    if (!e[[paste0("in_", f)]][j]) next
    in_cov <- !is.null(cv) && cv$term == e$term[j] && f %in% cv$families
    txt <- if (in_cov) {
      sprintf("covariance block over %s: multivariate normal, means %s, precision ~ Wishart(df %g, identity scale)",
              paste(cv$families, collapse = ", "),
              if (cv$mean == "zero") "0" else "free (flat prior)", cv$df)
    } else if (e[[paste0("fixed_", f)]][j]) {
      "flat (fixed term, no shrinkage)"
    } else {
      sprintf("normal about %s, variance ~ inverse-gamma(shape %g, rate %g)",
              if (e[[paste0("center_", f)]][j]) "their mean (centred; flat common shift)" else "0",
              pr$shape, pr$rate)
    }
    rows[[length(rows) + 1L]] <- data.frame(
      parameter = sprintf("%s[%s] levels", f, e$term[j]), family = f,
      term = e$term[j], levels = e$n_levels[j], prior = txt,
      stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  class(out) <- c("ressel_prior_summary", "data.frame")
  out
}

#' @export
print.ressel_prior_summary <- function(x, ...) {
  cat("Priors of the model:\n")
  for (i in seq_len(nrow(x)))
    cat(sprintf("  %s (%d): %s\n", x$parameter[i], x$levels[i], x$prior[i]))
  invisible(x)
}

# Observed hit and false-alarm rates pooled per panel cell and set size,
# with the posterior predictive interval of the pooled observed rate (from
# binomial replicates of the rows' counts) and the mean predicted
# probability (the rows' probabilities weighted by their trials).
predictive_rates <- function(fit, group, prob, seed = NULL) {
  model <- fit$model
  d <- model$data
  size_col <- model$columns$setSize
  group <- if (is.null(group)) character(0) else resolve_by(model, group, "group")
  cd <- cell_design(model, group)
  panel <- cd$cell
  cell <- interaction(panel, d[[size_col]], drop = TRUE, lex.order = TRUE)
  rows <- split(seq_len(nrow(d)), cell)
  n <- nrow(d)
  tr <- trials_vector(model)
  yrep <- posterior_predict.ressel_fit(fit, seed = seed)
  ep <- posterior_epred.ressel_fit(fit)
  obs <- c(d$hits, d$falseAlarms)
  probs <- interval_probs(prob)
  one <- function(i, what) {
    j <- if (what == "hit") i else n + i
    w <- sum(tr[j])
    if (w == 0) return(NULL)
    rate <- rowSums(yrep[, j, drop = FALSE]) / w
    q <- stats::quantile(rate, probs, names = FALSE)
    data.frame(panel = panel[i[1]], set_size = d[[size_col]][i[1]],
               rate = what, observed = sum(obs[j]) / w,
               predicted = mean(rowSums(ep[, j, drop = FALSE]) / w),
               lower = q[1], upper = q[2])
  }
  out <- do.call(rbind, c(lapply(rows, one, "hit"),
                          lapply(rows, one, "false_alarm")))
  out$rate <- factor(out$rate, c("hit", "false_alarm"), c("hit", "false alarm"))
  labels <- if (length(group))
    do.call(paste, c(lapply(cd$cells, as.character), sep = ", ")) else "all rows"
  out$panel <- factor(labels[out$panel], levels = unique(labels))
  rownames(out) <- NULL
  out
}

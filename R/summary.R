# The summary of a fit: the table of every parameter, the cell table and
# the kept summary that print() and the convergence note share.

# Family and term of each variable (parameters, then block quantities).
variable_info <- function(fit) {
  p <- fit$model$parameters
  info <- data.frame(variable = p$name, term = p$term,
                     families = p$family, stringsAsFactors = FALSE)
  b <- fit$block_draws
  if (!is.null(b)) {
    v <- dimnames(b)[[3]]
    inner <- sub("^[a-z]+\\[(.*)\\]$", "\\1", v)
    fams <- sub("^.*:", "", inner)
    info <- rbind(info, data.frame(variable = v,
                                   term = fit$model$covariance$term,
                                   families = fams, stringsAsFactors = FALSE))
  }
  info
}

# Term labels match whatever the order of their variables.
term_key <- function(x) {
  vapply(strsplit(x, ":", fixed = TRUE),
         function(v) paste(sort(vapply(trimws(v), clean_name, "")), collapse = ":"), "")
}

# Whether a formula's right-hand side names the grand mean (a literal 1).
has_one <- function(e) {
  if (is.numeric(e)) return(length(e) == 1L && e == 1)
  if (is.call(e)) return(any(vapply(as.list(e)[-1], has_one, TRUE)))
  FALSE
}

# The variables a choice of families and terms shows.
select_variables <- function(fit, families = NULL, terms = NULL,
                             blocks = TRUE) {
  info <- variable_info(fit)
  if (!blocks) info <- info[seq_len(fit$model$n_params), , drop = FALSE]
  # block means held at zero say nothing
  cv <- fit$model$covariance
  if (!is.null(cv) && identical(cv$mean, "zero"))
    info <- info[!startsWith(info$variable, "mean["), , drop = FALSE]
  keep <- rep(TRUE, nrow(info))
  if (!is.null(families)) {
    have <- unique(fit$model$parameters$family)
    if (!is.character(families) || !length(families) ||
        any(!families %in% family_names))
      stop_arg("'families' must be a subset of %s",
               paste0('"', have, '"', collapse = ", "))
    if (any(!families %in% have))
      stop_arg("'families': the model has no %s family (its families: %s)%s",
               setdiff(families, have)[1], paste0('"', have, '"', collapse = ", "),
               if ("Z" %in% setdiff(families, have))
                 "; attention needs a Z formula in ressel_model()" else "")
    fam_ok <- vapply(strsplit(info$families, ",", fixed = TRUE),
                     function(f) all(f %in% families), TRUE)
    keep <- keep & fam_ok
  }
  if (!is.null(terms)) {
    if (inherits(terms, "formula"))
      terms <- c(if (has_one(terms[[length(terms)]])) "1",
                 attr(stats::terms(terms), "term.labels"))
    if (!is.character(terms) || !length(terms) || anyNA(terms))
      stop_arg("'terms' must be term labels such as \"participant\" (\"1\" for the grand means)")
    known <- unique(stats::na.omit(info$term))
    want <- term_key(setdiff(terms, "1"))
    unknown <- setdiff(terms, "1")[!want %in% term_key(known)]
    if (length(unknown))
      stop_arg("'terms': '%s' is not a term of the model (terms: %s)",
               unknown[1], paste(c("1", known), collapse = ", "))
    term_ok <- ifelse(is.na(info$term), "1" %in% terms,
                      term_key(ifelse(is.na(info$term), "", info$term)) %in% want)
    keep <- keep & term_ok
  }
  if (!any(keep)) stop_arg("no parameter has the chosen families and terms")
  info$variable[keep]
}

# Sampler diagnostics that the chains recorded, pooled over chains.
sampler_diagnostics <- function(fit) {
  d <- do.call(rbind, lapply(fit$diagnostics, as.data.frame))
  out <- list()
  if (is.null(d) || !nrow(d)) return(out)
  if ("divergent" %in% names(d)) out$divergent <- sum(d$divergent != 0)
  if ("treedepth" %in% names(d)) {
    limit <- unlist(lapply(fit$tuning, function(t) t$max_treedepth))
    if (length(limit)) {
      out$max_treedepth <- max(limit)
      out$at_max_treedepth <- mean(d$treedepth >= max(limit))
    } else out$largest_treedepth <- max(d$treedepth)
  }
  if ("n_reflections" %in% names(d)) out$reflections <- sum(d$n_reflections)
  if ("n_refractions" %in% names(d)) out$refractions <- sum(d$n_refractions)
  out$draws <- nrow(d)
  out
}

# Everything a summary shows at one interval probability: the table of
# every parameter (and block quantity), the cell table and the convergence
# note. The one at the default probability is computed when it is first
# needed and kept in the fit's cache; a summary at another `prob`, or of a
# fit whose draws were changed since, is computed afresh.
fit_summary <- function(fit, prob = 0.9) {
  a <- fit_array(fit, blocks = TRUE)
  all <- summarise_array(a, prob, median = TRUE,
                         diagnostics = c("rhat", "ess_bulk", "ess_tail"))
  diag <- sampler_diagnostics(fit)
  n_par <- fit$model$n_params
  list(prob = prob, all = all, cells = marginal_cells(fit, prob),
       diagnostics = diag,
       convergence = convergence_note(all[seq_len(n_par), ], dim(a)[2], diag,
                                      fit_cell_failures(fit)),
       fingerprint = draws_fingerprint(fit))
}

kept_summary <- function(fit, prob) {
  cache <- fit$cache
  keep <- is.environment(cache) && identical(prob, 0.9)
  if (keep) {
    s <- cache$summary
    if (!is.null(s) && identical(s$fingerprint, draws_fingerprint(fit))) return(s)
  }
  s <- fit_summary(fit, prob)
  if (keep) cache$summary <- s
  s
}

# The cells of the chosen families and terms ("1" for the average over
# all condition rows).
select_cells <- function(cells, families, terms) {
  keep <- rep(TRUE, nrow(cells))
  if (!is.null(families)) keep <- keep & cells$family %in% families
  if (!is.null(terms)) {
    if (inherits(terms, "formula"))
      terms <- c(if (has_one(terms[[length(terms)]])) "1",
                 attr(stats::terms(terms), "term.labels"))
    want <- term_key(setdiff(terms, "1"))
    keep <- keep & ifelse(cells$term == "(all rows)", "1" %in% terms,
                          term_key(cells$term) %in% want)
  }
  out <- cells[keep, , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' Summary of a fit
#'
#' What the fit says, in the quantities that are identified: per family,
#' the posterior of the cell values of every term level on the natural
#' scale (capacity `K` in items, attention `Z` and guessing `G` as
#' probabilities), averaged over the other variables as [capacity()] does,
#' like the marginal means of an emmeans table; then the convergence line.
#' `parameters = "raw"` shows the table of the model's parameters instead
#' (grand means and effect levels), whose values trade off: a common shift
#' of a term's levels can be absorbed by the grand mean, so their intervals
#' are wide even when every cell is sharp.
#'
#' Both tables come from [posterior::summarise_draws()] on the kept draws
#' of every chain: mean, standard deviation, the bounds of the central
#' `prob` interval, R-hat and bulk effective sample size (the raw table
#' adds the median and the tail effective sample size). The summary at the
#' default `prob` is computed once, when it is first needed, and kept on
#' the fit, so printing a fit or its summary again does not recompute it.
#'
#' The convergence check covers every parameter of the model, whichever are
#' shown: it fails when any R-hat ([posterior::rhat()]) exceeds 1.01, any
#' bulk effective sample size is below 100 per chain, or (for kernels that
#' report them) any transition after warmup diverged. The printed summary
#' then ends with a warning. Sampler diagnostics are reported where the
#' kernel recorded them: divergent transitions, the share of trajectories at
#' the largest tree depth, and reflections and refractions at the jump of
#' the whole-display type.
#'
#' The printout shows at most `n` rows per family (10 by default) and says
#' how many it left out; `print(summary(fit), n = Inf)` shows them all, and
#' `as.data.frame(summary(fit))` gives the table shown as a data frame.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param parameters `"cells"` (default) for the cell values by term level,
#'   `"raw"` for the model's parameters.
#' @param families Families to show, a subset of `"K"`, `"Z"`, `"G"`;
#'   `NULL` shows all. Block quantities are shown when all their families
#'   are chosen.
#' @param terms Terms to show: labels as in [parameter_table()] (variables
#'   of an interaction in any order) and `"1"` for the grand means (in the
#'   cell table: the average over all condition rows), or a one-sided
#'   formula such as `~ condition` (`~ 1 + condition` with the grand means);
#'   `NULL` shows all.
#' @param prob Probability of the central interval (default 0.9: the 5% and
#'   95% quantiles).
#' @param blocks Show the covariance block's means (unless they are held at
#'   zero), standard deviations, covariances and correlations (models with a
#'   covariance block) in the raw table.
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return An object of class `summary.ressel_fit`, a list with `cells` (a
#'   data frame: `family`, `term` (`"(all rows)"` for the average over all
#'   cells, every level of a factor weighted alike as in [capacity()]), `level` (the levels of the term's variables joined by
#'   `:`), `mean`, `sd`, the interval bounds named as
#'   [posterior::quantile2()] names them, e.g. `q5` and `q95`, `rhat`,
#'   `ess_bulk`), `table` (the raw table: `variable`, `mean`, `sd`,
#'   `median`, the interval bounds, `rhat`, `ess_bulk`, `ess_tail`),
#'   `parameters` (which of the two the printout shows), `prob`, `model`
#'   (the model's description), `sampler` (kernel, chains, iterations,
#'   warmup, thinning, seed, number of kept draws), `time` (seconds of
#'   warmup and sampling, summed over chains), `acceptance` (per chain),
#'   `diagnostics` (a list of what the sampler recorded), `convergence`
#'   (`NULL`, or the warning text) and `all` (the raw table for every
#'   parameter of the model, whichever are shown).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' summary(fit)
#' summary(fit, parameters = "raw")
#' as.data.frame(summary(fit, terms = "condition", prob = 0.95))
#' @export
summary.ressel_fit <- function(object, parameters = c("cells", "raw"),
                               families = NULL, terms = NULL, prob = 0.9,
                               blocks = TRUE, ...) {
  check_fit(object)
  no_dots(...)
  if (missing(parameters)) parameters <- "cells"
  if (!is.character(parameters) || length(parameters) != 1L ||
      !parameters %in% c("cells", "raw"))
    stop_arg("'parameters' must be \"cells\" or \"raw\"")
  prob <- check_prob(prob)
  blocks <- check_flag(blocks, "blocks")
  shown <- select_variables(object, families, terms, blocks)
  base <- kept_summary(object, prob)
  tab <- base$all[match(shown, base$all$variable), , drop = FALSE]
  rownames(tab) <- NULL
  structure(list(
    cells = select_cells(base$cells, families, terms), table = tab,
    parameters = parameters, prob = prob, model = object$model,
    sampler = list(kernel = object$kernel, chains = dim(object$draws)[2],
                   iter = object$iter, warmup = object$warmup,
                   thin = object$thin, seed = object$seed,
                   draws = prod(dim(object$draws)[1:2])),
    time = colSums(object$time), acceptance = object$acceptance,
    diagnostics = base$diagnostics, convergence = base$convergence,
    all = base$all),
    class = "summary.ressel_fit")
}

#' @export
as.data.frame.summary.ressel_fit <- function(x, ...) {
  if (x$parameters == "cells") x$cells else x$table
}

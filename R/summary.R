# The summary of a fit and its printouts, with the one convergence rule
# that the fit's warning and the summary share.

# Lower and upper probabilities of a central interval.
interval_probs <- function(prob) c((1 - prob) / 2, (1 + prob) / 2)

# Column names posterior::quantile2() gives those probabilities.
interval_names <- function(prob) {
  names(posterior::quantile2(c(0, 1), probs = interval_probs(prob)))
}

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

summary_table <- function(a, prob) {
  p <- interval_probs(prob)
  # posterior notes when it caps an ESS of well-mixed chains; not a problem
  # the functions themselves: names would be looked up where the user's
  # objects could shadow them
  s <- suppressWarnings(posterior::summarise_draws(
    posterior::as_draws_array(a), mean = mean, sd = stats::sd,
    median = stats::median,
    function(x) posterior::quantile2(x, probs = p),
    rhat = posterior::rhat, ess_bulk = posterior::ess_bulk,
    ess_tail = posterior::ess_tail))
  plain_columns(s)
}

# posterior's summaries carry display classes; the tables hold plain numbers.
plain_columns <- function(s) {
  s <- as.data.frame(s)
  s[] <- lapply(s, function(v) if (is.numeric(v)) as.vector(unclass(v)) else v)
  rownames(s) <- NULL
  s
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

# The convergence rule of a fit, on the model's parameters: R-hat above
# 1.01 or a bulk effective sample size below 100 per chain. Returns the
# failures as text, naming the worst three of each kind.
convergence_failures <- function(variable, rhat, ess, chains) {
  bad_r <- is.na(rhat) | rhat > 1.01
  bad_e <- is.na(ess) | ess < 100 * chains
  worst <- function(v, bad, decreasing) {
    o <- order(v, decreasing = decreasing, na.last = FALSE)
    o <- utils::head(o[bad[o]], 3)
    paste(sprintf("%s (%s)", variable[o], signif(v[o], 3)), collapse = ", ")
  }
  c(if (any(bad_r))
      sprintf("%d parameter%s with R-hat above 1.01, worst %s", sum(bad_r),
              if (sum(bad_r) > 1) "s" else "", worst(rhat, bad_r, TRUE)),
    if (any(bad_e))
      sprintf("%d with a bulk effective sample size below %d (100 per chain), lowest %s",
              sum(bad_e), 100L * chains, worst(ess, bad_e, FALSE)))
}

# The summary's note: the convergence rule (on the parameters in `tab`,
# and the cell quantities' failures as cell_failures() words them) and
# divergent transitions.
convergence_note <- function(tab, chains, diag, cells = NULL) {
  msg <- c(
    convergence_failures(tab$variable, tab$rhat, tab$ess_bulk, chains), cells,
    if (!is.null(diag$divergent) && diag$divergent > 0)
      sprintf("%d divergent transition%s after warmup", diag$divergent,
              if (diag$divergent > 1) "s" else ""))
  if (!length(msg)) return(NULL)
  sprintf("The chains may not have converged: %s. Run longer (larger 'iter' and 'warmup') or try another kernel.",
          paste(msg, collapse = "; "))
}

# Everything a summary shows at one interval probability: the table of
# every parameter (and block quantity), the cell table and the convergence
# note. The one at the default probability is computed when it is first
# needed and kept in the fit's cache; a summary at another `prob`, or of a
# fit whose draws were changed since, is computed afresh.
fit_summary <- function(fit, prob = 0.9) {
  a <- fit_array(fit, blocks = TRUE)
  all <- summary_table(a, prob)
  diag <- sampler_diagnostics(fit)
  n_par <- fit$model$n_params
  list(prob = prob, all = all, cells = marginal_cells(fit, prob),
       diagnostics = diag,
       convergence = convergence_note(all[seq_len(n_par), ], dim(a)[2], diag,
                                      cell_failures(fit)),
       fingerprint = draws_fingerprint(fit))
}

# Cheap check that a kept summary still describes the fit's draws and
# sampler diagnostics.
draws_fingerprint <- function(fit) {
  diag <- vapply(fit$diagnostics, function(d)
    sum(vapply(d, function(v) sum(as.numeric(v)), 0)), 0)
  c(dim(fit$draws), sum(fit$draws), diag)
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
#'   condition rows), `level` (the levels of the term's variables joined by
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
  if (!is.character(parameters) || !all(parameters %in% c("cells", "raw")))
    stop_arg("'parameters' must be \"cells\" or \"raw\"")
  parameters <- match.arg(parameters)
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

kernel_label <- function(kernel) {
  labels <- c(hmc = "hybrid Monte Carlo", metropolis = "Metropolis",
              nuts = "no-U-turn")
  if (kernel %in% names(labels)) labels[[kernel]] else kernel
}

diagnostics_lines <- function(diag) {
  c(if (!is.null(diag$divergent))
      paste0(sprintf("Divergent transitions: %d of %d", diag$divergent, diag$draws),
             if (!is.null(diag$at_max_treedepth))
               sprintf("; at maximum tree depth (%d): %.1f%%",
                       as.integer(diag$max_treedepth), 100 * diag$at_max_treedepth)),
    if (!is.null(diag$largest_treedepth))
      sprintf("Largest tree depth reached: %d", as.integer(diag$largest_treedepth)),
    if (!is.null(diag$reflections) || !is.null(diag$refractions))
      sprintf("At the false-alarm jump: %s reflections, %s refractions",
              format(diag$reflections %||% NA), format(diag$refractions %||% NA)))
}

# Numbers to `digits` significant digits, R-hat to three decimals and
# effective sample sizes as whole numbers, as text.
format_table <- function(tab, digits) {
  out <- tab[-1]
  for (v in names(out)) {
    x <- out[[v]]
    out[[v]] <- if (v %in% c("ess_bulk", "ess_tail")) sprintf("%.0f", x) else
      if (v == "rhat") sprintf("%.3f", x) else
        sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  }
  rownames(out) <- tab$variable
  out
}

model_lines <- function(model) {
  f <- formula.ressel_model(model)
  c(sprintf("Ressel fit of a %s model (type %d), %d condition rows, %d trials",
            model$type_name, model$type, nrow(model$data), nobs.ressel_model(model)),
    paste0("  ", vapply(f, function(x) paste(deparse(x), collapse = ""), ""),
           if (!is.null(model$covariance))
             ifelse(names(f) %in% model$covariance$families,
                    sprintf("  [covariance block: %s]", model$covariance$term), "")
           else ""))
}

acceptance_text <- function(a) {
  if (length(a) == 1L || diff(range(a)) < 0.005) return(sprintf("%.2f", mean(a)))
  sprintf("%.2f to %.2f", min(a), max(a))
}

# The largest R-hat and the smallest bulk effective sample size of the
# model's parameters, from the kept summary.
extremes_line <- function(all, n_params) {
  all <- all[seq_len(n_params), , drop = FALSE]
  hi <- which.max(all$rhat)
  lo <- which.min(all$ess_bulk)
  if (!length(hi) || !length(lo)) return(NULL)
  strwrap(sprintf("Largest R-hat %.3f (%s); smallest bulk ESS %.0f (%s)",
                  all$rhat[hi], all$variable[hi], all$ess_bulk[lo],
                  all$variable[lo]), width = 80, exdent = 2)
}

raw_note <- "Grand means and effect levels trade off (the grand mean can absorb a shift of a term's levels), so their intervals are wide even where the cells are sharp."

#' Printing models, fits and summaries
#'
#' The print methods of the package's objects. `print(fit)` shows the
#' sampler, the run time, the model's formulas, the first rows of the
#' posterior summary, the largest R-hat and smallest bulk effective sample
#' size, and the convergence warning when it applies. `print(summary(fit))`
#' shows the whole summary table, or its first `n` rows; the table itself
#' is `summary(fit)$table`. `print(model)` lists the condition rows, the
#' terms of each family and the number of parameters; `print(prior)` the
#' priors.
#'
#' @param x The object to print: a `ressel_fit`, a `summary.ressel_fit`, a
#'   `ressel_model`, a `summary.ressel_model` or a `ressel_prior`.
#' @param digits Significant digits of the summary's numbers (a whole number
#'   from 1 to 22; R-hat is shown to three decimals and effective sample
#'   sizes as whole numbers).
#' @param n The number of summary rows to show (`Inf` for all).
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' m <- ressel_model(d, K ~ condition, G ~ 1)
#' print(m)
#' print(m$prior)
#' fit <- ressel(m, chains = 2, iter = 1000, seed = 1)
#' print(fit, digits = 2)
#' print(summary(fit), n = 2)
#' @name ressel-print
NULL

#' @rdname ressel-print
#' @export
print.summary.ressel_fit <- function(x, digits = 3, n = 10, ...) {
  digits <- check_digits(digits)
  s <- x$sampler
  cat(model_lines(x$model), sep = "\n")
  cat(sprintf("Sampler: %s, %d chain%s, iter %d (warmup %d), thin %d, seed %s\n",
              kernel_label(s$kernel), s$chains, if (s$chains > 1) "s" else "",
              s$iter, s$warmup, s$thin, format(s$seed)))
  cat(sprintf("%d kept draws; time: warmup %.1f s, sampling %.1f s; acceptance %s\n",
              s$draws, x$time[["warmup"]], x$time[["sampling"]],
              acceptance_text(x$acceptance)))
  cat(sprintf("\nPosterior summary (%g%% intervals):\n", 100 * x$prob))
  if (x$parameters == "cells") {
    print_cells(x$cells, x$prob, n = n, digits = digits, title = FALSE)
    cat(strwrap("Grand means and effect levels: summary(fit, parameters = \"raw\")."),
        sep = "\n")
  } else {
    tab <- x$table
    more <- nrow(tab) - n
    if (more > 0) tab <- utils::head(tab, n)
    # the median and tail ESS stay in the table; the printout fits 80 columns
    print(format_table(tab[setdiff(names(tab), c("median", "ess_tail"))], digits))
    if (more > 0)
      cat(sprintf("... %d more row%s; all of them: print(summary(fit, parameters = \"raw\"), n = Inf)\n",
                  more, if (more > 1) "s" else ""))
    cat(strwrap(raw_note), sep = "\n")
  }
  e <- extremes_line(x$all, x$model$n_params)
  if (length(e)) cat(e, sep = "\n")
  d <- diagnostics_lines(x$diagnostics)
  if (length(d)) cat(d, sep = "\n")
  if (!is.null(x$convergence)) cat(strwrap(paste("Warning:", x$convergence)), sep = "\n")
  invisible(x)
}

#' Body of a fit's printout
#'
#' The model's formulas, the first cells of every family, the convergence
#' line, the sampler diagnostics and the convergence warning when it
#' applies, from the summary kept on the fit; the fit's print method puts
#' its sampler and time lines ahead of it.
#' @noRd
print_fit_body <- function(fit, n = 5, digits = 3) {
  s <- kept_summary(fit, 0.9)
  cat(model_lines(fit$model)[-1], sep = "\n")
  print_cells(s$cells, s$prob, n = n, digits = digits, title = FALSE)
  e <- extremes_line(s$all, fit$model$n_params)
  if (length(e)) cat(e, sep = "\n")
  d <- diagnostics_lines(s$diagnostics)
  if (length(d)) cat(d, sep = "\n")
  if (!is.null(s$convergence)) cat(strwrap(paste("Warning:", s$convergence)), sep = "\n")
  invisible(fit)
}

# R-hat and bulk ESS of the variables of a draws array (iteration x chain x
# variable) as far as the convergence rule needs them. posterior's
# rank-normalised diagnostics cost about 9 ms per variable, too much for the
# hundreds of cell quantities of a fit, so a screen with its basic R-hat (of
# the draws and of their distances from the median, which catches chains
# that differ in scale only) and basic ESS goes first; only a variable
# within a margin of the limits (R-hat above 1.007, ESS below 1.5 times
# the limit) gets the full diagnostics. The others are reported as NA: they
# pass.
rule_diagnostics <- function(a, chains) {
  n <- dim(a)[3]
  rhat <- ess <- rep(NA_real_, n)
  names(rhat) <- names(ess) <- dimnames(a)[[3]]
  for (j in seq_len(n)) {
    x <- a[, , j]
    screen <- suppressWarnings(c(
      posterior::rhat_basic(x), posterior::rhat_basic(abs(x - stats::median(x))),
      posterior::ess_basic(x)))
    if (anyNA(screen) || any(screen[1:2] > 1.007) || screen[3] < 150 * chains) {
      rhat[j] <- suppressWarnings(posterior::rhat(x))
      ess[j] <- suppressWarnings(posterior::ess_bulk(x))
    }
  }
  list(rhat = rhat, ess = ess, full = !is.na(rhat) | !is.na(ess))
}

# The cell quantities that capacity(), attention() and guessing() report by
# default (cells of every variable of the model) that fail the rule, as
# text naming the function and its worst cells; NULL when all pass.
cell_failures <- function(fit) {
  fams <- c(K = "capacity", Z = "attention", G = "guessing")
  if (!uses_attention(fit$model)) fams <- fams[c("K", "G")]
  out <- character(0)
  for (f in names(fams)) {
    d <- rule_diagnostics(cell_draws(fit, f, NULL)$draws, fit$chains)
    bad <- d$full & (is.na(d$rhat) | d$rhat > 1.01 | is.na(d$ess) | d$ess < 100 * fit$chains)
    if (!any(bad)) next
    o <- order(-d$rhat, d$ess)
    o <- utils::head(o[bad[o]], 3)
    out <- c(out, sprintf("%s() %s", fams[[f]], paste(sprintf(
      "%s (R-hat %s, ESS %s)", names(d$rhat)[o], signif(d$rhat[o], 3),
      round(d$ess[o])), collapse = ", ")))
  }
  if (length(out)) paste0("cells failing: ", paste(out, collapse = "; "))
}

# Warn when any parameter or cell quantity has an R-hat above 1.01 or a bulk
# ESS below 100 per chain, naming the worst and the function that reports
# the failing cells.
check_convergence <- function(fit, failures = NULL) {
  if (fit$kernel == "nuts") nuts_warnings(fit)
  msg <- failures
  if (is.null(msg)) {
    d <- rule_diagnostics(fit$draws, fit$chains)
    keep <- d$full
    msg <- c(convergence_failures(names(d$rhat)[keep], d$rhat[keep], d$ess[keep], fit$chains),
             cell_failures(fit))
  }
  if (!length(msg)) return(invisible(TRUE))
  hint <- switch(fit$kernel,
    metropolis = "run longer (a larger 'iter', with 'thin'), or use kernel = \"nuts\"",
    hmc = "run longer (a larger 'iter' and 'warmup'), or use kernel = \"nuts\"",
    "run longer (a larger 'iter')")
  warning(sprintf("The chains may not have converged: %s. Hint: %s.",
                  paste(msg, collapse = "; "), hint), call. = FALSE)
  invisible(FALSE)
}

# Divergent transitions and trajectories cut at the maximum tree depth in
# the sampling phase of a no-U-turn fit.
nuts_problems <- function(fit) {
  d <- do.call(rbind, fit$diagnostics)
  c(divergent = sum(d$divergent), n = nrow(d),
    max_treedepth = mean(d$treedepth >= fit$tuning[[1]]$max_treedepth))
}

nuts_warnings <- function(fit) {
  p <- nuts_problems(fit)
  if (p[["divergent"]] > 0)
    warning(sprintf("%d of %d kept transitions after warmup were divergent. Hint: raise control$adapt_delta (now %g) toward 1, or reparameterise.",
                    p[["divergent"]], p[["n"]], fit$tuning[[1]]$adapt_delta), call. = FALSE)
  if (p[["max_treedepth"]] > 0)
    warning(sprintf("%.1f%% of kept transitions hit the maximum tree depth of %d. Hint: raise control$max_treedepth.",
                    100 * p[["max_treedepth"]], fit$tuning[[1]]$max_treedepth), call. = FALSE)
}

#' @rdname ressel-print
#' @export
print.ressel_fit <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  n_kept <- dim(x$draws)[1]
  cat(sprintf("Ressel fit%s: %s, %d chain%s x %d kept draws, seed %d\n",
              if (isTRUE(x$prior_only)) " of the prior" else "",
              kernel_label(x$kernel), x$chains, if (x$chains > 1) "s" else "",
              n_kept, x$seed))
  cat(sprintf("%d parameters, %d condition rows%s\n", dim(x$draws)[3],
              n_rows(x$model),
              if (!is.null(x$model$covariance))
                sprintf(", covariance block over %s", x$model$covariance$term) else ""))
  cat(sprintf("Time: warmup %.1f s, sampling %.1f s (all chains); acceptance %s\n",
              sum(x$time[, "warmup"]), sum(x$time[, "sampling"]),
              acceptance_text(x$acceptance)))
  # the model, the first cells, diagnostics and the convergence warning
  print_fit_body(x, digits = digits)
  invisible(x)
}

# Printouts of fits and summaries within 80 columns, with the one label
# table of the kernels.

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
  hi <- which.max(replace(all$rhat, !is.finite(all$rhat), NA))
  lo <- which.min(replace(all$ess_bulk, !is.finite(all$ess_bulk), NA))
  if (!length(hi) || !length(lo))
    return("R-hat and effective sample sizes could not be computed from these draws.")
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
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 ||
      (is.finite(n) && n != round(n)))
    stop_arg("'n' must be a whole number of at least 1 (Inf for every row), not %s",
             show_value(n))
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
  print_convergence_lines(x$all, x$model$n_params, x$diagnostics, x$convergence,
                          s$draws %/% s$chains)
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
  print_convergence_lines(s$all, fit$model$n_params, s$diagnostics, s$convergence,
                          dim(fit$draws)[1])
  invisible(fit)
}

# Kept draws per chain below which R-hat and effective sample sizes say
# nothing (split R-hat halves each chain; an ESS needs autocorrelations).
min_verdict_draws <- 10L

too_few_draws_line <- function(per_chain) {
  sprintf("Too few draws to judge convergence: %d kept draw%s per chain, and R-hat and effective sample sizes need at least %d. Refit with a larger 'iter'.",
          per_chain, if (per_chain == 1L) "" else "s", min_verdict_draws)
}

# The closing lines of both printouts: the largest R-hat and smallest ESS,
# the sampler's diagnostics and the convergence warning when it applies;
# with too few draws per chain, a line that says so instead of a verdict.
print_convergence_lines <- function(all, n_params, diagnostics, convergence,
                                    per_chain = NULL) {
  few <- !is.null(per_chain) && per_chain < min_verdict_draws
  e <- if (few) too_few_draws_line(per_chain) else extremes_line(all, n_params)
  if (length(e)) cat(strwrap(e, exdent = 2), sep = "\n")
  d <- diagnostics_lines(diagnostics)
  if (length(d)) cat(d, sep = "\n")
  if (!few && !is.null(convergence))
    cat(strwrap(paste("Warning:", convergence)), sep = "\n")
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

format_numbers <- function(x, digits) {
  out <- sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  # far from 1, "fg" writes every zero out
  odd <- is.finite(x) & x != 0 & (abs(x) < 1e-4 | abs(x) >= 1e15)
  out[odd] <- formatC(x[odd], digits = digits, format = "g")
  whole <- is.finite(x) & x == round(x) & abs(x) < 1e15
  out[whole] <- format(x[whole], scientific = FALSE, trim = TRUE)
  out[is.na(x)] <- "NA"
  out[is.infinite(x)] <- ifelse(x[is.infinite(x)] > 0, "Inf", "-Inf")
  out
}

# A table's numeric columns as text to `digits` significant digits, the
# whole-number counts (integer columns, `participants`, `n`) as they are.
format_columns <- function(tab, digits) {
  attr(tab, "family") <- attr(tab, "prob") <- NULL
  for (v in names(tab)) {
    x <- tab[[v]]
    if (!is.numeric(x)) next
    tab[[v]] <- if (is.integer(x) || v %in% c("participants", "n")) format(x)
                else format_numbers(x, digits)
  }
  tab
}

#' @rdname ressel-print
#' @export
print.ressel_table <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  notes <- attr(x, "notes")
  per <- attr(x, "collapse")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE,
                       check.names = FALSE)
  attr(tab, "notes") <- attr(tab, "collapse") <- NULL
  if (length(per) && nrow(tab)) {
    # the same rows in every per cell: show those of the first
    first <- Reduce(`&`, lapply(per, function(v) tab[[v]] == tab[[v]][1]))
    tab <- tab[first, setdiff(names(tab), per), drop = FALSE]
  }
  if (!nrow(tab)) {
    cat("<no rows>\n")
  } else {
    num <- vapply(tab, is.numeric, TRUE)
    tab[num] <- lapply(tab[num], format_numbers, digits = digits)
    print(tab, row.names = FALSE, right = TRUE)
  }
  if (length(notes)) cat(strwrap(paste("Note:", notes), exdent = 2), sep = "\n")
  invisible(x)
}

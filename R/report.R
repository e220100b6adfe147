# A methods section in plain sentences: the model, its priors, the sampler,
# convergence, versions and citation, and optionally the results of chosen
# contrasts.

type_words <- c(single_probe = "single-probe", whole_display = "whole-display",
                two_item = "two-item")
family_words <- c(K = "Capacity", Z = "Attention", G = "Guessing")

# A number to `digits` significant digits, as the summaries print it.
num <- function(x, digits) sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))

# A posterior probability as a sentence gives it: never 1 or 0 from
# finitely many draws.
prob_words <- function(p, digits) {
  if (p > 0.999) return("> 0.999")
  if (p < 0.001) return("< 0.001")
  num(p, digits)
}

# The default contrasts of a report: every variable of each family's terms
# but the participants.
default_contrasts <- function(model, participant) {
  fams <- model_families(model)
  out <- list()
  for (f in fams) {
    v <- setdiff(family_variables(model, f), participant)
    v <- v[vapply(v, function(x) !is.numeric(model$data[[x]]), TRUE)]
    for (x in v) out[[length(out) + 1L]] <- list(family = f, by = x)
  }
  out
}

check_contrasts <- function(contrasts, model, participant) {
  if (is.null(contrasts)) return(default_contrasts(model, participant))
  if (!is.list(contrasts) || is.null(names(contrasts)) ||
      !all(names(contrasts) %in% family_names))
    stop_arg("'contrasts' must be a list named by family of one-sided formulas, e.g. list(K = ~ condition)")
  lapply(seq_along(contrasts), function(i) {
    f <- check_family(names(contrasts)[i], model)
    list(family = f, by = resolve_by(model, contrasts[[i]], "contrasts"))
  })
}

# One sentence per difference of cells: direction, size with its unit,
# interval and the posterior probability of the direction.
contrast_sentences <- function(fit, family, by, prob, digits) {
  # a family without a term in `by` has no difference to report: one
  # sentence says so instead of a table of zeros
  if (!length(intersect(by, family_variables(fit$model, family))))
    return(sprintf("%s has no term with %s in this model, so it is the same in every cell of %s by construction.",
                   family_words[[family]], paste(by, collapse = " or "),
                   paste(by, collapse = " x ")))
  d <- cell_contrasts(fit, family, by = by, prob = prob)
  q <- interval_names(prob)
  unit <- if (family == "K") " items" else " (probability scale)"
  vapply(seq_len(nrow(d)), function(i) {
    lev <- strsplit(d$contrast[i], " - ", fixed = TRUE)[[1]]
    if (is.na(d$prob_positive[i]))
      return(sprintf("%s did not differ between %s and %s by construction: the model fixes the difference at zero.",
                     family_words[[family]], lev[1], lev[2]))
    up <- d$mean[i] >= 0
    lim <- if (up) c(d[[q[1]]][i], d[[q[2]]][i]) else -c(d[[q[2]]][i], d[[q[1]]][i])
    p <- if (up) d$prob_positive[i] else 1 - d$prob_positive[i]
    sprintf("%s was %s in %s than in %s, by %s%s, %g%% interval %s to %s, posterior probability %s.",
            family_words[[family]], if (up) "higher" else "lower", lev[1], lev[2],
            num(abs(d$mean[i]), digits), unit, 100 * prob, num(lim[1], digits),
            num(lim[2], digits), prob_words(p, digits))
  }, "")
}

#' A methods section for a fit
#'
#' Plain sentences, ready to paste into a paper, that describe the fit:
#' the model (task format, formulas, number of participants, trials,
#' condition rows and cells), its priors with their values, the sampler and
#' its settings, the convergence figures (largest R-hat, smallest bulk
#' effective sample size, divergent transitions), the versions of Ressel
#' and R the fit was made with and how to cite the package. With `results =
#' TRUE` it adds one sentence per difference of cells of the chosen
#' contrasts ([cell_contrasts()]), for instance "Capacity was higher in cued
#' than in uncued, by 0.774 items, 90% interval 0.671 to 0.878, posterior
#' probability > 0.999."
#'
#' The numbers are those of [summary()][summary.ressel_fit] and
#' [cell_contrasts()] at the same `prob`, rounded to `digits` significant
#' digits.
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param results Add the sentences of the contrasts.
#' @param contrasts The contrasts of `results`: a list named by family of
#'   the variables to compare, e.g. `list(K = ~ condition, G = ~ condition)`;
#'   by default every variable of each family's terms except the
#'   participants.
#' @param participant The variable whose levels are the participants.
#' @param prob Probability of the intervals (default 0.9).
#' @param digits Significant digits of the numbers.
#' @return An object of class `ressel_report`: a named character vector of
#'   paragraphs (`model`, `priors`, `sampler`, `convergence`, `software` and,
#'   with `results = TRUE`, `results`); `print()` wraps them, and
#'   `as.character()` or `paste(report(fit), collapse = "\n\n")` gives the
#'   text.
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'               G ~ participant, chains = 2, iter = 1000, seed = 1)
#' report(fit)
#' report(fit, results = TRUE, contrasts = list(K = ~ condition))
#' @export
report <- function(fit, results = FALSE, contrasts = NULL,
                   participant = "participant", prob = 0.9, digits = 3) {
  check_fit(fit, "fit")
  results <- check_flag(results, "results")
  prob <- check_prob(prob)
  digits <- check_digits(digits)
  model <- fit$model
  s <- summary.ressel_fit(fit, prob = prob)
  forms <- vapply(formula.ressel_model(model), function(f) paste(deparse(f), collapse = ""), "")
  n_part <- if (participant %in% model_variables(model))
    length(unique(model$data[[participant]]))
  cells <- nrow(cell_design(model, model_variables(model))$cells)
  p <- c()
  p[["model"]] <- paste0(
    sprintf("We %s a Bayesian hierarchical model of the %s change-detection task ",
            if (isTRUE(fit$prior_only)) "sampled the prior alone (no likelihood) of" else "fitted",
            type_words[[model$type_name]]),
    sprintf("with Ressel (version %s) %s %s trials", fit$versions[["Ressel"]] %||% "unknown",
            if (isTRUE(fit$prior_only)) "for the design of" else "to",
            format(nobs.ressel_model(model), big.mark = ",")),
    if (!is.null(n_part)) sprintf(" of %d participants", n_part),
    sprintf(", in %d condition rows (%d cells of %s, split by set size). ", n_rows(model), cells,
            paste(model_variables(model), collapse = " and ")),
    "Capacity K (in items), ",
    if (uses_attention(model)) "attention Z and guessing G (both on the logistic scale)" else
      "guessing G (on the logistic scale)",
    " were each a grand mean plus effect levels: ",
    paste(forms, collapse = "; "), ".",
    if (!is.null(model$covariance))
      sprintf(" The levels of %s in %s had a joint multivariate normal prior (a covariance block).",
              model$covariance$term, paste(model$covariance$families, collapse = ", ")))
  pr <- prior_summary.ressel_model(model)
  p[["priors"]] <- paste0("Priors: ", paste(sprintf("%s, %s", pr$parameter, pr$prior),
                                             collapse = "; "),
                          ". The variances of shrunk levels were integrated out.")
  sm <- s$sampler
  p[["sampler"]] <- sprintf(
    "The posterior was sampled with the %s sampler: %d chains of %d iterations each, the first %d of them warmup%s, keeping %s draws (seed %s).",
    kernel_label(sm$kernel), sm$chains, sm$iter, sm$warmup,
    if (sm$thin > 1) sprintf(", thinned by %d", sm$thin) else "",
    format(sm$draws, big.mark = ","), format(sm$seed))
  all <- s$all[seq_len(model$n_params), , drop = FALSE]
  div <- s$diagnostics$divergent
  per_chain <- dim(fit$draws)[1]
  # below this R-hat and ESS are no figures to report (an ESS of Inf)
  p[["convergence"]] <- if (per_chain < min_verdict_draws) too_few_draws_line(per_chain) else paste0(
    sprintf("The largest R-hat was %.3f and the smallest bulk effective sample size %.0f",
            max(all$rhat, na.rm = TRUE), min(all$ess_bulk, na.rm = TRUE)),
    if (!is.null(div)) {
      if (div == 0) "; no transition diverged" else
        sprintf("; %d transition%s diverged", div, if (div == 1) "" else "s")
    },
    if (is.null(s$convergence)) "." else ". The convergence check failed: more iterations are needed before these results are reported.")
  cite <- package_citation(fit$versions[["Ressel"]] %||% "")
  p[["software"]] <- paste0(
    sprintf("Analyses used Ressel %s in R %s.", fit$versions[["Ressel"]] %||% "(version not recorded)",
            fit$versions[["R"]] %||% "(version not recorded)"),
    " Cite the package as: ", cite)
  if (results) {
    cs <- check_contrasts(contrasts, model, participant)
    sent <- unlist(lapply(cs, function(c) contrast_sentences(fit, c$family, c$by, prob, digits)))
    p[["results"]] <- if (length(sent)) paste(sent, collapse = " ") else
      "The model has no contrasts between conditions to report."
  }
  structure(p, class = "ressel_report")
}

# The package's reference, from its description (without the warnings
# citation() gives for a description without a date).
package_citation <- function(version) {
  desc <- utils::packageDescription("Ressel")
  year <- substr(desc$Date %||% desc$Packaged %||% format(Sys.Date()), 1, 4)
  sprintf("Ressel developers (%s). Ressel: %s. R package version %s.", year,
          gsub("\\s+", " ", desc$Title), if (nzchar(version)) version else desc$Version)
}

#' @export
print.ressel_report <- function(x, ...) {
  for (para in unclass(x)) cat(strwrap(para, width = 80), "", sep = "\n")
  invisible(x)
}

#' @export
as.character.ressel_report <- function(x, ...) as.character(unclass(x))

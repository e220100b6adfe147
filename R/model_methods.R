# Methods of the model object: its parameter table, printout, summary,
# number of trials and formulas.

#' The parameters of a model
#'
#' One row per element of the parameter vector, in the order the native core
#' lays it out: the grand means `K`, `Z` (with attention) and `G`, then term
#' by term the levels of each family the term enters.
#'
#' @param model A [ressel_model()].
#' @return A data frame with columns `name` (e.g. `K`,
#'   `K[participant:p07]`, `K[condition:participant:cued:p07]` for a factor
#'   interaction, `K[x]` for a slope, `K[participant:x:p07]` for a per-level
#'   slope), `family`, `term` (as [terms()] writes it; `NA` for grand means),
#'   `level` (the level label; the variable name for a slope; `NA` for grand
#'   means) and `position` (1-based).
#' @examples
#' m <- ressel_model(change_detection, K ~ condition, G ~ participant)
#' head(parameter_table(m))
#' @export
parameter_table <- function(model) {
  check_model(model)
  model$parameters
}

family_line <- function(model, fam) {
  e <- model$effects
  sel <- e[[paste0("in_", fam)]]
  if (!any(sel)) return(sprintf("%s ~ 1", fam))
  cov <- model$covariance
  lab <- vapply(which(sel), function(j) {
    flags <- c(if (e[[paste0("fixed_", fam)]][j] &&
                   !(!is.null(cov) && cov$term == e$term[j])) "fixed",
               if (e[[paste0("center_", fam)]][j]) "centred",
               if (!is.null(cov) && cov$term == e$term[j]) "covariance")
    size <- if (e$kind[j] == "slope") "slope" else
      if (e$kind[j] == "factor:slope") sprintf("%d slopes", e$n_levels[j]) else
        as.character(e$n_levels[j])
    sprintf("%s (%s%s)", e$term[j], size,
            if (length(flags)) paste0(", ", paste(flags, collapse = ", ")) else "")
  }, "")
  sprintf("%s ~ 1 + %s", fam, paste(lab, collapse = " + "))
}

#' @rdname ressel-print
#' @export
print.ressel_model <- function(x, ...) {
  sizes <- sort(unique(x$data[[x$columns$setSize]]))
  cat(sprintf("Ressel model, %s type (%d)\n", x$type_name, x$type))
  cat(sprintf("  %d condition rows, %d trials, set sizes %s\n", nrow(x$data),
              nobs.ressel_model(x), paste(sizes, collapse = ", ")))
  for (fam in family_names) {
    if (fam == "Z" && is.null(x$formula$Z)) {
      cat("  no attention parameter (every trial attended)\n")
      next
    }
    cat("  ", family_line(x, fam), "\n", sep = "")
  }
  cat(sprintf("  %d parameters\n", x$n_params))
  if (!is.null(x$covariance)) {
    cv <- x$covariance
    cat(sprintf("  covariance block: %s across %s, %d units, means %s, Wishart df %g\n",
                cv$term, paste(cv$families, collapse = ", "), cv$units,
                if (cv$mean == "zero") "held at 0" else "free", cv$df))
  }
  invisible(x)
}

#' Summary of a model
#'
#' @param object A [ressel_model()].
#' @param ... Unused.
#' @return An object of class `summary.ressel_model`: the effect table, the
#'   number of parameters per family, the condition rows and trials per set
#'   size, the prior and the covariance block.
#' @examples
#' summary(ressel_model(change_detection, K ~ condition + participant))
#' @export
summary.ressel_model <- function(object, ...) {
  d <- object$data
  size <- d[[object$columns$setSize]]
  n <- d$hits + d$misses + d$falseAlarms + d$correctRejections
  per_size <- data.frame(set_size = sort(unique(size)),
                         rows = as.vector(table(size)),
                         trials = as.vector(tapply(n, size, sum)))
  structure(list(
    type = object$type, type_name = object$type_name,
    rows = nrow(d), trials = sum(n), per_set_size = per_size,
    effects = object$effects,
    parameters = table(factor(object$parameters$family, model_families(object))),
    prior = object$prior, covariance = object$covariance,
    formula = formula.ressel_model(object)),
    class = "summary.ressel_model")
}

#' @rdname ressel-print
#' @export
print.summary.ressel_model <- function(x, ...) {
  cat(sprintf("Ressel model, %s type (%d): %d condition rows, %d trials\n",
              x$type_name, x$type, x$rows, x$trials))
  for (f in x$formula) cat("  ", paste(deparse(f), collapse = ""), "\n", sep = "")
  cat("\nCondition rows and trials per set size:\n")
  print(x$per_set_size, row.names = FALSE)
  cat("\nEffects:\n")
  print(x$effects, row.names = FALSE)
  cat("\nParameters per family:\n")
  print(x$parameters)
  cat("\n")
  print(x$prior)
  if (!is.null(x$covariance)) {
    cv <- x$covariance
    cat(sprintf("Covariance block: %s across %s (%d units), means %s, Wishart df %g\n",
                cv$term, paste(cv$families, collapse = ", "), cv$units,
                cv$mean, cv$df))
  }
  invisible(x)
}

#' Number of trials of a model
#'
#' @param object A [ressel_model()].
#' @param ... Unused.
#' @return The number of trials in the condition table (the sum of all
#'   counts).
#' @examples
#' nobs(ressel_model(change_detection, K ~ 1))
#' @importFrom stats nobs
#' @export
nobs.ressel_model <- function(object, ...) {
  d <- object$data
  as.integer(sum(d$hits, d$misses, d$falseAlarms, d$correctRejections))
}

#' Formulas of a model
#'
#' @param x A [ressel_model()].
#' @param ... Unused.
#' @return A named list of the formulas of the families `K`, `Z` (only with
#'   attention) and `G`, families without a formula given as `~ 1`.
#' @examples
#' formula(ressel_model(change_detection, K ~ participant))
#' @importFrom stats formula
#' @export
formula.ressel_model <- function(x, ...) {
  Filter(Negate(is.null), x$formula)
}

# The generics of stats and base that users of other modelling packages
# expect on a fit.

#' Standard generics for fits
#'
#' * `nobs()`: the number of trials (the sum of all counts of the condition
#'   table).
#' * `formula()`: the formulas of the families, as for the model.
#' * `as.data.frame()`, `as.matrix()`: the kept draws, one row per draw
#'   (chains stacked in order); the data frame adds `.chain`, `.iteration`
#'   and `.draw`.
#' * `coef()`: per-cell posterior means and intervals of capacity (items),
#'   attention and guessing (probabilities), by default per participant: a
#'   list of the tables of [capacity()], [attention()] and [guessing()].
#' * `logLik()`: the log likelihood with its binomial coefficients at the
#'   posterior means of the parameters, with the number of parameters as
#'   `df`. A plug-in value for reference; compare models with
#'   [loo()][loo.ressel_fit],
#'   [kfold()][kfold.ressel_fit] or [bayes_factor()], not with it.
#'
#' @param object,x A `ressel_fit` from [ressel()].
#' @param by For `coef()`: the cells (default: by participant when the
#'   model has a variable of that name, else by every variable).
#' @param prob For `coef()`: probability of the intervals.
#' @param blocks For `as.data.frame()` and `as.matrix()`: include the
#'   covariance block's quantities.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return See the list above.
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'               G ~ participant, chains = 2, iter = 2000, seed = 1)
#' nobs(fit)
#' formula(fit)
#' head(as.data.frame(fit)[, 1:5])
#' dim(as.matrix(fit))
#' coef(fit)$K
#' logLik(fit)
#' @name ressel_generics
NULL

#' @rdname ressel_generics
#' @export
nobs.ressel_fit <- function(object, ...) {
  check_fit(object)
  nobs.ressel_model(object$model)
}

#' @rdname ressel_generics
#' @export
formula.ressel_fit <- function(x, ...) {
  check_fit(x, "x")
  formula.ressel_model(x$model)
}

#' @rdname ressel_generics
#' @export
as.matrix.ressel_fit <- function(x, blocks = TRUE, ...) {
  check_fit(x, "x")
  stack_draws(fit_array(x, check_flag(blocks, "blocks")))
}

#' @rdname ressel_generics
#' @export
as.data.frame.ressel_fit <- function(x, row.names = NULL, optional = FALSE,
                                     blocks = TRUE, ...) {
  m <- as.matrix.ressel_fit(x, blocks = blocks)
  d <- dim(x$draws)
  out <- as.data.frame(m, optional = TRUE)
  out$.chain <- rep(seq_len(d[2]), each = d[1])
  out$.iteration <- rep(seq_len(d[1]), d[2])
  out$.draw <- seq_len(nrow(m))
  out
}

#' @rdname ressel_generics
#' @importFrom stats coef
#' @export
coef.ressel_fit <- function(object, by = NULL, prob = 0.9, ...) {
  check_fit(object)
  no_dots(...)
  if (is.null(by)) by <- intersect("participant", model_variables(object$model))
  if (!length(by)) by <- NULL
  fams <- model_families(object$model)
  stats::setNames(lapply(fams, function(f) cell_result(object, f, by, prob, TRUE)),
                  fams)
}

#' @rdname ressel_generics
#' @importFrom stats logLik
#' @export
logLik.ressel_fit <- function(object, ...) {
  check_fit(object)
  model <- object$model
  p <- colMeans(stack_draws(object$draws))
  d <- model$data
  v <- .loglik(model, p) +
    sum(lchoose(d$hits + d$misses, d$hits)) +
    sum(lchoose(d$falseAlarms + d$correctRejections, d$falseAlarms))
  structure(v, df = model$n_params, nobs = nobs.ressel_model(model),
            class = "logLik")
}

# The input rows of a model of count data, with the columns it uses: the
# same observations as the data it was built from.
count_data <- function(model) {
  cr <- model$count_rows
  d <- model$data[cr$row, setdiff(names(model$data), count_names), drop = FALSE]
  d[count_names] <- cr[count_names]
  rownames(d) <- NULL
  d
}

#' Refit with changed formulas, data or settings
#'
#' Builds the model again with the changes given and refits it. Formulas
#' replace the formula of their family and may use `.` for the old
#' right-hand side (`K ~ . - condition`); other arguments of
#' [ressel_model()] (`type`, `prior`, `fixed`, `center`, `covariance`,
#' ...) and of [ressel()] (`chains`, `iter`, `seed`, ...) replace the old
#' ones. Without `data`, the model's own data are used (its trials, or its
#' rows of counts, with the columns it uses); terms with variables it does not hold need `data`.
#' Fixed and centred terms keep their flags where they are still in their
#' family's formula. The refit keeps the fit's settings (chains,
#' iterations, warmup, kernel, thinning, seed, `control` and `prior_only`)
#' unless they are given, and new `data` are read with the fit's column
#' names (`set_size`, `change`, `response`, `counts`) where the new data
#' have those columns.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param ... Formulas and arguments of [ressel_model()] and [ressel()].
#' @param data A new data frame, or `NULL` for the model's data.
#' @param evaluate Refit (`TRUE`) or return the new model (`FALSE`).
#' @return A new `ressel_fit` (or, with `evaluate = FALSE`, a
#'   `ressel_model`).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 1000, seed = 1)
#' fit0 <- update(fit, K ~ . - condition)
#' formula(fit0)
#' update(fit, type = "two_item", evaluate = FALSE)
#' @importFrom stats update
#' @export
update.ressel_fit <- function(object, ..., data = NULL, evaluate = TRUE) {
  check_fit(object)
  evaluate <- check_flag(evaluate, "evaluate")
  model <- object$model
  dots <- list(...)
  nm <- names(dots) %||% rep("", length(dots))
  is_f <- vapply(dots, function(a) inherits(a, "formula"), TRUE) & !nzchar(nm)
  if (any(!is_f & !nzchar(nm)))
    stop_arg("unnamed arguments of update() must be formulas such as K ~ . + condition")
  model_args <- setdiff(names(formals(ressel_model)), c("data", "..."))
  fit_args <- setdiff(names(formals(ressel)), c("model", "..."))
  named <- dots[!is_f]
  unknown <- setdiff(names(named), c(model_args, fit_args))
  if (length(unknown)) stop_arg("unknown argument '%s'", unknown[1])
  # formulas: old ones, replaced family by family
  old <- formula.ressel_model(model)
  forms <- old
  for (f in dots[is_f]) {
    fam <- paste(deparse(f[[2]]), collapse = "")
    if (!fam %in% family_names)
      stop_arg("formula '%s': the left-hand side must be K, Z or G",
               paste(deparse(f), collapse = ""))
    base <- old[[fam]] %||% stats::as.formula(paste(fam, "~ 1"))
    forms[[fam]] <- stats::update.formula(base, f)
  }
  fam_terms <- lapply(forms, function(f) attr(stats::terms(f), "term.labels"))
  flags <- function(kind) {
    e <- model$effects
    cv <- model$covariance
    out <- list()
    for (fam in family_names) {
      sel <- e[[paste0("in_", fam)]] & e[[paste0(kind, "_", fam)]]
      if (kind == "fixed" && !is.null(cv)) sel <- sel & !(e$term == cv$term)
      keep <- e$term[sel]
      keep <- keep[term_key(keep) %in% term_key(fam_terms[[fam]] %||% character())]
      if (length(keep)) out[[fam]] <- keep
    }
    out
  }
  margs <- list(type = model$type, prior = model$prior, fixed = flags("fixed"),
                center = flags("center"))
  if (!is.null(model$covariance)) {
    margs$covariance <- model$covariance$term
    margs$covariance_mean <- model$covariance$mean
    margs$covariance_df <- model$covariance$df
  }
  cols <- model$columns
  if (is.null(data)) {
    margs$set_size <- cols$setSize
    if (model$shape == "trials") {
      data <- model$trials
      margs$change <- cols$change
      margs$response <- cols$response
    } else {
      data <- count_data(model)
    }
  } else if (is.data.frame(data)) {
    # the fit's column names, where the new data have those columns
    have <- function(x) all(unlist(x) %in% names(data))
    if (have(cols$setSize)) margs$set_size <- cols$setSize
    if (model$shape == "trials" && have(cols[c("change", "response")])) {
      margs$change <- cols$change
      margs$response <- cols$response
    }
    if (model$shape == "counts" && have(cols[count_names]))
      margs$counts <- unlist(cols[count_names])
  }
  given <- named[names(named) %in% model_args]
  if ("covariance" %in% names(given) && is.null(given$covariance)) {
    margs$covariance_mean <- NULL
    margs$covariance_df <- NULL
  }
  margs[names(given)] <- given
  new_model <- do.call(ressel_model, c(list(data), unname(forms), margs))
  if (!evaluate) return(new_model)
  fargs <- list(chains = object$chains, iter = object$iter,
                warmup = object$warmup, kernel = object$kernel,
                thin = object$thin, seed = object$seed,
                control = object$control %||% list(),
                prior_only = isTRUE(object$prior_only))
  fnew <- named[names(named) %in% fit_args]
  if (any(c("iter") %in% names(fnew)) && !"warmup" %in% names(fnew))
    fargs$warmup <- fnew$iter %/% 2
  fargs[names(fnew)] <- fnew
  do.call(ressel, c(list(new_model), fargs))
}

# The exported evaluators of a model at one parameter vector.

#' Match a parameter vector to the model's layout
#'
#' A named vector is matched by name in any order; an unnamed vector must be
#' in layout order.
#' @noRd
match_params <- function(model, params, arg = "params") {
  if (is.list(params) && !is.data.frame(params) && length(params) == 1L &&
      is.numeric(params[[1]]))
    params <- params[[1]]
  if (!is.numeric(params) || (is.matrix(params) && all(dim(params) != 1L)))
    stop(sprintf("'%s' must be a numeric vector of %d parameters", arg,
                 model$n_params), call. = FALSE)
  nm <- names(params)
  params <- as.vector(params)
  names(params) <- nm
  want <- model$parameters$name
  if (is.null(nm) || all(nm == "")) {
    if (length(params) != length(want))
      stop(sprintf("'%s' has %d values; the model has %d parameters (see parameter_table())",
                   arg, length(params), length(want)), call. = FALSE)
    out <- as.double(params)
  } else {
    if (any(nm == "") || anyDuplicated(nm))
      stop(sprintf("'%s' must have unique names for all its values", arg),
           call. = FALSE)
    unknown <- setdiff(nm, want)
    if (length(unknown))
      stop(sprintf("'%s' has unknown parameter name%s: %s", arg,
                   if (length(unknown) > 1) "s" else "",
                   paste(utils::head(unknown, 5), collapse = ", ")), call. = FALSE)
    missing <- setdiff(want, nm)
    if (length(missing))
      stop(sprintf("'%s' lacks %d parameter%s: %s%s", arg, length(missing),
                   if (length(missing) > 1) "s" else "",
                   paste(utils::head(missing, 5), collapse = ", "),
                   if (length(missing) > 5) ", ..." else ""), call. = FALSE)
    out <- as.double(params[want])
  }
  if (any(!is.finite(out)))
    stop(sprintf("'%s' must be finite (%s is not)", arg,
                 want[which(!is.finite(out))[1]]), call. = FALSE)
  out
}


#' Evaluate a model at a parameter vector
#'
#' These functions evaluate a [ressel_model()] at one point of its parameter
#' space through the package's native core.
#'
#' `log_likelihood()` is the binomial log likelihood of the condition table
#' without binomial coefficients; a zero count adds nothing, so rows without
#' misses or false alarms stay finite at any capacity.
#'
#' `log_posterior()` is the logarithm of the unnormalised posterior density,
#' with the variance of every shrunk effect integrated out against its
#' inverse-gamma prior, up to an additive constant. It is the negative of the
#' *energy* that the samplers use. For a model with a covariance block the
#' posterior is conditional on that block's precision matrix and mean, which
#' default to the identity and zero; pass `block_precision` and `block_mean`
#' to evaluate it elsewhere. `log_posterior_gradient()` is its gradient with
#' respect to `params`, named by parameter.
#'
#' `predicted()` gives the hit and false-alarm probabilities of every
#' condition row (see [ressel_model()] for the formulas of each model type).
#'
#' @param model A `ressel_model`.
#' @param params Parameter values: a vector named as in
#'   [parameter_table()] (any order), or an unnamed vector in layout order.
#' @param block_precision,block_mean For a model with a covariance block:
#'   the block's precision matrix (dimension = the number of families of the
#'   block) and mean vector at which to evaluate; identity and zero by
#'   default.
#' @return `log_likelihood()` and `log_posterior()` a number;
#'   `log_posterior_gradient()` a named numeric vector; `predicted()` a data
#'   frame of the condition table's design columns with columns `hit` and
#'   `false_alarm` added.
#' @examples
#' m <- ressel_model(change_detection, K ~ condition, G ~ 1)
#' p <- start_values(m, chains = 1, seed = 1)[[1]]
#' log_likelihood(m, p)
#' log_posterior(m, p)
#' log_posterior_gradient(m, p)
#' head(predicted(m, p))
#' @name evaluate
NULL

#' @rdname evaluate
#' @export
log_likelihood <- function(model, params) {
  check_model(model)
  .loglik(model, match_params(model, params))
}

# A block state for a model without a covariance block would be ignored.
check_no_block_state <- function(model, block_precision, block_mean) {
  if (is.null(model$blocks)) {
    given <- c("block_precision", "block_mean")[
      c(!is.null(block_precision), !is.null(block_mean))]
    if (length(given))
      stop_arg("'%s' is given, but the model has no covariance block (see 'covariance' in ressel_model())",
               given[1])
  }
}

#' @rdname evaluate
#' @export
log_posterior <- function(model, params, block_precision = NULL,
                          block_mean = NULL) {
  check_model(model)
  check_no_block_state(model, block_precision, block_mean)
  -.energy(model, match_params(model, params), block_precision, block_mean)
}

# bayesplot's generic log_posterior() (attached by bayesplot and brms)
# masks the function above; the method makes the documented call work
# through it too
#' @exportS3Method bayesplot::log_posterior
log_posterior.ressel_model <- function(object, params, block_precision = NULL,
                                       block_mean = NULL, ...) {
  no_dots(...)
  log_posterior(object, params, block_precision, block_mean)
}

#' @rdname evaluate
#' @export
log_posterior_gradient <- function(model, params, block_precision = NULL,
                                   block_mean = NULL) {
  check_model(model)
  check_no_block_state(model, block_precision, block_mean)
  g <- -.gradient(model, match_params(model, params), block_precision,
                  block_mean)
  names(g) <- model$parameters$name
  g
}

#' @rdname evaluate
#' @export
predicted <- function(model, params) {
  check_model(model)
  p <- .predicted(model, match_params(model, params))
  design <- model$data[setdiff(names(model$data), count_names)]
  design$hit <- p[, 1]
  design$false_alarm <- p[, 2]
  rownames(design) <- NULL
  design
}

# The one helper that spreads a model's argument run into .Call, and the
# internal evaluators built on it.

# Calls a native entry point with the model's argument run in the middle:
# `before` goes ahead of it, `after` behind it. `only` restricts the run to
# a subset of its names.
core_call <- function(model, entry, ..., before = list(), after = list(),
                      only = NULL) {
  run <- model$run
  if (!is.null(only)) run <- run[only]
  args <- c(list(entry), unname(before), unname(run), unname(list(...)),
            unname(after))
  do.call(.Call, c(args, list(PACKAGE = "Ressel")))
}

# Block arguments of the energy and gradient with covariance blocks, at a
# given precision and mean (default: identity and zero, the samplers' start).
block_args <- function(model, block_precision = NULL, block_mean = NULL) {
  b <- model$blocks
  d <- b$blockDims
  if (is.null(block_precision)) block_precision <- diag(d)
  if (is.null(block_mean)) block_mean <- numeric(d)
  storage.mode(block_precision) <- "double"
  list(list(block_precision), matrix(as.double(block_mean), 1L, d),
       b$blockUnits, b$blockDims, b$blockStart)
}

.energy <- function(model, params, block_precision = NULL, block_mean = NULL) {
  if (is.null(model$blocks))
    return(core_call(model, "RLogPosteriorNoCov", before = list(params)))
  core_call(model, "RLogPosteriorWithCov", before = list(params),
            after = block_args(model, block_precision, block_mean))
}

.gradient <- function(model, params, block_precision = NULL, block_mean = NULL) {
  if (is.null(model$blocks))
    return(core_call(model, "RgradLogPosteriorNoCov", before = list(params)))
  core_call(model, "RgradLogPosteriorWithCov", before = list(params),
            after = block_args(model, block_precision, block_mean))
}

# A named vector is matched by name in any order, an unnamed one must be in
# layout order; the result is a plain double vector in layout order.
match_params <- function(model, params, arg = "params") {
  want <- model$parameters$name
  if (!is.numeric(params))
    stop(sprintf("'%s' must be a numeric vector of %d parameters", arg,
                 length(want)), call. = FALSE)
  nm <- names(params)
  if (is.null(nm)) {
    if (length(params) != length(want))
      stop(sprintf("'%s' has %d values; the model has %d parameters", arg,
                   length(params), length(want)), call. = FALSE)
    out <- as.double(params)
  } else {
    unknown <- setdiff(nm, want)
    if (length(unknown))
      stop(sprintf("'%s' has unknown parameter names: %s", arg,
                   paste(unknown, collapse = ", ")), call. = FALSE)
    missing <- setdiff(want, nm)
    if (length(missing) || anyDuplicated(nm))
      stop(sprintf("'%s' lacks parameters: %s", arg,
                   paste(missing, collapse = ", ")), call. = FALSE)
    out <- as.double(params[want])
  }
  if (any(!is.finite(out)))
    stop(sprintf("'%s' must be finite (%s is not)", arg,
                 want[which(!is.finite(out))[1]]), call. = FALSE)
  out
}

# The subset of the run the likelihood entry points take, in their order.
likelihood_run_names <- c(
  "hits", "misses", "falseAlarms", "correctRejections", "setSize",
  "levelIndex", "effectWeight", "levelsK", "levelsZ", "levelsG",
  "useZ", "modelType")

.loglik <- function(model, params) {
  core_call(model, "RLogLikelihood", before = list(params),
            only = likelihood_run_names)
}

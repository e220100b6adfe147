# The one place that turns a model into the native core's argument run, the
# one helper that spreads that run into .Call, and the exported evaluators.

# Names of the model arguments in the core's canonical order.
run_names <- c(
  "hits", "misses", "falseAlarms", "correctRejections", "setSize",
  "levelIndex", "effectWeight",
  "levelsK", "centerK", "fixedK", "levelsZ", "centerZ", "fixedZ",
  "levelsG", "centerG", "fixedG",
  "igShape", "igRate", "priorMeanK", "priorVarK", "priorMeanZ", "priorVarZ",
  "priorMeanG", "priorVarG", "useZ", "modelType")

# The subset the likelihood entry points take, in their relative order.
likelihood_run_names <- c(
  "hits", "misses", "falseAlarms", "correctRejections", "setSize",
  "levelIndex", "effectWeight", "levelsK", "levelsZ", "levelsG",
  "useZ", "modelType")

# Builds the argument run from the condition table, the level index and
# weights, the effect table, the prior and the switches. Storage types are
# exactly those the wrappers check.
build_run <- function(table, set_size, level_index, effect_weight, effects,
                      prior, use_z, type) {
  n_eff <- nrow(effects)
  levels_of <- function(in_family) {
    as.integer(ifelse(in_family, effects$n_levels, 0L))
  }
  flag <- function(x) as.integer(x)
  level_index <- matrix(as.integer(level_index), nrow(table), n_eff)
  effect_weight <- matrix(as.double(effect_weight), nrow(table), n_eff)
  run <- list(
    hits = as.integer(table$hits),
    misses = as.integer(table$misses),
    falseAlarms = as.integer(table$falseAlarms),
    correctRejections = as.integer(table$correctRejections),
    setSize = as.integer(set_size),
    levelIndex = level_index,
    effectWeight = effect_weight,
    levelsK = levels_of(effects$in_K),
    centerK = flag(effects$center_K), fixedK = flag(effects$fixed_K),
    levelsZ = if (use_z) levels_of(effects$in_Z) else integer(n_eff),
    centerZ = flag(effects$center_Z), fixedZ = flag(effects$fixed_Z),
    levelsG = levels_of(effects$in_G),
    centerG = flag(effects$center_G), fixedG = flag(effects$fixed_G),
    igShape = as.double(prior$shape), igRate = as.double(prior$rate),
    priorMeanK = as.double(prior$mean_K), priorVarK = as.double(prior$var_K),
    priorMeanZ = as.double(prior$mean_Z), priorVarZ = as.double(prior$var_Z),
    priorMeanG = as.double(prior$mean_G), priorVarG = as.double(prior$var_G),
    useZ = as.integer(use_z), modelType = as.integer(type))
  stopifnot(identical(names(run), run_names))
  run
}

# 1-based first position of every effect's K, Z and G block (NA when the
# effect does not enter the family), following the core's walk.
block_starts <- function(run) {
  n_eff <- length(run$levelsK)
  s <- if (run$useZ) 4L else 3L
  starts <- matrix(NA_integer_, 3L, n_eff,
                   dimnames = list(c("K", "Z", "G"), NULL))
  counts <- rbind(run$levelsK, run$levelsZ, run$levelsG)
  for (j in seq_len(n_eff)) {
    for (f in 1:3) {
      if (counts[f, j] > 0L) {
        starts[f, j] <- s
        s <- s + counts[f, j]
      }
    }
  }
  starts
}

# The block run of a covariance term: one block whose components are the
# term's level blocks in the families it enters.
build_blocks <- function(run, effect, families, mean_free, df) {
  starts <- block_starts(run)[families, effect]
  d <- length(families)
  list(
    nCovBlocks = 1L,
    blockUnits = as.integer(run$levelsK[effect] + run$levelsZ[effect] +
                              run$levelsG[effect]) %/% d,
    blockDims = as.integer(d),
    blockStart = matrix(as.integer(starts - 1L), 1L, d),
    blockMeanFree = matrix(as.integer(mean_free), 1L, d),
    wishartDf = as.double(df))
}

# Calls a native entry point with the model's argument run in the middle:
# `before` goes ahead of it, `...` and `after` behind it. `only` restricts
# the run to a subset (the likelihood entry points take fewer arguments).
core_call <- function(model, entry, ..., before = list(), after = list(),
                      only = NULL) {
  run <- model$run
  if (!is.null(only)) run <- run[only]
  args <- c(list(entry), unname(before), unname(run), unname(list(...)),
            unname(after))
  do.call(.Call, c(args, list(PACKAGE = "Ressel")))
}

# Block arguments of the energy and gradient with covariance blocks, at a
# given precision and mean (default: identity and zero).
block_args <- function(model, block_precision = NULL, block_mean = NULL) {
  b <- model$blocks
  d <- b$blockDims
  if (is.null(block_precision)) block_precision <- diag(d)
  if (is.list(block_precision)) block_precision <- block_precision[[1]]
  if (!is.numeric(block_precision) || !identical(dim(block_precision), c(d, d)) ||
      any(!is.finite(block_precision)))
    stop(sprintf("'block_precision' must be a finite %d x %d matrix", d, d),
         call. = FALSE)
  if (is.null(block_mean)) block_mean <- numeric(d)
  if (!is.numeric(block_mean) || length(block_mean) != d ||
      any(!is.finite(block_mean)))
    stop(sprintf("'block_mean' must be %d finite number%s", d,
                 if (d > 1) "s" else ""), call. = FALSE)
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

.loglik <- function(model, params) {
  core_call(model, "RLogLikelihood", before = list(params),
            only = likelihood_run_names)
}

.predicted <- function(model, params) {
  core_call(model, "RPredictedProbabilities", before = list(params),
            only = likelihood_run_names)
}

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

check_model <- function(model) {
  if (!inherits(model, "ressel_model"))
    stop("'model' must be a ressel_model object (see ressel_model())",
         call. = FALSE)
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

#' @rdname evaluate
#' @export
log_posterior <- function(model, params, block_precision = NULL,
                          block_mean = NULL) {
  check_model(model)
  -.energy(model, match_params(model, params), block_precision, block_mean)
}

#' @rdname evaluate
#' @export
log_posterior_gradient <- function(model, params, block_precision = NULL,
                                   block_mean = NULL) {
  check_model(model)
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

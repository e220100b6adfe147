# Marginal likelihoods and Bayes factors: the normalised log posterior
# density, bridge sampling on it, and the comparisons built on top.

check_proper <- function(model, what) {
  why <- improper_prior(model)
  if (is.null(why)) return(invisible(TRUE))
  stop(sprintf("%s needs a proper prior on every parameter, but %s. The marginal likelihood of an improper prior is defined only up to an arbitrary constant, so Bayes factors would be meaningless; shrink the term instead (drop it from 'fixed' or 'center', or use covariance_mean = \"zero\").",
               what, paste(why, collapse = "; ")), call. = FALSE)
}

# Log multivariate gamma function of dimension d.
lmvgamma <- function(a, d) {
  d * (d - 1) / 4 * log(pi) + sum(lgamma(a + (1 - seq_len(d)) / 2))
}

# Everything the energy leaves out, for a model whose priors are proper:
# the normal constants of the grand means and, per shrunk level block of n
# levels, the constants of the normal density with its variance integrated
# out against the inverse-gamma(a, b):
#   a log b - lgamma(a) + lgamma(a + n/2) - n/2 log(2 pi).
# The likelihood is that of the trials, which has no binomial coefficients:
# the coefficients of a condition table depend on how finely a model's
# terms split the trials, and would make models with different terms
# incomparable.
density_constant <- function(model) {
  fams <- model_families(model)
  pr <- model$prior
  grand <- -0.5 * sum(log(2 * pi * unlist(pr[paste0("var_", fams)])))
  a <- pr$shape
  b <- pr$rate
  levels <- family_levels(model)
  fixed <- family_fixed(model)
  blocks <- 0
  for (fam in fams) {
    n <- levels[[fam]]
    n <- n[n > 0L & !fixed[[fam]]]
    blocks <- blocks + sum(a * log(b) - lgamma(a) + lgamma(a + n / 2) -
                             n / 2 * log(2 * pi))
  }
  grand + blocks
}

# The covariance block's prior with its precision integrated out against
# the Wishart(df, identity) prior, the block means held at zero: with X the
# units x dimensions matrix of the block's levels,
#   log p(X) = -U D/2 log(pi) + lmvgamma((df + U)/2) - lmvgamma(df/2)
#              - (df + U)/2 log det(I + X'X).
wishart_block_density <- function(X, df) {
  U <- nrow(X)
  D <- ncol(X)
  R <- chol(diag(D) + crossprod(X))
  -U * D / 2 * log(pi) + lmvgamma((df + U) / 2, D) - lmvgamma(df / 2, D) -
    (df + U) / 2 * 2 * sum(log(diag(R)))
}

block_matrix <- function(model, params) {
  b <- model$blocks
  U <- b$blockUnits
  vapply(seq_len(b$blockDims), function(k) params[b$blockStart[1, k] + seq_len(U)],
         numeric(U))
}

# The normalised log posterior density (log prior + log likelihood with all
# constants) at layout-ordered parameter vectors; the model's priors must be
# proper. Covariance models use the energy without the block term (their
# level blocks are marked fixed) plus the Wishart-integrated block density.
normalised_density <- function(model) {
  const <- density_constant(model)
  if (is.null(model$blocks))
    return(function(params) const - .energy(model, params))
  plain <- model
  plain$blocks <- NULL
  df <- model$blocks$wishartDf
  matrix_of <- function(p) {
    X <- block_matrix(model, p)
    if (!is.matrix(X)) X <- matrix(X, 1L)
    X
  }
  function(params) {
    const - .energy(plain, params) + wishart_block_density(matrix_of(params), df)
  }
}

# The normalised log prior density alone (the likelihood taken off).
normalised_prior <- function(model) {
  f <- normalised_density(model)
  function(params) f(params) - .loglik(model, params)
}

#' Normalised log posterior density
#'
#' The logarithm of the joint density of the parameters and the data,
#' \eqn{\log p(y \mid \theta) + \log p(\theta)}{log p(y | theta) + log
#' p(theta)}, with every constant included: the normal constants of the
#' grand means' priors, the
#' constants of each shrunk term's prior (a multivariate Student-t-like
#' density once its variance is integrated out against the inverse-gamma
#' prior) and, for a covariance block with means held at zero, the block's
#' prior with its precision matrix integrated out against the Wishart
#' prior. Its integral over the parameters is the marginal likelihood
#' \eqn{p(y)}, so values of different models of the same data (other
#' terms, another model type) are comparable. The likelihood is that of
#' the trials' outcomes (each trial a Bernoulli draw), which is
#' [log_likelihood()]: the binomial coefficients of a condition table
#' would depend on how finely a model's terms split the trials into rows,
#' so that models with different terms would no longer be comparable.
#' [log_posterior()] differs
#' from it by a constant (and, with a covariance block, is conditional on
#' the block's precision).
#'
#' Models with a flat or partly flat prior have no marginal likelihood:
#' fixed terms, centred terms and covariance blocks with free means are
#' refused with an error.
#'
#' @param model A [ressel_model()].
#' @param params Parameter values, named as in [parameter_table()] or in
#'   layout order.
#' @return A number.
#' @seealso [log_marginal_likelihood()], [bayes_factor()].
#' @examples
#' m <- ressel_model(change_detection, K ~ condition, G ~ 1)
#' p <- start_values(m, chains = 1, seed = 1)[[1]]
#' log_density(m, p)
#' log_density(m, p) - log_posterior(m, p)  # the omitted constant
#' @export
log_density <- function(model, params) {
  check_model(model)
  check_proper(model, "log_density()")
  normalised_density(model)(match_params(model, params))
}

#' Marginal likelihood of a fit by bridge sampling
#'
#' The log marginal likelihood \eqn{\log p(y)}{log p(y)} of a fitted model,
#' estimated by bridge sampling ([bridgesampling::bridge_sampler()]) from
#' the fit's draws and the normalised log posterior density
#' ([log_density()]). All constants of the priors are included and the
#' likelihood is that of the trials, so the estimates of different models
#' of the same data can be compared: see [bayes_factor()] and
#' [post_prob()]. Needs the \pkg{bridgesampling} package.
#'
#' The estimate is stable only with enough draws: a fit with fewer than
#' 4000 kept draws gives a warning. Its error measure covers the Monte
#' Carlo error of the draws as well as that of the bridge:
#' bridgesampling's own measure ([bridgesampling::error_measures()]) treats
#' the posterior draws as independent, so it is scaled up by the square
#' root of the number of draws over their effective sample size (that of
#' the log likelihood's trace, [posterior::ess_mean()]). On a
#' random-walk Metropolis fit this matched the spread of the estimate over
#' independent fits, where the unscaled measure gave less than half of it.
#' The result is the `mcse_logml` element of the result (the Monte Carlo
#' standard error of the log marginal likelihood, about the coefficient of
#' variation of the marginal likelihood); `error_measures()` reports it as
#' `cv`, its print shows it, and a value above 0.1 gives a warning.
#' `repetitions` reruns the estimate and reports its spread (the error then
#' scales the repetitions' standard deviation in the same way).
#'
#' Models whose priors are not proper (fixed or centred terms, covariance
#' blocks with free means) have no marginal likelihood and are refused.
#'
#' @param samples,x A `ressel_fit` from [ressel()].
#' @param repetitions Number of repeated estimates; with more than one,
#'   the result holds all of them and its print shows their median and
#'   range.
#' @param silent Suppress bridgesampling's iteration output (default
#'   `TRUE`).
#' @param ... Passed to [bridgesampling::bridge_sampler()] (for instance
#'   `method = "warp3"` or `cores`).
#' @return `bridge_sampler()` a `bridge` object (`bridge_list` with
#'   several repetitions) of \pkg{bridgesampling}, with the elements
#'   `mcse_logml` and `draws_inflation` (draws over their effective sample
#'   size) and the class `ressel_bridge` in front, usable with its
#'   `bayes_factor()`, `post_prob()` and `error_measures()`;
#'   `log_marginal_likelihood()` the estimate (a number; with repetitions,
#'   the vector of estimates).
#' @examples
#' if (requireNamespace("bridgesampling", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection, participant == "p01"))
#'   fit <- ressel(d, K ~ 1, G ~ 1, chains = 2, iter = 4000, seed = 1)
#'   log_marginal_likelihood(fit)
#' }
#' @name log_marginal_likelihood
NULL

#' @rdname log_marginal_likelihood
#' @exportS3Method bridgesampling::bridge_sampler
bridge_sampler.ressel_fit <- function(samples, repetitions = 1, silent = TRUE,
                                      ...) {
  fit <- samples
  check_fit(fit, "samples")
  need_package("bridgesampling", "bridge_sampler()")
  repetitions <- check_whole_number(repetitions, "repetitions", 1L)
  silent <- check_flag(silent, "silent")
  model <- fit$model
  check_proper(model, "bridge_sampler()")
  if (!is.null(fit$prior_only) && isTRUE(fit$prior_only))
    stop_arg("'samples' is a prior-only fit; its marginal likelihood is 1 by definition")
  check_bridge_draws(fit, "samples")
  S <- stack_draws(fit$draws)
  n <- nrow(S)
  p <- ncol(S)
  if (n < 4000L)
    warning(sprintf("the fit has %d kept draws; bridge sampling needs a few thousand for a stable estimate (at least 4000 are recommended). Refit with a larger 'iter' or more chains, and check the spread with 'repetitions'.",
                    n), call. = FALSE)
  f <- normalised_density(model)
  lp <- function(pars, data) f(as.double(pars))
  bridge <- function(X, reps) {
    # proposals beyond a set size with misses present have density zero,
    # which bridgesampling reports; that is the model, not a problem
    withCallingHandlers(bridgesampling::bridge_sampler(
      X, log_posterior = lp, data = NULL,
      lb = stats::setNames(rep(-Inf, p), colnames(X)),
      ub = stats::setNames(rep(Inf, p), colnames(X)), repetitions = reps,
      silent = silent, ...), warning = function(w) {
        if (grepl("produced -Inf/Inf", conditionMessage(w), fixed = TRUE))
          invokeRestart("muffleWarning")
      })
  }
  out <- bridge(S, repetitions)
  # bridgesampling's measure takes the draws as independent (it splits
  # them at random); the chains' autocorrelation scales it up
  ess <- suppressWarnings(posterior::ess_mean(fit$log_lik))
  out$draws_inflation <- if (is.finite(ess) && ess > 0) max(1, n / ess) else NA_real_
  own <- if (repetitions == 1L) {
    tryCatch(bridgesampling::error_measures(out)$cv, error = function(e) NA_real_)
  } else stats::sd(out$logml)
  out$mcse_logml <- own * sqrt(out$draws_inflation)
  class(out) <- c("ressel_bridge", class(out))
  if (is.finite(out$mcse_logml) && out$mcse_logml > 0.1)
    warning(sprintf("the bridge sampling estimate is unstable (Monte Carlo standard error of the log marginal likelihood %.2f, counting the chains' autocorrelation); refit with more draws.",
                    out$mcse_logml), call. = FALSE)
  out
}

# Half the draws fit the proposal's covariance, the other half the bridge.
min_bridge_draws <- function(p) 2L * (p + 2L)

check_bridge_draws <- function(fit, arg) {
  n <- prod(dim(fit$draws)[1:2])
  p <- dim(fit$draws)[3]
  if (n < min_bridge_draws(p))
    stop_arg("'%s' has %d kept draw%s; bridge sampling needs at least %d for its %d parameters (a few thousand for a stable estimate): refit with a larger 'iter'",
             arg, n, if (n == 1L) "" else "s", min_bridge_draws(p), p)
}

#' @exportS3Method bridgesampling::error_measures
error_measures.ressel_bridge <- function(bridge_object, ...) {
  se <- bridge_object$mcse_logml
  if (!is.finite(se)) return(NextMethod())
  list(re2 = se^2, cv = se,
       percentage = sprintf("%.1f%%", 100 * se),
       mcse_logml = se)
}

#' @export
print.ressel_bridge <- function(x, ...) {
  NextMethod()
  if (is.finite(x$mcse_logml))
    cat(sprintf("Monte Carlo standard error %.3f (counting the chains' autocorrelation).\n",
                x$mcse_logml))
  invisible(x)
}

#' @rdname log_marginal_likelihood
#' @export
log_marginal_likelihood <- function(x, repetitions = 1, ...) {
  check_fit(x, "x")
  check_bridge_draws(x, "x")
  b <- bridge_sampler.ressel_fit(x, repetitions = repetitions, ...)
  as.vector(b$logml)
}

#' Bayes factors and posterior model probabilities
#'
#' The Bayes factor of two fits of the same data, from their marginal
#' likelihoods estimated by bridge sampling ([log_marginal_likelihood()]),
#' and the posterior probabilities of several models. The models may differ
#' in their terms, their priors or their type (single-probe, whole-display,
#' two-item): the marginal likelihoods include every constant. Every model
#' needs proper priors (no fixed or centred terms, no free covariance block
#' means), and the fits must describe the same trials (checked through
#' their counts per set size). Needs the
#' \pkg{bridgesampling} package.
#'
#' `bayes_factor()` and `post_prob()` hand objects other than fits (such
#' as `bridge` objects) to \pkg{bridgesampling}'s functions of the same
#' names, and the methods for fits are registered for \pkg{bridgesampling}'s
#' generics, so either package's functions work on fits.
#'
#' @param x1,x2 Two `ressel_fit`s of the same data.
#' @param log Return the log Bayes factor.
#' @param x A `ressel_fit` (further fits in `...`).
#' @param prior_prob Prior model probabilities (default equal).
#' @param model_names Names of the models.
#' @param ... For `bayes_factor()`: passed to
#'   [bridge_sampler()][log_marginal_likelihood]. For
#'   `post_prob()`: further fits.
#' @return `bayes_factor()`: a `bf_bridge` object of \pkg{bridgesampling}
#'   whose `bf` element is the Bayes factor of `x1` over `x2` (its log with
#'   `log = TRUE`); it prints as "Estimated Bayes factor in favor of x1 over
#'   x2". `post_prob()`: a named vector of posterior model probabilities.
#' @examples
#' if (requireNamespace("bridgesampling", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection, participant == "p01"))
#'   f1 <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 4000, seed = 1)
#'   f0 <- ressel(d, K ~ 1, G ~ 1, chains = 2, iter = 4000, seed = 1)
#'   bayes_factor(f1, f0)
#'   post_prob(f1, f0)
#' }
#' @export
bayes_factor <- function(x1, x2, log = FALSE, ...) {
  log <- check_flag(log, "log")
  if (inherits(x1, "ressel_fit")) {
    out <- bayes_factor.ressel_fit(x1, x2, log = log, ...)
    attr(out, "model_names") <- c(deparse(substitute(x1))[1],
                                  deparse(substitute(x2))[1])
    return(out)
  }
  need_package("bridgesampling", "bayes_factor()")
  bridgesampling::bayes_factor(x1, x2, log = log, ...)
}

# Models with different terms split the same trials into different
# condition rows; their counts per set size must agree.
same_data <- function(fits) {
  key <- function(f) {
    d <- f$model$data
    size <- d[[f$model$columns$setSize]]
    rowsum(as.matrix(d[count_names]), size)
  }
  k1 <- key(fits[[1]])
  for (f in fits[-1])
    if (!isTRUE(all.equal(key(f), k1, check.attributes = FALSE)))
      stop("the fits describe different data (their counts per set size differ); marginal likelihoods of different data cannot be compared",
           call. = FALSE)
}

#' @rdname bayes_factor
#' @rawNamespace S3method(bridgesampling::bayes_factor, ressel_fit)
bayes_factor.ressel_fit <- function(x1, x2, log = FALSE, ...) {
  check_fit(x1, "x1")
  check_fit(x2, "x2")
  log <- check_flag(log, "log")
  same_data(list(x1, x2))
  b1 <- bridge_sampler.ressel_fit(x1, ...)
  b2 <- bridge_sampler.ressel_fit(x2, ...)
  out <- bridgesampling::bayes_factor(b1, b2, log = log)
  attr(out, "model_names") <- c(deparse(substitute(x1))[1],
                                deparse(substitute(x2))[1])
  out
}

#' @rdname bayes_factor
#' @export
post_prob <- function(x, ..., prior_prob = NULL, model_names = NULL) {
  if (inherits(x, "ressel_fit")) {
    if (is.null(model_names)) {
      mc <- match.call(expand.dots = FALSE)
      model_names <- c(deparse(mc$x), vapply(mc$..., function(e) deparse(e)[1], ""))
    }
    return(post_prob.ressel_fit(x, ..., prior_prob = prior_prob,
                                model_names = model_names))
  }
  need_package("bridgesampling", "post_prob()")
  bridgesampling::post_prob(x, ..., prior_prob = prior_prob,
                            model_names = model_names)
}

#' @rdname bayes_factor
#' @rawNamespace S3method(bridgesampling::post_prob, ressel_fit)
post_prob.ressel_fit <- function(x, ..., prior_prob = NULL, model_names = NULL) {
  fits <- c(list(x), list(...))
  for (i in seq_along(fits)) check_fit(fits[[i]], if (i == 1) "x" else "...")
  if (length(fits) < 2L) stop_arg("'post_prob()' needs at least two fits")
  same_data(fits)
  if (is.null(model_names)) {
    mc <- match.call(expand.dots = FALSE)
    model_names <- c(deparse(mc$x), vapply(mc$..., function(e) deparse(e)[1], ""))
  }
  if (!is.character(model_names) || length(model_names) != length(fits) ||
      anyNA(model_names))
    stop_arg("'model_names' must be %d names, one per fit", length(fits))
  logml <- vapply(fits, function(f) log_marginal_likelihood(f), 0)
  if (is.null(prior_prob)) prior_prob <- rep(1 / length(fits), length(fits))
  if (!is.numeric(prior_prob) || length(prior_prob) != length(fits) ||
      any(prior_prob < 0) || abs(sum(prior_prob) - 1) > 1e-8)
    stop_arg("'prior_prob' must be %d probabilities that sum to 1", length(fits))
  w <- logml + log(prior_prob)
  p <- exp(w - max(w))
  stats::setNames(p / sum(p), model_names)
}

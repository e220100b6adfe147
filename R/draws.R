# The draws of a fit for other packages: posterior's draws formats and
# coda's mcmc.list, all from one array of the parameters and block
# quantities; and the interval helpers every table of draws uses.

# The draws of a fit as an array [iteration, chain, variable]: the model's
# parameters and, for covariance models when asked, the block quantities.
fit_array <- function(fit, blocks = TRUE) {
  a <- fit$draws
  b <- fit$block_draws
  if (!blocks || is.null(b)) return(a)
  out <- array(NA_real_, c(dim(a)[1:2], dim(a)[3] + dim(b)[3]),
               dimnames = list(iteration = NULL, chain = NULL,
                               variable = c(dimnames(a)[[3]], dimnames(b)[[3]])))
  out[, , seq_len(dim(a)[3])] <- a
  out[, , dim(a)[3] + seq_len(dim(b)[3])] <- b
  out
}

# Draws stacked into a matrix [draw, variable], chain 1's iterations first.
stack_draws <- function(a) {
  d <- dim(a)
  matrix(a, d[1] * d[2], d[3], dimnames = list(NULL, dimnames(a)[[3]]))
}

# Kept draws read a few parameters at a time, so that the cell values never
# copy all the draws of a large model at once: src(cols) is the draws x
# length(cols) matrix of those parameters of a fit's draws array, chains
# stacked as in stack_draws().
draws_source <- function(x) {
  d <- dim(x)
  src <- function(cols) stack_draws(x[, , cols, drop = FALSE])
  structure(src, iterations = d[1], chains = d[2])
}
source_draws <- function(src) attr(src, "iterations") * attr(src, "chains")

chain_ids <- function(fit) rep(seq_len(dim(fit$draws)[2]), each = dim(fit$draws)[1])

#' Draws of a fit in the formats of posterior and coda
#'
#' The kept draws of every chain, with the chain structure kept, in the
#' formats of the \pkg{posterior} package (`draws_array`, `draws_df`,
#' `draws_matrix`) and of \pkg{coda} (`mcmc.list`).
#'
#' The variables are the model's parameters, named and ordered as in
#' [parameter_table()], followed for a model with a covariance block by the
#' block's quantities per kept draw: `mean[term:K]` (the block means),
#' `sd[term:K]` (standard deviations), `cov[term:K,Z]` (covariances, with
#' `cov[term:K,K]` the variance) and `cor[term:K,Z]` (correlations), where
#' `term` is the block's term and `K`, `Z`, `G` its families.
#' `as_draws_array()` always includes them; the other methods leave them out
#' with `blocks = FALSE`.
#'
#' @param x A `ressel_fit` from [ressel()].
#' @param blocks Include the covariance block's quantities (when the model
#'   has a block).
#' @param ... Unused.
#' @return `as_draws()` and `as_draws_array()` a `draws_array`
#'   (iteration x chain x variable), `as_draws_df()` a `draws_df` (one row
#'   per draw with columns `.chain`, `.iteration`, `.draw`),
#'   `as_draws_matrix()` a `draws_matrix` (one row per draw, chains stacked
#'   in order), `as.mcmc.list()` a `coda::mcmc.list` with one `mcmc` object
#'   per chain (its iterations numbered from the first kept iteration after
#'   warmup, spaced by the thinning interval).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' posterior::as_draws_array(fit)
#' head(posterior::as_draws_df(fit))
#' if (requireNamespace("coda", quietly = TRUE))
#'   summary(coda::as.mcmc.list(fit))
#' @name ressel_draws
NULL

#' @rdname ressel_draws
#' @exportS3Method posterior::as_draws
as_draws.ressel_fit <- function(x, blocks = TRUE, ...) {
  check_fit(x, "x")
  posterior::as_draws_array(fit_array(x, check_flag(blocks, "blocks")))
}

#' @rdname ressel_draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.ressel_fit <- function(x, ...) {
  check_fit(x, "x")
  posterior::as_draws_array(fit_array(x, blocks = TRUE))
}

#' @rdname ressel_draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.ressel_fit <- function(x, blocks = TRUE, ...) {
  posterior::as_draws_df(as_draws.ressel_fit(x, blocks = blocks))
}

#' @rdname ressel_draws
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.ressel_fit <- function(x, blocks = TRUE, ...) {
  posterior::as_draws_matrix(as_draws.ressel_fit(x, blocks = blocks))
}

#' @rdname ressel_draws
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.ressel_fit <- function(x, blocks = TRUE, ...) {
  need_package("coda", "as.mcmc.list()")
  check_fit(x, "x")
  a <- fit_array(x, check_flag(blocks, "blocks"))
  coda::mcmc.list(lapply(seq_len(dim(a)[2]), function(c)
    coda::mcmc(matrix(a[, c, ], dim(a)[1], dim(a)[3],
                      dimnames = list(NULL, dimnames(a)[[3]])),
               start = x$warmup + x$thin, thin = x$thin)))
}

# Lower and upper probabilities of a central interval.
interval_probs <- function(prob) c((1 - prob) / 2, (1 + prob) / 2)

# Column names posterior::quantile2() gives those probabilities.
interval_names <- function(prob) {
  names(posterior::quantile2(c(0, 1), probs = interval_probs(prob)))
}

# The summary table of a draws array [iteration, chain, variable] by
# posterior::summarise_draws(): `variable`, mean, sd, with `median` the
# median, the bounds of the central `prob` interval, then the diagnostics
# asked for (any of rhat, ess_bulk, ess_tail), as plain numbers.
summarise_array <- function(a, prob, median = FALSE, diagnostics = character()) {
  p <- interval_probs(prob)
  # the functions themselves: names would be looked up where the user's
  # objects could shadow them
  funs <- c(list(mean = mean, sd = stats::sd),
            if (median) list(median = stats::median),
            list(function(x) posterior::quantile2(x, probs = p)),
            list(rhat = posterior::rhat, ess_bulk = posterior::ess_bulk,
                 ess_tail = posterior::ess_tail)[diagnostics])
  # posterior notes when it caps an ESS of well-mixed chains; not a problem
  s <- suppressWarnings(do.call(posterior::summarise_draws,
                                c(list(posterior::as_draws_array(a)), funs)))
  plain_columns(s)
}

# posterior's summaries carry display classes; the tables hold plain numbers.
plain_columns <- function(s) {
  s <- as.data.frame(s)
  s[] <- lapply(s, function(v) if (is.numeric(v)) as.vector(unclass(v)) else v)
  rownames(s) <- NULL
  s
}

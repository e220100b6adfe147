# The fit object: its constructor, the one place that assembles it from the
# chains, with its fields documented.

#' The fit object of Ressel
#'
#' [ressel()] returns an object of class `ressel_fit`, built only by the
#' internal constructor `new_ressel_fit()` from the per-chain results. It is
#' a list with these fields:
#' \describe{
#'   \item{`model`}{the [ressel_model()] that was fitted.}
#'   \item{`draws`}{the kept draws, an array iteration x chain x parameter,
#'     the parameters named and ordered as in [parameter_table()].}
#'   \item{`log_lik`}{the log likelihood at each kept draw, a matrix
#'     iteration x chain, without the binomial coefficients (see
#'     [log_lik()] for the pointwise values with them).}
#'   \item{`block_draws`}{for a model with a covariance block, an array
#'     iteration x chain x quantity of the block's means, standard
#'     deviations, covariances and correlations per kept draw (named as in
#'     [ressel_draws]); otherwise `NULL`.}
#'   \item{`diagnostics`}{per chain, a data frame with one row per kept
#'     draw: `accept_stat` (1 or 0 for an accepted or rejected move of
#'     `"metropolis"`, the acceptance probability of `"hmc"`, the tree's
#'     mean acceptance probability of `"nuts"`), `divergent`, `n_leapfrog`
#'     and `energy` for the gradient-based kernels, `treedepth` for
#'     `"nuts"`; for the `"whole_display"` type also `n_reflections` and
#'     `n_refractions`, the momentum reflections and refractions at the
#'     energy's jumps over the iteration's trajectory.}
#'   \item{`tuning`}{per chain, the settings tuned in warmup (step size and
#'     inverse metric of the gradient-based kernels, proposal scales of
#'     Metropolis; see [ressel_control]).}
#'   \item{`acceptance`}{per chain, the mean acceptance over all sampling
#'     iterations.}
#'   \item{`kernel`, `chains`, `iter`, `warmup`, `thin`, `seed`}{the fit's
#'     settings, as [ressel()] used them (`seed` drawn when none was
#'     given).}
#'   \item{`time`}{a matrix with one row per chain of the seconds of warmup
#'     and of sampling.}
#'   \item{`call`}{the call of [ressel()].}
#'   \item{`versions`}{the versions of Ressel and of R the fit was made
#'     with (`Ressel`, `R`), as [report()] cites them.}
#'   \item{`cache`}{an environment that keeps the summary at the default
#'     interval (90%): every parameter's and every cell's table and the
#'     convergence note, computed when first needed; [summary.ressel_fit()]
#'     and the printout use it while the draws are unchanged.}
#'   \item{`prior_only`}{`TRUE` for a fit of the prior (`ressel(...,
#'     prior_only = TRUE)`), absent otherwise.}
#'   \item{`control`}{the `control` list given to [ressel()], absent when
#'     none was given.}
#' }
#' @name ressel_fit-class
#' @aliases ressel_fit
#' @seealso [ressel()], [summary.ressel_fit()], [ressel_draws]
#' @keywords internal
NULL

# `chains_out` holds one list per chain with `draws` (parameters x kept
# draws), `log_lik`, `accept`, `tuning`, `time`, and as the kernel records
# them `nuts` (per-draw diagnostics), `accept_kept`, `boundaries`,
# `block_mean` and `block_precision`.
new_ressel_fit <- function(model, chains_out, kernel, iter, warmup, thin, seed,
                           call) {
  stopifnot(inherits(model, "ressel_model"), length(chains_out) >= 1L)
  n_chains <- length(chains_out)
  names_p <- model$parameters$name
  n_kept <- ncol(chains_out[[1]]$draws)
  draws <- array(NA_real_, c(n_kept, n_chains, length(names_p)),
                 dimnames = list(iteration = NULL, chain = NULL, variable = names_p))
  log_lik <- matrix(NA_real_, n_kept, n_chains,
                    dimnames = list(iteration = NULL, chain = NULL))
  for (c in seq_len(n_chains)) {
    draws[, c, ] <- t(chains_out[[c]]$draws)
    log_lik[, c] <- chains_out[[c]]$log_lik
  }
  time <- t(vapply(chains_out, function(ch) ch$time, c(warmup = 0, sampling = 0)))
  rownames(time) <- paste("chain", seq_len(n_chains))
  structure(list(
    model = model,
    draws = draws,
    log_lik = log_lik,
    block_draws = if (!is.null(model$blocks)) block_draws(model, chains_out),
    diagnostics = lapply(chains_out, function(ch) {
      d <- if (!is.null(ch$nuts)) ch$nuts else data.frame(accept_stat = as.double(ch$accept_kept))
      if (!is.null(ch$boundaries)) cbind(d, ch$boundaries) else d
    }),
    tuning = lapply(chains_out, function(ch) ch$tuning),
    acceptance = vapply(chains_out, function(ch) mean(ch$accept), 0),
    kernel = kernel, chains = n_chains, iter = iter, warmup = warmup,
    thin = thin, seed = seed, time = time, call = call,
    versions = fit_versions(),
    cache = new.env(parent = emptyenv())),
    class = "ressel_fit")
}

# The versions a methods section cites.
fit_versions <- function() {
  # from the loaded namespace: no lookup of the installed files
  c(Ressel = unname(getNamespaceVersion("Ressel")),
    R = paste(R.version$major, R.version$minor, sep = "."))
}

# Block means, sds, covariances and correlations of every kept draw, from
# the precision draws.
block_draws <- function(model, chains_out) {
  cv <- model$covariance
  fam <- cv$families
  d <- length(fam)
  lab <- function(kind, f) sprintf("%s[%s:%s]", kind, cv$term, f)
  pairs <- which(upper.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, "col"], pairs[, "row"]), , drop = FALSE]
  off <- pairs[pairs[, "row"] < pairs[, "col"], , drop = FALSE]
  vars <- c(lab("mean", fam), lab("sd", fam),
            lab("cov", paste(fam[pairs[, "row"]], fam[pairs[, "col"]], sep = ",")),
            if (nrow(off)) lab("cor", paste(fam[off[, "row"]], fam[off[, "col"]], sep = ",")))
  n_kept <- ncol(chains_out[[1]]$block_mean)
  out <- array(NA_real_, c(n_kept, length(chains_out), length(vars)),
               dimnames = list(iteration = NULL, chain = NULL, variable = vars))
  for (c in seq_along(chains_out)) {
    P <- chains_out[[c]]$block_precision
    m <- chains_out[[c]]$block_mean
    for (k in seq_len(n_kept)) {
      S <- chol2inv(chol(matrix(P[, , k], d, d)))
      s <- sqrt(diag(S))
      R <- S / outer(s, s)
      out[k, c, ] <- c(m[seq_len(d), k], s, S[pairs], R[off])
    }
  }
  out
}

# Cheap check that a kept summary still describes the fit's draws and
# sampler diagnostics.
draws_fingerprint <- function(fit) {
  diag <- vapply(fit$diagnostics, function(d)
    sum(vapply(d, function(v) sum(as.numeric(v)), 0)), 0)
  c(dim(fit$draws), sum(fit$draws), diag)
}

# The fit's sampler settings for a refit, with those given in `args`.
refit_settings <- function(fit, args) {
  settings <- list(chains = fit$chains, iter = fit$iter, warmup = fit$warmup,
                   kernel = fit$kernel, thin = fit$thin)
  if ("iter" %in% names(args) && !"warmup" %in% names(args))
    settings$warmup <- args$iter %/% 2
  settings[names(args)] <- args
  settings$progress <- FALSE
  settings
}

# Prior sensitivity through priorsense's power-scaling: the fit hands over
# its draws with the log prior and the log likelihood of every draw.

# A fit whose prior can be power-scaled: its energy must be the whole log
# posterior, which a covariance block's precision (integrated over by the
# sampler, not kept per draw) would break.
check_scalable <- function(fit) {
  if (!is.null(fit$model$blocks))
    stop_arg("'x': power-scaling needs the log prior of every draw, and a fit with a covariance block keeps its precision out of the draws; fit the model without 'covariance' to check its priors")
  if (isTRUE(fit$prior_only))
    stop_arg("'x' is a fit of the prior alone; power-scaling needs a fit to data")
}

# The log prior of every kept draw: the log posterior (variances of the
# shrunk levels integrated out) less the log likelihood, up to a constant
# that power-scaling does not see. Same layout as the fit's log_lik.
# Two parts, as priorsense's prior_selection picks them: [, , 1] the normal
# priors of the grand means, [, , 2] the rest (the shrinkage priors of the
# levels).
fit_log_prior <- function(fit) {
  model <- fit$model
  S <- stack_draws(fit$draws)
  total <- vapply(seq_len(nrow(S)), function(s) -.energy(model, S[s, ]) - .loglik(model, S[s, ]), 0)
  pr <- model$prior
  fams <- model_families(model)
  grand <- rowSums(vapply(fams, function(f)
    stats::dnorm(S[, f], pr[[paste0("mean_", f)]], sqrt(pr[[paste0("var_", f)]]), log = TRUE),
    numeric(nrow(S))))
  array(c(grand, total - grand), c(dim(fit$log_lik), 2L))
}

# The quantities a fit's conclusions rest on, as its summary shows them:
# per family the average over all condition rows and the cells of every
# term's variables, named like "K", "K[cued]", "G[p01]". The raw grand
# means and levels trade off along directions only the prior ties down, so
# they would all look prior-sensitive.
sensitivity_draws <- function(fit) {
  model <- fit$model
  parts <- list()
  for (fam in model_families(model)) {
    for (v in family_cell_sets(model, fam)$sets) {
      a <- cell_draws(fit, fam, v)$draws
      # a bare "K" would select every "K[...]" in posterior's naming
      if (!length(v)) dimnames(a)[[3]] <- sprintf("%s[all rows]", fam)
      parts[[length(parts) + 1L]] <- a
    }
  }
  a <- do.call(abind_variables, parts)
  posterior::as_draws_array(a[, , !duplicated(dimnames(a)[[3]]), drop = FALSE])
}

# Arrays [iteration, chain, variable] bound along their variables.
abind_variables <- function(...) {
  xs <- list(...)
  d <- dim(xs[[1]])
  out <- array(unlist(xs), c(d[1:2], sum(vapply(xs, function(x) dim(x)[3], 0L))))
  dimnames(out) <- list(iteration = NULL, chain = NULL,
                        variable = unlist(lapply(xs, function(x) dimnames(x)[[3]])))
  out
}

# Draws [iteration, chain] or [iteration, chain, part] as a draws_array
# named as priorsense names them ("lprior", or "lprior[1]", "lprior[2]").
named_draws <- function(m, name) {
  k <- if (length(dim(m)) == 3L) dim(m)[3] else 1L
  posterior::as_draws_array(array(m, c(dim(m)[1:2], k), dimnames = list(
    NULL, NULL, if (k == 1L) name else sprintf("%s[%d]", name, seq_len(k)))))
}

#' Prior sensitivity by power-scaling (priorsense)
#'
#' Methods that let the \pkg{priorsense} package (a suggested package)
#' diagnose how much a fit's conclusions depend on its priors and on its
#' likelihood: `powerscale_sensitivity(fit)`, `powerscale_plot_dens(fit)`,
#' `powerscale_plot_ecdf(fit)`, `powerscale_plot_quantities(fit)` and the
#' other functions of \pkg{priorsense} accept a fit.
#'
#' A fit gives \pkg{priorsense} its draws, the log prior of every draw and
#' the log likelihood of every draw. The draws are the quantities the
#' summary leads with ([summary()][summary.ressel_fit]): per family the
#' average over all condition rows (`K[all rows]`, `Z[all rows]`, `G[all
#' rows]`) and the cells of every
#' term's variables (`K[cued]`, `G[p01]`, ...), capacity in items,
#' attention and guessing as probabilities. (The raw grand means and levels
#' trade off along directions that only the prior ties down, so every one
#' of them would look prior-sensitive.) The log prior is the log posterior
#' less the log likelihood, in two parts that `prior_selection` picks:
#' `1`, the normal priors of the grand means, and `2`, the shrinkage priors
#' of the levels (with their variances integrated out against the
#' inverse-gamma prior). Power-scaling the prior by \eqn{\alpha}{alpha}
#' reweights the draws by \eqn{p(\theta)^{\alpha - 1}}{p(theta)^(alpha -
#' 1)}, so no refit is needed.
#'
#' The shrinkage prior is how a hierarchical model pools participants, so
#' with every prior scaled (the default) the cells of participants with
#' little or extreme data are often flagged: their values lean on the
#' others by design. `prior_selection = 1` asks about the grand means'
#' priors alone, `prior_selection = 2` about the shrinkage. A quantity
#' whose posterior moves when the prior is scaled, and either also when the
#' likelihood is (prior-data conflict) or hardly (a weak likelihood), is
#' flagged in the `diagnosis` column. Fits with a covariance block are
#' refused: their block precision is not part of the draws.
#'
#' `powerscale_sensitivity()` is also exported by Ressel: with
#' \pkg{priorsense} installed it is \pkg{priorsense}'s own function;
#' without, it says how to install it.
#'
#' @param x A `ressel_fit` from [ressel()].
#' @param ... For `powerscale_sensitivity()`: arguments of
#'   `priorsense::powerscale_sensitivity()` such as `variable`. For the
#'   methods: passed on by \pkg{priorsense}.
#' @return `create_priorsense_data()`: the `priorsense_data` object of
#'   \pkg{priorsense}; `powerscale_sensitivity()`: its table of prior and
#'   likelihood sensitivity per variable.
#' @examples
#' if (requireNamespace("priorsense", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection, participant == "p02"))
#'   fit <- ressel(d, K ~ 1, G ~ 1, chains = 2, iter = 1000, seed = 1)
#'   powerscale_sensitivity(fit)
#'   # a tight prior far from the data: a prior-data conflict
#'   tight <- ressel(d, K ~ 1, G ~ 1, prior = ressel_prior(mean_K = 1, var_K = 0.01),
#'                   chains = 2, iter = 1000, seed = 1)
#'   powerscale_sensitivity(tight)
#'   priorsense::powerscale_plot_dens(tight, variable = "K[all rows]")
#' }
#' @name ressel_priorsense
NULL

#' @rdname ressel_priorsense
#' @export
powerscale_sensitivity <- function(x, ...) {
  need_package("priorsense", "powerscale_sensitivity()")
  priorsense::powerscale_sensitivity(x, ...)
}

#' @rdname ressel_priorsense
#' @exportS3Method priorsense::create_priorsense_data
create_priorsense_data.ressel_fit <- function(x, ...) {
  check_fit(x, "x")
  check_scalable(x)
  priorsense::create_priorsense_data(
    sensitivity_draws(x), fit = x,
    log_prior_fn = log_prior_draws.ressel_fit, log_lik_fn = log_lik_draws.ressel_fit,
    ...)
}

#' @rdname ressel_priorsense
#' @param joint Not used: a fit gives one log prior and one log likelihood
#'   per draw.
#' @param log_prior_name,log_lik_name The names of the variables of the log
#'   prior and the log likelihood in the draws they return.
#' @exportS3Method priorsense::log_prior_draws
log_prior_draws.ressel_fit <- function(x, joint = FALSE, log_prior_name = "lprior", ...) {
  check_fit(x, "x")
  check_scalable(x)
  named_draws(fit_log_prior(x), log_prior_name)
}

#' @rdname ressel_priorsense
#' @exportS3Method priorsense::log_lik_draws
log_lik_draws.ressel_fit <- function(x, joint = FALSE, log_lik_name = "log_lik", ...) {
  check_fit(x, "x")
  named_draws(x$log_lik, log_lik_name)
}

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
fit_log_prior <- function(fit) {
  model <- fit$model
  S <- stack_draws(fit$draws)
  lp <- vapply(seq_len(nrow(S)), function(s) -.energy(model, S[s, ]) - .loglik(model, S[s, ]), 0)
  matrix(lp, nrow(fit$log_lik), ncol(fit$log_lik))
}

# One variable as a draws_array of priorsense's naming.
one_variable_draws <- function(m, name) {
  posterior::as_draws_array(array(m, c(dim(m), 1L),
                                  dimnames = list(NULL, NULL, name)))
}

#' Prior sensitivity by power-scaling (priorsense)
#'
#' Methods that let the \pkg{priorsense} package (a suggested package)
#' diagnose how much a fit's conclusions depend on its priors and on its
#' likelihood: `powerscale_sensitivity(fit)`, `powerscale_plot_dens(fit)`,
#' `powerscale_plot_ecdf(fit)`, `powerscale_plot_quantities(fit)` and the
#' other functions of \pkg{priorsense} accept a fit.
#'
#' A fit gives \pkg{priorsense} its draws (the model's parameters, as
#' [posterior::as_draws_array()] gives them), the log prior of every draw
#' (the log posterior less the log likelihood: the normal priors of the grand
#' means and the shrinkage priors of the levels, with their variances
#' integrated out against the inverse-gamma prior) and the log likelihood of
#' every draw. Power-scaling the prior by \eqn{\alpha}{alpha} reweights the
#' draws by \eqn{p(\theta)^{\alpha - 1}}{p(theta)^(alpha - 1)}, so no refit
#' is needed. A variable whose posterior moves when the prior is scaled
#' but hardly when the likelihood is (prior-data conflict), or when neither
#' is (a weak likelihood), is flagged in the `diagnosis` column.
#' Fits with a covariance block are refused: their block precision is not
#' part of the draws.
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
#'   d <- droplevels(subset(change_detection, participant == "p01"))
#'   fit <- ressel(d, K ~ 1, G ~ 1, chains = 2, iter = 1000, seed = 1)
#'   powerscale_sensitivity(fit)
#'   tight <- ressel(d, K ~ 1, G ~ 1, prior = ressel_prior(mean_K = 1, var_K = 0.01),
#'                   chains = 2, iter = 1000, seed = 1)
#'   powerscale_sensitivity(tight)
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
    posterior::as_draws_array(x$draws), fit = x,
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
  one_variable_draws(fit_log_prior(x), log_prior_name)
}

#' @rdname ressel_priorsense
#' @exportS3Method priorsense::log_lik_draws
log_lik_draws.ressel_fit <- function(x, joint = FALSE, log_lik_name = "log_lik", ...) {
  check_fit(x, "x")
  one_variable_draws(x$log_lik, log_lik_name)
}

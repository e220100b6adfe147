# The priors of a model.

# The range of the prior's settings that the samplers can adapt to.
prior_range <- list(mean = 1000, var = c(1e-4, 1e4), gamma = c(1e-3, 1e3))

#' Priors of a Ressel model
#'
#' Normal priors on the grand means of capacity (`K`, in items), attention
#' (`Z`, logistic scale) and guessing (`G`, logistic scale), and one
#' inverse-gamma prior for the variance of every shrunk effect.
#'
#' Every effect level block that is neither fixed nor part of a covariance
#' block (see [ressel_model()]) gets a normal prior about zero with a
#' variance of its own, and that variance gets an inverse-gamma(`shape`,
#' `rate`) prior and is integrated out. One pair serves every block of every
#' family.
#'
#' The defaults are weakly informative on the scales of the model:
#' \itemize{
#'   \item `K`: mean 3, variance 4 (sd 2 items). Capacity estimates of adults
#'     lie between about 1 and 6 items; the prior leaves little mass below 0,
#'     where the likelihood is flat because capacity is clamped.
#'   \item `Z`: mean 2, variance 3. Attention of 0.88 at the mean; the sd of
#'     1.7 on the logistic scale spans attention rates from about 0.2 to 0.99.
#'   \item `G`: mean 0, variance 3. A normal with sd 1.7 (close to the sd
#'     \eqn{\pi/\sqrt 3}{pi/sqrt(3)} of the standard logistic distribution)
#'     makes the implied prior on the guessing probability nearly uniform.
#'   \item `shape = 2`, `rate = 1`: the effect variances have prior mean 1
#'     and mode 1/3, a plausible spread of participants on both scales (about
#'     one item of capacity, one unit on the logistic scale). The density
#'     vanishes at zero variance, which keeps levels from collapsing onto
#'     each other when a term has few levels; integrated out it gives each
#'     block's levels a Student-t prior with 4 degrees of freedom and scale
#'     0.71.
#' }
#'
#' Means lie within -1000 and 1000, variances within 1e-4 and 1e4 (prior
#' standard deviations from 0.01 to 100) and `shape` and `rate` within
#' 1e-3 and 1e3: outside those ranges the sampler cannot adapt to the
#' prior's scale, and they are an error.
#'
#' @param mean_K,var_K Mean and variance of the normal prior on the grand
#'   mean of capacity K (items).
#' @param mean_Z,var_Z Mean and variance of the normal prior on the grand
#'   mean of attention Z (logistic scale); unused without attention.
#' @param mean_G,var_G Mean and variance of the normal prior on the grand
#'   mean of guessing G (logistic scale).
#' @param shape,rate Shape and rate of the inverse-gamma prior on the
#'   variance of each shrunk effect level block.
#' @return An object of class `ressel_prior`.
#' @examples
#' ressel_prior()
#' ressel_prior(mean_K = 2, var_K = 1)
#' @export
ressel_prior <- function(mean_K = 3, var_K = 4, mean_Z = 2, var_Z = 3,
                         mean_G = 0, var_G = 3, shape = 2, rate = 1) {
  p <- list(mean_K = mean_K, var_K = var_K, mean_Z = mean_Z, var_Z = var_Z,
            mean_G = mean_G, var_G = var_G, shape = shape, rate = rate)
  for (a in names(p))
    check_number(p[[a]], a, positive = a %in% c("var_K", "var_Z", "var_G",
                                                   "shape", "rate"))
  # Beyond these ranges the prior's curvature or its distance from the data
  # overwhelms the sampler's step-size and metric adaptation.
  for (a in c("mean_K", "mean_Z", "mean_G"))
    if (abs(p[[a]]) > prior_range$mean)
      stop_arg("'%s' must lie between -%g and %g (the scales are items and logits), not %s",
               a, prior_range$mean, prior_range$mean, format(p[[a]]))
  for (a in c("var_K", "var_Z", "var_G", "shape", "rate")) {
    r <- if (a %in% c("shape", "rate")) prior_range$gamma else prior_range$var
    if (p[[a]] < r[1] || p[[a]] > r[2])
      stop_arg("'%s' must lie between %g and %g, not %s; outside that range the chains cannot be tuned to the prior's scale",
               a, r[1], r[2], format(p[[a]]))
  }
  p <- lapply(p, as.double)
  structure(p, class = "ressel_prior")
}

#' @rdname ressel-print
#' @export
print.ressel_prior <- function(x, ...) {
  cat("Ressel priors\n")
  cat(sprintf("  K grand mean ~ normal(%g, variance %g)\n", x$mean_K, x$var_K))
  cat(sprintf("  Z grand mean ~ normal(%g, variance %g)\n", x$mean_Z, x$var_Z))
  cat(sprintf("  G grand mean ~ normal(%g, variance %g)\n", x$mean_G, x$var_G))
  cat(sprintf("  effect variances ~ inverse-gamma(shape %g, rate %g)\n",
              x$shape, x$rate))
  invisible(x)
}

# The model whose posterior is its prior: every count set to zero (zero
# counts add nothing to the likelihood). Only a proper prior can be sampled.
prior_model <- function(model) {
  why <- improper_prior(model)
  if (!is.null(why))
    stop(sprintf("'prior_only': sampling the prior needs a proper prior on every parameter, but %s; shrink the term instead (drop it from 'fixed' or 'center', or use covariance_mean = \"zero\")",
                 paste(why, collapse = "; ")), call. = FALSE)
  without_rows(model, rep(FALSE, nrow(model$data)))
}

# Why a model has no marginal likelihood, or NULL when it has one. Every
# prior must be a proper density: flat priors (fixed terms), centred blocks
# (their common shift has no prior) and free block means (flat) are not.
improper_prior <- function(model) {
  e <- model$effects
  cv <- model$covariance
  in_block <- if (is.null(cv)) rep(FALSE, nrow(e)) else e$term == cv$term
  fams <- model_families(model)
  why <- character()
  for (fam in fams) {
    used <- e[[paste0("in_", fam)]]
    fixed <- used & e[[paste0("fixed_", fam)]] & !(in_block & fam %in% cv$families)
    centred <- used & e[[paste0("center_", fam)]] & !e[[paste0("fixed_", fam)]]
    if (any(fixed))
      why <- c(why, sprintf("%s's term%s %s %s fixed (a flat prior)", fam,
                            if (sum(fixed) > 1) "s" else "",
                            paste0("'", e$term[fixed], "'", collapse = ", "),
                            if (sum(fixed) > 1) "are" else "is"))
    if (any(centred))
      why <- c(why, sprintf("%s's term%s %s %s centred (no prior on the common shift of the levels)",
                            fam, if (sum(centred) > 1) "s" else "",
                            paste0("'", e$term[centred], "'", collapse = ", "),
                            if (sum(centred) > 1) "are" else "is"))
  }
  if (!is.null(cv) && identical(cv$mean, "free"))
    why <- c(why, sprintf("the covariance block over '%s' has free means (a flat prior)",
                          cv$term))
  if (length(why)) why else NULL
}

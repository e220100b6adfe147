#' Simulate data from a model
#'
#' Draws new responses for the trials (or counts) of a model's data at a
#' parameter vector, or at parameters drawn from the prior.
#'
#' With `params` given, every simulation uses it. Without, each simulation
#' draws its own parameters from the prior (a prior predictive draw): the
#' grand means from their normal priors, the variance of every shrunk level block
#' from its inverse-gamma prior and its levels from a normal with that
#' variance, the units of a covariance block from a normal with a covariance
#' matrix drawn from the inverse Wishart implied by the block's prior (mean
#' zero), and unshrunk (fixed) levels at 0. The simulated data then vary
#' as those of [posterior_predict()][posterior_predict.ressel_fit] of a fit
#' with `prior_only = TRUE`.
#'
#' Trial-level data keep their trials: the `response` column is redrawn for
#' every trial, with the hit probability of its condition row on change
#' trials and the false-alarm probability on no-change trials, and keeps its
#' type (logical, 0/1 or factor). Count data keep the number of change and
#' no-change trials of every condition row and redraw the counts.
#'
#' @param object A [ressel_model()].
#' @param nsim Number of simulated data sets.
#' @param seed `NULL`, or an integer passed to [set.seed()] before drawing;
#'   the caller's random stream is restored afterwards.
#' @param params Parameter values as for [predicted()], or `NULL` to draw
#'   them from the prior.
#' @param ... Not used; any argument here (a misspelled `nsim`, say) is an
#'   error.
#' @return For `nsim = 1` a data frame of the shape of the model's input: the
#'   used trial columns at trial level, or the condition table with the count
#'   columns named as in the input. For `nsim > 1` these data frames stacked,
#'   with a leading column `.sim` numbering them. The parameters used are
#'   attached as attribute `params` (a named vector, or a matrix with one row
#'   per simulation).
#' @examples
#' m <- ressel_model(change_detection, K ~ condition, G ~ 1)
#' p <- c(K = 3, G = 0, "K[condition:cued]" = 0.3, "K[condition:uncued]" = -0.3)
#' sim <- simulate(m, seed = 1, params = p)
#' head(sim)
#' @importFrom stats simulate
#' @export
simulate.ressel_model <- function(object, nsim = 1, seed = NULL,
                                  params = NULL, ...) {
  check_model(object)
  no_dots(...)
  nsim <- check_whole_number(nsim, "nsim", 1L)
  if (!is.null(params)) params <- match_params(object, params)
  local_seed(check_seed(seed))
  used <- matrix(NA_real_, nsim, object$n_params,
                 dimnames = list(NULL, object$parameters$name))
  sims <- lapply(seq_len(nsim), function(i) {
    p <- if (is.null(params)) prior_draw(object) else params
    used[i, ] <<- p
    simulate_once(object, p)
  })
  out <- if (nsim == 1L) sims[[1]] else {
    stacked <- do.call(rbind, sims)
    stacked <- cbind(.sim = rep(seq_len(nsim), vapply(sims, nrow, 0L)), stacked)
    rownames(stacked) <- NULL
    stacked
  }
  attr(out, "params") <- if (nsim == 1L) used[1, ] else used
  out
}

simulate_once <- function(model, p) {
  prob <- .predicted(model, p)
  d <- model$data
  if (model$shape == "counts") {
    n <- trial_counts(model)
    x <- draw_counts(prob[, 1], prob[, 2], n)
    out <- d[setdiff(names(d), count_names)]
    cols <- model$columns
    out[[cols$hits]] <- as.integer(x$hits)
    out[[cols$misses]] <- as.integer(n$change - x$hits)
    out[[cols$falseAlarms]] <- as.integer(x$false_alarms)
    out[[cols$correctRejections]] <- as.integer(n$same - x$false_alarms)
    return(out)
  }
  tr <- model$trials
  cols <- model$columns
  ch <- as_binary(tr[[cols$change]], cols$change)
  pr <- ifelse(ch, prob[model$trial_row, 1], prob[model$trial_row, 2])
  yes <- stats::runif(length(pr)) < pr
  old <- tr[[cols$response]]
  tr[[cols$response]] <- if (is.logical(old)) yes else
    if (is.numeric(old)) {
      v <- as.numeric(yes)
      if (is.integer(old)) as.integer(v) else v
    } else {
      lev <- binary_labels(old, cols$response)
      if (anyNA(lev))
        stop_arg("column '%s' has a single value, so the label of the other answer is unknown; make it a factor with both levels",
                 cols$response)
      v <- lev[yes + 1L]
      if (is.factor(old)) factor(v, levels = levels(old)) else v
    }
  tr
}

# One draw of the parameter vector from the prior (see simulate()).
prior_draw <- function(model) {
  pr <- model$prior
  p <- stats::setNames(numeric(model$n_params), model$parameters$name)
  fams <- model_families(model)
  for (f in fams)
    p[f] <- stats::rnorm(1, pr[[paste0("mean_", f)]], sqrt(pr[[paste0("var_", f)]]))
  starts <- model_block_starts(model)
  counts <- family_levels(model)
  fixed <- family_fixed(model)
  for (j in seq_len(nrow(model$effects))) {
    for (fam in family_names) {
      n <- counts[[fam]][j]
      if (n == 0L || fixed[[fam]][j]) next
      v <- 1 / stats::rgamma(1, pr$shape, pr$rate)
      p[starts[fam, j] + seq_len(n) - 1L] <- stats::rnorm(n, 0, sqrt(v))
    }
  }
  b <- model$blocks
  if (!is.null(b)) {
    dim <- b$blockDims
    prec <- stats::rWishart(1, b$wishartDf, diag(dim))[, , 1]
    sigma <- solve(matrix(prec, dim, dim))
    x <- matrix(stats::rnorm(b$blockUnits * dim), b$blockUnits, dim) %*%
      chol(sigma)
    for (k in seq_len(dim))
      p[b$blockStart[1, k] + seq_len(b$blockUnits)] <- x[, k]
  }
  p
}

# Leave-group-out cross-validation: refits without each fold's condition
# rows, and the log predictive density of the rows left out.

# Fold of every condition row: whole groups of `group` go to one fold.
row_folds <- function(model, K, group, folds) {
  n <- nrow(model$data)
  if (!is.null(folds)) {
    if (!is.numeric(folds) || length(folds) != n || anyNA(folds) ||
        any(folds != round(folds)) || any(folds < 1))
      stop_arg("'folds' must give a fold number (1, 2, ...) for each of the %d condition rows",
               n)
    return(as.integer(folds))
  }
  if (!is.numeric(K) || length(K) != 1L || !is.finite(K) || K < 2 ||
      K != round(K))
    stop_arg("'K' must be a whole number of at least 2")
  if (is.null(group)) {
    if (K > n) stop_arg("'K' (%d) exceeds the %d condition rows", K, n)
    return(as.integer(loo::kfold_split_random(K, n)))
  }
  g <- resolve_by(model, group, "group")
  if (length(g) != 1L) stop_arg("'group' must name a single variable")
  values <- model$data[[g]]
  n_groups <- length(unique(values))
  if (K > n_groups)
    stop_arg("'K' (%d) exceeds the %d groups of '%s'", K, n_groups, g)
  as.integer(loo::kfold_split_grouped(K, as.character(values)))
}

# A term whose levels have a flat prior cannot predict a group it has not
# seen: refuse when a left-out group takes such levels with it.
check_group_term <- function(model, group) {
  if (is.null(group)) return(invisible())
  g <- resolve_by(model, group, "group")
  e <- model$effects
  cv <- model$covariance
  for (j in seq_len(nrow(e))) {
    vars <- strsplit(e$term[j], ":", fixed = TRUE)[[1]]
    if (!g %in% vars) next
    for (f in family_names) {
      in_cov <- !is.null(cv) && cv$term == e$term[j] && f %in% cv$families
      if (e[[paste0("in_", f)]][j] && e[[paste0("fixed_", f)]][j] && !in_cov)
        stop_arg("'group': the term '%s' is fixed in %s, so a left-out %s has no prior to be predicted from; shrink the term (drop it from 'fixed')",
                 e$term[j], f, g)
    }
  }
  invisible()
}

#' K-fold cross-validation
#'
#' Cross-validation that leaves out whole groups of condition rows, by
#' default whole participants: the model is refitted `K` times, each time
#' without the rows of one fold, and the left-out rows' log predictive
#' densities are computed from the refit's draws. A left-out participant's
#' own levels are then drawn from their prior given the other
#' participants (the predictive distribution of a new participant), so the
#' result estimates how well the model predicts new participants. This is
#' the check to use when [loo()][loo.ressel_fit] warns about high Pareto k
#' values, which it does when single condition rows carry much of a
#' participant's information.
#'
#' The refits are futures: they run in parallel under a parallel
#' [future::plan()], reproducibly whatever the plan (each refit gets its
#' own seed from `seed` through \pkg{future.apply}'s parallel-safe
#' seeding). They use the fit's kernel, chains, iterations and warmup
#' unless given in `...`. Needs the \pkg{loo} package.
#'
#' @param x A `ressel_fit` from [ressel()].
#' @param K Number of folds (default 10).
#' @param group A variable whose groups are never split between folds
#'   (default `"participant"`), or `NULL` for folds of single condition
#'   rows.
#' @param folds Alternatively, the fold number of every condition row.
#' @param seed A number for the fold split and the refits (default: the
#'   fit's seed).
#' @param unit `"row"` (condition rows) or `"observation"` (trials, or rows
#'   of count data), the units of the pointwise values as in [log_lik()]:
#'   models with different terms are compared with `"observation"`. The
#'   folds are made of condition rows either way.
#' @param ... Arguments of [ressel()] for the refits, such as `chains`,
#'   `iter`.
#' @return An object of classes `kfold` and `loo` of \pkg{loo}: `estimates`
#'   (rows `elpd_kfold`, `p_kfold`, `kfoldic`; columns `Estimate`, `SE`),
#'   `pointwise` (one row per condition row with trials, or per
#'   observation, as in [log_lik()]), with attributes `K` and `folds` (the
#'   fold of each of those units). Compare models with
#'   [loo::loo_compare()].
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection,
#'                          participant %in% c("p01", "p02", "p03")))
#'   fit <- ressel(d, K ~ participant, Z ~ participant, G ~ participant,
#'                 chains = 2, iter = 2000, seed = 1)
#'   loo::kfold(fit, K = 3)
#' }
#' @exportS3Method loo::kfold
kfold.ressel_fit <- function(x, K = 10, group = "participant", folds = NULL,
                             seed = NULL, unit = c("row", "observation"), ...) {
  check_fit(x, "x")
  need_package("loo", "kfold()")
  unit <- check_unit(unit)
  model <- x$model
  if (is.null(folds)) check_group_term(model, group)
  if (is.null(seed)) seed <- x$seed
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
    stop_arg("'seed' must be a single number")
  fold <- with_seed(seed, row_folds(model, K, group, folds))
  ids <- sort(unique(fold))
  args <- list(...)
  settings <- list(chains = x$chains, iter = x$iter, warmup = x$warmup,
                   kernel = x$kernel, thin = x$thin)
  if ("iter" %in% names(args) && !"warmup" %in% names(args))
    settings$warmup <- args$iter %/% 2
  settings[names(args)] <- args
  settings$progress <- FALSE
  # rows without trials are no observations, as in log_lik()
  units <- log_lik_units(model, unit)
  refit <- function(k) {
    keep <- fold != k
    m <- without_rows(model, keep)
    f <- suppressWarnings(do.call(ressel, c(list(m), settings,
                                            list(seed = sample.int(.Machine$integer.max, 1L)))))
    out <- which(units$row %in% which(!keep))
    ll <- unit_log_lik(model, stack_draws(f$draws), units[out, , drop = FALSE])
    list(units = out, elpd = apply(ll, 2L, log_mean_exp))
  }
  res <- future.apply::future_lapply(ids, refit, future.seed = as.integer(seed))
  elpd <- numeric(nrow(units))
  for (r in res) elpd[r$units] <- r$elpd
  n <- nrow(units)
  lpd <- apply(log_lik.ressel_fit(x, unit = unit), 2L, log_mean_exp)
  pointwise <- cbind(elpd_kfold = elpd, p_kfold = lpd - elpd,
                     kfoldic = -2 * elpd)
  est <- cbind(Estimate = colSums(pointwise),
               SE = sqrt(n * apply(pointwise, 2L, stats::var)))
  out <- list(estimates = est, pointwise = pointwise)
  structure(out, class = c("kfold", "loo"), K = length(ids), folds = fold[units$row],
            group = group)
}

log_mean_exp <- function(v) {
  m <- max(v)
  m + log(mean(exp(v - m)))
}

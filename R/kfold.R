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
    # one fold would refit on no data and report the prior's predictions
    if (length(unique(folds)) < 2L)
      stop_arg("'folds' must hold at least 2 different folds; with one, the refit would have no data")
    return(as.integer(folds))
  }
  if (!is.numeric(K) || length(K) != 1L || !is.finite(K) || K < 2 ||
      K != round(K))
    stop_arg("'K' must be a whole number of at least 2")
  if (is.null(group)) {
    if (K > n) stop_arg("'K' (%d) exceeds the %d condition rows", K, n)
    return(as.integer(loo::kfold_split_random(K, n)))
  }
  g <- check_group(model, group)
  values <- model$data[[g]]
  n_groups <- length(unique(values))
  if (K > n_groups)
    stop_arg("'K' (%d) exceeds the %d groups of '%s'", K, n_groups, g)
  as.integer(loo::kfold_split_grouped(K, as.character(values)))
}

check_group <- function(model, group) {
  if (!is.character(group) || length(group) != 1L || is.na(group))
    stop_arg("'group' must name a single variable, such as \"participant\" (or be NULL for folds of single condition rows)")
  resolve_by(model, group, "group")
}

# Log of the mean over draws of exp(x), and its Monte Carlo standard error
# by the delta method with the draws' effective sample size; `x` holds the
# draws of one quantity in chain order, `chains` of them.
log_mean_exp_mcse <- function(x, chains) {
  m <- max(x)
  w <- exp(x - m)
  ess <- if (length(x) >= 4L * chains)
    posterior::ess_mean(matrix(w, ncol = chains)) else length(x)
  if (!is.finite(ess) || ess <= 0) ess <- length(x)
  c(value = m + log(mean(w)), mcse = stats::sd(w) / sqrt(ess) / mean(w))
}

# Log predictive density of each group of `units` under a draws array
# (iteration x chain x parameter): the log of the mean over draws of the
# product of the group's likelihoods, with its Monte Carlo standard error.
group_lpd <- function(model, draws, units, groups) {
  ll <- unit_log_lik(model, stack_draws(draws), units)
  by_group <- t(rowsum(t(ll), groups, reorder = TRUE))
  v <- vapply(seq_len(ncol(by_group)), function(j)
    log_mean_exp_mcse(by_group[, j], dim(draws)[2]), c(value = 0, mcse = 0))
  list(groups = sort(unique(groups)), value = v["value", ], mcse = v["mcse", ])
}

# A term whose levels have a flat prior cannot predict a group it has not
# seen: refuse when a left-out group takes such levels with it.
check_group_term <- function(model, group) {
  if (is.null(group)) return(invisible())
  g <- check_group(model, group)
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
#' result estimates how well the model predicts new participants.
#'
#' With `group`, each held-out group contributes the joint log predictive
#' density of all its data, \eqn{\log \frac{1}{S}\sum_s \prod_i p(y_i \mid
#' \theta_s)}{log mean_s prod_i p(y_i | theta_s)} over the refit's draws
#' \eqn{\theta_s} and the group's units \eqn{i} (computed on the log scale
#' with log-sum-exp): the log predictive density of a new participant's
#' data. The sum of row-wise densities would instead treat a participant's
#' rows as if each came from another new participant. The estimate is the
#' sum over groups, its standard error that over groups, and the Monte
#' Carlo standard error of the estimate (from the spread of the draws'
#' likelihoods and their effective sample size) is given as
#' `mcse_elpd_kfold` and printed. With `unit = "row"` (the default) a
#' group's density is that of its condition rows' counts, binomial
#' coefficients included, and these depend on how finely the model's terms
#' split the trials into rows: compare models whose terms differ with
#' `unit = "observation"`, since [loo::loo_compare()] cannot tell (both
#' results have one value per group). Without `group`, or with `folds`, every
#' unit counts on its own, as in [loo()][loo.ressel_fit]. This is
#' the check to use when [loo()][loo.ressel_fit] warns about high Pareto k
#' values, which it does when single condition rows carry much of a
#' participant's information.
#'
#' The refits are futures: they run in parallel under a parallel
#' [future::plan()], reproducibly whatever the plan (each refit gets its
#' own seed from `seed` through \pkg{future.apply}'s parallel-safe
#' seeding). The same call gives the same folds and values, and the
#' caller's random generator (its kind and `.Random.seed`) is left as it
#' was. They use the fit's kernel, chains, iterations and warmup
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
#' @return An object of classes `ressel_kfold`, `kfold` and `loo` of
#'   \pkg{loo}: `estimates` (rows `elpd_kfold`, `p_kfold`, `kfoldic`;
#'   columns `Estimate`, `SE`), `pointwise` (with `group`, one row per
#'   group in the order of the data's levels; otherwise one row per
#'   condition row with trials, or per observation, as in [log_lik()]),
#'   `mcse_elpd_kfold`, with attributes `K`, `folds` (the fold of each row
#'   of `pointwise`) and `group`. Compare models with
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
  seed <- check_seed(seed)
  # the folds and the refits' seeding move the caller's stream and switch
  # its kind to L'Ecuyer-CMRG: both go back when kfold() returns
  local_seed(seed)
  fold <- row_folds(model, K, group, folds)
  ids <- sort(unique(fold))
  settings <- refit_settings(x, list(...))
  # rows without trials are no observations, as in log_lik()
  units <- log_lik_units(model, unit)
  # with groups, the joint density of each group's units; otherwise each
  # unit is its own group
  joint <- is.null(folds) && !is.null(group)
  unit_group <- if (joint) {
    g <- model$data[[check_group(model, group)]][units$row]
    lev <- if (is.factor(g)) levels(droplevels(g)) else sort(unique(g))
    match(as.character(g), as.character(lev))
  } else seq_len(nrow(units))
  refit <- function(k) {
    keep <- fold != k
    m <- without_rows(model, keep)
    # short refits' notes and warnings would drown the result
    f <- suppressMessages(suppressWarnings(do.call(ressel, c(list(m), settings,
      list(seed = sample.int(.Machine$integer.max, 1L))))))
    out <- which(units$row %in% which(!keep))
    group_lpd(model, f$draws, units[out, , drop = FALSE], unit_group[out])
  }
  res <- future.apply::future_lapply(ids, refit, future.seed = if (is.null(seed)) TRUE else seed)
  n <- max(unit_group)
  elpd <- mcse <- numeric(n)
  for (r in res) {
    elpd[r$groups] <- r$value
    mcse[r$groups] <- r$mcse
  }
  lpd <- group_lpd(model, x$draws, units, unit_group)$value
  pointwise <- cbind(elpd_kfold = elpd, p_kfold = lpd - elpd,
                     kfoldic = -2 * elpd)
  est <- cbind(Estimate = colSums(pointwise),
               SE = sqrt(n * apply(pointwise, 2L, stats::var)))
  out <- list(estimates = est, pointwise = pointwise,
              mcse_elpd_kfold = sqrt(sum(mcse^2)))
  structure(out, class = c("ressel_kfold", "kfold", "loo"), K = length(ids),
            folds = fold[units$row][match(seq_len(n), unit_group)],
            group = if (joint) check_group(model, group))
}

#' @export
print.ressel_kfold <- function(x, ...) {
  NextMethod()
  cat(sprintf("Monte Carlo SE of elpd_kfold: %.2f%s\n", x$mcse_elpd_kfold,
              if (!is.null(attr(x, "group")))
                sprintf(" (elpd: joint log predictive density of each left-out %s's data)",
                        attr(x, "group")) else ""))
  invisible(x)
}

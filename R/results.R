# Results of a fit: summaries, draws in the formats of other packages,
# cell-level capacity, attention and guessing, predictions, the pointwise
# log likelihood and leave-one-out cross-validation.

check_fit <- function(x, arg = "object") {
  if (!inherits(x, "ressel_fit"))
    stop_arg("'%s' must be a ressel_fit (see ressel())", arg)
}

check_prob <- function(prob) {
  if (!is.numeric(prob) || length(prob) != 1L || !is.finite(prob) ||
      prob <= 0 || prob >= 1)
    stop_arg("'prob' must be a single number strictly between 0 and 1")
  as.double(prob)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_arg("'%s' must be TRUE or FALSE", arg)
  x
}

# Lower and upper probabilities of a central interval.
interval_probs <- function(prob) c((1 - prob) / 2, (1 + prob) / 2)

# Column names posterior::quantile2() gives those probabilities.
interval_names <- function(prob) {
  names(posterior::quantile2(c(0, 1), probs = interval_probs(prob)))
}

# Arguments that would change the result elsewhere (newdata, ndraws, ...)
# are refused rather than ignored.
no_dots <- function(...) {
  if (...length()) {
    nm <- names(list(...))
    stop_arg("unused argument%s: %s", if (...length() > 1) "s" else "",
             if (is.null(nm)) "unnamed" else paste(ifelse(nzchar(nm), nm, "unnamed"),
                                                   collapse = ", "))
  }
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE))
    stop(sprintf("%s needs the '%s' package; install it with install.packages(\"%s\")",
                 what, pkg, pkg), call. = FALSE)
}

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

# ---------------------------------------------------------------------------
# Summary

# Family and term of each variable (parameters, then block quantities).
variable_info <- function(fit) {
  p <- fit$model$parameters
  info <- data.frame(variable = p$name, term = p$term,
                     families = p$family, stringsAsFactors = FALSE)
  b <- fit$block_draws
  if (!is.null(b)) {
    v <- dimnames(b)[[3]]
    inner <- sub("^[a-z]+\\[(.*)\\]$", "\\1", v)
    fams <- sub("^.*:", "", inner)
    info <- rbind(info, data.frame(variable = v,
                                   term = fit$model$covariance$term,
                                   families = fams, stringsAsFactors = FALSE))
  }
  info
}

# Term labels match whatever the order of their variables.
term_key <- function(x) {
  vapply(strsplit(x, ":", fixed = TRUE),
         function(v) paste(sort(trimws(v)), collapse = ":"), "")
}

# Whether a formula's right-hand side names the grand mean (a literal 1).
has_one <- function(e) {
  if (is.numeric(e)) return(length(e) == 1L && e == 1)
  if (is.call(e)) return(any(vapply(as.list(e)[-1], has_one, TRUE)))
  FALSE
}

# The variables a choice of families and terms shows.
select_variables <- function(fit, families = NULL, terms = NULL,
                             blocks = TRUE) {
  info <- variable_info(fit)
  if (!blocks) info <- info[seq_len(fit$model$n_params), , drop = FALSE]
  # block means held at zero say nothing
  cv <- fit$model$covariance
  if (!is.null(cv) && identical(cv$mean, "zero"))
    info <- info[!startsWith(info$variable, "mean["), , drop = FALSE]
  keep <- rep(TRUE, nrow(info))
  if (!is.null(families)) {
    have <- unique(fit$model$parameters$family)
    if (!is.character(families) || !length(families) ||
        any(!families %in% family_names))
      stop_arg("'families' must be a subset of %s",
               paste0('"', have, '"', collapse = ", "))
    fam_ok <- vapply(strsplit(info$families, ",", fixed = TRUE),
                     function(f) all(f %in% families), TRUE)
    keep <- keep & fam_ok
  }
  if (!is.null(terms)) {
    if (inherits(terms, "formula"))
      terms <- c(if (has_one(terms[[length(terms)]])) "1",
                 attr(stats::terms(terms), "term.labels"))
    if (!is.character(terms) || !length(terms) || anyNA(terms))
      stop_arg("'terms' must be term labels such as \"participant\" (\"1\" for the grand means)")
    known <- unique(stats::na.omit(info$term))
    want <- term_key(setdiff(terms, "1"))
    unknown <- setdiff(terms, "1")[!want %in% term_key(known)]
    if (length(unknown))
      stop_arg("'terms': '%s' is not a term of the model (terms: %s)",
               unknown[1], paste(c("1", known), collapse = ", "))
    term_ok <- ifelse(is.na(info$term), "1" %in% terms,
                      term_key(ifelse(is.na(info$term), "", info$term)) %in% want)
    keep <- keep & term_ok
  }
  if (!any(keep)) stop_arg("no parameter has the chosen families and terms")
  info$variable[keep]
}

summary_table <- function(a, prob) {
  p <- interval_probs(prob)
  # posterior notes when it caps an ESS of well-mixed chains; not a problem
  s <- suppressWarnings(posterior::summarise_draws(
    posterior::as_draws_array(a), "mean", "sd", "median",
    function(x) posterior::quantile2(x, probs = p),
    "rhat", "ess_bulk", "ess_tail"))
  plain_columns(s)
}

# posterior's summaries carry display classes; the tables hold plain numbers.
plain_columns <- function(s) {
  s <- as.data.frame(s)
  s[] <- lapply(s, function(v) if (is.numeric(v)) as.vector(unclass(v)) else v)
  rownames(s) <- NULL
  s
}

# Sampler diagnostics that the chains recorded, pooled over chains.
sampler_diagnostics <- function(fit) {
  d <- do.call(rbind, lapply(fit$diagnostics, as.data.frame))
  out <- list()
  if (is.null(d) || !nrow(d)) return(out)
  if ("divergent" %in% names(d)) out$divergent <- sum(d$divergent != 0)
  if ("treedepth" %in% names(d)) {
    limit <- unlist(lapply(fit$tuning, function(t) t$max_treedepth))
    if (length(limit)) {
      out$max_treedepth <- max(limit)
      out$at_max_treedepth <- mean(d$treedepth >= max(limit))
    } else out$largest_treedepth <- max(d$treedepth)
  }
  if ("n_reflections" %in% names(d)) out$reflections <- sum(d$n_reflections)
  if ("n_refractions" %in% names(d)) out$refractions <- sum(d$n_refractions)
  out$draws <- nrow(d)
  out
}

# The convergence check of a fit, on the model's parameters: R-hat above
# 1.01 or a bulk effective sample size below 100 per chain.
convergence_note <- function(tab, chains, diag) {
  bad_r <- is.na(tab$rhat) | tab$rhat > 1.01
  bad_e <- is.na(tab$ess_bulk) | tab$ess_bulk < 100 * chains
  worst <- function(v, bad, decreasing) {
    o <- order(v, decreasing = decreasing, na.last = FALSE)
    o <- utils::head(o[bad[o]], 3)
    paste(sprintf("%s (%s)", tab$variable[o], signif(v[o], 3)), collapse = ", ")
  }
  msg <- c(
    if (any(bad_r))
      sprintf("%d parameter%s with R-hat above 1.01, worst %s", sum(bad_r),
              if (sum(bad_r) > 1) "s" else "", worst(tab$rhat, bad_r, TRUE)),
    if (any(bad_e))
      sprintf("%d with a bulk effective sample size below %d (100 per chain), lowest %s",
              sum(bad_e), 100L * chains, worst(tab$ess_bulk, bad_e, FALSE)),
    if (!is.null(diag$divergent) && diag$divergent > 0)
      sprintf("%d divergent transition%s after warmup", diag$divergent,
              if (diag$divergent > 1) "s" else ""))
  if (!length(msg)) return(NULL)
  sprintf("The chains may not have converged: %s. Run longer (larger 'iter' and 'warmup') or try another kernel.",
          paste(msg, collapse = "; "))
}

#' Summary of a fit
#'
#' A table with one row per parameter: posterior mean, standard deviation,
#' median, the bounds of the central `prob` interval, R-hat and the bulk and
#' tail effective sample sizes, all computed by
#' [posterior::summarise_draws()] from the kept draws of every chain.
#'
#' The convergence check covers every parameter of the model, whichever are
#' shown: it fails when any R-hat ([posterior::rhat()]) exceeds 1.01, any
#' bulk effective sample size is below 100 per chain, or (for kernels that
#' report them) any transition after warmup diverged. The printed summary
#' then ends with a warning. Sampler diagnostics are reported where the
#' kernel recorded them: divergent transitions, the share of trajectories at
#' the largest tree depth, and reflections and refractions at the jump of
#' the whole-display type.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param families Families to show, a subset of `"K"`, `"Z"`, `"G"`;
#'   `NULL` shows all. Block quantities are shown when all their families
#'   are chosen.
#' @param terms Terms to show: labels as in [parameter_table()] (variables
#'   of an interaction in any order) and `"1"` for the grand means, or a
#'   one-sided formula such as `~ condition` (`~ 1 + condition` with the
#'   grand means); `NULL` shows all.
#' @param prob Probability of the central interval (default 0.9: the 5% and
#'   95% quantiles).
#' @param blocks Show the covariance block's means (unless they are held at
#'   zero), standard deviations, covariances and correlations (models with a
#'   covariance block).
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return An object of class `summary.ressel_fit`, a list with `table` (a
#'   data frame: `variable`, `mean`, `sd`, `median`, the interval bounds
#'   named as [posterior::quantile2()] names them, e.g. `q5` and `q95`,
#'   `rhat`, `ess_bulk`, `ess_tail`), `prob`, `model` (the model's
#'   description), `sampler` (kernel, chains, iterations, warmup, thinning,
#'   seed, number of kept draws), `time` (seconds of warmup and sampling,
#'   summed over chains), `acceptance` (per chain), `diagnostics` (a list of
#'   what the sampler recorded), `convergence` (`NULL`, or the warning
#'   text) and `all` (the table for every parameter of the model, whichever
#'   are shown).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' summary(fit)
#' summary(fit, terms = "condition", prob = 0.95)$table
#' @export
summary.ressel_fit <- function(object, families = NULL, terms = NULL,
                               prob = 0.9, blocks = TRUE, ...) {
  check_fit(object)
  no_dots(...)
  prob <- check_prob(prob)
  blocks <- check_flag(blocks, "blocks")
  shown <- select_variables(object, families, terms, blocks)
  a <- fit_array(object, blocks = TRUE)
  n_par <- object$model$n_params
  need <- union(dimnames(a)[[3]][seq_len(n_par)], shown)
  tab <- summary_table(a[, , need, drop = FALSE], prob)
  diag <- sampler_diagnostics(object)
  note <- convergence_note(tab[seq_len(n_par), ], dim(a)[2], diag)
  all <- tab
  tab <- tab[match(shown, tab$variable), , drop = FALSE]
  rownames(tab) <- NULL
  structure(list(
    table = tab, prob = prob, model = object$model,
    sampler = list(kernel = object$kernel, chains = dim(a)[2],
                   iter = object$iter, warmup = object$warmup,
                   thin = object$thin, seed = object$seed,
                   draws = prod(dim(a)[1:2])),
    time = colSums(object$time), acceptance = object$acceptance,
    diagnostics = diag, convergence = note, all = all),
    class = "summary.ressel_fit")
}

kernel_label <- function(kernel) {
  labels <- c(hmc = "hybrid Monte Carlo", metropolis = "Metropolis",
              nuts = "no-U-turn")
  if (kernel %in% names(labels)) labels[[kernel]] else kernel
}

diagnostics_lines <- function(diag) {
  c(if (!is.null(diag$divergent))
      paste0(sprintf("Divergent transitions: %d of %d", diag$divergent, diag$draws),
             if (!is.null(diag$at_max_treedepth))
               sprintf("; at maximum tree depth (%d): %.1f%%",
                       as.integer(diag$max_treedepth), 100 * diag$at_max_treedepth)),
    if (!is.null(diag$largest_treedepth))
      sprintf("Largest tree depth reached: %d", as.integer(diag$largest_treedepth)),
    if (!is.null(diag$reflections) || !is.null(diag$refractions))
      sprintf("At the false-alarm jump: %s reflections, %s refractions",
              format(diag$reflections %||% NA), format(diag$refractions %||% NA)))
}

# Numbers to `digits` significant digits, R-hat to three decimals and
# effective sample sizes as whole numbers, as text.
format_table <- function(tab, digits) {
  out <- tab[-1]
  for (v in names(out)) {
    x <- out[[v]]
    out[[v]] <- if (v %in% c("ess_bulk", "ess_tail")) sprintf("%.0f", x) else
      if (v == "rhat") sprintf("%.3f", x) else
        sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  }
  rownames(out) <- tab$variable
  out
}

model_lines <- function(model) {
  f <- formula.ressel_model(model)
  c(sprintf("Ressel fit of a %s model (type %d), %d condition rows, %d trials",
            model$type_name, model$type, nrow(model$data), nobs.ressel_model(model)),
    paste0("  ", vapply(f, function(x) paste(deparse(x), collapse = ""), ""),
           if (!is.null(model$covariance))
             ifelse(names(f) %in% model$covariance$families,
                    sprintf("  [covariance block: %s]", model$covariance$term), "")
           else ""))
}

#' @export
print.summary.ressel_fit <- function(x, digits = 3, n = Inf, ...) {
  s <- x$sampler
  cat(model_lines(x$model), sep = "\n")
  cat(sprintf("Sampler: %s, %d chain%s, iter %d (warmup %d), thin %d, %d kept draws, seed %s\n",
              kernel_label(s$kernel), s$chains, if (s$chains > 1) "s" else "",
              s$iter, s$warmup, s$thin, s$draws, format(s$seed)))
  cat(sprintf("Time: warmup %.1f s, sampling %.1f s (summed over chains); acceptance %s\n",
              x$time[["warmup"]], x$time[["sampling"]],
              paste(formatC(x$acceptance, digits = 2, format = "f"), collapse = " ")))
  cat(sprintf("\nPosterior summary (%g%% intervals):\n", 100 * x$prob))
  tab <- x$table
  more <- nrow(tab) - n
  if (more > 0) tab <- utils::head(tab, n)
  print(format_table(tab, digits))
  if (more > 0)
    cat(sprintf("... %d more row%s (see summary(fit)$table)\n", more,
                if (more > 1) "s" else ""))
  d <- diagnostics_lines(x$diagnostics)
  if (length(d)) cat(d, sep = "\n")
  if (!is.null(x$convergence)) cat("\nWarning:", x$convergence, "\n")
  invisible(x)
}

#' Body of a fit's printout
#'
#' The model's formulas, the first rows of the summary table, the sampler
#' diagnostics and the convergence warning when it applies; the fit's
#' print method puts its sampler and time lines ahead of it.
#' @noRd
print_fit_body <- function(fit, n = 10, digits = 3) {
  s <- summary.ressel_fit(fit)
  cat(model_lines(fit$model)[-1], sep = "\n")
  tab <- s$table
  cat(sprintf("Posterior summary (%g%% intervals)%s:\n", 100 * s$prob,
              if (nrow(tab) > n) sprintf(", first %d of %d rows", n, nrow(tab)) else ""))
  print(format_table(utils::head(tab, n), digits))
  all <- s$all[seq_len(fit$model$n_params), ]
  hi <- which.max(all$rhat)
  lo <- which.min(all$ess_bulk)
  if (length(hi) && length(lo))
    cat(sprintf("Largest R-hat %.3f (%s); smallest bulk ESS %.0f (%s)\n",
                all$rhat[hi], all$variable[hi], all$ess_bulk[lo], all$variable[lo]))
  d <- diagnostics_lines(s$diagnostics)
  if (length(d)) cat(d, sep = "\n")
  if (!is.null(s$convergence)) cat("Warning:", s$convergence, "\n")
  invisible(fit)
}

# ---------------------------------------------------------------------------
# Cell-level capacity, attention and guessing

# Row-level design of one family: the linear predictor of every condition
# row is X %*% params.
family_design <- function(model, fam) {
  run <- model$run
  n <- length(run$setSize)
  X <- matrix(0, n, model$n_params)
  X[, match(fam, model$parameters$name)] <- 1
  starts <- block_starts(run)
  for (j in seq_len(ncol(run$levelIndex))) {
    s <- starts[fam, j]
    if (is.na(s)) next
    at <- cbind(seq_len(n), s + run$levelIndex[, j] - 1L)
    X[at] <- X[at] + run$effectWeight[, j]
  }
  X
}

# Variables of the model that cells can be formed by.
model_variables <- function(model) {
  setdiff(names(model$data), c(count_names, model$columns$setSize))
}

resolve_by <- function(model, by, arg = "by") {
  if (is.null(by)) return(model_variables(model))
  if (inherits(by, "formula")) by <- all.vars(by[[length(by)]])
  if (!is.character(by) || anyNA(by))
    stop_arg("'%s' must be a one-sided formula such as ~ participant + condition, or variable names",
             arg)
  allowed <- c(model_variables(model), model$columns$setSize)
  bad <- setdiff(by, allowed)
  if (length(bad))
    stop_arg("'%s': '%s' is not a variable of the model (variables: %s)", arg,
             bad[1], paste(allowed, collapse = ", "))
  unique(by)
}

# Cells of the condition rows by the `by` variables: the cell table and the
# averaging matrix (cells x rows) whose rows weight a cell's rows equally.
cell_design <- function(model, by) {
  d <- model$data
  n <- nrow(d)
  if (!length(by))
    return(list(cells = data.frame(row.names = 1L), average = matrix(1 / n, 1L, n)))
  codes <- lapply(d[by], function(x)
    if (is.factor(x)) as.integer(x) else match(x, sort(unique(x))))
  key <- do.call(paste, c(unname(codes), sep = "\r"))
  first <- which(!duplicated(key))
  first <- first[do.call(order, lapply(codes, `[`, first))]
  cell <- match(key, key[first])
  cells <- d[first, by, drop = FALSE]
  rownames(cells) <- NULL
  avg <- matrix(0, length(first), n)
  avg[cbind(cell, seq_len(n))] <- 1
  list(cells = cells, average = avg / rowSums(avg))
}

cell_labels <- function(cells) {
  if (!ncol(cells)) return("")
  vals <- do.call(paste, c(lapply(cells, as.character), sep = ","))
  paste0("[", vals, "]")
}

# Draws [iteration, chain, cell] of one family's cell values.
cell_draws <- function(fit, fam, by) {
  model <- fit$model
  if (fam == "Z" && !model$run$useZ)
    stop_arg("the model has no attention (Z) family; add a Z formula to ressel_model()")
  by <- resolve_by(model, by)
  cd <- cell_design(model, by)
  M <- cd$average %*% family_design(model, fam)
  a <- fit$draws
  v <- stack_draws(a) %*% t(M)
  if (fam != "K") v <- stats::plogis(v)
  out <- array(v, c(dim(a)[1:2], nrow(M)),
               dimnames = list(iteration = NULL, chain = NULL,
                               variable = paste0(fam, cell_labels(cd$cells))))
  list(draws = out, cells = cd$cells)
}

cell_result <- function(fit, fam, by, prob, summary) {
  check_fit(fit, "fit")
  prob <- check_prob(prob)
  summary <- check_flag(summary, "summary")
  cd <- cell_draws(fit, fam, by)
  if (!summary) {
    out <- posterior::as_draws_matrix(cd$draws)
    attr(out, "cells") <- cbind(cd$cells, variable = dimnames(cd$draws)[[3]])
    return(out)
  }
  s <- posterior::summarise_draws(
    posterior::as_draws_array(cd$draws), "mean", "sd",
    function(x) posterior::quantile2(x, probs = interval_probs(prob)))
  out <- cbind(cd$cells, plain_columns(s)[-1])
  rownames(out) <- NULL
  out
}

#' Capacity, attention and guessing per cell
#'
#' The quantities researchers report, per cell of chosen variables (for
#' instance per participant and condition) and per posterior draw: capacity
#' `K` in items, attention `Z` and guessing `G` as probabilities.
#'
#' A cell's value in a draw is the mean, over the condition rows of the
#' cell, of the family's linear predictor (grand mean plus the weighted
#' effect levels of the row), turned into a probability with the logistic
#' function for `Z` and `G`. For a design of factors in which `by` holds
#' every variable of the family's terms this is the grand mean plus the
#' levels of the cell's effects. A variable left out of `by` is averaged
#' over: its levels enter in proportion to the cell's condition rows. A
#' slope's variable in `by` makes one cell per value; left out, its value is
#' averaged over the cell's rows (the effect at the cell's mean value).
#' These cell values are identified even where the grand mean and the
#' levels trade off. Capacity is reported unclamped; the model clamps it to
#' 0 and the set size in each row.
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param by The variables that define the cells: a one-sided formula such
#'   as `~ participant + condition`, a character vector of column names, or
#'   `NULL` (default) for every variable of the model; `~ 1` gives a single
#'   cell averaged over all condition rows. The set size column may be used
#'   too.
#' @param prob Probability of the central interval (default 0.9).
#' @param summary `TRUE` for a table of summaries, `FALSE` for the draws.
#' @return With `summary = TRUE`, a data frame with one row per cell: the
#'   `by` columns, then `mean`, `sd` and the interval bounds (named as
#'   [posterior::quantile2()] names them, `q5` and `q95` for `prob = 0.9`),
#'   computed by [posterior::summarise_draws()]. Cells are ordered by the
#'   `by` variables (factor levels, numbers ascending). With `summary =
#'   FALSE`, a `posterior::draws_matrix` with one row per draw (chains
#'   stacked in order) and one column per cell, named like `K[p01,cued]`;
#'   its attribute `cells` is the cell table with the column name in
#'   `variable`.
#' @seealso [summary.ressel_fit()], [plot.ressel_fit()] (`type =
#'   "capacity"`).
#' @examples
#' d <- droplevels(subset(change_detection, participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ 1, G ~ participant,
#'               chains = 2, iter = 3000, seed = 1)
#' capacity(fit)
#' capacity(fit, by = ~ condition, prob = 0.95)
#' guessing(fit, by = ~ participant)
#' attention(fit, by = ~ 1)
#' k <- capacity(fit, summary = FALSE)
#' dim(k)
#' @export
capacity <- function(fit, by = NULL, prob = 0.9, summary = TRUE) {
  cell_result(fit, "K", by, prob, summary)
}

#' @rdname capacity
#' @export
attention <- function(fit, by = NULL, prob = 0.9, summary = TRUE) {
  cell_result(fit, "Z", by, prob, summary)
}

#' @rdname capacity
#' @export
guessing <- function(fit, by = NULL, prob = 0.9, summary = TRUE) {
  cell_result(fit, "G", by, prob, summary)
}

# ---------------------------------------------------------------------------
# Predictions, replicated data, pointwise log likelihood

# Hit and false-alarm probabilities of every condition row at every kept
# draw: a list of two matrices [draw, row], chains stacked in order.
predicted_draws <- function(fit) {
  model <- fit$model
  S <- stack_draws(fit$draws)
  n <- nrow(model$data)
  hit <- fa <- matrix(NA_real_, nrow(S), n)
  for (s in seq_len(nrow(S))) {
    p <- .predicted(model, S[s, ])
    hit[s, ] <- p[, 1]
    fa[s, ] <- p[, 2]
  }
  list(hit = hit, false_alarm = fa)
}

trial_counts <- function(model) {
  d <- model$data
  list(change = d$hits + d$misses, same = d$falseAlarms + d$correctRejections)
}

# Mean and interval of every column of a draws matrix, with the chain
# structure for posterior.
column_summary <- function(m, fit, prob, name) {
  a <- array(m, c(dim(fit$draws)[1:2], ncol(m)),
             dimnames = list(NULL, NULL, paste0("v", seq_len(ncol(m)))))
  s <- plain_columns(posterior::summarise_draws(
    posterior::as_draws_array(a), "mean",
    function(x) posterior::quantile2(x, probs = interval_probs(prob))))[-1]
  names(s) <- c(name, paste(name, names(s)[-1], sep = "_"))
  s
}

prediction_table <- function(fit, hit, fa, prob) {
  model <- fit$model
  n <- trial_counts(model)
  d <- model$data
  out <- d[setdiff(names(d), count_names)]
  out$change_trials <- n$change
  out$observed_hit <- ifelse(n$change > 0, d$hits / n$change, NA_real_)
  out <- cbind(out, column_summary(hit, fit, prob, "hit"))
  out$no_change_trials <- n$same
  out$observed_false_alarm <- ifelse(n$same > 0, d$falseAlarms / n$same, NA_real_)
  out <- cbind(out, column_summary(fa, fit, prob, "false_alarm"))
  rownames(out) <- NULL
  out
}

#' Predicted hit and false-alarm rates
#'
#' Per condition row of the model's data, the predicted hit and false-alarm
#' rates with intervals, next to the observed rates. They are computed from
#' the kept draws (never stored during the fit).
#'
#' `fitted()` summarises the posterior of the hit and false-alarm
#' *probabilities* of every row (the expected rates). `predict()` summarises
#' the posterior predictive distribution of the *observed rates*: in every
#' draw, the row's counts are drawn from binomials with the row's numbers of
#' change and no-change trials and that draw's probabilities, and divided by
#' the numbers of trials. Its intervals are wider, by the binomial noise of
#' the row's trials, and are the ones an observed rate should fall in (at
#' about the rate `prob`) if the model is right.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param prob Probability of the central intervals (default 0.9).
#' @param summary `TRUE` for the table; `FALSE` for the draws, a list of two
#'   matrices `hit` and `false_alarm` with one row per draw (chains stacked
#'   in order) and one column per condition row.
#' @param seed For `predict()`: `NULL`, or a number that makes the binomial
#'   draws reproducible (the caller's random stream is restored).
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return With `summary = TRUE` a data frame with one row per condition row
#'   (in the order of the model's condition table): its design columns and
#'   set size, `change_trials`, `observed_hit`, `hit` (posterior mean) and
#'   its interval bounds (`hit_q5`, `hit_q95` for `prob = 0.9`),
#'   `no_change_trials`, `observed_false_alarm`, `false_alarm` and its
#'   bounds.
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' head(fitted(fit))
#' p <- predict(fit, seed = 1)
#' mean(p$observed_hit >= p$hit_q5 & p$observed_hit <= p$hit_q95)
#' @importFrom stats fitted
#' @export
fitted.ressel_fit <- function(object, prob = 0.9, summary = TRUE, ...) {
  check_fit(object)
  no_dots(...)
  prob <- check_prob(prob)
  summary <- check_flag(summary, "summary")
  p <- predicted_draws(object)
  if (!summary) return(p)
  prediction_table(object, p$hit, p$false_alarm, prob)
}

#' @rdname fitted.ressel_fit
#' @importFrom stats predict
#' @export
predict.ressel_fit <- function(object, prob = 0.9, summary = TRUE,
                               seed = NULL, ...) {
  check_fit(object)
  no_dots(...)
  prob <- check_prob(prob)
  summary <- check_flag(summary, "summary")
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
      stop_arg("'seed' must be NULL or a single number")
    restore <- local_seed(seed)
    on.exit(restore())
  }
  p <- predicted_draws(object)
  n <- trial_counts(object$model)
  rate <- function(prob_m, trials) {
    s <- nrow(prob_m)
    tr <- rep(trials, each = s)
    x <- stats::rbinom(length(prob_m), tr, prob_m)
    matrix(ifelse(tr > 0, x / tr, NA_real_), s)
  }
  hit <- rate(p$hit, n$change)
  fa <- rate(p$false_alarm, n$same)
  if (!summary) return(list(hit = hit, false_alarm = fa))
  prediction_table(object, hit, fa, prob)
}

#' Replicated data from the posterior predictive distribution
#'
#' Draws new counts for every condition row of the model's data at kept
#' posterior draws: for each simulation one kept draw is chosen at random
#' (without replacement while there are enough), and the row's hits and
#' false alarms are drawn from binomials with the row's numbers of change
#' and no-change trials and that draw's hit and false-alarm probabilities.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param nsim Number of replicated data sets.
#' @param seed `NULL`, or a number passed to [set.seed()] before drawing;
#'   the caller's random stream is restored afterwards.
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return A data frame of the condition table (design columns, set size and
#'   the four counts, named as in the model's condition table), one copy per
#'   simulation stacked, with leading columns `.sim` (the simulation) and
#'   `.draw` (the kept draw used, counting chains stacked in order as in
#'   [log_lik()]).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' rep <- simulate(fit, nsim = 20, seed = 1)
#' head(rep)
#' # observed and replicated total hits
#' c(sum(fit$model$data$hits), range(tapply(rep$hits, rep$.sim, sum)))
#' @export
simulate.ressel_fit <- function(object, nsim = 1, seed = NULL, ...) {
  check_fit(object)
  no_dots(...)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) ||
      nsim < 1 || nsim != round(nsim))
    stop_arg("'nsim' must be a positive whole number")
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
      stop_arg("'seed' must be NULL or a single number")
    restore <- local_seed(seed)
    on.exit(restore())
  }
  model <- object$model
  S <- stack_draws(object$draws)
  pick <- if (nsim <= nrow(S)) sample.int(nrow(S), nsim) else
    sample.int(nrow(S), nsim, replace = TRUE)
  d <- model$data
  n <- trial_counts(model)
  sims <- lapply(seq_len(nsim), function(i) {
    p <- .predicted(model, S[pick[i], ])
    hits <- stats::rbinom(nrow(d), n$change, p[, 1])
    fas <- stats::rbinom(nrow(d), n$same, p[, 2])
    out <- d
    out$hits <- as.integer(hits)
    out$misses <- as.integer(n$change - hits)
    out$falseAlarms <- as.integer(fas)
    out$correctRejections <- as.integer(n$same - fas)
    cbind(.sim = i, .draw = pick[i], out)
  })
  out <- do.call(rbind, sims)
  rownames(out) <- NULL
  out
}

# n * log(p) with zero counts adding nothing, as in the core.
count_log <- function(n, p) ifelse(n == 0, 0, n * log(p))

#' Pointwise log likelihood
#'
#' The log likelihood of every condition row at every kept draw, in the
#' layout the \pkg{loo} package expects.
#'
#' Each condition row is one observation: its hits are binomial on its
#' change trials with the row's hit probability and its false alarms
#' binomial on its no-change trials with the false-alarm probability. The
#' values include the binomial coefficients, so they are proper log
#' probabilities of the row's counts, and differ from the fit's log
#' likelihood trace `fit$log_lik` (which leaves them out) by a constant per
#' row. Cross-validation with [loo::loo()] then leaves out one condition row
#' at a time.
#'
#' @param object A `ressel_fit` from [ressel()].
#' @param ... Not used; any argument here (such as `newdata`) is an error.
#' @return A numeric matrix with one row per kept draw (the iterations of
#'   chain 1, then of chain 2, and so on) and one column per condition row
#'   (in the order of the model's condition table).
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 3000, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.ressel_fit <- function(object, ...) {
  check_fit(object)
  no_dots(...)
  d <- object$model$data
  n <- trial_counts(object$model)
  p <- predicted_draws(object)
  row_term <- function(x, y, prob) {
    xs <- matrix(x, nrow(prob), ncol(prob), byrow = TRUE)
    ys <- matrix(y, nrow(prob), ncol(prob), byrow = TRUE)
    count_log(xs, prob) + count_log(ys, 1 - prob)
  }
  ll <- row_term(d$hits, d$misses, p$hit) +
    row_term(d$falseAlarms, d$correctRejections, p$false_alarm)
  coef <- lchoose(n$change, d$hits) + lchoose(n$same, d$falseAlarms)
  ll + matrix(coef, nrow(ll), ncol(ll), byrow = TRUE)
}

#' Leave-one-out cross-validation and WAIC
#'
#' Pareto-smoothed importance-sampling leave-one-out cross-validation
#' ([loo::loo()]) and the widely applicable information criterion
#' ([loo::waic()]) of a fit, from its pointwise log likelihood
#' ([log_lik()]: one observation per condition row). The relative effective
#' sample sizes of `loo()` come from [loo::relative_eff()] with the fit's
#' chains. Compare models of the same data with [loo::loo_compare()].
#' Needs the \pkg{loo} package.
#'
#' @param x A `ressel_fit` from [ressel()].
#' @param cores Number of cores used by \pkg{loo}.
#' @param ... Passed to [loo::loo()] or [loo::waic()].
#' @return An object of class `psis_loo` (`loo()`) or `waic` (`waic()`)
#'   from \pkg{loo}.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
#'   f1 <- ressel(d, K ~ participant, Z ~ 1, G ~ participant, chains = 2,
#'                iter = 3000, seed = 1)
#'   f2 <- ressel(d, K ~ participant, Z ~ 1, G ~ participant,
#'                type = "two_item", chains = 2, iter = 3000, seed = 1)
#'   loo::loo_compare(loo::loo(f1), loo::loo(f2))
#'   loo::waic(f1)
#' }
#' @name loo.ressel_fit
NULL

#' @rdname loo.ressel_fit
#' @exportS3Method loo::loo
loo.ressel_fit <- function(x, ..., cores = 1) {
  need_package("loo", "loo()")
  check_fit(x, "x")
  ll <- log_lik.ressel_fit(x)
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain_ids(x), cores = cores)
  loo::loo(ll, r_eff = r_eff, cores = cores, ...)
}

#' @rdname loo.ressel_fit
#' @exportS3Method loo::waic
waic.ressel_fit <- function(x, ...) {
  need_package("loo", "waic()")
  check_fit(x, "x")
  loo::waic(log_lik.ressel_fit(x), ...)
}

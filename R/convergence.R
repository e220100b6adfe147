# The one convergence rule, shared by the end-of-fit warning and the
# summary's note: R-hat, bulk ESS and the sampler's divergences over every
# parameter and over the cells of capacity(), attention() and guessing().

# The convergence rule of a fit, on the model's parameters: R-hat above
# 1.01 or a bulk effective sample size below 100 per chain. Returns the
# failures as text, naming the worst three of each kind.
convergence_failures <- function(variable, rhat, ess, chains) {
  bad_r <- is.na(rhat) | rhat > 1.01
  bad_e <- is.na(ess) | ess < 100 * chains
  worst <- function(v, bad, decreasing) {
    o <- order(v, decreasing = decreasing, na.last = FALSE)
    o <- utils::head(o[bad[o]], 3)
    paste(sprintf("%s (%s)", variable[o], signif(v[o], 3)), collapse = ", ")
  }
  c(if (any(bad_r))
      sprintf("%d parameter%s with R-hat above 1.01, worst %s", sum(bad_r),
              if (sum(bad_r) > 1) "s" else "", worst(rhat, bad_r, TRUE)),
    if (any(bad_e))
      sprintf("%d with a bulk effective sample size below %d (100 per chain), lowest %s",
              sum(bad_e), 100L * chains, worst(ess, bad_e, FALSE)))
}

# The summary's note: the convergence rule (on the parameters in `tab`,
# and the cell quantities' failures as cell_failures() words them) and
# divergent transitions.
convergence_note <- function(tab, chains, diag, cells = NULL) {
  msg <- c(
    convergence_failures(tab$variable, tab$rhat, tab$ess_bulk, chains), cells,
    if (!is.null(diag$divergent) && diag$divergent > 0)
      sprintf("%d divergent transition%s after warmup", diag$divergent,
              if (diag$divergent > 1) "s" else ""))
  if (!length(msg)) return(NULL)
  sprintf("The chains may not have converged: %s. Run longer (larger 'iter' and 'warmup') or try another kernel.",
          paste(msg, collapse = "; "))
}

# The convergence rule on kept draws `x` (a fit's draws array, or the
# chains' results before the fit is formed), every parameter and every
# cell of cell_terms() in one native pass over the draws
# (native_diagnostics(): the rank-normalised R-hat and bulk ESS of
# posterior's rhat() and ess_bulk(), computed where the draws lie). The
# parameters' failures as convergence_failures() words them and the
# cells' as text naming the function and its worst cells (NULL when they
# pass); `params = FALSE` checks the cells only.
rule_check <- function(model, x, params = TRUE) {
  chains <- if (is.array(x)) dim(x)[2] else length(x)
  n <- if (params) model$n_params else 0L
  cells <- cell_terms(model)
  terms <- list(quantity = c(seq_len(n), n + cells$terms$quantity),
                param = c(seq_len(n), cells$terms$param),
                coef = c(rep(1, n), cells$terms$coef))
  d <- native_diagnostics(x, terms, n + length(cells$name),
                          c(logical(n), cells$logistic), tail = FALSE)
  par <- seq_len(n)
  list(params = if (params) convergence_failures(model$parameters$name, d[par, "rhat"],
                                                 d[par, "ess_bulk"], chains),
       cells = cell_failure_text(cells, d[n + seq_along(cells$name), , drop = FALSE],
                                 chains))
}

# The cells that capacity(), attention() and guessing() report by default
# (cells of every variable of the model) as linear combinations of the
# parameters: a cell's value in a draw is the mean over its rows of the
# family's predictor, so each parameter enters with its summed weight over
# the cell's rows divided by their number (the grand mean with 1).
# `terms` (quantity, param, coef) in the order of the cells, family by
# family; `name`, `family` and `logistic` per cell.
cell_terms <- function(model) {
  fams <- model_families(model)
  cd <- cell_design(model, resolve_by(model, NULL))
  n_cells <- max(1L, nrow(cd$cells))
  labels <- cell_labels(cd$cells)
  index <- model_level_index(model)
  weight <- model_effect_weight(model)
  starts <- model_block_starts(model)
  share <- 1 / tabulate(cd$cell, n_cells)[cd$cell]
  n_par <- model$n_params
  terms <- list()
  for (k in seq_along(fams)) {
    f <- fams[k]
    cell <- seq_len(n_cells)
    param <- rep(match(f, model$parameters$name), n_cells)
    coef <- rep(1, n_cells)
    for (j in seq_len(ncol(index))) {
      s <- starts[f, j]
      if (is.na(s)) next
      cell <- c(cell, cd$cell)
      param <- c(param, s + index[, j] - 1L)
      coef <- c(coef, weight[, j] * share)
    }
    # one term per cell and parameter, in the order of the cells
    key <- (cell - 1) * n_par + (param - 1)
    sums <- rowsum(coef, key)
    key <- as.numeric(rownames(sums))
    terms[[k]] <- list(quantity = (k - 1L) * n_cells + key %/% n_par + 1,
                       param = key %% n_par + 1, coef = sums[, 1])
  }
  list(terms = lapply(c(quantity = "quantity", param = "param", coef = "coef"),
                      function(v) unlist(lapply(terms, `[[`, v), use.names = FALSE)),
       name = paste0(rep(fams, each = n_cells), labels),
       family = rep(fams, each = n_cells), logistic = rep(fams != "K", each = n_cells))
}

# The cells failing the rule, as text naming the function and its worst
# cells; NULL when all pass. `d` holds the cells' diagnostics.
cell_failure_text <- function(cells, d, chains) {
  fams <- c(K = "capacity", Z = "attention", G = "guessing")
  rhat <- d[, "rhat"]
  ess <- d[, "ess_bulk"]
  out <- character(0)
  for (f in intersect(names(fams), cells$family)) {
    at <- which(cells$family == f)
    bad <- is.na(rhat[at]) | rhat[at] > 1.01 | is.na(ess[at]) | ess[at] < 100 * chains
    if (!any(bad)) next
    o <- order(-rhat[at], ess[at])
    o <- at[utils::head(o[bad[o]], 3)]
    out <- c(out, sprintf("%s() %s", fams[[f]], paste(sprintf(
      "%s (R-hat %s, ESS %s)", cells$name[o], signif(rhat[o], 3), round(ess[o])),
      collapse = ", ")))
  }
  if (length(out)) paste0("cells failing: ", paste(out, collapse = "; "))
}

# The cells' failures of kept draws `x` (see rule_check()).
cell_failures <- function(model, x) rule_check(model, x, params = FALSE)$cells

# The cells' failures of a fit, computed once and kept in its cache with
# the draws' fingerprint (the fit's own check and its summary both need
# them, and for thousands of cells they take a while). `known`, a list of
# one value, is a result computed before the fit was formed.
fit_cell_failures <- function(fit, known = NULL) {
  cache <- fit$cache
  fp <- draws_fingerprint(fit)
  if (is.null(known) && is.environment(cache) && identical(cache$cells_fingerprint, fp))
    return(cache$cell_failures)
  out <- if (is.null(known)) cell_failures(fit$model, fit$draws) else known[[1]]
  if (is.environment(cache)) {
    cache$cell_failures <- out
    cache$cells_fingerprint <- fp
  }
  out
}

# Warn when any parameter or cell quantity has an R-hat above 1.01 or a bulk
# ESS below 100 per chain, naming the worst and the function that reports
# the failing cells.
check_convergence <- function(fit, failures = NULL) {
  if (fit$kernel == "nuts") nuts_warnings(fit)
  if (!is.null(attr(failures, "cells"))) fit_cell_failures(fit, attr(failures, "cells"))
  msg <- failures
  if (is.null(msg)) {
    r <- rule_check(fit$model, fit$draws)
    msg <- c(r$params, fit_cell_failures(fit, list(r$cells)))
  }
  if (!length(msg)) return(invisible(TRUE))
  hint <- switch(fit$kernel,
    metropolis = "run longer (a larger 'iter', with 'thin'), or use kernel = \"nuts\"",
    hmc = "run longer (a larger 'iter' and 'warmup'), or use kernel = \"nuts\"",
    "run longer (a larger 'iter')")
  warning(sprintf("The chains may not have converged: %s. Hint: %s.",
                  paste(msg, collapse = "; "), hint), call. = FALSE)
  invisible(FALSE)
}

# Divergent transitions and trajectories cut at the maximum tree depth in
# the sampling phase of a no-U-turn fit.
nuts_problems <- function(fit) {
  d <- do.call(rbind, fit$diagnostics)
  c(divergent = sum(d$divergent), n = nrow(d),
    max_treedepth = mean(d$treedepth >= fit$tuning[[1]]$max_treedepth))
}

nuts_warnings <- function(fit) {
  p <- nuts_problems(fit)
  if (p[["divergent"]] > 0)
    warning(sprintf("%d of %d kept transitions after warmup were divergent. Hint: raise control$adapt_delta (now %g) toward 1, or reparameterise.",
                    p[["divergent"]], p[["n"]], fit$tuning[[1]]$adapt_delta), call. = FALSE)
  if (p[["max_treedepth"]] > 0)
    warning(sprintf("%.1f%% of kept transitions hit the maximum tree depth of %d. Hint: raise control$max_treedepth.",
                    100 * p[["max_treedepth"]], fit$tuning[[1]]$max_treedepth), call. = FALSE)
}

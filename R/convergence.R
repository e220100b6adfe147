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

# R-hat and bulk ESS of the variables of a draws array (iteration x chain x
# variable) as far as the convergence rule needs them. posterior's
# rank-normalised diagnostics cost about 9 ms per variable, too much for the
# hundreds of cell quantities of a fit, so a screen with its basic R-hat (of
# the draws and of their distances from the median, which catches chains
# that differ in scale only) and basic ESS goes first; only a variable
# within a margin of the limits (R-hat above 1.007, ESS below 1.5 times
# the limit) gets the full diagnostics. The others are reported as NA: they
# pass.
rule_diagnostics <- function(src, names) {
  n_iter <- attr(src, "iterations")
  chains <- attr(src, "chains")
  n <- length(names)
  rhat <- ess <- rep(NA_real_, n)
  names(rhat) <- names(ess) <- names
  for (cols in row_blocks(n, n_iter * chains)) {
    m <- src(cols)
    for (k in seq_along(cols)) {
      j <- cols[k]
      x <- matrix(m[, k], n_iter, chains)
      screen <- suppressWarnings(c(
        posterior::rhat_basic(x), posterior::rhat_basic(abs(x - stats::median(x))),
        posterior::ess_basic(x)))
      if (anyNA(screen) || any(screen[1:2] > 1.007) || screen[3] < 150 * chains) {
        rhat[j] <- suppressWarnings(posterior::rhat(x))
        ess[j] <- suppressWarnings(posterior::ess_bulk(x))
      }
    }
  }
  list(rhat = rhat, ess = ess, full = !is.na(rhat) | !is.na(ess))
}

# The cell quantities that capacity(), attention() and guessing() report by
# default (cells of every variable of the model) that fail the rule, as
# text naming the function and its worst cells; NULL when all pass. The
# cells are taken in blocks of about `size` rows, so that a design of
# thousands of cells never holds all their draws at once.
cell_failures <- function(model, src, size = floor(4e6 / source_draws(src))) {
  fams <- c(K = "capacity", Z = "attention", G = "guessing")[model_families(model)]
  chains <- attr(src, "chains")
  cd <- cell_design(model, resolve_by(model, NULL))
  n_cells <- max(1L, nrow(cd$cells))
  labels <- cell_labels(cd$cells)
  rows_of <- split(seq_along(cd$cell), factor(cd$cell, seq_len(n_cells)))
  blocks <- split(seq_len(n_cells), ceiling(cumsum(lengths(rows_of)) / max(1, size)))
  out <- character(0)
  for (f in names(fams)) {
    d <- list(rhat = numeric(0), ess = numeric(0), full = logical(0))
    for (blk in blocks) {
      rows <- unlist(rows_of[blk], use.names = FALSE)
      v <- cell_means(model, f, src, match(cd$cell[rows], blk), length(blk), rows)
      if (f != "K") v <- stats::plogis(v)
      part <- rule_diagnostics(draws_source(v, chains), paste0(f, labels[blk]))
      d <- Map(c, d, part)
    }
    bad <- d$full & (is.na(d$rhat) | d$rhat > 1.01 | is.na(d$ess) | d$ess < 100 * chains)
    if (!any(bad)) next
    o <- order(-d$rhat, d$ess)
    o <- utils::head(o[bad[o]], 3)
    out <- c(out, sprintf("%s() %s", fams[[f]], paste(sprintf(
      "%s (R-hat %s, ESS %s)", names(d$rhat)[o], signif(d$rhat[o], 3),
      round(d$ess[o])), collapse = ", ")))
  }
  if (length(out)) paste0("cells failing: ", paste(out, collapse = "; "))
}

# The cells' failures of a fit, computed once and kept in its cache with
# the draws' fingerprint (the fit's own check and its summary both need
# them, and for thousands of cells they take a while). `known`, a list of
# one value, is a result computed before the fit was formed.
fit_cell_failures <- function(fit, known = NULL) {
  cache <- fit$cache
  fp <- draws_fingerprint(fit)
  if (is.null(known) && is.environment(cache) && identical(cache$cells_fingerprint, fp))
    return(cache$cell_failures)
  out <- if (is.null(known)) cell_failures(fit$model, draws_source(fit$draws)) else known[[1]]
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
    src <- draws_source(fit$draws)
    d <- rule_diagnostics(src, dimnames(fit$draws)[[3]])
    keep <- d$full
    msg <- c(convergence_failures(names(d$rhat)[keep], d$rhat[keep], d$ess[keep], fit$chains),
             fit_cell_failures(fit))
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

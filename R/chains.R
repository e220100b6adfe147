# One chain of a fit, run inside a future with R's generator set to the
# chain's stream: the no-U-turn kernel and fixed-length hybrid Monte Carlo
# run natively, warmup included; Metropolis is tuned in R (R/tuning.R) and
# then samples in one native call.

run_chain <- function(model, kernel, start, warmup, n_kept, thin, settings,
                      tick) {
  if (kernel == "metropolis")
    return(run_metropolis_chain(model, start, warmup, n_kept, thin, settings,
                                tick))
  run_nuts_chain(model, start, warmup, n_kept, thin, settings, tick,
                 static = kernel == "hmc")
}

run_metropolis_chain <- function(model, start, warmup, n_kept, thin, settings,
                                 tick) {
  t0 <- proc.time()[["elapsed"]]
  tuned <- tune_metropolis(model, start, warmup, settings, tick)
  t1 <- proc.time()[["elapsed"]]
  x <- tuned$state
  # The covariance sampler starts its block state at the identity; one
  # discarded kept slot lets it settle onto the chain's own state.
  extra <- if (is.null(model$blocks)) 0L else 1L
  n_run <- (n_kept + extra) * thin
  every <- max(1L, n_run %/% 20L)
  res <- gibbs_call(model, n_run, x, c(tuned$settings, list(thin = thin)),
                    metropolis = TRUE, progress_every = every,
                    progress_fun = function(i) tick(every))
  t2 <- proc.time()[["elapsed"]]
  trace <- res$logLikTrace
  # acceptance of every sampling iteration, from the log likelihood trace
  # when the kept states are thinned natively
  accept <- if (thin == 1L) moved(x, res$chain) else
    diff(c(.loglik(model, x), trace)) != 0
  cols <- extra + seq_len(n_kept)
  iters <- cols * thin
  drop <- seq_len(extra * thin)
  out <- list(
    draws = res$chain[, cols, drop = FALSE],
    log_lik = trace[iters],
    accept = if (length(drop)) accept[-drop] else accept,
    accept_kept = accept[iters],
    tuning = c(tuned$settings, tuned[setdiff(names(tuned), c("state", "settings"))]),
    time = c(warmup = t1 - t0, sampling = t2 - t1))
  if (!is.null(model$blocks)) {
    out$block_mean <- res$meanChain[, cols, drop = FALSE]
    out$block_precision <- res$precisionChains[[1]][, , cols, drop = FALSE]
  }
  out
}

# One no-U-turn chain: warmup and sampling in one native call, thinned in R.
# static: fixed-length hybrid Monte Carlo trajectories instead, with the
# "hmc" kernel's settings.
run_nuts_chain <- function(model, start, warmup, n_kept, thin, s, tick,
                           static = FALSE) {
  t0 <- proc.time()[["elapsed"]]
  if (static) s <- static_settings(s)
  settings <- core_settings(s, model)
  n_iter <- n_kept * thin
  every <- max(1L, (warmup + n_iter) %/% 20L)
  t1 <- proc.time()[["elapsed"]]
  res <- nuts_call(model, warmup, n_iter, start, settings, every,
                   function(i) tick(every))
  t2 <- proc.time()[["elapsed"]]
  cols <- seq_len(n_kept) * thin
  iters <- warmup + cols
  sampling <- warmup + seq_len(n_iter)
  # the native run times its warmup and sampling phases; the rest of the
  # call (the R side around it) counts as warmup
  native <- res$timing[["warmup"]] + res$timing[["sampling"]]
  overhead <- max(0, (t2 - t1) - native)
  out <- list(
    draws = res$draws[, cols, drop = FALSE],
    log_lik = res$logLik[cols],
    accept = res$acceptStat[sampling],
    nuts = data.frame(accept_stat = res$acceptStat[iters],
                      divergent = as.logical(res$divergent[iters]),
                      treedepth = res$treeDepth[iters],
                      n_leapfrog = res$nLeapfrog[iters],
                      energy = res$energy[iters])[, if (static) -3L else TRUE],
    boundaries = if (model$type == 1L)
      data.frame(n_reflections = res$nReflections[iters],
                 n_refractions = res$nRefractions[iters]),
    tuning = Filter(Negate(is.null), list(
      step_size = res$stepSize, inverse_metric = res$inverseMetric,
      metric = res$metric, sparse_metric = res$sparseMetric, local_state = res$localState,
      max_treedepth = if (!static) s$max_treedepth,
      n_leapfrog = if (static) s$n_leapfrog,
      adapt_delta = s$adapt_delta,
      gradients = c(warmup = res$gradientsWarmup, sampling = res$gradientsSampling))),
    time = c(warmup = t1 - t0 + overhead + res$timing[["warmup"]],
             sampling = res$timing[["sampling"]]))
  if (!is.null(model$blocks)) {
    out$block_mean <- res$blockMean[, cols, drop = FALSE]
    out$block_precision <- res$blockPrecision[[1]][, , cols, drop = FALSE]
  }
  out
}

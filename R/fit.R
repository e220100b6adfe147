#' Fit a change-detection model
#'
#' Runs tuned Markov chains on the posterior of a [ressel_model()] and returns
#' the draws with their diagnostics. Nothing has to be set by hand: the
#' kernel's settings are adapted during warmup (see [ressel_control]).
#'
#' @param model a `ressel_model`. For convenience the arguments of
#'   [ressel_model()] may be given instead: `ressel(data = d, K ~ condition,
#'   G ~ 1)` builds the model first.
#' @param ... arguments of [ressel_model()] when `model` is not a model.
#' @param chains number of chains (default 4).
#' @param iter iterations per chain, warmup included (default 2000).
#' @param warmup warmup iterations per chain (default `iter %/% 2`); they
#'   tune the kernel and are not kept.
#' @param kernel `"nuts"` (the no-U-turn sampler, with a dense metric
#'   started from the curvature at the posterior mode and adapted natively
#'   in warmup), `"hmc"` (hybrid Monte Carlo with a tuned diagonal mass,
#'   step size and trajectory length) or `"metropolis"` (random-walk
#'   Metropolis on the whole parameter vector with tuned proposal scales;
#'   it needs far longer chains, with `thin`). The default, `"nuts"`, mixed
#'   best in the package's benchmarks on every model type. The
#'   `"whole_display"` type's energy jumps where a row's capacity passes its
#'   set size (false alarms stop there); for it both gradient-based kernels
#'   reflect or refract their trajectories at those jumps, which keeps them
#'   exact and lets them cross, and `"hmc"` then runs natively: fixed-length
#'   trajectories under the no-U-turn kernel's metric and warmup (see
#'   [ressel_control]).
#' @param thin keep every `thin`-th sampling iteration (default 1).
#' @param init `NULL` for dispersed start points from [start_values()], one
#'   parameter vector used by every chain, or a list with one vector per
#'   chain. Vectors are matched by name (any order) or, unnamed, taken in the
#'   layout order of [parameter_table()].
#' @param seed a whole number that makes the fit reproducible; `NULL` draws
#'   one from R's generator (it is kept in the fit).
#' @param control named list overriding tuning settings, see
#'   [ressel_control].
#' @param progress show a progress bar (through \pkg{progressr}); by default
#'   only in interactive sessions. A fit of a few seconds shows nothing.
#'
#' @section Where the chains run:
#' Each chain is a future (\pkg{future}, \pkg{future.apply}): the plan set
#' with [future::plan()] decides where chains run, one after another by
#' default (`plan(sequential)`), on the local cores with
#' `plan(multisession)`, on other machines with `plan(cluster, workers =
#' c("node1", "node2"))`, or on any other future backend.
#'
#' @section Reproducibility:
#' Every chain draws from its own L'Ecuyer-CMRG random stream, derived from
#' `seed` through the future framework's parallel-safe seeding. The start
#' points are drawn from `seed` too. The draws are therefore bit-identical
#' whatever the plan and the number of workers, and the same `seed` gives
#' the same fit. Your own random stream is left as it was (except that a
#' `NULL` seed takes one draw from it).
#'
#' @section Convergence:
#' At the end, a warning names the worst parameters when any R-hat
#' ([posterior::rhat()]) exceeds 1.01 or any bulk effective sample size
#' ([posterior::ess_bulk()]) is below 100 per chain.
#'
#' @return An object of class `ressel_fit`, a list with `model`, `draws` (an
#'   array iteration x chain x parameter of the kept draws), `log_lik` (the
#'   log likelihood at each kept draw, iteration x chain, without the
#'   binomial coefficients), `block_draws` (for models with a covariance
#'   block: its means, standard deviations, covariances and correlations per
#'   kept draw), `diagnostics` (per chain, a data frame with one row per
#'   kept draw: `accept_stat`, 1 or 0 for an accepted or rejected move of
#'   `"hmc"` and `"metropolis"`, the tree's mean acceptance probability of
#'   `"nuts"`, which adds `divergent`, `treedepth`, `n_leapfrog` and
#'   `energy`; for the `"whole_display"` type also `n_reflections` and
#'   `n_refractions`, the momentum reflections and refractions at the
#'   energy's jumps over the iteration's trajectory, and its `"hmc"`
#'   reports the acceptance probability with `divergent`, `n_leapfrog` and
#'   `energy`),
#'   `tuning` (per chain, the tuned settings), `acceptance` (per chain, over
#'   all sampling iterations), `kernel`, `chains`, `iter`, `warmup`, `thin`,
#'   `seed`, `time` (seconds of warmup and sampling per chain) and `call`.
#'   `posterior::as_draws_array(fit)` gives the draws for the
#'   \pkg{posterior} package.
#'
#' @examples
#' # four participants of the bundled experiment (about a second)
#' d <- droplevels(subset(change_detection,
#'                        participant %in% c("p01", "p02", "p03", "p04")))
#' m <- ressel_model(d, K ~ condition + participant, Z ~ participant,
#'                   G ~ participant)
#' fit <- ressel(m, chains = 2, seed = 1)
#' fit
#' posterior::summarise_draws(posterior::as_draws_array(fit))
#' @export
ressel <- function(model, ..., chains = 4, iter = 2000, warmup = iter %/% 2,
                   kernel = "nuts", thin = 1, init = NULL,
                   seed = NULL, control = list(), progress = interactive()) {
  call <- match.call()
  if (missing(model) || !inherits(model, "ressel_model")) {
    args <- c(if (!missing(model)) list(model), list(...))
    model <- do.call(ressel_model, args)
  } else if (...length()) {
    stop(sprintf("unused argument%s with a model: %s", if (...length() > 1) "s" else "",
                 paste(names(list(...)), collapse = ", ")), call. = FALSE)
  }
  whole <- function(x, name, min) {
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
        x < min)
      stop(sprintf("'%s' must be a whole number of at least %d", name, min),
           call. = FALSE)
    as.integer(x)
  }
  chains <- whole(chains, "chains", 1L)
  iter <- whole(iter, "iter", 1L)
  warmup <- whole(warmup, "warmup", 0L)
  if (iter <= warmup)
    stop(sprintf("'iter' (%d) must be larger than 'warmup' (%d): iter counts the warmup too",
                 iter, warmup), call. = FALSE)
  thin <- whole(thin, "thin", 1L)
  if (thin > iter - warmup)
    stop(sprintf("'thin' (%d) is larger than the %d sampling iterations (iter - warmup)",
                 thin, iter - warmup), call. = FALSE)
  if (!is.character(kernel) || length(kernel) != 1L ||
      !kernel %in% c("nuts", "hmc", "metropolis"))
    stop("'kernel' must be \"nuts\", \"hmc\" or \"metropolis\"", call. = FALSE)
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
        seed != round(seed) || abs(seed) > .Machine$integer.max)
      stop("'seed' must be NULL or a whole number", call. = FALSE)
    seed <- as.integer(seed)
  }
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    stop("'progress' must be TRUE or FALSE", call. = FALSE)
  settings <- check_control(control, kernel, model$n_params)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  init <- check_init(model, init, chains, seed)
  check_start(model, init)

  n_kept <- (iter - warmup) %/% thin
  # The future framework's seeding moves the caller's stream and switches
  # the generator to L'Ecuyer-CMRG; put both back (the kind lives in
  # .Random.seed, or, when there is none yet, in the generator itself).
  old_seed <- get0(".Random.seed", globalenv(), inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    if (is.null(old_seed)) {
      RNGkind(old_kind[1], old_kind[2], old_kind[3])
      rm(list = ".Random.seed", envir = globalenv())
    } else assign(".Random.seed", old_seed, envir = globalenv())
  }, add = TRUE)
  run <- function(tick) {
    future.apply::future_lapply(seq_len(chains), function(chain) {
      run_chain(model, kernel, init[[chain]], warmup, n_kept, thin, settings,
                tick)
    }, future.seed = seed)
  }
  chains_out <- if (progress) {
    # the bar appears only once a fit has run for a few seconds
    old <- options(progressr.enable_after = getOption("progressr.enable_after", 3))
    on.exit(options(old), add = TRUE)
    progressr::with_progress({
      p <- progressr::progressor(steps = chains * (warmup + n_kept * thin))
      run(function(n) p(amount = n))
    }, enable = TRUE)
  } else {
    run(function(n) NULL)
  }
  fit <- new_ressel_fit(model, chains_out, kernel = kernel, iter = iter,
                        warmup = warmup, thin = thin, seed = seed, call = call)
  check_convergence(fit)
  fit
}

# The kernel that mixed best on the 320-row benchmark designs of every type
# (see bench/README.md): the no-U-turn sampler; for the whole-display type
# its trajectories reflect or refract at the energy's jumps.

# Start points per chain as layout-ordered double vectors.
check_init <- function(model, init, chains, seed) {
  one <- is.numeric(init)
  if (is.null(init)) init <- start_values(model, chains = chains, seed = seed)
  else if (one) init <- rep(list(init), chains)
  else if (!is.list(init) || length(init) != chains)
    stop(sprintf("'init' must be NULL, one numeric vector, or a list of %d vectors (one per chain)",
                 chains), call. = FALSE)
  lapply(seq_len(chains), function(i) {
    match_params(model, init[[i]], arg = if (one) "init" else sprintf("init[[%d]]", i))
  })
}

# A start point whose energy is not finite cannot start a chain; name the
# parameters whose gradient is not finite either.
check_start <- function(model, init) {
  for (i in seq_along(init)) {
    e <- .energy(model, init[[i]])
    if (is.finite(e)) next
    g <- .gradient(model, init[[i]])
    bad <- model$parameters$name[!is.finite(g)]
    stop(sprintf("chain %d cannot start: the log posterior is not finite at its start point (%s)",
                 i, if (length(bad))
                   paste0("at fault: ", paste(utils::head(bad, 10), collapse = ", "),
                          if (length(bad) > 10) ", ...")
                 else "no single parameter's gradient is infinite; check them all"),
         call. = FALSE)
  }
}

# One native run of the sampler the model needs, with named kernel settings
# (defaults stand for the kernel not in use). Predictions are never stored.
sampler_call <- function(model, n_iter, start, s, metropolis = FALSE,
                         progress_every = 0L, progress_fun = NULL) {
  n <- length(start)
  kernel <- list(as.double(if (is.null(s$step_size)) 0.1 else s$step_size),
                 as.double(if (is.null(s$step_size_range)) 0 else s$step_size_range),
                 as.integer(if (is.null(s$n_leapfrog)) 1L else s$n_leapfrog),
                 as.double(if (is.null(s$mass)) rep(1, n) else s$mass))
  progress <- list(as.integer(progress_every), progress_fun, environment())
  tail <- list(0L, as.integer(metropolis),
               as.double(if (is.null(s$proposal_sd)) rep(0.1, n) else s$proposal_sd),
               as.integer(if (is.null(s$thin)) 1L else s$thin))
  b <- model$blocks
  if (is.null(b))
    return(core_call(model, "QV2_GibbsSamplerNoCov",
                     before = list(as.integer(n_iter), start),
                     after = c(kernel, progress, tail)))
  core_call(model, "QV2_GibbsSampler",
            before = list(as.integer(n_iter), start, b$nCovBlocks, b$blockUnits,
                          b$blockDims, b$blockStart, b$blockMeanFree),
            after = c(kernel, list(b$wishartDf), progress, tail))
}

# One chain: warmup tuning, then the sampling run as one native call. Runs
# inside a future, with R's generator set to the chain's stream.
run_chain <- function(model, kernel, start, warmup, n_kept, thin, settings,
                      tick) {
  if (kernel == "nuts")
    return(run_nuts_chain(model, start, warmup, n_kept, thin, settings, tick))
  # Only the native kernel crosses the whole-display energy's jumps.
  if (kernel == "hmc" && model$type == 1L)
    return(run_nuts_chain(model, start, warmup, n_kept, thin, settings, tick,
                          static = TRUE))
  t0 <- proc.time()[["elapsed"]]
  tuned <- switch(kernel,
    hmc = tune_hmc(model, start, warmup, settings, tick),
    metropolis = tune_metropolis(model, start, warmup, settings, tick))
  t1 <- proc.time()[["elapsed"]]
  x <- tuned$state
  # The covariance sampler starts its block state at the identity; one
  # discarded kept slot lets it settle onto the chain's own state.
  extra <- if (is.null(model$blocks)) 0L else 1L
  native_thin <- if (kernel == "metropolis") thin else 1L
  r_thin <- if (kernel == "metropolis") 1L else thin
  n_run <- (n_kept * r_thin + extra) * native_thin
  every <- max(1L, n_run %/% 20L)
  res <- sampler_call(model, n_run, x, c(tuned$settings, list(thin = native_thin)),
                      metropolis = kernel == "metropolis",
                      progress_every = every,
                      progress_fun = function(i) tick(every))
  t2 <- proc.time()[["elapsed"]]
  trace <- res[[2]]
  # acceptance of every sampling iteration, from the log likelihood trace
  # when the kept states are thinned natively
  accept <- if (native_thin == 1L) moved(x, res[[1]]) else
    diff(c(.loglik(model, x), trace)) != 0
  cols <- seq.int(extra + 1L, by = r_thin, length.out = n_kept) + r_thin - 1L
  iters <- cols * native_thin
  drop <- seq_len(extra * native_thin)
  out <- list(
    draws = res[[1]][, cols, drop = FALSE],
    log_lik = trace[iters],
    accept = if (length(drop)) accept[-drop] else accept,
    accept_kept = accept[iters],
    tuning = c(tuned$settings[setdiff(names(tuned$settings), "thin")],
               tuned[setdiff(names(tuned), c("state", "settings"))]),
    time = c(warmup = t1 - t0, sampling = t2 - t1))
  if (!is.null(model$blocks)) {
    out$block_mean <- res[[3]][, cols, drop = FALSE]
    out$block_precision <- res[[4]][[1]][, , cols, drop = FALSE]
  }
  out
}

# The "hmc" kernel's settings as the native fixed-length trajectory takes
# them (whole-display type): the metric and warmup are the no-U-turn
# kernel's unless the mass or the schedule is given; a given step size is
# kept, and a step-size range becomes the jitter about its centre.
static_settings <- function(s) {
  defaults <- control_defaults("hmc")
  if (!is.null(s$integration_time) && is.null(s$n_leapfrog))
    stop("'control$integration_time' is not adapted for the whole_display type; set 'control$n_leapfrog' instead",
         call. = FALSE)
  given <- function(name) if (!identical(s[[name]], defaults[[name]])) s[[name]]
  eps <- s$step_size
  jitter <- s$jitter
  if (!is.null(s$step_size_range) && !is.null(eps)) {
    jitter <- s$step_size_range / (2 * eps + s$step_size_range)
    eps <- eps + s$step_size_range / 2
  }
  list(adapt_delta = s$target_accept, max_treedepth = 10L, step_size = eps,
       adapt_step_size = if (!is.null(eps)) 0L,
       metric = if (!is.null(s$mass)) "diag",
       inverse_metric = if (!is.null(s$mass)) 1 / s$mass,
       adapt_metric = if (!is.null(s$mass)) 0L,
       init_buffer = given("init_buffer"), window = given("window"),
       term_buffer = given("term_buffer"), divergence_threshold = 1000,
       static_leapfrog = as.integer(if (!is.null(s$n_leapfrog)) s$n_leapfrog
                                    else min(20L, s$max_leapfrog)),
       static_jitter = as.double(jitter))
}

# One no-U-turn chain: warmup and sampling in one native call, thinned in R.
# static: fixed-length hybrid Monte Carlo trajectories instead, with the
# "hmc" kernel's settings.
run_nuts_chain <- function(model, start, warmup, n_kept, thin, s, tick,
                           static = FALSE) {
  t0 <- proc.time()[["elapsed"]]
  if (static) s <- static_settings(s)
  settings <- list(
    stepSize = if (!is.null(s$step_size)) as.double(s$step_size),
    findStepSize = as.integer(is.null(s$step_size)),
    maxTreeDepth = as.integer(s$max_treedepth), adaptDelta = as.double(s$adapt_delta),
    metric = s$metric, inverseMetric = s$inverse_metric,
    initBuffer = if (!is.null(s$init_buffer)) as.integer(s$init_buffer),
    baseWindow = if (!is.null(s$window)) as.integer(s$window),
    termBuffer = if (!is.null(s$term_buffer)) as.integer(s$term_buffer),
    divergenceThreshold = as.double(s$divergence_threshold), thin = 1L,
    trajectory = if (static) "static", nLeapfrog = s$static_leapfrog,
    stepSizeJitter = s$static_jitter, adaptMetric = s$adapt_metric,
    adaptStepSize = s$adapt_step_size,
    threads = if (!is.null(s$threads)) as.integer(s$threads))
  settings <- settings[!vapply(settings, is.null, TRUE)]
  n_iter <- n_kept * thin
  every <- max(1L, (warmup + n_iter) %/% 20L)
  t1 <- proc.time()[["elapsed"]]
  b <- model$blocks
  if (is.null(b))
    b <- list(nCovBlocks = 0L, blockUnits = integer(0), blockDims = integer(0),
              blockStart = matrix(0L, 0, 0), blockMeanFree = matrix(0L, 0, 0),
              wishartDf = 1)
  res <- core_call(model, "RNutsSampler",
                   before = list(as.integer(warmup), as.integer(n_iter), start),
                   after = list(b$nCovBlocks, b$blockUnits, b$blockDims, b$blockStart,
                                b$blockMeanFree, b$wishartDf, settings, every,
                                function(i) tick(every), environment()))
  t2 <- proc.time()[["elapsed"]]
  cols <- seq_len(n_kept) * thin
  iters <- warmup + cols
  sampling <- warmup + seq_len(n_iter)
  # the native run does not split its time; split it by gradient evaluations
  share <- res$gradientsWarmup / (res$gradientsWarmup + res$gradientsSampling)
  run_time <- t2 - t1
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
    divergent = sum(res$divergent[sampling]),
    max_treedepth = mean(res$treeDepth[sampling] >= s$max_treedepth),
    tuning = Filter(Negate(is.null), list(
      step_size = res$stepSize, inverse_metric = res$inverseMetric,
      metric = res$metric,
      max_treedepth = if (!static) s$max_treedepth,
      n_leapfrog = if (static) s$static_leapfrog,
      adapt_delta = s$adapt_delta,
      gradients = c(warmup = res$gradientsWarmup, sampling = res$gradientsSampling))),
    time = c(warmup = t1 - t0 + share * run_time, sampling = (1 - share) * run_time))
  if (!is.null(model$blocks)) {
    out$block_mean <- res$blockMean[, cols, drop = FALSE]
    out$block_precision <- res$blockPrecision[[1]][, , cols, drop = FALSE]
  }
  out
}

#' Build a ressel_fit from per-chain results
#'
#' The only constructor of the fit object.
#' @noRd
new_ressel_fit <- function(model, chains_out, kernel, iter, warmup, thin, seed,
                           call) {
  stopifnot(inherits(model, "ressel_model"), length(chains_out) >= 1L)
  n_chains <- length(chains_out)
  names_p <- model$parameters$name
  n_kept <- ncol(chains_out[[1]]$draws)
  draws <- array(NA_real_, c(n_kept, n_chains, length(names_p)),
                 dimnames = list(iteration = NULL, chain = NULL, variable = names_p))
  log_lik <- matrix(NA_real_, n_kept, n_chains,
                    dimnames = list(iteration = NULL, chain = NULL))
  for (c in seq_len(n_chains)) {
    draws[, c, ] <- t(chains_out[[c]]$draws)
    log_lik[, c] <- chains_out[[c]]$log_lik
  }
  time <- t(vapply(chains_out, function(ch) ch$time, c(warmup = 0, sampling = 0)))
  rownames(time) <- paste("chain", seq_len(n_chains))
  structure(list(
    model = model,
    draws = draws,
    log_lik = log_lik,
    block_draws = if (!is.null(model$blocks)) block_draws(model, chains_out),
    diagnostics = lapply(chains_out, function(ch) {
      d <- if (!is.null(ch$nuts)) ch$nuts else data.frame(accept_stat = as.double(ch$accept_kept))
      if (!is.null(ch$boundaries)) cbind(d, ch$boundaries) else d
    }),
    tuning = lapply(chains_out, function(ch) ch$tuning),
    acceptance = vapply(chains_out, function(ch) mean(ch$accept), 0),
    kernel = kernel, chains = n_chains, iter = iter, warmup = warmup,
    thin = thin, seed = seed, time = time, call = call),
    class = "ressel_fit")
}

# Block means, sds, covariances and correlations of every kept draw, from
# the precision draws.
block_draws <- function(model, chains_out) {
  cv <- model$covariance
  fam <- cv$families
  d <- length(fam)
  lab <- function(kind, f) sprintf("%s[%s:%s]", kind, cv$term, f)
  pairs <- which(upper.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, "col"], pairs[, "row"]), , drop = FALSE]
  off <- pairs[pairs[, "row"] < pairs[, "col"], , drop = FALSE]
  vars <- c(lab("mean", fam), lab("sd", fam),
            lab("cov", paste(fam[pairs[, "row"]], fam[pairs[, "col"]], sep = ",")),
            if (nrow(off)) lab("cor", paste(fam[off[, "row"]], fam[off[, "col"]], sep = ",")))
  n_kept <- ncol(chains_out[[1]]$block_mean)
  out <- array(NA_real_, c(n_kept, length(chains_out), length(vars)),
               dimnames = list(iteration = NULL, chain = NULL, variable = vars))
  for (c in seq_along(chains_out)) {
    P <- chains_out[[c]]$block_precision
    m <- chains_out[[c]]$block_mean
    for (k in seq_len(n_kept)) {
      S <- chol2inv(chol(matrix(P[, , k], d, d)))
      s <- sqrt(diag(S))
      R <- S / outer(s, s)
      out[k, c, ] <- c(m[seq_len(d), k], s, S[pairs], R[off])
    }
  }
  out
}

# Warn when any parameter's R-hat exceeds 1.01 or its bulk ESS is below 100
# per chain, naming the worst.
check_convergence <- function(fit) {
  if (fit$kernel == "nuts") nuts_warnings(fit)
  x <- fit$draws
  # posterior's own notes on short chains are subsumed by the warning below
  rhat <- suppressWarnings(apply(x, 3L, posterior::rhat))
  ess <- suppressWarnings(apply(x, 3L, posterior::ess_bulk))
  bad_r <- is.na(rhat) | rhat > 1.01
  bad_e <- is.na(ess) | ess < 100 * fit$chains
  if (!any(bad_r | bad_e)) return(invisible(TRUE))
  worst <- function(v, bad, decreasing) {
    o <- order(v, decreasing = decreasing, na.last = FALSE)
    o <- o[bad[o]]
    o <- utils::head(o, 3)
    paste(sprintf("%s (%s)", names(v)[o], as.character(signif(v[o], 3))),
          collapse = ", ")
  }
  msg <- c(
    if (any(bad_r)) sprintf("%d parameter%s with R-hat above 1.01, worst %s", sum(bad_r),
                            if (sum(bad_r) > 1) "s" else "", worst(rhat, bad_r, TRUE)),
    if (any(bad_e)) sprintf("%d with a bulk effective sample size below %d (100 per chain), lowest %s",
                            sum(bad_e), 100L * fit$chains, worst(ess, bad_e, FALSE)))
  other <- setdiff(c("nuts", "hmc"), fit$kernel)[1]
  hint <- if (fit$kernel == "metropolis")
    "run longer (a larger 'iter', with 'thin'), or use kernel = \"nuts\""
  else sprintf("run longer (a larger 'iter' and 'warmup'), or try kernel = \"%s\"", other)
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

#' @export
print.ressel_fit <- function(x, digits = 3, ...) {
  kernels <- c(hmc = "hybrid Monte Carlo", metropolis = "Metropolis",
               nuts = "no-U-turn")
  n_kept <- dim(x$draws)[1]
  cat(sprintf("Ressel fit: %s, %d chain%s x %d kept draws (iter %d, warmup %d, thin %d), seed %d\n",
              kernels[[x$kernel]], x$chains, if (x$chains > 1) "s" else "", n_kept,
              x$iter, x$warmup, x$thin, x$seed))
  cat(sprintf("%d parameters, %d condition rows%s\n", dim(x$draws)[3],
              length(x$model$run$hits),
              if (!is.null(x$model$covariance))
                sprintf(", covariance block over %s", x$model$covariance$term) else ""))
  cat(sprintf("Time: warmup %.1f s, sampling %.1f s (summed over chains); acceptance %s\n",
              sum(x$time[, "warmup"]), sum(x$time[, "sampling"]),
              paste(formatC(x$acceptance, digits = 2, format = "f"), collapse = " ")))
  # the model, the first summary rows, diagnostics and the convergence warning
  print_fit_body(x, digits = digits)
  invisible(x)
}

#' Draws of a fit for the posterior package
#'
#' @param x a `ressel_fit`.
#' @param ... ignored.
#' @return A `draws_array` with the model's parameters and, for models with a
#'   covariance block, the block's means, standard deviations, covariances
#'   and correlations.
#' @exportS3Method posterior::as_draws_array
as_draws_array.ressel_fit <- function(x, ...) {
  a <- x$draws
  if (!is.null(x$block_draws)) {
    b <- x$block_draws
    all <- array(NA_real_, c(dim(a)[1:2], dim(a)[3] + dim(b)[3]),
                 dimnames = list(iteration = NULL, chain = NULL,
                                 variable = c(dimnames(a)$variable, dimnames(b)$variable)))
    all[, , seq_len(dim(a)[3])] <- a
    all[, , dim(a)[3] + seq_len(dim(b)[3])] <- b
    a <- all
  }
  posterior::as_draws_array(a)
}

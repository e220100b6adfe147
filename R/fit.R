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
#' @param iter iterations per chain, warmup included (default 2000). When
#'   `iter` is not given, a `"nuts"` fit whose convergence check fails
#'   samples longer, up to sixteen times the draws (`control$extend`, see
#'   [ressel_control]), and says so in a message.
#' @param warmup warmup iterations per chain; they tune the kernel and are
#'   not kept. By default (`NULL`) the warmup is sized to need and the fit
#'   keeps `iter - iter %/% 2` iterations per chain: `iter %/% 2` warmup
#'   iterations for `"hmc"`, `"metropolis"` and the single native warmup of
#'   `"nuts"`, and for `"nuts"` the pooled warmup of 650 iterations (at most
#'   `iter %/% 2`) described in [ressel_control]. A given `warmup` is run as given, and the fit keeps
#'   `iter - warmup` iterations.
#' @param kernel `"nuts"` (the no-U-turn sampler, with a metric started
#'   from the curvature at the posterior mode, dense up to 100 parameters
#'   and sparse above, and adapted natively in warmup), `"hmc"` (hybrid Monte Carlo: fixed-length trajectories
#'   under the same metric and warmup, with a jittered step size adapted
#'   toward a lower acceptance) or `"metropolis"` (random-walk Metropolis on
#'   the whole parameter vector with proposal scales tuned in warmup; it
#'   needs far longer chains, with `thin`). The default, `"nuts"`, mixed
#'   best in the package's benchmarks on every model type. The
#'   `"whole_display"` type's energy jumps where a row's capacity passes its
#'   set size (false alarms stop there); both gradient-based kernels reflect
#'   or refract their trajectories at those jumps, which keeps them exact and
#'   lets them cross (see [ressel_control]). Without attention the other
#'   types' likelihood vanishes past a set size whose rows have misses or
#'   false alarms; the trajectories reflect there.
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
#' @param prior_only sample the prior instead of the posterior: the data
#'   are left out of the likelihood (every count counts zero) but kept in
#'   the fit, so [posterior_predict()][posterior_predict.ressel_fit] and
#'   [pp_check()][pp_check.ressel_fit] give the prior predictive
#'   distribution. Needs a proper prior on every parameter (no fixed or
#'   centred terms, no free covariance block means).
#'
#' @section Where the chains run:
#' Each chain is a future (\pkg{future}, \pkg{future.apply}): the plan set
#' with [future::plan()] decides where chains run, one after another by
#' default (`plan(sequential)`), on the local cores with
#' `plan(multisession)`, on other machines with `plan(cluster, workers =
#' c("node1", "node2"))` (replace `"node1"`, `"node2"` by the host names of
#' machines you can reach by `ssh` without a password and that have R and
#' Ressel installed), or on any other future backend. An interrupt (Ctrl-C)
#' during a fit reaches the workers too; `ressel()` then shuts the plan's
#' workers down by setting the plan again, so that the next fit starts
#' fresh ones.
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
#' ([posterior::ess_bulk()]) is below 100 per chain. The same rule covers the
#' cell quantities that [capacity()], [attention()] and [guessing()] report
#' by default (one cell per combination of the model's variables), and the
#' warning names the function and the cells that failed: they are what
#' conclusions rest on, and they can fail where the raw grand means and
#' levels trade off, or pass where only that trade-off mixes slowly.
#'
#' @return An object of class `ressel_fit`: the model, the kept draws with
#'   their log likelihood, the sampler's diagnostics and tuned settings, and
#'   the fit's settings; [ressel_fit-class] lists its fields.
#'   `posterior::as_draws_array(fit)` gives the draws for the \pkg{posterior}
#'   package.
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
ressel <- function(model, ..., chains = 4, iter = 2000, warmup = NULL,
                   kernel = "nuts", thin = 1, init = NULL,
                   seed = NULL, control = list(), progress = interactive(),
                   prior_only = FALSE) {
  call <- match.call()
  iter_given <- !missing(iter)
  if (missing(model) || !inherits(model, "ressel_model")) {
    args <- c(if (!missing(model)) list(model), list(...))
    model <- do.call(ressel_model, args)
  } else if (...length()) {
    stop(sprintf("unused argument%s with a model: %s", if (...length() > 1) "s" else "",
                 paste(names(list(...)), collapse = ", ")), call. = FALSE)
  }
  chains <- check_whole_number(chains, "chains", 1L)
  iter <- check_whole_number(iter, "iter", 1L)
  if (!is.character(kernel) || length(kernel) != 1L ||
      !kernel %in% c("nuts", "hmc", "metropolis"))
    stop("'kernel' must be \"nuts\", \"hmc\" or \"metropolis\"", call. = FALSE)
  pools <- pools_warmup(kernel, chains, model$n_params, control)
  if (is.null(warmup)) {
    n_sampling <- iter - iter %/% 2L
    warmup <- default_warmup(iter, pools)
  } else {
    warmup <- check_whole_number(warmup, "warmup", 0L)
    if (iter <= warmup)
      stop(sprintf("'iter' (%d) must be larger than 'warmup' (%d): iter counts the warmup too",
                   iter, warmup), call. = FALSE)
    n_sampling <- iter - warmup
  }
  thin <- check_whole_number(thin, "thin", 1L)
  if (thin > n_sampling)
    stop(sprintf("'thin' (%d) is larger than the %d sampling iterations (iter - warmup)",
                 thin, n_sampling), call. = FALSE)
  seed <- check_seed(seed)
  check_flag(progress, "progress")
  check_flag(prior_only, "prior_only")
  data_model <- model
  if (prior_only) model <- prior_model(model)
  settings <- check_control(control, kernel, model$n_params, warmup)
  check_storage(model, chains, iter, iter - n_sampling, thin)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  given <- !is.null(init)
  init <- check_init(model, init, chains, seed)
  check_start(model, init, given)

  n_kept <- n_sampling %/% thin
  # the future framework's seeding moves the caller's stream
  keep_stream()
  pooled <- pools && long_enough_to_pool(warmup)
  # a default fit samples longer while it has not converged; a given 'iter'
  # is kept unless control$extend says otherwise
  if (kernel == "nuts" && is.null(settings$extend))
    settings$extend <- if (iter_given) 1 else 16
  run <- function(tick) {
    reset_plan_on_interrupt(run_chains(model, kernel, init, warmup, n_kept, thin,
                                       settings, seed, tick, pooled))
  }
  chains_out <- if (progress) {
    # the bar appears only once a fit has run for a few seconds
    old <- options(progressr.enable_after = getOption("progressr.enable_after", 3))
    on.exit(options(old), add = TRUE)
    progressr::with_progress({
      p <- progressr::progressor(steps = chains * (warmup + n_kept * thin))
      run(progress_tick(p))
    }, enable = TRUE)
  } else {
    run(no_tick)
  }
  # the pooled warmup may have lengthened itself
  warmup <- chains_out[[1]]$tuning$warmup_iterations %||% warmup
  retried <- chains_out[[1]]$tuning$diverged_at
  if (!is.null(retried))
    message(sprintf("%d of %d sampling transitions diverged at adapt_delta %g; the chains adapted toward %g and sampled again (warmup now %d iterations).",
                    retried[["divergent"]], chains * n_kept * thin,
                    retried[["adapt_delta"]], chains_out[[1]]$tuning$adapt_delta, warmup))
  sampled <- chains_out[[1]]$tuning$sampling_iterations %||% (n_kept * thin)
  if (sampled > n_kept * thin)
    message(sprintf("The convergence check failed after %d draws per chain; sampling went on to %d.",
                    n_kept * thin, sampled))
  fit <- new_ressel_fit(model, chains_out, kernel = kernel, iter = warmup + sampled,
                        warmup = warmup, thin = thin, seed = seed, call = call)
  if (prior_only) fit <- with_data(fit, data_model)
  # kept for update(), which refits with the same settings
  if (length(control)) fit$control <- control
  if (dim(fit$draws)[1] < min_verdict_draws)
    warning(too_few_draws_line(dim(fit$draws)[1]), call. = FALSE)
  check_convergence(fit, attr(chains_out, "failures"))
  fit
}

# Progress callbacks whose environments hold nothing but the progressor.
progress_tick <- function(p) function(n) p(amount = n)
no_tick <- function(n) NULL

# A prior-only fit carries the data it was not fitted to: predictions and
# checks are then prior predictive, and its log likelihood trace is that
# of the data.
with_data <- function(fit, model) {
  fit$model <- model
  fit$prior_only <- TRUE
  S <- stack_draws(fit$draws)
  fit$log_lik[] <- vapply(seq_len(nrow(S)), function(s) .loglik(model, S[s, ]), 0)
  fit
}


# The kept draws and the per-iteration traces of every chain, in doubles;
# refused before anything is allocated when they would not fit in memory.
storage_limit <- 2^30

check_storage <- function(model, chains, iter, warmup, thin) {
  n_kept <- (iter - warmup) %/% thin
  per_chain <- as.double(n_kept) * (model$n_params + 8) + as.double(iter) * 8
  if (chains * per_chain > storage_limit)
    stop_arg("'iter' (%s) is too large: %d chain%s of %s kept draws of %d parameters and their traces need about %.0f GB; lower 'iter' (or keep fewer draws with 'thin')",
             format(iter, big.mark = ","), chains, if (chains > 1) "s" else "",
             format(n_kept, big.mark = ","), model$n_params,
             chains * per_chain * 8 / 1e9)
}

# Start points per chain as layout-ordered double vectors; a given init is
# checked against the range where the likelihood changes.
check_init <- function(model, init, chains, seed) {
  one <- is.numeric(init)
  if (is.null(init)) {
    init <- start_values(model, chains = chains, seed = seed)
    return(lapply(init, function(p) match_params(model, p, arg = "start_values()")))
  }
  if (one) init <- rep(list(init), chains)
  else if (!is.list(init) || length(init) != chains)
    stop(sprintf("'init' must be NULL, one numeric vector, or a list of %d vectors (one per chain)",
                 chains), call. = FALSE)
  lapply(seq_len(chains), function(i) {
    arg <- if (one) "init" else sprintf("init[[%d]]", i)
    p <- match_params(model, init[[i]], arg = arg)
    check_init_range(model, p, arg)
    p
  })
}

# Capacity far beyond the set sizes, or attention and guessing far out on
# the logistic scale, leaves a start where the posterior is flat to machine
# precision: the chain would never move.
check_init_range <- function(model, p, arg) {
  top <- 10 * max(row_set_size(model))
  fams <- model_families(model)
  for (fam in fams) {
    x <- family_predictor(model, fam, p)
    limit <- if (fam == "K") top else 50
    if (any(abs(x) > limit)) {
      i <- which.max(abs(x))
      stop_arg("'%s' puts %s at %s in condition row %d; start within -%g and %g (%s), where the likelihood changes",
               arg, fam, format(x[i], digits = 3), i, limit, limit,
               if (fam == "K") "items: ten times the largest set size" else "on the logistic scale")
    }
  }
}

# A start point whose energy is not finite cannot start a chain; name the
# parameters whose gradient is not finite either, and where the point came
# from.
check_start <- function(model, init, given = TRUE) {
  for (i in seq_along(init)) {
    e <- .energy(model, init[[i]])
    if (is.finite(e)) next
    g <- .gradient(model, init[[i]])
    bad <- model$parameters$name[!is.finite(g)]
    stop(sprintf("chain %d cannot start: the log posterior is not finite at its start point (%s; %s)",
                 i, if (given) "from 'init'" else "from start_values(), as no 'init' was given",
                 if (length(bad))
                   paste0("at fault: ", paste(utils::head(bad, 10), collapse = ", "),
                          if (length(bad) > 10) ", ...")
                 else if (given) "no single parameter's gradient is infinite; check the values of 'init' against the prior and the set sizes"
                 else "no single parameter's gradient is infinite; check the prior (ressel_prior()) and the counts"),
         call. = FALSE)
  }
}

# An interrupt (Ctrl-C) also reaches the workers of a multisession or
# cluster plan and leaves them unusable, so that the next fit would wait on
# them for ever: shut them down by setting the plan again, and say so.
reset_plan_on_interrupt <- function(expr) {
  tryCatch(expr, interrupt = function(cond) {
    stack <- future::plan("list")
    if (!inherits(stack[[1]], "sequential")) {
      future::plan(stack)
      message("The fit was interrupted; the workers of the future plan were shut down and start afresh with the next fit (if a later fit hangs, run future::plan(future::sequential) and set your plan again).")
    }
    stop_arg("the fit was interrupted")
  })
}

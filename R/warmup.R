# Warmup of the no-U-turn chains in two rounds of futures, pooled in
# between.
#
# Round 1: every chain adapts on its own from the curvature at the mode (step
# size, one short metric window) and then collects draws under that fixed
# tuning. The main process pools the chains' collections, each centred on its
# own mean, into one covariance estimate. Round 2: every chain continues from
# its own state and random stream under the pooled metric, searches a step
# size and adapts it by dual averaging, then samples.
#
# Why: one chain's window of a few hundred correlated draws estimates the
# covariance of a posterior with heavy-tailed or plateau directions (levels
# far above a set size, attention near its ceiling) so poorly that chains of
# one fit adapted step sizes up to 8-fold apart; four chains' draws pooled
# give every chain the same metric, and the warmup needs fewer iterations.
#
# Every chain's random stream is its own from the first round on (carried
# over as its .Random.seed), so the draws are the same under every future
# plan.

# Every chain of a fit, in rounds of futures (chain_round below): the
# pooled warmup's two rounds, or one round of whole native chains; the
# no-U-turn chains then retry after divergences and lengthen their
# sampling as the control says.
run_chains <- function(model, kernel, init, warmup, n_kept, thin, settings, seed,
                       tick, pooled) {
  if (pooled) return(run_pooled_nuts(model, init, warmup, n_kept, thin, settings, seed, tick))
  out <- chain_round(lapply(init, function(x) list(start = x)), function(chain, st)
    run_chain(model, kernel, st$start, warmup, n_kept, thin, settings, tick), seed)
  if (kernel != "nuts") return(lapply(out, finished_chain))
  retry <- divergence_retry(model, settings, n_kept, thin, seed, tick, retry_steps,
                            function(st) carried_metric(settings, st))
  lengthen_sampling(model, out, n_kept, thin, settings, seed, tick, retry, warmup)
}

# Shares of a warmup of w iterations: round 1's own adaptation, its
# collection, round 2's step-size buffer. The default warmup of the
# no-U-turn kernel is their sum at the measured lengths 150, 300 and 200.
pooled_warmup_default <- 650L
pooled_split <- function(w) {
  own <- as.integer(round(w * 150 / 650))
  collect <- as.integer(round(w * 300 / 650))
  c(own = own, collect = collect, step = w - own - collect)
}

# Whether a fit pools its warmup, decided here once: the no-U-turn kernel,
# more than one chain, and no schedule, metric or fixed step size set by
# hand in the control (those keep the single native warmup they describe);
# then a warmup long enough to split. A fit without a given warmup takes
# the pooled warmup's default length, at most half of iter, where it pools,
# and half of iter where it does not.
# Above this many parameters the native default metric is the sparse one,
# whose windows refresh a metric of the posterior's own pattern; a pooled
# dense covariance would replace it at the cost of the square of the
# parameters, so those models keep the single native warmup.
sparse_metric_above <- 100L
pools_warmup <- function(kernel, chains, n_params, control) {
  kernel == "nuts" && chains > 1L && n_params <= sparse_metric_above &&
    !sets_native_warmup(control)
}
long_enough_to_pool <- function(warmup) warmup >= 100L
default_warmup <- function(iter, pools) {
  if (pools) min(pooled_warmup_default, iter %/% 2L) else iter %/% 2L
}
sets_native_warmup <- function(s) {
  if (!is.list(s)) return(FALSE)
  given <- s[intersect(names(s), c("init_buffer", "window", "term_buffer",
                                   "inverse_metric", "step_size", "metric"))]
  any(!vapply(given, is.null, TRUE))
}

# The pooled inverse metric: the within-chain covariance of the collected
# draws (parameters x draws per chain), shrunk toward the mean of the
# chains' own metrics with the weight of as many draws as there are
# parameters, as the native windows are. Diagonal when the chains' metrics
# are. Computed natively (the warmup adaptation's own code).
pooled_metric <- function(draws, metrics) pooled_metric_call(draws, metrics)

# One round of futures: fun(chain, state) per chain, with R's generator set
# to the chain's stream as the previous round left it (the future's own
# seeded stream in the first round); returns fun's results with the stream
# as it stands afterwards.
chain_round <- function(states, fun, seed) {
  future.apply::future_lapply(seq_along(states), function(chain) {
    rng <- states[[chain]]$rng
    if (!is.null(rng)) assign(".Random.seed", rng, envir = globalenv())
    out <- fun(chain, states[[chain]])
    out$rng <- get(".Random.seed", envir = globalenv())
    out
  }, future.seed = seed)
}

# The chains of a no-U-turn fit with the pooled warmup.
run_pooled_nuts <- function(model, init, warmup, n_kept, thin, s, seed, tick) {
  split <- pooled_split(warmup)
  own <- utils::modifyList(s, list(
    init_buffer = max(1L, split[["own"]] %/% 3L),
    window = split[["own"]] - max(1L, split[["own"]] %/% 3L) - split[["own"]] %/% 6L,
    term_buffer = split[["own"]] %/% 6L))
  first <- chain_round(lapply(init, function(x) list(start = x)), function(chain, st) {
    r <- run_nuts_chain(model, st$start, split[["own"]], split[["collect"]], 1L, own, tick)
    list(draws = r$draws, tuning = r$tuning, time = r$time)
  }, seed)
  metric <- pooled_metric(lapply(first, `[[`, "draws"),
                          lapply(first, function(r) r$tuning$inverse_metric))
  second <- utils::modifyList(s, list(inverse_metric = metric, adapt_metric = 0L))
  # From a chain's state: a step-size search and buffer under the pooled
  # metric, then sampling; what ran before counts as warmup.
  out <- chain_round(first, function(chain, st)
    continue_chain(model, st, second, split[["step"]], n_kept, thin, tick,
                   warmup - split[["step"]]), seed)
  retry <- divergence_retry(model, s, n_kept, thin, seed, tick, split[["step"]],
                            function(st) second)
  lengthen_sampling(model, out, n_kept, thin, s, seed, tick, retry)
}

# From a chain's state: a step-size search and `steps` iterations adapting
# it under the metric the settings give, then sampling; what the chain ran
# before (`before` warmup iterations, and its draws) counts as warmup.
continue_chain <- function(model, st, settings, steps, n_kept, thin, tick, before) {
  # (appended: where the settings hold step_size, NULL by default, theirs
  # is the one read, and the search starts from the kernel's default)
  r <- run_nuts_chain(model, st$draws[, ncol(st$draws)], steps, n_kept, thin,
                      c(settings, list(step_size = st$tuning$step_size, find_step_size = 1L)),
                      tick)
  r$time[["warmup"]] <- r$time[["warmup"]] + sum(st$time)
  r$tuning$gradients[["warmup"]] <- r$tuning$gradients[["warmup"]] +
    sum(st$tuning$gradients)
  r$tuning$warmup_iterations <- before + steps
  r
}

# A divergent transition in sampling marks a region stiffer than the step
# size allows: the chains adapt a smaller one (toward adapt_delta_retry, or
# halfway from a higher adapt_delta to 1) under the metric they have and
# sample again, once, and what they sampled becomes warmup. The retry for
# lengthen_sampling(), NULL when control$adapt_delta_retry is; settings_of(st)
# gives a chain's settings with its metric.
divergence_retry <- function(model, s, n_kept, thin, seed, tick, steps, settings_of) {
  target <- s$adapt_delta_retry
  if (is.null(target)) return(NULL)
  function(out, kept, warmup) {
    divergent <- sum(vapply(out, function(r) sum(r$nuts$divergent), 0))
    if (divergent == 0) return(NULL)
    delta <- max(target, (1 + s$adapt_delta) / 2)
    chain_round(out, function(chain, st) {
      settings <- utils::modifyList(settings_of(st), list(adapt_delta = delta))
      before <- (st$tuning$warmup_iterations %||% warmup) + kept * thin
      r <- continue_chain(model, st, settings, steps, n_kept, thin, tick, before)
      r$tuning$diverged_at <- c(adapt_delta = s$adapt_delta, divergent = divergent)
      r
    }, seed)
  }
}

# The step-size buffer of a retry of the single native warmup's chains: that
# of the pooled warmup at its default length.
retry_steps <- 200L

# A chain's settings to go on under the metric it ended with, unadapted: the
# sparse metric as its whole native state, and the level updates' adapted
# intervals as they stood.
carried_metric <- function(s, st) {
  metric <- if (identical(st$tuning$metric, "sparse"))
    list(metric = "sparse", sparse_metric = st$tuning$sparse_metric, inverse_metric = NULL)
  else list(inverse_metric = st$tuning$inverse_metric)
  utils::modifyList(s, c(list(adapt_metric = 0L, local_state = st$tuning$local_state),
                         metric))
}

# The convergence rule's failures (R/convergence.R) on draws that are not
# yet a fit: the chains' results, parameters x kept draws per chain.
rule_failures <- function(model, chains_out) {
  r <- rule_check(model, chains_out)
  # the cells' part travels along, so that the fit keeps it for its summary
  structure(c(character(0), r$params, r$cells), cells = list(r$cells))
}

# Sampling that lengthens itself: every chain continues from its last draw
# under its tuning as it stands (no adaptation) for another `kept` draws,
# the sparse metric's native state included. Adapting the sparse metric
# again in a short warmup (150 iterations from the last draw) instead gave
# a worse metric than the full warmup's: at 160 participants of the peers'
# design the continuation took 2 to 3.5 times the gradients per draw of
# the first draws, and on the stress panel at 48 participants it ended two
# guessing fits with divergent transitions that going on did not have.
extend_sampling <- function(model, out, kept, thin, s, seed, tick) {
  chain_round(out, function(chain, st) {
    settings <- utils::modifyList(carried_metric(s, st), list(
      step_size = st$tuning$step_size, adapt_step_size = 0L,
      adapt_delta = st$tuning$adapt_delta))
    # the block state starts afresh in a native call; its first transition
    # is not kept
    settle <- if (is.null(model$blocks)) 0L else 1L
    r <- run_nuts_chain(model, st$draws[, ncol(st$draws)], settle, kept, thin, settings, tick)
    append_draws(st, r)
  }, seed)
}

# Sampling that lengthens itself while the convergence rule fails and
# control$extend allows, for the chains of either warmup (`warmup` native
# iterations, where the chains do not record their own). `retry`, when
# given, may sample again once (it returns the new chains, or NULL); its
# draws replace the ones so far.
lengthen_sampling <- function(model, out, n_kept, thin, s, seed, tick, retry = NULL,
                              warmup = NULL) {
  kept <- n_kept
  repeat {
    if (!is.null(retry)) {
      again <- retry(out, kept, warmup)
      if (!is.null(again)) {
        out <- again
        retry <- NULL
        kept <- n_kept
      }
    }
    failures <- if ((s$extend %||% 1) > 1) rule_failures(model, out)
    if (!length(failures) || 2 * kept > s$extend * n_kept) break
    out <- extend_sampling(model, out, kept, thin, s, seed, tick)
    kept <- 2L * kept
  }
  out <- lapply(out, function(r) {
    r <- finished_chain(r)
    r$tuning$sampling_iterations <- kept * thin
    r
  })
  attr(out, "failures") <- failures
  out
}

# A chain's results once no continuation follows: its stream and the
# native states of the sparse metric and the level updates served the
# continuations only.
finished_chain <- function(r) {
  r$rng <- NULL
  r$tuning$sparse_metric <- NULL
  r$tuning$local_state <- NULL
  r
}

# A chain's results followed by those of its continuation.
append_draws <- function(a, b) {
  stack <- function(x, y) if (is.null(x)) NULL else rbind(x, y)
  a$draws <- cbind(a$draws, b$draws)
  a$log_lik <- c(a$log_lik, b$log_lik)
  a$accept <- c(a$accept, b$accept)
  a$nuts <- stack(a$nuts, b$nuts)
  a$boundaries <- stack(a$boundaries, b$boundaries)
  if (!is.null(a$block_mean)) {
    a$block_mean <- cbind(a$block_mean, b$block_mean)
    d <- dim(a$block_precision)
    a$block_precision <- array(c(a$block_precision, b$block_precision),
                               c(d[1:2], d[3] + dim(b$block_precision)[3]))
  }
  # a continuation's own warmup (a settling transition, or a short
  # adaptation) counts as warmup
  a$time <- a$time + b$time
  a$tuning$gradients <- a$tuning$gradients + b$tuning$gradients
  a
}

# The warmup tuning of the Metropolis kernel. Its warmup runs as short native
# chains ("chunks"); between chunks R reads the acceptance from the returned
# chain and adapts the proposal scales, so the native loop keeps its speed
# and no per-iteration R code runs.

# Optimal acceptance of random-walk Metropolis by dimension.
metropolis_target <- function(d) {
  if (d <= 4) c(0.44, 0.35, 0.31, 0.28)[d] else 0.234
}

# Phases of the warmup: the iteration at which each ends, and whether the
# variances are re-estimated there. The slow windows are the native
# schedule's (that of the no-U-turn warmup); a warmup without them is one
# phase.
warmup_schedule <- function(warmup, init_buffer = 75L, term_buffer = 50L,
                            window = 25L) {
  w <- window_schedule(warmup, init_buffer, window, term_buffer)
  if (!length(w$ends)) return(list(ends = warmup, update = FALSE))
  list(ends = as.double(c(w$slow_start - 1L, w$ends, warmup)),
       update = c(FALSE, rep(TRUE, length(w$ends)), FALSE))
}

# Iterations per native call in a phase: at most `chunk`, and small enough
# that the phase gives the step-size adaptation about ten updates.
phase_chunk <- function(sched, phase, chunk) {
  len <- sched$ends[phase] - c(0, sched$ends)[phase]
  as.integer(max(1L, min(chunk, len %/% 10L)))
}

# Dual averaging of a log scale (Hoffman and Gelman 2014), the no-U-turn
# warmup's own (native), one update per chunk from the chunk's acceptance
# rate. The iterates are shrunk toward the current value rather than ten
# times it: with one update per chunk there are too few updates to forget
# an optimistic start.
dual_averaging <- function(x, target) dual_averaging_call(NULL, target, start = x, factor = 1)
dual_averaging_update <- function(s, accept, target) dual_averaging_call(s, target, accept = accept)

# Regularised posterior variances of a window's draws (parameters x draws),
# shrunk toward a small value as Stan does, so that a short window cannot
# produce a zero variance.
window_variance <- function(x) {
  m <- ncol(x)
  v <- apply(x, 1L, stats::var)
  (m / (m + 5)) * v + 1e-3 * (5 / (m + 5))
}

# Diagonal of the energy's Hessian by central differences of the gradient
# (the native computation of the no-U-turn start's curvature) at a
# relative step, clamped to a positive range: a first guess of the inverse
# variances.
curvature_diagonal <- function(model, x) {
  out <- .curvature(model, x, 1e-4 * pmax(1, abs(x)))
  out[!is.finite(out) | out <= 0] <- 1
  pmin(pmax(out, 1e-4), 1e8)
}

# Iterations that moved, from a chunk's kept states and the state before it.
moved <- function(start, chain) {
  prev <- cbind(start, chain[, -ncol(chain), drop = FALSE])
  colSums(chain != prev) > 0
}

# Warmup of the Metropolis kernel: proposal sds from the window posterior
# sds times a common scale adapted toward the dimension's optimal acceptance.
tune_metropolis <- function(model, x, warmup, s, tick = function(n) NULL) {
  d <- length(x)
  target <- if (is.null(s$target_accept)) metropolis_target(d) else s$target_accept
  fixed <- !is.null(s$proposal_sd)
  sd <- if (fixed) as.double(s$proposal_sd) else 1 / sqrt(curvature_diagonal(model, x))
  scale <- if (fixed) 1 else 2.38 / sqrt(d)
  sched <- warmup_schedule(warmup, s$init_buffer, s$term_buffer, s$window)
  da <- dual_averaging(scale, target)
  it <- 0L
  for (phase in seq_along(sched$ends)) {
    collect <- sched$update[phase]
    first <- it
    window <- if (collect) matrix(0, d, sched$ends[phase] - it)
    chunk <- phase_chunk(sched, phase, s$chunk)
    while (it < sched$ends[phase]) {
      n <- min(chunk, sched$ends[phase] - it)
      cur <- if (fixed) 1 else da[["x"]]
      res <- gibbs_call(model, n, x, list(proposal_sd = cur * sd),
                        metropolis = TRUE)
      acc <- moved(x, res[[1]])
      x <- res[[1]][, n]
      if (collect) window[, it - first + seq_len(n)] <- res[[1]]
      if (!fixed) da <- dual_averaging_update(da, mean(acc), target)
      it <- it + n
      tick(n)
    }
    if (!fixed) {
      scale <- da[["averaged"]]
      if (collect && ncol(window) >= 10L && mean(moved(window[, 1], window)) > 0.02) {
        # the scale relative to the new sds starts again from the optimum
        # for independent coordinates
        sd <- sqrt(window_variance(window))
        scale <- 2.38 / sqrt(d)
        da <- dual_averaging(scale, target)
      }
    }
  }
  list(state = x, settings = list(proposal_sd = scale * sd), scale = scale,
       target_accept = target)
}

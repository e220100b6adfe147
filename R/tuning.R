# Warmup tuning of the hybrid Monte Carlo and Metropolis kernels. Warmup runs
# as short native chains ("chunks"); between chunks R reads the acceptance
# from the returned chain and adapts the settings, so the native loop keeps
# its speed and no per-iteration R code runs.

#' Settings of the samplers and their warmup tuning
#'
#' `ressel()` tunes its kernel during warmup; nothing has to be set by hand.
#' Each entry below can be overridden through `ressel(control = list(...))`;
#' unknown entries are an error. Settings fixed by the user are not adapted.
#'
#' @section Warmup schedule of `"hmc"` and `"metropolis"` (tuned in R):
#' Warmup is split as in Stan: an initial buffer of `init_buffer` iterations
#' (default 75) in which only the step size (or proposal scale) is adapted,
#' then windows of `window` iterations (default 25) doubling in length, at the
#' end of each of which the posterior variances are estimated from the
#' window's draws, and a final buffer of `term_buffer` iterations (default
#' 100, twice Stan's: the step size adapts once per chunk of iterations, so it
#' needs more iterations to average out the noise of the acceptance rates)
#' in which the step size settles. When warmup is shorter than these three
#' together they become 15%, 75% and 10% of it. Warmup runs as native chains
#' of `chunk` iterations each.
#'
#' @section Hybrid Monte Carlo (`kernel = "hmc"`):
#' \describe{
#'   \item{`target_accept`}{acceptance rate the step size is adapted toward by
#'     dual averaging on its logarithm (default 0.65).}
#'   \item{`mass`}{diagonal mass, one positive value per parameter. The core's
#'     momentum has variance `mass` and the position moves by
#'     `step_size * p / mass`, so the mass that whitens the posterior is the
#'     inverse posterior variance: the default starts from the curvature of
#'     the energy at the start point and is then set to 1 / (regularised
#'     window variance) at the end of every window.}
#'   \item{`step_size`}{leapfrog step size; by default found by a doubling
#'     search at the start point and then adapted.}
#'   \item{`jitter`}{the step size of every trajectory is drawn uniformly
#'     within `step_size * (1 - jitter)` and `step_size * (1 + jitter)`
#'     (default 0.4), which breaks the periodicity of fixed-length
#'     trajectories. `step_size_range` sets the width of that interval
#'     directly.}
#'   \item{`integration_time`}{length `step_size * n_leapfrog` of a trajectory
#'     in whitened units; by default estimated at the end of every window as
#'     pi / 2 times the square root of the largest eigenvalue of the window
#'     draws' correlation matrix, divided by that eigenvalue's noise level
#'     (1 + sqrt(d / m))^2 for d parameters and m draws (a quarter period
#'     along the longest posterior axis), so that one trajectory spans the
#'     posterior scale.
#'     `n_leapfrog` sets the number of steps directly.}
#'   \item{`max_leapfrog`}{upper bound of the adapted number of leapfrog steps
#'     (default 512).}
#'   \item{`chunk`}{iterations per native call in warmup (default 5).}
#' }
#' For the `"whole_display"` type the kernel runs natively instead, so that
#' its trajectories reflect or refract at the energy's jumps: fixed-length
#' trajectories of `n_leapfrog` steps (default 20, at most `max_leapfrog`)
#' with the no-U-turn kernel's metric (dense, from the curvature at the
#' mode, re-estimated in windows) and warmup, the step size adapted toward
#' `target_accept` and jittered by `jitter`. A given `mass` fixes a
#' diagonal metric, a given `step_size` (with `step_size_range`, the
#' interval from it) fixes the step, given `init_buffer`, `window` and
#' `term_buffer` set the native schedule; `integration_time` and `chunk`
#' do not apply.
#' The defaults were chosen on the 320-row benchmark design (125 parameters,
#' 4 chains of 2000 iterations, smallest bulk ESS per second of the whole
#' call on one core, five fits sharing a machine): a target acceptance of
#' 0.8 gave 35 per second, 0.65 gave 45 to 57 and 0.6 gave 58; fixed
#' integration times of 1.2 and 2 gave 32 and 57, the uncorrected
#' eigenvalue estimate (about 4) 45 and the noise-corrected one (about 2.7)
#' 57; a jitter of 0.4 gave 57 against 51 for 0.2. Over 48 chains of a
#' 14-parameter design the sampling acceptance after warmup lay within 0.2
#' of `target_accept`.
#'
#' @section Metropolis (`kernel = "metropolis"`):
#' \describe{
#'   \item{`proposal_sd`}{standard deviations of the normal proposal, one per
#'     parameter. By default the window posterior standard deviations times a
#'     common scale that starts at 2.38 / sqrt(d) for d parameters and is
#'     adapted by dual averaging toward `target_accept`.}
#'   \item{`target_accept`}{default: the optimal acceptance of random-walk
#'     Metropolis for the dimension, 0.44, 0.35, 0.31 and 0.28 for 1 to 4
#'     parameters and 0.234 above.}
#'   \item{`chunk`}{iterations per native call in warmup (default 20).}
#' }
#' Over 48 chains of a 14-parameter design the sampling acceptance after
#' warmup lay within 0.15 of the target. On 100 parameters and more the
#' kernel needs very long chains (`thin` keeps them small).
#'
#' @section No-U-turn sampler (`kernel = "nuts"`):
#' Warmup runs inside the native sampler: the step size adapts by dual
#' averaging toward `adapt_delta` (default 0.8) in every iteration, the
#' metric starts from `inverse_metric` (default `"curvature"`: the inverse
#' Hessian at the posterior mode, made positive definite; or `"identity"`,
#' or a vector or matrix) and is refreshed in windows (`init_buffer`,
#' `window`, `term_buffer`). `metric` is `"sparse"` by default: the
#' curvature keeps the posterior's own pattern (a participant's levels
#' couple with each other and with the parameters that many rows share,
#' such as the grand means), so its factor and every leapfrog step cost
#' time linear in the number of parameters; each window rescales it to the
#' window's marginal variances (native defaults 50, 50 and 50, the windows
#' doubling). `"dense"` re-estimates a full covariance in each window
#' (defaults 50, 200, 50; its products grow with the square of the number
#' of parameters) and `"diag"` only the variances. In the package's scaling
#' benchmark (bench/scale.R) the sparse metric gave the most effective
#' draws per second at every size from 65 to 1,925 parameters.
#' `threads` (default 1) evaluates the energy and its gradient on that many
#' threads within each chain, over fixed ranges of rows that are added in a
#' fixed order, so the draws do not depend on it; it pays from a few
#' thousand rows on.
#' Trees stop at `max_treedepth` (default 10); a transition whose energy
#' error exceeds `divergence_threshold` (default 1000) counts as divergent.
#' Divergences and trajectories cut at the maximum depth in the sampling
#' phase are reported with a warning at the end of the fit.
#'
#' @name ressel_control
#' @seealso [ressel()]
NULL

control_defaults <- function(kernel) {
  common <- list(init_buffer = 75L, term_buffer = 100L, window = 25L)
  switch(kernel,
    hmc = c(list(target_accept = 0.65, mass = NULL, step_size = NULL,
                 jitter = 0.4, step_size_range = NULL,
                 integration_time = NULL, n_leapfrog = NULL,
                 max_leapfrog = 512L, chunk = 5L), common),
    metropolis = c(list(target_accept = NULL, proposal_sd = NULL,
                        chunk = 20L), common),
    nuts = nuts_control_defaults())
}

# Merge the user's control list into the defaults, refusing unknown entries
# and values the core must never see.
check_control <- function(control, kernel, n_params) {
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      any(names(control) == ""))
    stop("'control' must be a named list", call. = FALSE)
  defaults <- control_defaults(kernel)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown))
    stop(sprintf("'control' has unknown %s for kernel \"%s\": %s (known: %s)",
                 if (length(unknown) > 1) "entries" else "entry", kernel,
                 paste(unknown, collapse = ", "),
                 paste(names(defaults), collapse = ", ")), call. = FALSE)
  s <- utils::modifyList(defaults, control, keep.null = TRUE)
  arg <- function(name) sprintf("control$%s", name)
  positive <- function(name, n = 1L, integer = FALSE, allow_zero = FALSE) {
    x <- s[[name]]
    if (is.null(x)) return(invisible())
    ok <- is.numeric(x) && length(x) == n && all(is.finite(x)) &&
      (if (allow_zero) all(x >= 0) else all(x > 0)) &&
      (!integer || all(x == round(x)))
    if (!ok)
      stop(sprintf("'%s' must be %s %s %s%s", arg(name),
                   if (n == 1L) "a single" else as.character(n),
                   if (allow_zero) "non-negative" else "positive",
                   if (integer) "whole number" else "finite number",
                   if (n > 1L) "s (one per parameter)" else ""),
           call. = FALSE)
  }
  unit_interval <- function(name) {
    x <- s[[name]]
    if (!is.null(x) && !(is.numeric(x) && length(x) == 1L && is.finite(x) &&
                         x > 0 && x < 1))
      stop(sprintf("'%s' must be a number between 0 and 1", arg(name)),
           call. = FALSE)
  }
  if (kernel %in% c("hmc", "metropolis")) {
    unit_interval("target_accept")
    for (nm in c("init_buffer", "term_buffer", "window", "chunk"))
      positive(nm, integer = TRUE)
  }
  if (kernel == "hmc") {
    positive("mass", n_params)
    positive("step_size")
    positive("step_size_range", allow_zero = TRUE)
    positive("integration_time")
    positive("n_leapfrog", integer = TRUE)
    positive("max_leapfrog", integer = TRUE)
    if (!(is.numeric(s$jitter) && length(s$jitter) == 1L && is.finite(s$jitter) &&
          s$jitter >= 0 && s$jitter < 1))
      stop("'control$jitter' must be a number in [0, 1)", call. = FALSE)
  }
  if (kernel == "metropolis") positive("proposal_sd", n_params)
  if (kernel == "nuts") s <- check_nuts_control(s, n_params)
  s
}

# Optimal acceptance of random-walk Metropolis by dimension.
metropolis_target <- function(d) {
  if (d <= 4) c(0.44, 0.35, 0.31, 0.28)[d] else 0.234
}

# Phases of the warmup: the iteration at which each ends, and whether the
# variances are re-estimated there.
warmup_schedule <- function(warmup, init_buffer = 75L, term_buffer = 50L,
                            window = 25L) {
  if (warmup < 20L) return(list(ends = warmup, update = FALSE))
  if (init_buffer + window + term_buffer > warmup) {
    init_buffer <- floor(0.15 * warmup)
    term_buffer <- floor(0.1 * warmup)
    window <- warmup - init_buffer - term_buffer
  }
  slow_end <- warmup - term_buffer
  ends <- init_buffer
  start <- init_buffer
  while (start < slow_end) {
    end <- start + window
    if (end + 2 * window > slow_end) end <- slow_end
    ends <- c(ends, end)
    start <- end
    window <- 2 * window
  }
  n <- length(ends)
  list(ends = c(ends, warmup), update = c(FALSE, rep(TRUE, n - 1L), FALSE))
}

# Iterations per native call in a phase: at most `chunk`, and small enough
# that the phase gives the step-size adaptation about ten updates.
phase_chunk <- function(sched, phase, chunk) {
  len <- sched$ends[phase] - c(0, sched$ends)[phase]
  as.integer(max(1L, min(chunk, len %/% 10L)))
}

# Dual averaging of a log step size (Hoffman and Gelman 2014), one update
# per chunk from the chunk's acceptance rate. The iterates are shrunk toward
# the current value rather than ten times it: with one update per chunk there
# are too few updates to forget an optimistic start.
dual_averaging <- function(x) {
  list(mu = log(x), hbar = 0, log_x = log(x), log_x_bar = log(x), t = 0)
}
dual_averaging_update <- function(s, accept, target, gamma = 0.05, t0 = 10,
                                  kappa = 0.75) {
  s$t <- s$t + 1
  w <- 1 / (s$t + t0)
  s$hbar <- (1 - w) * s$hbar + w * (target - accept)
  s$log_x <- s$mu - sqrt(s$t) / gamma * s$hbar
  eta <- s$t^(-kappa)
  s$log_x_bar <- eta * s$log_x + (1 - eta) * s$log_x_bar
  s
}

# Regularised posterior variances of a window's draws (parameters x draws),
# shrunk toward a small value as Stan does, so that a short window cannot
# produce a zero variance.
window_variance <- function(x) {
  m <- ncol(x)
  v <- apply(x, 1L, stats::var)
  (m / (m + 5)) * v + 1e-3 * (5 / (m + 5))
}

# Quarter period along the longest axis of the window draws after diagonal
# whitening: the trajectory length that decorrelates the slowest direction.
# The largest eigenvalue of a sample correlation matrix of m draws of n
# independent coordinates is about (1 + sqrt(n / m))^2, not 1, so the
# estimate is divided by that noise level.
window_integration_time <- function(x) {
  n <- nrow(x)
  m <- ncol(x)
  if (n < 2L) return(pi / 2)
  r <- suppressWarnings(stats::cor(t(x)))
  r[!is.finite(r)] <- 0
  diag(r) <- 1
  lambda <- eigen(r, symmetric = TRUE, only.values = TRUE)$values[1]
  pi / 2 * sqrt(max(1, lambda / (1 + sqrt(n / m))^2))
}

# Diagonal of the energy's Hessian by central differences of the gradient,
# clamped to a positive range: a first guess of the inverse variances.
curvature_diagonal <- function(model, x) {
  n <- length(x)
  h <- 1e-4 * pmax(1, abs(x))
  out <- numeric(n)
  for (i in seq_len(n)) {
    up <- x; up[i] <- x[i] + h[i]
    dn <- x; dn[i] <- x[i] - h[i]
    out[i] <- (.gradient(model, up)[i] - .gradient(model, dn)[i]) / (2 * h[i])
  }
  out[!is.finite(out) | out <= 0] <- 1
  pmin(pmax(out, 1e-4), 1e8)
}

# Initial step size: double or halve until one leapfrog step from x has an
# acceptance probability crossing one half (Hoffman and Gelman 2014).
initial_step_size <- function(model, x, mass, eps = 1) {
  e0 <- .energy(model, x)
  g0 <- .gradient(model, x)
  # one momentum draw for the whole search: step sizes compared on equal terms
  p_start <- stats::rnorm(length(x), 0, sqrt(mass))
  k0 <- sum(p_start^2 / mass) / 2
  step <- function(eps) {
    p <- p_start - eps / 2 * g0
    q <- x + eps * p / mass
    p <- p - eps / 2 * .gradient(model, q)
    h <- .energy(model, q) + sum(p^2 / mass) / 2 - e0 - k0
    if (is.finite(h)) exp(min(0, -h)) else 0
  }
  a <- step(eps)
  dir <- if (a > 0.5) 1 else -1
  for (k in 1:50) {
    next_eps <- eps * 2^dir
    a <- step(next_eps)
    if ((dir == 1 && !(a > 0.5)) || (dir == -1 && a > 0.5)) {
      if (dir == -1) eps <- next_eps
      break
    }
    eps <- next_eps
  }
  eps
}

# Iterations that moved, from a chunk's kept states and the state before it.
moved <- function(start, chain) {
  prev <- cbind(start, chain[, -ncol(chain), drop = FALSE])
  colSums(chain != prev) > 0
}

# Settings for a trajectory centred on step size `eps`.
hmc_settings <- function(eps, s, time, mass) {
  range <- if (is.null(s$step_size_range)) 2 * s$jitter * eps else s$step_size_range
  lo <- if (is.null(s$step_size_range)) eps * (1 - s$jitter) else eps
  n_leapfrog <- if (!is.null(s$n_leapfrog)) s$n_leapfrog else
    min(s$max_leapfrog, max(1L, ceiling(time / eps)))
  list(step_size = lo, step_size_range = range,
       n_leapfrog = as.integer(n_leapfrog), mass = mass)
}

# Warmup of the hybrid Monte Carlo kernel from x. `tick(n)` reports n
# finished iterations. Returns the last state and the tuned settings.
tune_hmc <- function(model, x, warmup, s, tick = function(n) NULL) {
  fixed_mass <- !is.null(s$mass)
  mass <- if (fixed_mass) as.double(s$mass) else curvature_diagonal(model, x)
  eps <- if (!is.null(s$step_size)) s$step_size else initial_step_size(model, x, mass)
  time <- if (!is.null(s$integration_time)) s$integration_time else 1
  adapt_eps <- is.null(s$step_size)
  sched <- warmup_schedule(warmup, s$init_buffer, s$term_buffer, s$window)
  da <- dual_averaging(eps)
  it <- 0L
  window <- NULL
  accepted <- 0
  for (phase in seq_along(sched$ends)) {
    collect <- sched$update[phase]
    first <- it
    window <- if (collect) matrix(0, length(x), sched$ends[phase] - it)
    chunk <- phase_chunk(sched, phase, s$chunk)
    while (it < sched$ends[phase]) {
      n <- min(chunk, sched$ends[phase] - it)
      cur <- if (adapt_eps) exp(da$log_x) else eps
      set <- hmc_settings(cur, s, time, mass)
      res <- sampler_call(model, n, x, set)
      acc <- moved(x, res[[1]])
      x <- res[[1]][, n]
      if (collect) window[, it - first + seq_len(n)] <- res[[1]]
      if (adapt_eps) da <- dual_averaging_update(da, mean(acc), s$target_accept)
      it <- it + n
      tick(n)
    }
    if (adapt_eps) eps <- exp(da$log_x_bar)
    if (collect && ncol(window) >= 10L) {
      if (!fixed_mass) mass <- 1 / window_variance(window)
      if (is.null(s$integration_time))
        time <- window_integration_time(window * sqrt(mass))
      if (adapt_eps && phase < length(sched$ends)) {
        if (!fixed_mass) eps <- initial_step_size(model, x, mass, eps)
        da <- dual_averaging(eps)
      }
    }
  }
  list(state = x, settings = hmc_settings(eps, s, time, mass),
       integration_time = time)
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
  da <- dual_averaging(scale)
  it <- 0L
  for (phase in seq_along(sched$ends)) {
    collect <- sched$update[phase]
    first <- it
    window <- if (collect) matrix(0, d, sched$ends[phase] - it)
    chunk <- phase_chunk(sched, phase, s$chunk)
    while (it < sched$ends[phase]) {
      n <- min(chunk, sched$ends[phase] - it)
      cur <- if (fixed) 1 else exp(da$log_x)
      res <- sampler_call(model, n, x, list(proposal_sd = cur * sd),
                          metropolis = TRUE)
      acc <- moved(x, res[[1]])
      x <- res[[1]][, n]
      if (collect) window[, it - first + seq_len(n)] <- res[[1]]
      if (!fixed) da <- dual_averaging_update(da, mean(acc), target)
      it <- it + n
      tick(n)
    }
    if (!fixed) {
      scale <- exp(da$log_x_bar)
      if (collect && ncol(window) >= 10L && mean(moved(window[, 1], window)) > 0.02) {
        # the scale relative to the new sds starts again from the optimum
        # for independent coordinates
        sd <- sqrt(window_variance(window))
        scale <- 2.38 / sqrt(d)
        da <- dual_averaging(scale)
      }
    }
  }
  list(state = x, settings = list(proposal_sd = scale * sd), scale = scale,
       target_accept = target)
}

# No-U-turn kernel: warmup runs natively (step size by dual averaging, the
# metric started from the curvature at the posterior mode and re-estimated
# in windows). NULL entries keep the native defaults.
nuts_control_defaults <- function() {
  list(adapt_delta = 0.8, max_treedepth = 10L, metric = NULL,
       step_size = NULL, inverse_metric = NULL, init_buffer = NULL,
       window = NULL, term_buffer = NULL, divergence_threshold = 1000,
       threads = 1L)
}

check_nuts_control <- function(s, n_params) {
  arg <- function(name) sprintf("control$%s", name)
  number <- function(name, ok, what) {
    x <- s[[name]]
    if (!is.null(x) && !(is.numeric(x) && length(x) == 1L && is.finite(x) && ok(x)))
      stop(sprintf("'%s' must be %s", arg(name), what), call. = FALSE)
  }
  number("adapt_delta", function(x) x > 0 && x < 1, "a number between 0 and 1")
  number("max_treedepth", function(x) x >= 1 && x <= 30 && x == round(x),
         "a whole number from 1 to 30")
  number("step_size", function(x) x > 0, "a single positive finite number")
  number("divergence_threshold", function(x) x > 0, "a single positive finite number")
  number("threads", function(x) x >= 1 && x <= 1024 && x == round(x),
         "a whole number from 1 to 1024")
  for (nm in c("init_buffer", "window", "term_buffer"))
    number(nm, function(x) x >= 0 && x == round(x), "a non-negative whole number")
  if (!is.null(s$metric) && !(is.character(s$metric) && length(s$metric) == 1L &&
                               s$metric %in% c("sparse", "dense", "diag")))
    stop("'control$metric' must be \"sparse\", \"dense\" or \"diag\"", call. = FALSE)
  m <- s$inverse_metric
  if (!is.null(m) && !(is.character(m) && length(m) == 1L &&
                       m %in% c("curvature", "identity"))) {
    ok <- is.numeric(m) && all(is.finite(m)) &&
      (if (is.matrix(m)) identical(dim(m), c(n_params, n_params)) &&
         isSymmetric(unname(m)) &&
         all(eigen(m, symmetric = TRUE, only.values = TRUE)$values > 0)
       else length(m) == n_params && all(m > 0))
    if (!ok)
      stop(sprintf("'control$inverse_metric' must be \"curvature\", \"identity\", %d positive numbers or a positive-definite %d x %d matrix",
                   n_params, n_params, n_params), call. = FALSE)
    storage.mode(s$inverse_metric) <- "double"
  }
  s
}

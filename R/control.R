# The kernels' settings in one table: each setting's kernels, default,
# check, help text and the name the native core reads it under. The table
# drives check_control(), the settings lists of the help page
# (R/control_help.R) and the settings list of every native chain.

# One row of the table. `must` completes "'control$<name>' must be ...";
# "{n}" in it stands for the number of parameters. `check(x, n)` is TRUE
# for a valid value; NULL is valid where the default is NULL or `null` is
# TRUE. `core` is the native settings entry, `to_core(x, s, model)` the
# value sent (NULL leaves the native default); settings without `kernels`
# are set by the package itself, not by users.
setting <- function(name, kernels = character(), default = NULL, check = NULL,
                    must = NULL, doc = NULL, core = NA_character_,
                    to_core = function(x, s, model) x, null = is.null(default)) {
  list(name = name, kernels = kernels, default = default, check = check,
       must = must, doc = doc, core = core, to_core = to_core, null = null)
}

in_open_unit <- function(x, n) is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0 && x < 1
is_flag <- function(x, n) is.logical(x) && length(x) == 1L && !is.na(x)
# A single finite number (a whole one with `whole`) within [lowest, highest].
number_in <- function(lowest = -Inf, highest = Inf, whole = FALSE, above = FALSE) {
  function(x, n) is.numeric(x) && length(x) == 1L && is.finite(x) &&
    (if (above) x > lowest else x >= lowest) && x <= highest && (!whole || x == round(x))
}
positive_each <- function(x, n) is.numeric(x) && length(x) == n && all(is.finite(x)) && all(x > 0)
one_of <- function(...) {
  choices <- c(...)
  function(x, n) is.character(x) && length(x) == 1L && x %in% choices
}
as_int <- function(x, s, model) if (!is.null(x)) as.integer(x)
as_dbl <- function(x, s, model) if (!is.null(x)) as.double(x)
positive_whole <- "a single positive whole number"
positive_number <- "a single positive finite number"

control_table <- list(
  # No-U-turn sampler
  setting("adapt_delta", "nuts", 0.8, in_open_unit, "a number between 0 and 1",
          "the acceptance statistic the step size adapts toward by dual averaging in every warmup iteration.",
          core = "adaptDelta", to_core = as_dbl),
  setting("adapt_delta_retry", "nuts", 0.95, in_open_unit, "NULL or a number between 0 and 1",
          "the target of a second step-size adaptation after divergent sampling transitions (halfway from a higher `adapt_delta` to 1); `NULL` turns that retry off.",
          null = TRUE),
  setting("extend", "nuts", NULL, number_in(1), "NULL or a number of at least 1",
          "the most draws a fit takes while its convergence check fails, as a multiple of the draws asked for; `NULL`: 16 without a given `iter`, 1 with one."),
  setting("gradient_cap", "nuts", 10, number_in(0, above = TRUE), "NULL or a single positive finite number",
          "in sampling, the longest gradient a leapfrog kick takes, as a multiple of the square root of the number of parameters, in the metric's units; `NULL` turns the cap off.",
          core = "gradientCap", null = TRUE,
          to_core = function(x, s, model) if (!is.null(x)) x * sqrt(model$n_params)),
  setting("max_treedepth", "nuts", 10L, number_in(1, 30, whole = TRUE), "a whole number from 1 to 30",
          "the depth at which trees stop.", core = "maxTreeDepth", to_core = as_int),
  setting("metric", "nuts", NULL, one_of("sparse", "dense", "diag"), "\"sparse\", \"dense\" or \"diag\"",
          "the metric's form; `NULL`: dense up to 100 parameters, sparse above.", core = "metric"),
  setting("step_size", "nuts", NULL, number_in(0, above = TRUE), positive_number,
          "fixes the first step size; `NULL` searches one.", core = "stepSize", to_core = as_dbl),
  setting("inverse_metric", "nuts", NULL,
          function(m, n) (is.character(m) && length(m) == 1L && m %in% c("curvature", "identity")) ||
            (is.numeric(m) && all(is.finite(m)) &&
               (if (is.matrix(m)) identical(dim(m), c(n, n)) && isSymmetric(unname(m)) &&
                  all(eigen(m, symmetric = TRUE, only.values = TRUE)$values > 0)
                else length(m) == n && all(m > 0))),
          "\"curvature\", \"identity\", {n} positive numbers or a positive-definite {n} x {n} matrix",
          "the metric's start; `NULL`: `\"curvature\"`, the inverse Hessian at the posterior mode, made positive definite.",
          core = "inverseMetric",
          to_core = function(x, s, model) { if (is.numeric(x)) storage.mode(x) <- "double"; x }),
  setting("init_buffer", "nuts", NULL, number_in(0, whole = TRUE), "a non-negative whole number",
          "iterations before the first metric window; `NULL`: the native 50.",
          core = "initBuffer", to_core = as_int),
  setting("window", "nuts", NULL, number_in(1, whole = TRUE),
          "a whole number of at least 1 (the first metric window's length)",
          "the first metric window's length, doubling after; `NULL`: the native 200 from the curvature start, 50 for the sparse metric.",
          core = "baseWindow", to_core = as_int),
  setting("term_buffer", "nuts", NULL, number_in(0, whole = TRUE), "a non-negative whole number",
          "iterations after the last metric window; `NULL`: the native 50.",
          core = "termBuffer", to_core = as_int),
  setting("divergence_threshold", "nuts", 1000, number_in(0, above = TRUE), positive_number,
          "the energy error from which a transition counts as divergent.",
          core = "divergenceThreshold", to_core = as_dbl),
  setting("threads", "nuts", 1L, number_in(1, 1024, whole = TRUE), "a whole number from 1 to 1024",
          "threads that evaluate the energy and its gradient within each chain; the draws do not depend on it.",
          core = "threads", to_core = as_int),
  setting("exact", c("nuts", "hmc"), FALSE, is_flag, "TRUE or FALSE",
          "`TRUE` takes the exact evaluation instead of the fast one (see Exact evaluation).",
          core = "exact", to_core = function(x, s, model) as.integer(isTRUE(x))),
  setting("shift_moves", "nuts", FALSE, is_flag, "TRUE or FALSE",
          "`TRUE` adds an exact update along every likelihood-flat direction after every transition.",
          core = "shiftMoves", to_core = function(x, s, model) if (isTRUE(x)) model_shift_moves(model)),
  setting("early_treedepth", "nuts", NULL, number_in(1, 30, whole = TRUE), "NULL or a whole number from 1 to 30",
          "stops the trees of the first warmup iterations at that depth; `NULL`: no limit.",
          core = "earlyTreeDepth", to_core = as_int),
  setting("early_iterations", "nuts", NULL, number_in(0, .Machine$integer.max, whole = TRUE),
          "NULL or a non-negative whole number",
          "how many warmup iterations `early_treedepth` covers; `NULL`: up to the close of the first metric window.",
          core = "earlyIterations", to_core = as_int),
  setting("local_updates", "nuts", TRUE,
          function(x, n) is_flag(x) || (is.character(x) && length(x) >= 1L && !anyNA(x) &&
                                          !anyDuplicated(x) && all(x %in% c(family_names, "KZ")) &&
                                          !("KZ" %in% x && any(c("K", "Z") %in% x))),
          "TRUE, FALSE or some of \"K\", \"Z\" and \"G\" (or \"KZ\" for K and Z together)",
          "after every transition, one exact slice update of each level of the named families' terms of at least 3 levels (`TRUE`: the capacity levels; `\"KZ\"`: capacity and attention levels together; see Level updates).",
          core = "localUpdates",
          to_core = function(x, s, model) if (!is.null(x)) model_local_updates(model, local_update_families(x))),
  # Hybrid Monte Carlo (its settings become the no-U-turn kernel's in
  # static_settings(), apart from n_leapfrog and jitter)
  setting("target_accept", "hmc", 0.65, in_open_unit, "a number between 0 and 1",
          "the acceptance probability the step size adapts toward."),
  setting("mass", "hmc", NULL, positive_each, "{n} positive finite numbers (one per parameter)",
          "a diagonal mass fixes a diagonal metric (inverse metric `1 / mass`, not adapted); `NULL`: the metric is dense up to 500 parameters and sparse above, from the curvature at the mode, re-estimated in windows."),
  setting("step_size", "hmc", NULL, number_in(0, above = TRUE), positive_number,
          "fixes the step size (not adapted)."),
  setting("jitter", "hmc", 0.4, function(x, n) number_in(0)(x, n) && x < 1, "a number in [0, 1)",
          "every trajectory's step size is drawn uniformly within `step_size * (1 - jitter)` and `step_size * (1 + jitter)`, which breaks the periodicity of fixed-length trajectories.",
          core = "stepSizeJitter", to_core = as_dbl),
  setting("step_size_range", "hmc", NULL, number_in(0), "a single non-negative finite number",
          "with `step_size`, the steps are drawn from `step_size` to `step_size + step_size_range` instead."),
  setting("n_leapfrog", "hmc", NULL, number_in(1, whole = TRUE), positive_whole,
          "leapfrog steps per trajectory; `NULL`: 20, at most `max_leapfrog`.",
          core = "nLeapfrog", to_core = as_int),
  setting("max_leapfrog", "hmc", 512L, number_in(1, whole = TRUE), positive_whole,
          "the most leapfrog steps per trajectory."),
  # Metropolis, and the warmup schedule that hmc shares with it
  setting("target_accept", "metropolis", NULL, in_open_unit, "a number between 0 and 1",
          "the acceptance the proposal scale adapts toward; `NULL`: the optimal acceptance of random-walk Metropolis for the dimension, 0.44, 0.35, 0.31 and 0.28 for 1 to 4 parameters and 0.234 above."),
  setting("proposal_sd", "metropolis", NULL, positive_each, "{n} positive finite numbers (one per parameter)",
          "the normal proposal's standard deviations; `NULL`: the window posterior standard deviations times a common scale that starts at 2.38 / sqrt(d) for d parameters and adapts toward `target_accept`."),
  setting("chunk", "metropolis", 20L, number_in(1, whole = TRUE), positive_whole,
          "iterations per native call in warmup."),
  setting("init_buffer", "hmc", NULL, number_in(1, whole = TRUE), positive_whole,
          "the native warmup schedule, as for `\"nuts\"`."),
  setting("window", "hmc", NULL, number_in(1, whole = TRUE), positive_whole,
          "the native warmup schedule, as for `\"nuts\"`."),
  setting("term_buffer", "hmc", NULL, number_in(1, whole = TRUE), positive_whole,
          "the native warmup schedule, as for `\"nuts\"`."),
  setting("init_buffer", "metropolis", 75L, number_in(1, whole = TRUE), positive_whole,
          "iterations in which only the proposal scale adapts."),
  setting("term_buffer", "metropolis", 100L, number_in(1, whole = TRUE), positive_whole,
          "iterations after the last window in which the scale settles."),
  setting("window", "metropolis", 25L, number_in(1, whole = TRUE), positive_whole,
          "the first window's length, doubling after; the posterior variances are estimated at the end of each."),
  # Set by the package: the continuations and the hmc kernel's translation
  setting("find_step_size", core = "findStepSize", to_core = function(x, s, model)
    as.integer(is.null(s$step_size) || identical(x, 1L))),
  setting("adapt_step_size", core = "adaptStepSize"),
  setting("adapt_metric", core = "adaptMetric"),
  setting("sparse_metric", core = "sparseMetric"),
  setting("local_state", core = "localState"),
  setting("trajectory", core = "trajectory"),
  setting("shift_overrelax", core = "shiftOverrelax",
          to_core = function(x, s, model) if (isTRUE(s$shift_moves)) shift_overrelax))

# The rows of a kernel's settings, in the table's order.
control_rows <- function(kernel) Filter(function(r) kernel %in% r$kernels, control_table)

control_defaults <- function(kernel) {
  rows <- control_rows(kernel)
  stats::setNames(lapply(rows, `[[`, "default"), vapply(rows, `[[`, "", "name"))
}

# Merge the user's control list into the defaults, refusing unknown entries
# and values the core must never see.
check_control <- function(control, kernel, n_params, warmup = NULL) {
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
  for (r in control_rows(kernel)) {
    x <- s[[r$name]]
    if (if (is.null(x)) !r$null else !isTRUE(r$check(x, n_params)))
      stop(sprintf("'control$%s' must be %s", r$name,
                   gsub("{n}", n_params, r$must, fixed = TRUE)), call. = FALSE)
  }
  check_schedule(control, warmup)
  s
}

# The warmup schedule the user sets must fit in the warmup (the fallback to
# 15%, 75% and 10% of a short warmup is for the defaults only), and each
# setting in the integer range the native schedule counts in.
check_schedule <- function(control, warmup) {
  nm <- intersect(c("init_buffer", "window", "term_buffer"), names(control))
  nm <- nm[!vapply(control[nm], is.null, TRUE)]
  for (n in nm)
    if (control[[n]] > .Machine$integer.max)
      stop_arg("'control$%s' (%s) is larger than any warmup can be", n,
               format(control[[n]]))
  if (!length(nm) || is.null(warmup)) return(invisible())
  total <- sum(vapply(control[nm], as.double, 0))
  if (total > warmup)
    stop_arg("%s (%s in all) exceed%s the %d warmup iterations; lower %s or raise 'warmup'",
             paste0("'control$", nm, "'", collapse = " + "), format(total),
             if (length(nm) == 1L) "s" else "", warmup,
             if (length(nm) == 1L) "it" else "them")
}

# The "hmc" kernel's settings as the native fixed-length trajectory takes
# them: the metric and warmup are the no-U-turn kernel's unless the mass or
# the schedule is given; a given step size is kept, and a step-size range
# becomes the jitter about its centre.
static_settings <- function(s) {
  eps <- s$step_size
  jitter <- s$jitter
  if (!is.null(s$step_size_range) && !is.null(eps)) {
    jitter <- s$step_size_range / (2 * eps + s$step_size_range)
    eps <- eps + s$step_size_range / 2
  }
  nuts <- control_defaults("nuts")
  list(adapt_delta = s$target_accept, max_treedepth = nuts$max_treedepth,
       step_size = eps, adapt_step_size = if (!is.null(eps)) 0L,
       metric = if (!is.null(s$mass)) "diag",
       inverse_metric = if (!is.null(s$mass)) 1 / s$mass,
       adapt_metric = if (!is.null(s$mass)) 0L,
       init_buffer = s$init_buffer, window = s$window,
       term_buffer = s$term_buffer, divergence_threshold = nuts$divergence_threshold,
       n_leapfrog = as.integer(if (!is.null(s$n_leapfrog)) s$n_leapfrog
                               else min(20L, s$max_leapfrog)),
       jitter = as.double(jitter), exact = s$exact, trajectory = "static")
}

# The settings list of a native chain, from the no-U-turn kernel's settings
# `s` (static_settings() for "hmc") by the table's core names; the chains
# thin in R.
core_settings <- function(s, model) {
  rows <- Filter(function(r) !is.na(r$core), control_table)
  out <- lapply(rows, function(r) r$to_core(s[[r$name]], s, model))
  names(out) <- vapply(rows, `[[`, "", "core")
  c(Filter(Negate(is.null), out), list(thin = 1L))
}

# control$local_updates: FALSE, TRUE (the capacity levels) or the families
# whose levels get the slice updates, as the families' letters ("KZ": K and
# Z levels as pairs).
local_update_families <- function(x) {
  if (isFALSE(x)) return(character(0))
  if (isTRUE(x)) return("K")
  x
}

# The shift moves draw c by ordered overrelaxation from this many
# independent draws of its conditional: on the 320-row design plain draws
# cost 14 to 43% of the smallest ESS per gradient (the kernel's
# own moves of the grand means are negatively correlated there, which an
# independent draw gives up); with 5 draws (lag-1 correlation about -0.55)
# the fits were level with those without shift moves, and 20 were no better.
shift_overrelax <- 5L

# The settings list of a kernel for its help page (R/control_help.R), as
# roxygen lines: one item per setting with its default and what it takes.
control_help <- function(kernel, title) {
  shown <- function(x) if (is.null(x)) "`NULL`" else sprintf("`%s`", format(x))
  items <- vapply(control_rows(kernel), function(r)
    sprintf("  \\item{`%s`}{Default %s; %s. %s%s}", r$name, shown(r$default),
            gsub("{n}", "d", gsub("^NULL or ", "", r$must), fixed = TRUE),
            toupper(substr(r$doc, 1, 1)), substring(r$doc, 2)), "")
  c(sprintf("@section %s:", title),
    "Each entry with its default and the values it takes (d is the number of parameters):",
    "\\describe{", items, "}")
}

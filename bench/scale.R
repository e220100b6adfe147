# How the default fit scales with the number of participants: single-probe
# type with attention, K ~ condition + participant, Z ~ participant,
# G ~ participant, set sizes 2, 4, 6, 8 x 2 conditions, 30 trials per cell
# (8 rows per participant), default ressel() (4 chains, 2000 iterations),
# plan(sequential), seed 1 (or seed=).
#
# Per design: rows, parameters, the metric the fit used, leapfrog steps per
# draw, step size, the warmup's share of the gradients, the minimum bulk ESS
# per 1,000 gradients, the largest R-hat, wall time, time per (min ESS x
# row) and its ratio to the smallest design of the run, and peak R memory
# (gc()'s "max used" over the fit: all native storage comes from R).
#
# Parts (arguments, any order):
#   sizes=20,40,80,160,320,640   designs of that many participants (default
#                                20,40,80,160,320)
#   large                        adds the 5,000-participant design (40,000
#                                rows, 15,005 parameters)
#   threads=1,4                  control$threads of the fits (first value);
#                                with two or more values, each design also
#                                runs one short chain (100 warmup + 100
#                                draws: the same draws for every thread
#                                count) per value and reports the speed-up
#                                of the later values over the first
#   functions                    time and memory of start_values(),
#                                capacity(), fitted(), predict(), log_lik(),
#                                loo() and simulate() on a short fit of each
#                                design (instead of the default fits)
#   chains=4 iter=2000           the fits' chains and iterations (iter=default:
#                                ressel()'s own, which samples longer while
#                                its convergence check fails)
#   metric=dense                 control$metric of the fits (default: the
#                                fit's own choice)
#   seed=1                       the fits' seed
#   shift=both                   control$shift_moves of the fits: on, off
#                                or both (each design fitted with and
#                                without, the ratios of on to off printed;
#                                default: the fit's own choice)
#   warmup=1000,500              each design fitted once per warmup length
#                                (0: the fit's own), in this order, each
#                                keeping 1,000 draws per chain and
#                                lengthening its sampling as a default fit
#                                does; the ratios to the first are printed
#                                (designs up to 100 parameters, whose
#                                default is the pooled warmup, run only
#                                their own)
#   schedule=50/50/50,25/25/50   with warmup=: the native window schedule
#                                (init_buffer/window/term_buffer) of each
#                                warmup length in turn (0: the default)
#   early=0,6,6/50               with or without warmup=: each design fitted
#                                once per entry, in this order, with
#                                control$early_treedepth (0: the fit's own)
#                                and, after a slash, control$early_iterations
#                                (the trees' depth limit in the first warmup
#                                iterations; by default up to the close of
#                                the first metric window); the ratios to the
#                                first are printed
#   adapt_delta=0.7              control$adapt_delta of the fits (default:
#                                the fit's own)
#   design=kinkfree              the kink-free twin of the design (set sizes
#                                1, 7, 9, 11, capacities 2.2 to 5.1: the
#                                rows of set size 1 always clamped, the
#                                others never; bench/design.R), or noclamp
#                                (set sizes 6 to 12: no row clamped, the
#                                attention unidentified); default standard
#   save=DIR                     keep every fit in DIR as
#                                fit-<design>-<participants>-seed<seed>.rds
#   smoke=1                      sizes=4,8 iter=60 unless given: to see
#                                that the script runs
#
# "clamped" is the share of (draw, row) pairs whose capacity predictor lies
# outside [0, N] (on the flat side of the clamp), "near_kink" the share
# within 0.25 of 0 or N; "grad_ratio" the gradients per (min ESS) against
# the first design of the run, which does not depend on the machine's load
# (the time ratio is that times the ratio of the cost of a gradient per row).
#
#   Rscript bench/scale.R sizes=20,40 threads=1,3
#   Rscript bench/scale.R sizes=640 large threads=1,8
suppressPackageStartupMessages(library(Ressel))
source(file.path("bench", "design.R"))
future::plan(future::sequential)
invisible(loadNamespace("posterior"))

args <- commandArgs(TRUE)
value <- benchValue
numbers <- benchNumbers
sizes <- numbers(value("sizes", smallest("20,40,80,160,320", "4,8")))
if ("large" %in% args) sizes <- c(sizes, 5000L)
threads <- numbers(value("threads", "1"))
chains <- as.integer(value("chains", "4"))
# iter=default leaves 'iter' to ressel(), which then samples longer while
# its convergence check fails (control$extend)
iter <- value("iter", smallest("2000", "60"))
iter <- if (identical(iter, "default")) NULL else as.integer(iter)
has_threads <- "threads" %in% names(Ressel:::control_defaults("nuts"))
metric <- value("metric", NULL)
adapt_delta <- value("adapt_delta", NULL)
seed <- as.integer(value("seed", "1"))
shift <- value("shift", NULL)
# warmup lengths to compare (NA: the fit's own)
warmups <- value("warmup", NULL)
warmups <- if (is.null(warmups)) NA_integer_ else numbers(warmups)
warmups[warmups == 0L] <- NA_integer_
schedules <- value("schedule", NULL)
schedules <- if (is.null(schedules)) rep("0", length(warmups)) else strsplit(schedules, ",")[[1]]
stopifnot(length(schedules) == length(warmups))
earlies <- value("early", NULL)
earlies <- if (is.null(earlies)) "0" else strsplit(earlies, ",")[[1]]
n_variants <- max(length(warmups), length(earlies))
stopifnot(length(warmups) %in% c(1L, n_variants), length(earlies) %in% c(1L, n_variants))
warmups <- rep_len(warmups, n_variants)
schedules <- rep_len(schedules, n_variants)
earlies <- rep_len(earlies, n_variants)
early_control <- function(x) {
  if (identical(x, "0")) return(NULL)
  v <- as.integer(strsplit(x, "/")[[1]])
  c(list(early_treedepth = v[1]), if (length(v) > 1L) list(early_iterations = v[2]))
}
schedule_control <- function(x) {
  if (identical(x, "0")) return(NULL)
  v <- as.integer(strsplit(x, "/")[[1]])
  list(init_buffer = v[1], window = v[2], term_buffer = v[3])
}
design <- value("design", "standard")
save_dir <- value("save", NULL)
if (!is.null(save_dir)) dir.create(save_dir, showWarnings = FALSE, recursive = TRUE)
shift_runs <- switch(if (is.null(shift)) "default" else shift,
                     default = list(NULL), on = list(TRUE), off = list(FALSE),
                     both = list(TRUE, FALSE),
                     stop("shift= must be on, off or both"))

build <- function(P) {
  ressel_model(scaleDesign(P, design), K ~ condition + participant, Z ~ participant,
               G ~ participant)
}

# The capacity predictor of every row at every draw (draws x rows), from the
# K grand mean, the row's condition level and its participant level.
row_capacity <- function(fit) {
  x <- matrix(fit$draws, ncol = dim(fit$draws)[3], dimnames = list(NULL, dimnames(fit$draws)[[3]]))
  dat <- fit$model$data
  x[, "K"] + x[, sprintf("K[condition:%s]", dat$condition), drop = FALSE] +
    x[, sprintf("K[participant:%s]", dat$participant), drop = FALSE]
}
clamp_shares <- function(fit) {
  k <- row_capacity(fit)
  N <- matrix(fit$model$data$setSize, nrow(k), ncol(k), byrow = TRUE)
  c(clamped = mean(k < 0 | k > N), near_kink = mean(abs(k) < 0.25 | abs(k - N) < 0.25))
}

# gc()'s peak over expr, in MB, with the time and the value.
measured <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  t <- system.time(v <- expr)[["elapsed"]]
  peak <- sum(gc()[, 6])
  list(value = v, seconds = t, peak_mb = peak, base_mb = before)
}
quiet <- function(expr) withCallingHandlers(expr, warning = function(w) {
  message("  warning: ", conditionMessage(w))
  invokeRestart("muffleWarning")
})
control_for <- function(k, shift_moves = NULL)
  c(if (has_threads) list(threads = k), list(metric = metric),
    if (!is.null(adapt_delta)) list(adapt_delta = as.numeric(adapt_delta)),
    if (!is.null(shift_moves)) list(shift_moves = shift_moves))

fit_row <- function(model, P, shift_moves = NULL, w = NA_integer_, schedule = "0",
                    early = "0") {
  # a given warmup keeps the default's draws and its lengthening
  lengths <- if (!is.na(w)) list(iter = w + 1000L, warmup = w) else if (!is.null(iter)) list(iter = iter)
  ctrl <- c(control_for(threads[1], shift_moves), if (!is.na(w)) list(extend = 16),
            schedule_control(schedule), early_control(early))
  r <- measured(quiet(do.call(ressel, c(list(model, chains = chains), lengths,
                                        list(seed = seed, control = ctrl)))))
  fit <- r$value
  if (!is.null(save_dir))
    saveRDS(fit, file.path(save_dir, sprintf("fit-%s-%d-seed%d.rds", design, P, seed)))
  cs <- clamp_shares(fit)
  ess <- apply(fit$draws, 3, posterior::ess_bulk)
  rhat <- apply(fit$draws, 3, posterior::rhat)
  d <- do.call(rbind, fit$diagnostics)
  g <- vapply(fit$tuning, function(t) t$gradients, c(warmup = 0, sampling = 0))
  data.frame(
    design = design, seed = seed, participants = P, rows = nrow(model$data), parameters = model$n_params,
    warmup = fit$warmup, schedule = schedule, early = early, draws_per_chain = dim(fit$draws)[1],
    shift = if (is.null(shift_moves)) "default" else if (shift_moves) "on" else "off",
    metric = paste(unique(vapply(fit$tuning, function(t) t$metric, "")), collapse = "/"),
    steps = mean(d$n_leapfrog), max_depth_share = mean(d$treedepth >= 10),
    step_size = mean(vapply(fit$tuning, function(t) t$step_size, 0)),
    warmup_share = sum(g["warmup", ]) / sum(g),
    warmup_kgrad = mean(g["warmup", ]) / 1000,
    ess_per_1000_grad = 1000 * min(ess) / sum(g),
    max_rhat = sprintf("%.4f", max(rhat)), min_ess = min(ess),
    worst = names(ess)[which.min(ess)], clamped = cs[["clamped"]],
    near_kink = cs[["near_kink"]],
    ess_K = min(ess[grep("^K($|\\[condition)", names(ess))]), wall_s = r$seconds,
    us_per_ess_row = 1e6 * r$seconds / (min(ess) * nrow(model$data)),
    peak_mb = r$peak_mb)
}

# The same short chain at every thread count: equal draws, so the ratio of
# the times is the evaluation's speed-up.
thread_row <- function(model) {
  if (!has_threads || length(threads) < 2) return(NULL)
  times <- vapply(threads, function(k) {
    t <- system.time(f <- quiet(ressel(model, chains = 1, iter = 200, warmup = 100,
                                       seed = 2, control = list(threads = k))))[["elapsed"]]
    t
  }, 0)
  setNames(times[1] / times, paste0("speedup_", threads))
}

function_row <- function(model, P) {
  # A short fit on the identity metric: only the results' functions matter.
  fit <- quiet(ressel(model, chains = 2, iter = 4, warmup = 2, seed = 1,
                      control = list(inverse_metric = "identity", max_treedepth = 3)))
  one <- function(name, expr) {
    r <- tryCatch(measured(expr), error = function(e) {
      message("  ", name, ": ", conditionMessage(e))
      list(seconds = NA_real_, peak_mb = NA_real_, base_mb = NA_real_)
    })
    data.frame(participants = P, rows = nrow(model$data), fun = name,
               seconds = r$seconds, peak_mb = r$peak_mb, extra_mb = r$peak_mb - r$base_mb)
  }
  rbind(
    one("start_values", start_values(model, chains = 4, seed = 1)),
    one("capacity", capacity(fit)),
    one("fitted", fitted(fit)),
    one("predict", predict(fit)),
    one("log_lik", log_lik(fit)),
    one("loo", if (requireNamespace("loo", quietly = TRUE)) suppressWarnings(loo::loo(fit))),
    one("simulate", simulate(fit, nsim = 1, seed = 1)))
}

rows <- list(); extra <- list()
for (P in sizes) {
  b <- measured(build(P))
  model <- b$value
  cat(sprintf("\n%d participants: %d rows, %d parameters; ressel_model() %.2f s, peak %.0f MB\n",
              P, nrow(model$data), model$n_params, b$seconds, b$peak_mb))
  if ("functions" %in% args) {
    tab <- function_row(model, P)
    print(tab, row.names = FALSE, digits = 3)
    extra[[length(extra) + 1]] <- tab
    next
  }
  ws <- if (model$n_params > Ressel:::sparse_metric_above) seq_len(n_variants) else 0L
  for (sm in shift_runs) for (k in ws) {
    row <- if (k == 0L) fit_row(model, P, sm) else
      fit_row(model, P, sm, warmups[k], schedules[k], earlies[k])
    sp <- thread_row(model)
    if (!is.null(sp)) row <- cbind(row, t(sp))
    print(row, row.names = FALSE, digits = 3)
    rows[[length(rows) + 1]] <- row
  }
  rm(model); invisible(gc())
}

if (length(rows)) {
  tab <- do.call(rbind, lapply(rows, function(r) r[, intersect(names(rows[[1]]), names(r))]))
  tab$ratio_to_first <- tab$us_per_ess_row / tab$us_per_ess_row[1]
  tab$grad_ratio <- tab$ess_per_1000_grad[1] / tab$ess_per_1000_grad
  cat(sprintf("\nscaling, threads = %d, %d chains x %s iterations\n", threads[1], chains, if (is.null(iter)) "default" else iter))
  print(tab, row.names = FALSE, digits = 3)
  if (length(shift_runs) == 2L) {
    on <- tab[tab$shift == "on", ]
    off <- tab[tab$shift == "off", ]
    cat("\nshift moves on / off (same process)\n")
    print(data.frame(participants = on$participants,
                     steps = on$steps / off$steps,
                     ess_per_1000_grad = on$ess_per_1000_grad / off$ess_per_1000_grad,
                     ess_K = on$ess_K / off$ess_K,
                     us_per_ess_row = on$us_per_ess_row / off$us_per_ess_row),
          row.names = FALSE, digits = 3)
  }
}
if (length(rows) && n_variants > 1L) {
  cat(sprintf("\nvariants against warmup %s, early %s (same process)\n",
              if (is.na(warmups[1])) "default" else warmups[1], earlies[1]))
  first <- tab[match(paste(tab$participants, tab$shift),
                     paste(tab$participants, tab$shift)), ]
  print(data.frame(participants = tab$participants, warmup = tab$warmup, schedule = tab$schedule,
                   early = tab$early, draws = tab$draws_per_chain, max_rhat = tab$max_rhat,
                   steps = tab$steps, warmup_share = tab$warmup_share,
                   ess_per_1000_grad = tab$ess_per_1000_grad / first$ess_per_1000_grad,
                   us_per_ess_row = tab$us_per_ess_row / first$us_per_ess_row),
        row.names = FALSE, digits = 3)
}
if (length(extra)) {
  cat("\nresults' functions\n")
  print(do.call(rbind, extra), row.names = FALSE, digits = 3)
}

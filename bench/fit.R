# Default ressel() fits on the 320-row design (40 participants x set sizes
# 2, 4, 6, 8 x 2 conditions; K, Z and G per participant, K per condition;
# model type 0 with attention), 4 chains under plan(sequential), one core.
# Per kernel, without and with the participant covariance block, and for
# model types 1 (whose energy jumps where capacity reaches a set size) and
# 2: wall time of warmup and sampling, minimum and median bulk ESS per
# second of the whole call (warmup included) and the largest R-hat. The
# baseline, run in the same process, is hybrid Monte Carlo with hand-set
# settings: a mass of 1 / (pilot variance) from the default fit's draws,
# step size 0.04 and 40 leapfrog steps.
# "nuts" and "hmc" also run with control$exact = TRUE (the exact evaluation
# and metric product instead of the fast ones with the vector exp and log
# and AVX2), seeds 1 to 3, each seed's two runs one after the other: their
# ratios are the fast path's gain (seeds=N: seeds 1 to N instead).
# For model type 1 the reflections and refractions at the energy's jumps per
# kept iteration; the "spread" design puts the capacities across the set
# sizes (bench/design.R), "spread_single" is its single-probe twin.
# With "shift", "nuts" runs with control$shift_moves TRUE and FALSE (the
# default) instead, seeds 1 to 3, each seed's two runs one after the other,
# and prints their ratios (min ESS/s and min ESS per gradient).
#   Rscript bench/fit.R [kernels...] [models=plain,covariance,switch,two_item,spread,spread_single] [shift] [seeds=3] [smoke=1]
suppressPackageStartupMessages(library(Ressel))
source(file.path("bench", "design.R"))
future::plan(future::sequential)
# The fit's convergence check loads posterior on first use (0.6 s here);
# loaded now, so that the first fit timed does not pay for it alone.
invisible(loadNamespace("posterior"))

counts <- function(d) {
  grid <- expand.grid(setSize = c(2L, 4L, 6L, 8L), condition = 1:2, participant = 1:40)
  data.frame(participant = sprintf("p%02d", grid$participant),
             condition = sprintf("c%d", grid$condition),
             setSize = grid$setSize, hits = d$hits, misses = d$misses,
             falseAlarms = d$falseAlarms, correctRejections = d$correctRejections)
}
data <- counts(benchDesign(40L))
models <- list(
  plain = ressel_model(data, K ~ condition + participant, Z ~ participant,
                       G ~ participant),
  covariance = ressel_model(data, K ~ condition + participant, Z ~ participant,
                            G ~ participant, covariance = "participant"),
  # type 1: false alarms stop on attended no-change trials once K exceeds
  # the set size, a jump in the energy at K = N
  switch = ressel_model(counts(benchDesign(40L, modelType = 1L)),
                        K ~ condition + participant, Z ~ participant,
                        G ~ participant, type = 1),
  two_item = ressel_model(counts(benchDesign(40L, modelType = 2L)),
                          K ~ condition + participant, Z ~ participant,
                          G ~ participant, type = 2),
  # capacities spread across the set sizes (1.5 to 7.5), type 1, and the
  # same parameters simulated and fitted in type 0 for comparison
  spread = ressel_model(counts(spreadDesign(1L)), K ~ condition + participant,
                        Z ~ participant, G ~ participant, type = 1),
  spread_single = ressel_model(counts(spreadDesign(0L)), K ~ condition + participant,
                               Z ~ participant, G ~ participant))

args <- commandArgs(TRUE)
only <- sub("^models=", "", grep("^models=", args, value = TRUE))
if (length(only)) models <- models[strsplit(only, ",")[[1]]]
shift <- "shift" %in% args
seeds <- seq_len(as.integer(benchArg(args, "seeds", smallest("3", "1"))))
kernels <- grep("^(models|seeds|smoke)=", args, value = TRUE, invert = TRUE)
if (!length(kernels)) kernels <- c("nuts", "hmc", "metropolis")
kernels <- intersect(kernels, c("nuts", "hmc", "metropolis"))

# smoke=1: every fit of 60 iterations (30 warmup).
shortRun <- smallest(list(), list(iter = 60L, warmup = 30L))
measure <- function(model, kernel, seed = 1, ...) {
  t <- system.time(fit <- withCallingHandlers(
    do.call(ressel, c(list(model, kernel = kernel, seed = seed),
                      utils::modifyList(shortRun, list(...)))),
    warning = function(w) {
      message("  warning: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  ess <- apply(fit$draws, 3, posterior::ess_bulk)
  rhat <- apply(fit$draws, 3, posterior::rhat)
  d <- do.call(rbind, fit$diagnostics)
  gradients <- sum(vapply(fit$tuning, function(t) sum(t$gradients), 0))
  events <- function(x) if (is.null(x)) NA_real_ else mean(x)
  list(fit = fit, row = data.frame(
    kernel = kernel, warmup_s = sum(fit$time[, "warmup"]),
    sampling_s = sum(fit$time[, "sampling"]), total_s = t,
    min_ess = min(ess), median_ess = stats::median(ess),
    min_ess_s = min(ess) / t, median_ess_s = stats::median(ess) / t,
    min_ess_1000_grad = 1000 * min(ess) / gradients,
    max_rhat = max(rhat), slowest = names(ess)[which.min(ess)],
    reflections = events(d$n_reflections), refractions = events(d$n_refractions)))
}

rows <- list()
# Seeds 1 to 3 (or `seeds`) of a kernel's fit (with control `this`, or the defaults, whose seed-1
# run r is already made) against the same fit with `control`, one after the
# other; the seed-1 comparison run goes into the table as "<kernel>, <label>".
seed_pairs <- function(m, k, r, control, label, suffix, this = list()) {
  lapply(seeds, function(seed) {
    f <- if (seed == 1L && !length(this)) r else measure(m, k, seed = seed, control = this)
    o <- measure(m, k, seed = seed, control = control)
    if (seed == 1L) {
      o$row$kernel <- paste0(k, ", ", label)
      here[[paste0(k, suffix)]] <<- cbind(model = name, o$row)
      print(o$row, digits = 4, row.names = FALSE)
    }
    list(this = f, other = o)
  })
}

for (name in names(models)) {
  m <- models[[name]]
  cat(sprintf("\n%s model: %d parameters, %d rows\n", name, m$n_params, nrow(m$data)))
  here <- list()
  fits <- list()
  for (k in kernels) {
    r <- measure(m, k)
    fits[[k]] <- r$fit
    here[[k]] <- cbind(model = name, r$row)
    print(r$row, digits = 4, row.names = FALSE)
    if (shift && k == "nuts") {
      ratios <- NULL
      for (pr in seed_pairs(m, k, r, list(shift_moves = FALSE), "no shift moves", "_noshift",
                             this = list(shift_moves = TRUE))) {
        f <- pr$this
        o <- pr$other
        ratios <- rbind(ratios, c(f$row$min_ess_s / o$row$min_ess_s,
                                  f$row$min_ess_1000_grad / o$row$min_ess_1000_grad))
      }
      cat(sprintf("  %s shift moves on / off over seeds 1 to %d: min ESS/s %s (median %.2f); min ESS per gradient %s (median %.2f)\n",
                  k, max(seeds), paste(sprintf("%.2f", ratios[, 1]), collapse = " "), stats::median(ratios[, 1]),
                  paste(sprintf("%.2f", ratios[, 2]), collapse = " "), stats::median(ratios[, 2])))
    } else if (k %in% c("nuts", "hmc")) {
      # fast against exact, seeds 1 to 3, the two runs of a seed one after
      # the other; the seed 1 fast run is the one above
      ratios <- NULL
      for (pr in seed_pairs(m, k, r, list(exact = TRUE), "exact", "_exact")) {
        f <- pr$this
        e <- pr$other
        ratios <- rbind(ratios, c(min_ess_s = f$row$min_ess_s / e$row$min_ess_s,
                                  median_ess_s = f$row$median_ess_s / e$row$median_ess_s,
                                  time = e$row$total_s / f$row$total_s,
                                  chains = (e$row$warmup_s + e$row$sampling_s) /
                                    (f$row$warmup_s + f$row$sampling_s)))
      }
      cat(sprintf("  %s fast / exact over seeds 1 to %d: min ESS/s %s (median %.2f, geometric mean %.2f); median ESS/s %s; time exact / fast %s (chains alone %s, median %.2f)\n",
                  k, max(seeds), paste(sprintf("%.2f", ratios[, 1]), collapse = " "),
                  stats::median(ratios[, 1]), exp(mean(log(ratios[, 1]))),
                  paste(sprintf("%.2f", ratios[, 2]), collapse = " "),
                  paste(sprintf("%.2f", ratios[, 3]), collapse = " "),
                  paste(sprintf("%.2f", ratios[, 4]), collapse = " "),
                  stats::median(ratios[, 4])))
    }
    if (k == "metropolis") {
      # Metropolis needs far longer chains than the default on 125 parameters
      r <- measure(m, k, iter = smallest(40000, 630), thin = 20)
      r$row$kernel <- "metropolis, iter 40000, thin 20"
      here[["metropolis_long"]] <- cbind(model = name, r$row)
      print(r$row, digits = 4, row.names = FALSE)
    }
  }
  if ("hmc" %in% kernels) {
    pilot <- apply(fits$hmc$draws, 3, function(x) stats::var(as.vector(x)))
    base <- measure(m, "hmc", control = list(mass = 1 / pilot, step_size = 0.04,
                                             step_size_range = 0, n_leapfrog = 40L))
    base$row$kernel <- "hmc, hand-set (baseline)"
    print(base$row, digits = 3, row.names = FALSE)
    for (k in kernels)
      cat(sprintf("  %s: min ESS/s %.1f = %.2f x baseline, %.0f x Stan's 1.2/s\n", k,
                  here[[k]]$min_ess_s, here[[k]]$min_ess_s / base$row$min_ess_s,
                  here[[k]]$min_ess_s / 1.2))
    here$baseline <- cbind(model = name, base$row)
  }
  rows <- c(rows, here)
}
cat("\n")
print(do.call(rbind, unname(rows)), digits = 4, row.names = FALSE)

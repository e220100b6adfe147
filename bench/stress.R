# The stress panel: simulated designs of the kind researchers bring (few
# trials, participants at chance or with more false alarms than hits,
# attention at its ceiling, capacities above the set sizes, whole-display and
# two-item data, missing cells, guessing near 0 or 1). Every design is made
# by simulate() of its model from the true values documented below (counts
# drawn once, seed 1) and fitted with the default ressel() fit,
#   ressel(model, seed = s)   with   K ~ condition + participant,
#                                    Z ~ participant, G ~ participant,
# for seeds 1 to 5. Per fit: divergent transitions after warmup, the largest
# R-hat and smallest bulk ESS over the parameters and over the cell
# quantities of capacity(), attention() and guessing() (cells = participant x
# condition), minimum bulk ESS per second of the whole call, and how many true
# cell capacities the 90% intervals cover.
#
#   Rscript bench/stress.R [design,design,...|all] [seeds=1:5] [cores=3]
#                          [label=now] [out=bench/stress-out] [iter=...]
#                          [warmup=...] [control='list(...)'] [fitter=file.R]
#                          [keep=1] [participants=24] [smoke=1]
#
# Fits run in separate forked processes (at most `cores` at once), each fit
# under plan(sequential). Every fit's row is saved as
# <out>/<label>/<design>-<seed>.rds, so the panel can be run in parts and
# summarised later: `Rscript bench/stress.R summary label=now`.
suppressPackageStartupMessages(library(Ressel))
invisible(loadNamespace("posterior"))

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^%s=", name), "", hit[1]) else default
}
# smoke=1: seed 1, 10 participants, 60 iterations (30 warmup), 2 cores and
# a temporary out= unless given, to see that the script runs
smoke <- opt("smoke", "0") == "1"
seeds <- eval(parse(text = opt("seeds", if (smoke) "1" else "1:5")))
cores <- as.integer(opt("cores", if (smoke) "2" else "3"))
label <- opt("label", "now")
out_dir <- file.path(opt("out", if (smoke) tempfile("stress-out") else file.path("bench", "stress-out")),
                     label)
# iter and warmup are passed only when given: a default fit sizes both
iter <- opt("iter", if (smoke) "60" else NA)
iter <- if (is.na(iter)) NULL else as.integer(iter)
warmup <- opt("warmup", if (smoke) "30" else NA)
warmup <- if (is.na(warmup)) NULL else as.integer(warmup)
# extra ressel() control entries, as R code, e.g. control='list(adapt_delta = 0.9)'
control <- eval(parse(text = opt("control", "list()")))
# a file defining fit_fun(model, seed) to try instead of ressel() (prototypes)
fitter <- opt("fitter", NA)
if (!is.na(fitter)) source(fitter)
# baseline=1: every fit also runs as the default fit did before the pooled
# warmup (one native warmup per chain of iter / 2 iterations, adapt_delta
# 0.8, the curvature start's windows 50, 200 and 50, no retry, longer
# sampling, gradient cap or shift moves), in the same process, and the
# summary prints the ratios
baseline <- opt("baseline", "0") == "1"
baseline_fit <- function(model, seed)
  ressel(model, seed = seed, iter = 2000, warmup = 1000,
         control = list(adapt_delta = 0.8, init_buffer = 50L, window = 200L, term_buffer = 50L,
                        gradient_cap = NULL, shift_moves = FALSE))
# keep=1: save every fit object too, as <out>/<label>/fits/<design>-<seed>.rds
# (its draws, divergence flags and tuning, for finding where divergences start)
keep_fits <- opt("keep", "0") == "1"
which_designs <- grep("=", args, value = TRUE, invert = TRUE)

# ---- designs ---------------------------------------------------------------

# Evenly spread standard normal quantiles in a fixed shuffled order, so that a
# participant's levels in different families are not aligned.
spread <- function(n, sd, shift = 0L) {
  v <- sd * stats::qnorm(stats::ppoints(n))
  o <- order((seq_len(n) * 7L + shift) %% n)
  v[o]
}

# A count table: participants x conditions x set sizes, n_change change and
# n_same no-change trials per cell (vectors recycled over the rows).
grid <- function(P, conditions, set_sizes, n_change, n_same) {
  g <- expand.grid(setSize = as.integer(set_sizes),
                   condition = sprintf("c%d", seq_len(conditions)),
                   participant = sprintf("p%02d", seq_len(P)),
                   stringsAsFactors = FALSE)
  g <- g[, c("participant", "condition", "setSize")]
  n_change <- rep_len(as.integer(n_change), nrow(g))
  n_same <- rep_len(as.integer(n_same), nrow(g))
  g$hits <- n_change; g$misses <- 0L
  g$falseAlarms <- 0L; g$correctRejections <- n_same
  g
}

# True values by family: grand mean, condition levels, participant levels.
truth <- function(model, K, Kc, Kp, Z, Zp, G, Gp) {
  p <- stats::setNames(numeric(model$n_params), model$parameters$name)
  tab <- model$parameters
  set <- function(fam, term, v) {
    at <- which(tab$family == fam & tab$term %in% term)
    p[at] <<- rep_len(v, length(at))
  }
  p[["K"]] <- K; p[["G"]] <- G
  if ("Z" %in% names(p)) p[["Z"]] <- Z
  set("K", "condition", Kc); set("K", "participant", Kp)
  set("Z", "participant", Zp); set("G", "participant", Gp)
  p
}

formulas <- list(K ~ condition + participant, Z ~ participant, G ~ participant)

design <- function(name, g, type = "single_probe", ...) {
  m <- do.call(ressel_model, c(list(g), formulas, list(type = type)))
  p <- truth(m, ...)
  d <- simulate(m, seed = 1, params = p)
  list(name = name, model = do.call(ressel_model, c(list(d), formulas, list(type = type))),
       params = p)
}

# participants=48 doubles the participants of the 24-participant designs
# (about 150 parameters instead of 75: above the pooled warmup's limit)
P <- as.integer(opt("participants", if (smoke) "10" else "24"))
designs <- list(
  # 24 participants x 3 conditions x set sizes 4 and 6, 10 change and 10
  # no-change trials per cell; capacities 3 +- 1 about the set sizes
  few_trials = function() design("few_trials", grid(P, 3, c(4, 6), 10, 10),
    K = 3, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 1), Z = 2, Zp = spread(P, 0.5, 3),
    G = -0.5, Gp = spread(P, 0.5, 5)),
  # as above with 9 + 9 trials; participants 1-4 at chance (capacity about 0),
  # 5-8 guessing "change" most of the time (more false alarms than hits),
  # 9-10 attending less than half the time
  chance = function() design("chance", grid(P, 3, c(4, 6), 9, 9),
    K = 3, Kc = c(-0.3, 0, 0.3), Kp = c(rep(-3, 4), spread(P - 4L, 0.8)),
    Z = 2, Zp = c(rep(0, 8), -2.3, -2.3, spread(P - 10L, 0.4)),
    G = -0.5, Gp = c(rep(0, 4), rep(2.5, 4), spread(P - 8L, 0.4))),
  # the hard single-probe design: a quarter of the participants at chance
  # (capacity about 0), a quarter above the largest set size (capacity
  # about 6.5 against set sizes 3 and 5), the rest 3 +- 0.8
  hard = function() design("hard", grid(P, 3, c(3, 5), 12, 12),
    K = 3, Kc = c(-0.3, 0, 0.3),
    Kp = c(rep(-3, P %/% 4), rep(3.5, P %/% 4), spread(P - 2L * (P %/% 4), 0.8)),
    Z = 2, Zp = spread(P, 0.5, 3), G = -0.5, Gp = spread(P, 0.5, 5)),
  # attention at its ceiling (logit 4.5), capacities 4.5 +- 1.2 about set
  # sizes 4 and 6, little guessing: many rows with every change detected and
  # no false alarm
  ceiling = function() design("ceiling", grid(P, 3, c(4, 6), 15, 15),
    K = 4.5, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 1.2), Z = 4.5, Zp = spread(P, 0.3, 3),
    G = -1.5, Gp = spread(P, 0.5, 5)),
  # capacities (4.5 +- 0.7) above the largest set size 3: single-probe data
  # say only "at least N"
  above_n = function() design("above_n", grid(P, 3, c(2, 3), 15, 15),
    K = 4.5, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 0.7), Z = 2.5, Zp = spread(P, 0.5, 3),
    G = -0.5, Gp = spread(P, 0.5, 5)),
  # whole-display data, capacities 4.5 +- 1 across set sizes 4 and 6
  whole_display = function() design("whole_display", grid(P, 3, c(4, 6), 12, 12),
    type = "whole_display",
    K = 4.5, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 1), Z = 2.5, Zp = spread(P, 0.5, 3),
    G = -0.5, Gp = spread(P, 0.5, 5)),
  # two-item data with set size 2 (and 4), capacities 2.5 +- 0.8
  two_item = function() design("two_item", grid(P, 3, c(2, 4), 15, 15),
    type = "two_item",
    K = 2.5, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 0.8), Z = 2.5, Zp = spread(P, 0.5, 3),
    G = -0.5, Gp = spread(P, 0.5, 5)),
  # unbalanced: set sizes 3, 5, 7, a fifth of the cells missing, 4 to 30
  # trials of each kind per cell
  unbalanced = function() {
    g <- grid(P, 3, c(3, 5, 7), 10, 10)
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    set.seed(11)
    keep <- stats::runif(nrow(g)) > 0.2
    g$hits <- sample(4:30, nrow(g), TRUE)
    g$correctRejections <- sample(4:30, nrow(g), TRUE)
    if (!is.null(old)) assign(".Random.seed", old, globalenv())
    design("unbalanced", g[keep, ],
           K = 3.5, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 1), Z = 2, Zp = spread(P, 0.5, 3),
           G = -0.5, Gp = spread(P, 0.5, 5))
  },
  # guessing near 0 or near 1: participant G levels from -3.5 to 3.5
  guessing = function() design("guessing", grid(P, 3, c(4, 6), 12, 12),
    K = 3, Kc = c(-0.3, 0, 0.3), Kp = spread(P, 0.8), Z = 2, Zp = spread(P, 0.5, 3),
    G = 0, Gp = seq(-3.5, 3.5, length.out = P)),
  # small whole-display design with attention: 5 participants x 2 conditions
  # x set sizes 5, 6, 8, 20 + 20 trials per cell, capacities near 2.5
  small_whole = function() design("small_whole", grid(5L, 2, c(5, 6, 8), 20, 20),
    type = "whole_display",
    K = 2.5, Kc = c(-0.2, 0.2), Kp = spread(5L, 0.5), Z = 2, Zp = spread(5L, 0.5, 3),
    G = -0.5, Gp = spread(5L, 0.5, 2)))

# ---- one fit -----------------------------------------------------------------

cell_array <- function(fit, fam) Ressel:::cell_draws(fit, fam, NULL)$draws
true_cells <- function(model, p, fam) {
  cd <- Ressel:::cell_design(model, Ressel:::resolve_by(model, NULL))
  as.vector(Ressel:::cell_means(model, fam, matrix(p, 1L), cd$cell,
                                max(1L, nrow(cd$cells))))
}

one_fit <- function(d, seed, before = FALSE) {
  warnings <- character(0)
  t <- system.time(fit <- withCallingHandlers(
    if (before) baseline_fit(d$model, seed)
    else if (is.na(fitter)) do.call(ressel, c(list(d$model, seed = seed, control = control),
                                              if (!is.null(iter)) list(iter = iter),
                                              if (!is.null(warmup)) list(warmup = warmup)))
    else fit_fun(d$model, seed),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }, message = function(m) invokeRestart("muffleMessage")))[["elapsed"]]
  diag <- function(a) {
    s <- suppressWarnings(posterior::summarise_draws(posterior::as_draws_array(a),
                                                      "rhat", "ess_bulk"))
    data.frame(variable = s$variable, rhat = as.numeric(s$rhat),
               ess_bulk = as.numeric(s$ess_bulk))
  }
  sp <- diag(fit$draws)
  cells <- lapply(c("K", if (d$model$run$useZ) "Z", "G"), function(f) diag(cell_array(fit, f)))
  sc <- do.call(rbind, cells)
  kc <- cell_array(fit, "K")
  q <- apply(kc, 3, stats::quantile, c(0.05, 0.95))
  tk <- true_cells(d$model, d$params, "K")
  nd <- do.call(rbind, fit$diagnostics)
  if (keep_fits) {
    dir.create(file.path(out_dir, "fits"), showWarnings = FALSE)
    saveRDS(fit, file.path(out_dir, "fits", sprintf("%s-%d-%s.rds", d$name, seed,
                                                    if (before) "before" else "now")))
  }
  data.frame(
    design = d$name, seed = seed, fitter = if (before) "before" else "now",
    params = d$model$n_params,
    rows = nrow(d$model$data), seconds = t,
    divergent = sum(nd$divergent), kept = nrow(nd),
    rhat_par = max(sp$rhat), ess_par = min(sp$ess_bulk),
    worst_par = sp$variable[which.max(sp$rhat)],
    rhat_cell = max(sc$rhat), ess_cell = min(sc$ess_bulk),
    worst_cell = sc$variable[which.max(sc$rhat)],
    ess_s = min(sp$ess_bulk, sc$ess_bulk) / t,
    covered = sum(q[1, ] <= tk & tk <= q[2, ]), cells = length(tk),
    steps = mean(nd$n_leapfrog),
    eps_min = min(vapply(fit$tuning, `[[`, 0, "step_size")),
    eps_max = max(vapply(fit$tuning, `[[`, 0, "step_size")),
    treedepth_max = mean(nd$treedepth >= fit$tuning[[1]]$max_treedepth),
    warmup = fit$warmup, draws = dim(fit$draws)[1],
    delta = max(vapply(fit$tuning, function(t) t$adapt_delta, 0)),
    warned = length(warnings) > 0,
    warning = paste(substr(warnings, 1, 60), collapse = " | "),
    stringsAsFactors = FALSE)
}

# ---- summary -------------------------------------------------------------------

summarise_panel <- function(rows) {
  if (is.null(rows$fitter)) rows$fitter <- "now"
  by <- split(rows, list(factor(rows$design, unique(rows$design)),
                         factor(rows$fitter, unique(rows$fitter))), drop = TRUE)
  tab <- do.call(rbind, lapply(by, function(r) data.frame(
    design = r$design[1], fitter = r$fitter[1], params = r$params[1], fits = nrow(r),
    fits_divergent = sum(r$divergent > 0), max_divergent = max(r$divergent),
    max_rhat = max(r$rhat_par, r$rhat_cell), min_ess = min(r$ess_par, r$ess_cell),
    rhat_cell = max(r$rhat_cell), ess_cell = min(r$ess_cell),
    ess_s = stats::median(r$ess_s), seconds = stats::median(r$seconds),
    coverage = sum(r$covered) / sum(r$cells),
    eps_ratio = max(r$eps_max / r$eps_min), steps = stats::median(r$steps),
    delta = max(r$delta), draws = max(r$draws), warned = sum(r$warned))))
  rownames(tab) <- NULL
  tab <- tab[order(match(tab$design, unique(rows$design)), tab$fitter), ]
  if (all(c("before", "now") %in% tab$fitter)) {
    now <- tab[tab$fitter == "now", ]
    old <- tab[tab$fitter == "before", ][match(now$design, tab$design[tab$fitter == "before"]), ]
    cat("ESS per second, now / before (medians over seeds):\n")
    print(data.frame(design = now$design, ratio = round(now$ess_s / old$ess_s, 2)),
          row.names = FALSE)
  }
  tab
}

if (identical(which_designs, "summary")) {
  files <- list.files(out_dir, "\\.rds$", full.names = TRUE)
  rows <- do.call(rbind, lapply(files, readRDS))
  rows <- rows[order(match(rows$design, names(designs)), rows$seed), ]
  tab <- summarise_panel(rows)
  print(tab, digits = 3, row.names = FALSE)
  cat(sprintf("\npanel: %d fits, %d with divergences, coverage %.3f, worst R-hat %.4f, min ESS %.0f\n",
              nrow(rows), sum(rows$divergent > 0), sum(rows$covered) / sum(rows$cells),
              max(rows$rhat_par, rows$rhat_cell), min(rows$ess_par, rows$ess_cell)))
  quit(save = "no")
}

if (!length(which_designs) || identical(which_designs, "all")) which_designs <- names(designs)
which_designs <- unlist(strsplit(which_designs, ","))
stopifnot(all(which_designs %in% names(designs)))
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
future::plan(future::sequential)
built <- lapply(designs[which_designs], function(f) f())
jobs <- expand.grid(seed = seeds, design = which_designs, stringsAsFactors = FALSE)
jobs <- rbind(cbind(jobs, before = FALSE), if (baseline) cbind(jobs, before = TRUE))
res <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  d <- built[[jobs$design[j]]]
  r <- one_fit(d, jobs$seed[j], jobs$before[j])
  saveRDS(r, file.path(out_dir, sprintf("%s-%d-%s.rds", r$design, r$seed, r$fitter)))
  r
}, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(res, inherits, TRUE, "try-error")
if (any(bad)) print(res[bad])
rows <- do.call(rbind, res[!bad])
print(rows[, c("design", "seed", "fitter", "draws", "seconds", "divergent", "rhat_par", "ess_par", "worst_par",
               "rhat_cell", "ess_cell", "worst_cell", "ess_s", "covered", "cells",
               "eps_min", "eps_max", "steps")], digits = 3, row.names = FALSE)
cat("\n")
print(summarise_panel(rows), digits = 3, row.names = FALSE)

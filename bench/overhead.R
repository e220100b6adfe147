# The default call's bookkeeping: ressel(model, seed = 1) on the scaling
# design (bench/design.R: single-probe type with attention,
# K ~ participant + condition, Z ~ participant, G ~ participant, set sizes
# 2, 4, 6, 8 x 2 conditions, 30 trials per cell), plan(sequential), one
# core. Per fit: the whole call's wall time, its chains' clocks (warmup and
# sampling of every chain, as the fit records them), their ratio, and the
# convergence check alone on the fit's chains.
#
# The baseline runs in the same process: the convergence check of an
# earlier revision of the package (its R/convergence.R, rule_failures() and
# draws_source(), read with git) put in the package's place for its fits.
# The draws are the same under both checks whenever the two decide alike
# whether to lengthen sampling; the table says how many draws each fit kept.
#
# Arguments (any order):
#   participants=40    the design's participants (several: 40,160; example:
#                      the bundled change_detection data, K ~ condition +
#                      participant, Z ~ participant, G ~ participant)
#   reps=3             fits per check and design (the table shows medians)
#   baseline=2a1d40a   the revision whose check is the baseline (none: no
#                      baseline)
#   seed=1
#   memory             instead: one fit of the first design (under the
#                      baseline's check when baseline= is given), its largest
#                      R-hat and lowest bulk ESS over the parameters and R's
#                      peak memory (gc()'s "max used"); run it under
#                      /usr/bin/time -v for the process's peak resident set
# Run from the package root: Rscript bench/overhead.R participants=40
suppressMessages(library(Ressel))
source(file.path("bench", "design.R"))
args <- commandArgs(TRUE)
sizes <- strsplit(benchArg(args, "participants", smallest("40", "4")), ",")[[1]]
reps <- as.integer(benchArg(args, "reps", smallest("3", "1")))
# the smoke run leaves out the baseline, which needs the repository's history
rev <- benchArg(args, "baseline", smallest("2a1d40a", "none"))
seed <- as.integer(benchArg(args, "seed", "1"))
future::plan("sequential")

# The functions `names` as `file` defines them at revision `rev`.
git_functions <- function(rev, file, names, env) {
  code <- system2("git", c("show", sprintf("%s:%s", rev, file)), stdout = TRUE)
  for (e in parse(text = code)) {
    if (is.call(e) && identical(e[[1]], as.name("<-")) &&
        as.character(e[[2]]) %in% names)
      eval(e, env)
  }
}
baseline_check <- NULL
if (rev != "none") {
  old <- new.env(parent = asNamespace("Ressel"))
  git_functions(rev, "R/convergence.R", c("rule_diagnostics", "cell_failures",
                                          "convergence_failures"), old)
  git_functions(rev, "R/warmup.R", "rule_failures", old)
  git_functions(rev, "R/draws.R", "draws_source", old)
  baseline_check <- old$rule_failures
}
current_check <- Ressel:::rule_failures
use_check <- function(f) utils::assignInNamespace("rule_failures", f, "Ressel")

if ("memory" %in% args) {
  P <- sizes[1]
  model <- ressel_model(scaleDesign(as.integer(P)), K ~ participant + condition,
                        Z ~ participant, G ~ participant)
  # the baseline's check only when one is named
  if (!any(grepl("^baseline=", args))) baseline_check <- NULL
  if (!is.null(baseline_check)) use_check(baseline_check)
  invisible(gc(reset = TRUE))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(ressel(model, seed = seed))
  call <- proc.time()[["elapsed"]] - t0
  n <- model$n_params
  d <- Ressel:::native_diagnostics(fit$draws, list(quantity = seq_len(n), param = seq_len(n),
                                                   coef = rep(1, n)), n, tail = FALSE)
  g <- gc()
  cat(sprintf("%s participants, check %s: %d draws per chain, call %.1f s, chains %.1f s, largest R-hat %.4f, lowest bulk ESS %.0f, R's peak %.0f Mb\n",
              P, if (is.null(baseline_check)) "current" else rev, dim(fit$draws)[1], call,
              sum(fit$time), max(d[, "rhat"]), min(d[, "ess_bulk"]), sum(g[, ncol(g)])))
  quit(save = "no")
}

# One default fit under a check: the call's seconds, the chains' clocks,
# the draws per chain, and the check alone on the fit's chains.
one_fit <- function(model, check) {
  use_check(check)
  on.exit(use_check(current_check))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(suppressMessages(ressel(model, seed = seed)))
  call <- proc.time()[["elapsed"]] - t0
  chains <- lapply(seq_len(fit$chains), function(c) list(draws = t(fit$draws[, c, ])))
  t1 <- proc.time()[["elapsed"]]
  check(model, chains)
  list(call = call, chains = sum(fit$time), kept = dim(fit$draws)[1],
       check = proc.time()[["elapsed"]] - t1, draws = fit$draws)
}

rows <- list()
for (P in sizes) {
  model <- if (P == "example")
    ressel_model(change_detection, K ~ condition + participant, Z ~ participant,
                 G ~ participant)
  else ressel_model(scaleDesign(as.integer(P)), K ~ participant + condition,
                    Z ~ participant, G ~ participant)
  invisible(suppressWarnings(suppressMessages(ressel(model, seed = seed))))  # warm
  checks <- c(if (!is.null(baseline_check)) list(baseline = baseline_check),
              list(current = current_check))
  res <- lapply(checks, function(ch) lapply(seq_len(reps), function(i) one_fit(model, ch)))
  for (nm in names(res)) {
    r <- res[[nm]]
    med <- function(v) stats::median(vapply(r, `[[`, 0, v))
    rows[[length(rows) + 1L]] <- data.frame(
      participants = P, check = nm, kept = r[[1]]$kept, call = med("call"),
      chains = med("chains"), ratio = stats::median(vapply(r, function(x) x$call / x$chains, 0)),
      check_s = med("check"))
  }
  if (length(res) == 2L)
    cat(sprintf("%s participants: draws identical under both checks: %s\n", P,
                identical(res$baseline[[1]]$draws, res$current[[1]]$draws)))
}
tab <- do.call(rbind, rows)
if (!is.null(baseline_check)) {
  base <- tab[tab$check == "baseline", ]
  tab$check_vs_baseline <- tab$check_s / base$check_s[match(tab$participants, base$participants)]
}
print(tab, digits = 3, row.names = FALSE)

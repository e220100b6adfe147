# The level updates between no-U-turn transitions (control$local_updates)
# against the default fit, on the scaling design (scale.R: single-probe type
# with attention, K ~ condition + participant, Z ~ participant,
# G ~ participant, set sizes 2, 4, 6, 8 x 2 conditions), side by side in one
# process: 4 chains of 1,000 warmup + 1,000 draws (iter=), plan(sequential).
#
# Per fit: the minimum bulk ESS over the parameters and which parameter it
# is, per 1,000 gradients (the native count: every trajectory step, the
# point's fresh evaluation after a sweep, and the sweep's row evaluations
# counted as gradients in proportion to the rows) and per second of the
# chains' clocks (warmup included), steps per draw, the largest R-hat, and
# the ratios of each variant to the default of the same design and seed.
#
#   Rscript bench/local_updates.R sizes=40,160 seeds=1,2 variants=off,K,KZG,pair
#   Rscript bench/local_updates.R sizes=160 iter=default   (the fits' own length)
suppressPackageStartupMessages(library(Ressel))
source(file.path("bench", "design.R"))
future::plan(future::sequential)
invisible(loadNamespace("posterior"))
args <- commandArgs(TRUE)
value <- benchValue
numbers <- benchNumbers
sizes <- numbers(value("sizes", smallest("40", "4")))
seeds <- numbers(value("seeds", "1"))
variants <- strsplit(value("variants", "off,K"), ",")[[1]]
# iter=default: ressel()'s own, which samples longer while its convergence
# check fails
iter <- value("iter", smallest("2000", "200"))
iter <- if (identical(iter, "default")) NULL else as.integer(iter)
# pair: the K and Z levels together (local_updates = "KZ")
families <- function(v)
  if (v == "off") FALSE else if (v == "pair") "KZ" else strsplit(v, "")[[1]]

one_fit <- function(model, seed, v) {
  t <- system.time(fit <- suppressMessages(suppressWarnings(do.call(ressel, c(
    list(model, chains = 4, seed = seed, control = list(local_updates = families(v))),
    if (!is.null(iter)) list(iter = iter))))))[["elapsed"]]
  ess <- apply(fit$draws, 3, posterior::ess_bulk)
  rhat <- apply(fit$draws, 3, posterior::rhat)
  g <- sum(vapply(fit$tuning, function(t) sum(t$gradients), 0))
  secs <- sum(fit$time)
  d <- do.call(rbind, fit$diagnostics)
  data.frame(variant = v, draws = dim(fit$draws)[1], min_ess = round(min(ess)),
             worst = names(ess)[which.min(ess)],
             ess_per_kgrad = 1000 * min(ess) / g, ess_per_s = min(ess) / secs,
             steps = mean(d$n_leapfrog), divergent = sum(d$divergent),
             max_rhat = round(max(rhat), 4), chain_s = round(secs, 1), wall_s = round(t, 1))
}

out <- NULL
for (P in sizes) for (seed in seeds) {
  model <- ressel_model(scaleDesign(P, "standard"), K ~ condition + participant,
                        Z ~ participant, G ~ participant)
  rows <- do.call(rbind, lapply(variants, function(v) one_fit(model, seed, v)))
  rows$grad_ratio <- rows$ess_per_kgrad / rows$ess_per_kgrad[1]
  rows$time_ratio <- rows$ess_per_s / rows$ess_per_s[1]
  rows <- cbind(participants = P, seed = seed, rows)
  print(rows, digits = 3, row.names = FALSE)
  out <- rbind(out, rows)
}
cat("\nAll designs:\n")
print(out, digits = 3, row.names = FALSE)

# Sampling whole-display data across the energy's jumps (RNutsSampler), on
# the 320-row design (benchDesign(40): 40 participants x set sizes 2, 4, 6,
# 8 x 2 conditions; K, Z, G participant effects and a K condition effect;
# 125 parameters) with the capacities spread across the set sizes: K grand
# mean 4.5, participant K levels evenly from -3 to 3, so the participants'
# capacities run from 1.5 to 7.5. Counts are simulated at these parameters
# in the whole-display type (1), and, for the baseline, in the single-probe
# type (0) on the same design.
#
# Each configuration runs 4 chains (in parallel; the time is the sum of the
# chains' own run times, warmup and their mode search included, as if run
# one after the other) from starts scattered around the simulating
# parameters, every setting at its default unless named. Printed per
# configuration: max R-hat, min and median bulk ESS, min bulk ESS per
# second, reflections and refractions per iteration (sampling), leapfrog
# steps per draw, step size, divergences, gradients in warmup (mode search
# included) and in sampling; and the ratio of min bulk ESS per
# second against the single-probe fit in the same process.
#   R CMD INSTALL . && Rscript bench/boundaries.R [smoke=1]
library(Ressel)
library(posterior)
library(parallel)

source(file.path("bench", "design.R"))  # run from the package root

nChains <- smallest(4L, 2L)
nWarmup <- as.integer(Sys.getenv("BOUNDARIES_WARMUP", smallest("500", "20")))
nIterations <- smallest(1000L, 20L)

runConfig <- function(d, settings, label) {
  model <- unname(d[modelNames])
  n <- length(d$params)
  set.seed(11)
  starts <- lapply(seq_len(nChains), function(k) d$params + rnorm(n, 0, 0.2))
  runs <- mclapply(seq_len(nChains), function(k) {
    set.seed(100 + k)
    nuts(model, starts[[k]], nWarmup, nIterations, settings)
  }, mc.cores = nChains)
  seconds <- sum(vapply(runs, function(r) r$timing[["total"]], 0))
  draws <- aperm(simplify2array(lapply(runs, function(r) t(r$draws))), c(1, 3, 2))
  ess <- apply(draws, 3, ess_bulk)
  rhat <- apply(draws, 3, posterior::rhat)
  sampling <- function(field) unlist(lapply(runs, function(r) r[[field]][-seq_len(nWarmup)]))
  out <- c(maxRhat = max(rhat), minEss = min(ess), medianEss = median(ess),
           essPerSecond = min(ess) / seconds, seconds = seconds,
           reflections = mean(sampling("nReflections")),
           refractions = mean(sampling("nRefractions")),
           leapfrog = mean(sampling("nLeapfrog")), divergent = sum(sampling("divergent")),
           stepSize = mean(vapply(runs, `[[`, 0, "stepSize")),
           gradientsWarmup = sum(vapply(runs, `[[`, 0, "gradientsWarmup")),
           gradientsSampling = sum(vapply(runs, `[[`, 0, "gradientsSampling")))
  cat(sprintf(paste0("%-44s max R-hat %.3f, bulk ESS min %.0f (median %.0f), %.1f /s over %.1f s;",
                     " per iteration %.2f reflections, %.2f refractions, %.1f leapfrog;",
                     " divergences %d, step size %.3f; gradients %.0f warmup, %.0f sampling\n"),
              label, out[["maxRhat"]], out[["minEss"]], out[["medianEss"]],
              out[["essPerSecond"]], out[["seconds"]], out[["reflections"]],
              out[["refractions"]], out[["leapfrog"]], as.integer(out[["divergent"]]),
              out[["stepSize"]], out[["gradientsWarmup"]], out[["gradientsSampling"]]))
  out
}

whole <- spreadDesign(1L)
single <- spreadDesign(0L)
capacities <- whole$params[1] + whole$params[3 + 1:40]
cat(sprintf("320 rows, %d parameters; participant capacities %.1f to %.1f, set sizes 2, 4, 6, 8; %d chains, %d warmup + %d draws\n",
            length(whole$params), min(capacities), max(capacities), nChains, nWarmup, nIterations))
base <- runConfig(single, list(), "single-probe (type 0), NUTS")
results <- list(
  nuts = runConfig(whole, list(), "whole-display, NUTS, with the scheme"),
  nutsOff = runConfig(whole, list(boundaries = 0L), "whole-display, NUTS, without"),
  static = runConfig(whole, list(trajectory = "static", nLeapfrog = 20L),
                     "whole-display, static (20 steps), with"),
  staticOff = runConfig(whole, list(trajectory = "static", nLeapfrog = 20L, boundaries = 0L),
                        "whole-display, static (20 steps), without"))
cat("min bulk ESS per second / the single-probe fit's:\n")
for (k in names(results))
  cat(sprintf("  %-10s %.2f (max R-hat %.3f)\n", k,
              results[[k]][["essPerSecond"]] / base[["essPerSecond"]], results[[k]][["maxRhat"]]))

# The drift's own cost: static trajectories of 20 steps at a fixed step size
# and metric (adapted once on the whole-display data), time per leapfrog
# step with and without the scheme, and on the single-probe data.
set.seed(1)
warm <- nuts(unname(whole[modelNames]), whole$params, smallest(500L, 20L), 10L, list())
fixed <- list(trajectory = "static", nLeapfrog = 20L, stepSize = 0.1, adaptStepSize = 0L,
              adaptMetric = 0L, inverseMetric = warm$inverseMetric)
perStep <- function(d, boundaries) {
  set.seed(2)
  r <- nuts(unname(d[modelNames]), warm$draws[, 10], 0L, smallest(2000L, 20L),
            modifyList(fixed, list(boundaries = boundaries)))
  c(us = 1e6 * r$timing[["total"]] / sum(r$nLeapfrog), events = mean(r$nReflections + r$nRefractions) / 20)
}
costs <- rbind(with = perStep(whole, 1L), without = perStep(whole, 0L), single = perStep(single, 1L))
cat(sprintf("time per leapfrog step: whole-display %.1f us with the scheme (%.2f events per step), %.1f us without; single-probe %.1f us; the drift adds %.0f%%\n",
            costs["with", "us"], costs["with", "events"], costs["without", "us"], costs["single", "us"],
            100 * (costs["with", "us"] / costs["without", "us"] - 1)))

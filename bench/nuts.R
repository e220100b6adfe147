# The no-U-turn kernel (RNutsSampler) on the 320-row design (40 participants
# x set sizes 2, 4, 6, 8 x 2 conditions; K, Z, G participant effects and a K
# condition effect, model type 0 with attention; 125 parameters), against
# the hybrid Monte Carlo kernel of the sampler without covariance blocks with
# a hand-set diagonal mass (1 / pilot variance), step size 0.04 and 40
# leapfrog steps, run in the same process.
#
# Both run 4 chains one after the other from starts near the posterior mode
# (found here with optim, the time counted on the no-U-turn side). The
# no-U-turn chains run with every setting at its default: each starts its
# metric from the curvature at the mode (its own BFGS and finite-difference
# Hessian, counted in its warmup gradients). Printed: minimum and median
# bulk ESS per second (warmup included), R-hat, leapfrog steps per draw,
# step size, divergences, gradients in warmup and in sampling, and the share
# of the run spent in the metric (momentum draws and products with the
# inverse metric) against the energy and gradient. The same comparison runs
# on a covariance-block model; a last table gives the metric's share for
# larger designs with the dense and the diagonal metric, the measurement
# behind the default dense limit.
# NUTS_SETTINGS="list(exact = 1L)" runs the no-U-turn chains on the exact
# evaluation instead of the fast one (vector exp and log).
#   R CMD INSTALL . && Rscript bench/nuts.R [smoke=1]
library(Ressel)
library(posterior)

source(file.path("bench", "design.R"))  # run from the package root

# `model` as for nuts() (bench/design.R): a design or its model arguments.
named <- function(model) {
  if (is.null(names(model))) names(model) <- modelNames
  model
}
hmc <- function(model, start, nIterations, mass, stepSize = 0.04, nLeapfrog = 40L) {
  Ressel:::native_call("QV2_GibbsSamplerNoCov", c(list(
    nIterations = as.integer(nIterations), startValues = start, stepSize = stepSize,
    stepSizeRange = 0, nLeapfrog = nLeapfrog, mass = mass, progressEvery = 0L,
    progressFun = NULL, progressEnv = NULL, storePredicted = 0L, useMetropolis = 0L,
    proposalSd = rep(0.1, length(start)), thin = 1L), named(model)))
}
energy <- function(model, p) Ressel:::native_call("RLogPosteriorNoCov", c(list(params = p), named(model)))
gradient <- function(model, p) Ressel:::native_call("RgradLogPosteriorNoCov", c(list(params = p), named(model)))

# The mode by BFGS on the exact gradient, for the chains' starts.
findMode <- function(model, start, energy, gradient) {
  opt <- optim(start, function(p) energy(model, p), function(p) gradient(model, p),
               method = "BFGS", control = list(maxit = 5000, reltol = 1e-12))
  list(mode = opt$par, counts = opt$counts)
}

essSummary <- function(draws) {  # iterations x chains x parameters
  ess <- apply(draws, 3, ess_bulk)
  rhat <- apply(draws, 3, posterior::rhat)
  c(min = min(ess), median = median(ess), maxRhat = max(rhat))
}

d <- benchDesign(nParticipants = 40L)
stopifnot(length(d$hits) == 320L)
model <- unname(d[modelNames])
n <- length(d$params)
nChains <- 4L
nWarmup <- as.integer(Sys.getenv("NUTS_WARMUP", smallest("300", "30")))
nIterations <- smallest(1000L, 30L)
extra <- eval(parse(text = Sys.getenv("NUTS_SETTINGS", "list()")))

set.seed(1)
tSetup <- system.time(mc <- findMode(model, d$params, energy, gradient))[["elapsed"]]
starts <- lapply(seq_len(nChains), function(k) mc$mode + rnorm(n, 0, 0.1))

# Every setting at its default (the metric starts from the curvature at the
# mode, found natively by each chain); profile times the metric.
settings <- modifyList(list(profile = 1L), extra)
runs <- list()
tNuts <- system.time(for (k in seq_len(nChains))
  runs[[k]] <- nuts(model, starts[[k]], nWarmup, nIterations, settings))[["elapsed"]] + tSetup
drawsNuts <- aperm(simplify2array(lapply(runs, function(r) t(r$draws))), c(1, 3, 2))
sNuts <- essSummary(drawsNuts)
sampling <- function(r, x) x[-seq_len(nWarmup)]
leapfrogPerDraw <- mean(unlist(lapply(runs, function(r) sampling(r, r$nLeapfrog))))
divergences <- sum(unlist(lapply(runs, function(r) sampling(r, r$divergent))))
divergencesWarmup <- sum(unlist(lapply(runs, function(r) r$divergent[seq_len(nWarmup)])))
maxDepthShare <- mean(unlist(lapply(runs, function(r) sampling(r, r$treeDepth) == 10L)))
gradWarm <- sum(vapply(runs, `[[`, 0, "gradientsWarmup"))
gradSamp <- sum(vapply(runs, `[[`, 0, "gradientsSampling"))
timing <- rowSums(vapply(runs, function(r) r$timing[c("total", "metric", "evaluation")],
                         numeric(3)))
accept <- mean(unlist(lapply(runs, function(r) sampling(r, r$acceptStat))))

# Baseline: the specified hybrid kernel, mass from a pilot of the posterior
# variance (here the no-U-turn draws), 200 burn-in and 1000 kept per chain.
mass <- 1 / apply(drawsNuts, 3, function(x) stats::var(as.vector(x)))
nBurn <- smallest(200L, 10L)
hmcRuns <- list()
tHmc <- system.time(for (k in seq_len(nChains))
  hmcRuns[[k]] <- hmc(model, starts[[k]], nBurn + nIterations, mass))[["elapsed"]]
drawsHmc <- aperm(simplify2array(lapply(hmcRuns, function(r) t(r[[1]][, -seq_len(nBurn)]))),
                  c(1, 3, 2))
sHmc <- essSummary(drawsHmc)
hmcAccept <- mean(unlist(lapply(hmcRuns, function(r) diff(r[[2]]) != 0)))

cat(sprintf("320 rows, %d parameters, %d chains run one after the other\n", n, nChains))
cat(sprintf("  mode for the starts: %.2f s (%d energy, %d gradient calls)\n",
            tSetup, mc$counts[1], mc$counts[2]))
cat(sprintf("  NUTS (%d warmup + %d sampling, default settings: dense metric from the curvature at the mode): %.2f s\n",
            nWarmup, nIterations, tNuts))
cat(sprintf("    bulk ESS min %.0f, median %.0f; per second min %.1f, median %.1f; max R-hat %.4f\n",
            sNuts[1], sNuts[2], sNuts[1] / tNuts, sNuts[2] / tNuts, sNuts[3]))
cat(sprintf("    leapfrog steps per draw %.1f, step size %s, mean acceptStat %.3f, divergences %d (warmup %d), at max depth %.3f\n",
            leapfrogPerDraw, paste(sprintf("%.3f", vapply(runs, `[[`, 0, "stepSize")), collapse = "/"),
            accept, divergences, divergencesWarmup, maxDepthShare))
cat(sprintf("    gradients: warmup %.0f, sampling %.0f (min ESS per sampling gradient %.4f)\n",
            gradWarm, gradSamp, sNuts[1] / gradSamp))
cat(sprintf("    time in the metric %.1f%%, in energy + gradient %.1f%% of the chains' time\n",
            100 * timing[2] / timing[1], 100 * timing[3] / timing[1]))
cat(sprintf("  HMC (eps 0.04, 40 leapfrog, mass 1/pilot variance, %d burn-in + %d): %.2f s, acceptance %.2f\n",
            nBurn, nIterations, tHmc, hmcAccept))
cat(sprintf("    bulk ESS min %.0f, median %.0f; per second min %.1f, median %.1f; max R-hat %.4f\n",
            sHmc[1], sHmc[2], sHmc[1] / tHmc, sHmc[2] / tHmc, sHmc[3]))
cat(sprintf("  ratio NUTS / HMC: min bulk ESS per second %.1f, median %.1f\n",
            (sNuts[1] / tNuts) / (sHmc[1] / tHmc), (sNuts[2] / tNuts) / (sHmc[2] / tHmc)))

# The same comparison on the covariance-block model: the participant effects
# on K, Z and G (fixed flags set, so the block alone carries their prior) as
# one 3-dimensional block of 40 units with its means held at 0 (free means
# would trade off against the grand means along a ridge that the
# alternation of parameter and block draws crosses very slowly, whatever the
# kernel: both reach R-hat above 2 in this run length), wishartDf 4. The
# no-U-turn chains start from the curvature at the mode of the energy under
# the block's starting state (precision I, means 0).
if (!nzchar(Sys.getenv("NUTS_SKIP_BLOCKS"))) {
  db <- d
  db$fixedK[1] <- 1L; db$fixedZ[1] <- 1L; db$fixedG[2] <- 1L
  mb <- unname(db[modelNames])
  U <- 40L
  bStart <- matrix(c(3L, 3L + U, 3L + 2L * U), 1)
  bFree <- matrix(0L, 1, 3)
  bState <- list(list(diag(3)), matrix(0, 1, 3), U, 3L, bStart)
  energyB <- function(m, p) do.call(.Call, c(list("RLogPosteriorWithCov", p), m, bState, PACKAGE = "Ressel"))
  gradientB <- function(m, p) do.call(.Call, c(list("RgradLogPosteriorWithCov", p), m, bState, PACKAGE = "Ressel"))
  set.seed(2)
  tSetupB <- system.time(mcB <- findMode(mb, d$params, energyB, gradientB))[["elapsed"]]
  startsB <- lapply(seq_len(nChains), function(k) mcB$mode + rnorm(n, 0, 0.1))
  nutsB <- function(start) {
    do.call(.Call, c(list("RNutsSampler", nWarmup, nIterations, start), mb,
                     list(1L, U, 3L, bStart, bFree, 4, settings, 0L, NULL, NULL),
                     PACKAGE = "Ressel"))
  }
  hmcB <- function(start, massB) {
    do.call(.Call, c(list("QV2_GibbsSampler", nBurn + nIterations, start, 1L, U, 3L, bStart, bFree),
                     mb, list(0.04, 0, 40L, massB, 4, 0L, NULL, NULL, 0L, 0L, rep(0.1, n), 1L),
                     PACKAGE = "Ressel"))
  }
  runsB <- list()
  tNutsB <- system.time(for (k in seq_len(nChains)) runsB[[k]] <- nutsB(startsB[[k]]))[["elapsed"]] + tSetupB
  drawsB <- aperm(simplify2array(lapply(runsB, function(r) t(r$draws))), c(1, 3, 2))
  sB <- essSummary(drawsB)
  massB <- 1 / apply(drawsB, 3, function(x) stats::var(as.vector(x)))
  hmcRunsB <- list()
  tHmcB <- system.time(for (k in seq_len(nChains)) hmcRunsB[[k]] <- hmcB(startsB[[k]], massB))[["elapsed"]]
  drawsHB <- aperm(simplify2array(lapply(hmcRunsB, function(r) t(r[[1]][, -seq_len(nBurn)]))), c(1, 3, 2))
  sHB <- essSummary(drawsHB)
  cat("covariance-block model (participant K, Z, G as one 3-dimensional block of 40 units, means held at 0):\n")
  cat(sprintf("  NUTS: %.2f s; bulk ESS min %.0f, median %.0f; per second min %.1f; max R-hat %.4f; leapfrog per draw %.1f; divergences %d; gradients warmup %.0f, sampling %.0f\n",
              tNutsB, sB[1], sB[2], sB[1] / tNutsB, sB[3],
              mean(unlist(lapply(runsB, function(r) sampling(r, r$nLeapfrog)))),
              sum(unlist(lapply(runsB, function(r) sampling(r, r$divergent)))),
              sum(vapply(runsB, `[[`, 0, "gradientsWarmup")), sum(vapply(runsB, `[[`, 0, "gradientsSampling"))))
  cat(sprintf("  HMC (eps 0.04, 40 leapfrog, mass 1/pilot variance): %.2f s; bulk ESS min %.0f, median %.0f; per second min %.1f; max R-hat %.4f\n",
              tHmcB, sHB[1], sHB[2], sHB[1] / tHmcB, sHB[3]))
  cat(sprintf("  ratio NUTS / HMC: min bulk ESS per second %.1f, median %.1f\n",
              (sB[1] / tNutsB) / (sHB[1] / tHmcB), (sB[2] / tNutsB) / (sHB[2] / tHmcB)))
}

# The metric's share of a leapfrog step as the design grows: short runs at a
# fixed step size, dense and diagonal, profiled.
if (!nzchar(Sys.getenv("NUTS_SKIP_SCALING"))) {
  cat("  metric share of the run, fixed step size 0.02, tree depth 5, 30 iterations:\n")
  for (P in smallest(c(40L, 80L, 160L, 320L), 40L)) {
    dd <- benchDesign(nParticipants = P)
    mm <- unname(dd[modelNames])
    shares <- vapply(c("dense", "diag"), function(metric) {
      r <- nuts(mm, dd$params, 0L, smallest(30L, 3L), list(metric = metric, inverseMetric = "identity",
                                             stepSize = 0.02, maxTreeDepth = 5L,
                                             adaptStepSize = 0L, adaptMetric = 0L, profile = 1L))
      c(r$timing[["metric"]] / r$timing[["total"]], r$timing[["total"]] / sum(r$nLeapfrog) * 1e6)
    }, numeric(2))
    cat(sprintf("    %4d rows, %4d parameters: dense %.1f%% (%.0f us per leapfrog), diagonal %.1f%% (%.0f us)\n",
                length(dd$hits), length(dd$params), 100 * shares[1, 1], shares[2, 1],
                100 * shares[1, 2], shares[2, 2]))
  }
}

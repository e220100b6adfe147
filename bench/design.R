# The benchmarks' designs in the argument layout of the native core: 40
# participants x set sizes 2, 4, 6, 8 x 2 conditions gives the 320-row design.
# The design itself is the tests' (run from the package root).
source(file.path("tests", "testthat", "helper-design.R"))
benchDesign <- example_design

# The model arguments' names in the core's order, and the no-U-turn call,
# are the package's own (R/native.R). `model` is a design or its model
# arguments, unnamed in that order.
modelNames <- Ressel:::run_names
nuts <- function(model, start, nWarmup, nIterations, settings) {
  if (is.null(names(model))) names(model) <- modelNames
  Ressel:::native_call("RNutsSampler", c(
    list(nWarmup = as.integer(nWarmup), nIterations = as.integer(nIterations),
         startValues = start, settings = settings, progressEvery = 0L,
         progressFun = NULL, progressEnv = NULL, wishartDf = 3),
    Ressel:::no_blocks, model))
}

# The 320-row design with the capacities spread across the set sizes: K
# grand mean 4.5 and participant K levels evenly from -3 to 3, so the
# participants' capacities run from 1.5 to 7.5; counts simulated at these
# parameters in the given model type (without touching the caller's stream).
spreadDesign <- function(modelType, nTrials = 30L, seed = 3L) {
  d <- benchDesign(nParticipants = 40L, modelType = modelType)
  P <- 40L
  p <- d$params
  p[1] <- 4.5
  p[3 + seq_len(P)] <- seq(-3, 3, length.out = P)
  resimulate(d, p, nTrials, seed)
}

# The design's counts drawn anew (nTrials per cell, under `seed`, the
# caller's stream left as it was) from the parameters p, which it keeps.
resimulate <- function(d, p, nTrials, seed) {
  d$params <- p
  pr <- Ressel:::native_call("RPredictedProbabilities", c(list(params = p), d))
  oldSeed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(oldSeed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", oldSeed, envir = globalenv()))
  set.seed(seed)
  n <- length(d$hits)
  d$hits <- rbinom(n, nTrials, pr[, 1]); d$misses <- nTrials - d$hits
  d$falseAlarms <- rbinom(n, nTrials, pr[, 2]); d$correctRejections <- nTrials - d$falseAlarms
  d
}

# A script's argument name=value (the last one given), or the default.
benchArg <- function(args, name, default) {
  hit <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (!length(hit)) return(default)
  sub(sprintf("^%s=", name), "", hit[length(hit)])
}
# The script's own name=value argument, and a comma-separated list of
# whole numbers.
benchValue <- function(name, default) benchArg(commandArgs(TRUE), name, default)
benchNumbers <- function(x) as.integer(strsplit(x, ",")[[1]])

# smoke=1 on a script's command line runs it on its smallest setting, to
# see that it still runs (bench/smoke.R); no figure of such a run means
# anything. smallest(full, small) picks a script's setting accordingly.
benchSmoke <- benchArg(commandArgs(TRUE), "smoke", "0") == "1"
smallest <- function(full, small) if (benchSmoke) small else full

# The scaling benchmark's designs (scale.R) as data frames: P participants x
# 2 conditions x 4 set sizes, 30 trials per cell, counts simulated at the
# tests' parameters (K grand mean 3, participant K levels drawn with sd 0.5,
# conditions -0.25 and 0.25; Z grand mean 2, G 0, their levels sd 0.3).
# "standard": set sizes 2, 4, 6, 8, so that nearly every participant's
# capacity lies above 2 (and some above 4): those rows sit on the clamp of K
# at the set size, where the likelihood has a kink, and the lowest
# participants' posteriors straddle it.
# "kinkfree": the same structure with the K grand mean at 3.5, the
# participant K levels shrunk to sd 0.35 (the same draws times 0.7) and set
# sizes 1, 7, 9, 11: the true capacities (2.2 to 5.1 over 640 participants)
# lie at least 1.2 above 1 and 1.9 below 7, so the rows of set size 1 are
# always clamped (they identify the attention, as the rows of set size 2 do
# in the standard design) and the others never, and the posterior keeps off
# every kink.
# "noclamp": set sizes 6, 8, 10, 12 at the standard K grand mean and the
# shrunk spread (capacities 1.7 to 4.6): no row is ever clamped. In the
# single-probe model H and F then depend on attention and capacity only
# through a K / N, so each participant's attention is fixed by the prior
# alone (a ridge along a K = const), which makes it no fair twin.
scaleDesigns <- list(
  standard = list(sizes = c(2L, 4L, 6L, 8L), K = 3, spread = 1),
  kinkfree = list(sizes = c(1L, 7L, 9L, 11L), K = 3.5, spread = 0.7),
  noclamp = list(sizes = c(6L, 8L, 10L, 12L), K = 3, spread = 0.7))
scaleDesign <- function(P, design = "standard", nTrials = 30L, seed = 1L) {
  s <- scaleDesigns[[design]]
  if (is.null(s)) stop("design must be one of ", paste(names(scaleDesigns), collapse = ", "))
  d <- benchDesign(nParticipants = P, setSizes = s$sizes, nTrials = nTrials, seed = seed)
  if (design != "standard") {
    p <- d$params
    p[1] <- s$K
    p[3 + seq_len(P)] <- s$spread * p[3 + seq_len(P)]
    d <- resimulate(d, p, nTrials, seed)
  }
  grid <- expand.grid(setSize = s$sizes, condition = 1:2, participant = seq_len(P))
  data.frame(participant = sprintf("p%04d", grid$participant),
             condition = sprintf("c%d", grid$condition),
             setSize = grid$setSize, hits = d$hits, misses = d$misses,
             falseAlarms = d$falseAlarms, correctRejections = d$correctRejections)
}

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

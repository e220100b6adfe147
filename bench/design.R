# The benchmarks' designs in the argument layout of the native core: 40
# participants x set sizes 2, 4, 6, 8 x 2 conditions gives the 320-row design.
# The design itself is the tests' (run from the package root).
source(file.path("tests", "testthat", "helper-design.R"))
benchDesign <- exampleDesign

# The 26 model arguments in the native order, and the block arguments of a
# model without covariance blocks, as RNutsSampler takes them.
modelNames <- c("hits", "misses", "falseAlarms", "correctRejections", "setSize",
                "levelIndex", "effectWeight", "levelsK", "centerK", "fixedK",
                "levelsZ", "centerZ", "fixedZ", "levelsG", "centerG", "fixedG",
                "igShape", "igRate", "priorMeanK", "priorVarK", "priorMeanZ",
                "priorVarZ", "priorMeanG", "priorVarG", "useZ", "modelType")
noBlocks <- list(0L, integer(0), integer(0), matrix(0L, 0, 0), matrix(0L, 0, 0), 3)
nuts <- function(model, start, nWarmup, nIterations, settings) {
  do.call(.Call, c(list("RNutsSampler", as.integer(nWarmup), as.integer(nIterations), start),
                   model, noBlocks, list(settings, 0L, NULL, NULL), PACKAGE = "Ressel"))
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
  pr <- .Call("RPredictedProbabilities", p, d$hits, d$misses, d$falseAlarms,
              d$correctRejections, d$setSize, d$levelIndex, d$effectWeight,
              d$levelsK, d$levelsZ, d$levelsG, d$useZ, d$modelType, PACKAGE = "Ressel")
  oldSeed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(oldSeed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", oldSeed, envir = globalenv()))
  set.seed(seed)
  n <- length(d$hits)
  d$hits <- rbinom(n, nTrials, pr[, 1]); d$misses <- nTrials - d$hits
  d$falseAlarms <- rbinom(n, nTrials, pr[, 2]); d$correctRejections <- nTrials - d$falseAlarms
  d
}

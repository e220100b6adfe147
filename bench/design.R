# The benchmarks' designs in the argument layout of the native core: 40
# participants x set sizes 2, 4, 6, 8 x 2 conditions gives the 320-row design.
benchDesign <- function(nParticipants = 4L, setSizes = c(2L, 4L, 6L, 8L),
                        nConditions = 2L, nTrials = 30L,
                        modelType = 0L, useZ = 1L, seed = 1L) {
  stopifnot(nParticipants >= 1, length(setSizes) >= 1, nConditions >= 1)
  nParticipants <- as.integer(nParticipants)
  nConditions <- as.integer(nConditions)
  useZ <- as.integer(useZ)
  grid <- expand.grid(setSize = as.integer(setSizes),
                      condition = seq_len(nConditions),
                      participant = seq_len(nParticipants))
  nRows <- nrow(grid)
  levelIndex <- cbind(grid$participant, grid$participant, grid$condition)
  storage.mode(levelIndex) <- "integer"
  effectWeight <- matrix(1, nRows, 3L)
  levelsK <- c(nParticipants, 0L, nConditions)
  levelsZ <- c(if (useZ) nParticipants else 0L, 0L, 0L)
  levelsG <- c(0L, nParticipants, 0L)

  design <- list(
    hits = integer(nRows), misses = integer(nRows),
    falseAlarms = integer(nRows), correctRejections = integer(nRows),
    setSize = grid$setSize, levelIndex = levelIndex,
    effectWeight = effectWeight,
    levelsK = as.integer(levelsK), centerK = integer(3), fixedK = integer(3),
    levelsZ = as.integer(levelsZ), centerZ = integer(3), fixedZ = integer(3),
    levelsG = as.integer(levelsG), centerG = integer(3), fixedG = integer(3),
    igShape = 1, igRate = 1, priorMeanK = 3, priorVarK = 10,
    priorMeanZ = 2, priorVarZ = 10, priorMeanG = 0, priorVarG = 10,
    useZ = useZ, modelType = as.integer(modelType))

  # Simulate counts without touching the caller's random stream.
  oldSeed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(oldSeed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", oldSeed, envir = globalenv()))
  set.seed(seed)
  params <- c(3, if (useZ) 2, 0,
              stats::rnorm(nParticipants, 0, 0.5),
              if (useZ) stats::rnorm(nParticipants, 0, 0.3),
              stats::rnorm(nParticipants, 0, 0.3),
              seq(-0.25, 0.25, length.out = nConditions))
  p <- .Call("RPredictedProbabilities", params, design$hits, design$misses,
             design$falseAlarms, design$correctRejections, design$setSize,
             design$levelIndex, design$effectWeight, design$levelsK,
             design$levelsZ, design$levelsG, design$useZ, design$modelType,
             PACKAGE = "Ressel")
  design$hits <- stats::rbinom(nRows, nTrials, p[, 1])
  design$misses <- as.integer(nTrials) - design$hits
  design$falseAlarms <- stats::rbinom(nRows, nTrials, p[, 2])
  design$correctRejections <- as.integer(nTrials) - design$falseAlarms
  design$params <- params
  design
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

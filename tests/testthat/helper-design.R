# A simulated design in the argument layout of the native core, for the
# tests that need a realistic chain.
example_design <- function(nParticipants = 4L, setSizes = c(2L, 4L, 6L, 8L),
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
  p <- Ressel:::native_call("RPredictedProbabilities", c(list(params = params), design))
  design$hits <- stats::rbinom(nRows, nTrials, p[, 1])
  design$misses <- as.integer(nTrials) - design$hits
  design$falseAlarms <- stats::rbinom(nRows, nTrials, p[, 2])
  design$correctRejections <- as.integer(nTrials) - design$falseAlarms
  design$params <- params
  design
}


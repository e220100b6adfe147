# Shared fixtures: random designs in the native argument layout, and a plain-R
# computation of the model that does not share code with the C++ core.

# The model arguments' names and order are the package's own (R/native.R).
model_arg_names <- Ressel:::run_names

# A random design. levels* give each effect's block sizes per family (0 = the
# effect does not enter). The level index of an effect is drawn within the
# smallest block it enters, so every family's index is valid.
random_design <- function(nRows = 12L, levelsK = c(3L, 2L), levelsZ = c(0L, 2L),
                         levelsG = c(3L, 0L), useZ = 1L, modelType = 0L,
                         weights = TRUE, setSizes = c(2L, 3L, 4L, 6L, 8L),
                         nTrials = 20L) {
  nEffects <- length(levelsK)
  if (!useZ) levelsZ <- integer(nEffects)
  levelIndex <- matrix(1L, nRows, nEffects)
  for (j in seq_len(nEffects)) {
    entered <- c(levelsK[j], if (useZ) levelsZ[j], levelsG[j])
    entered <- entered[entered > 0]
    if (length(entered)) levelIndex[, j] <- sample.int(min(entered), nRows, TRUE)
  }
  effectWeight <- matrix(if (weights) round(runif(nRows * nEffects, 0.5, 1.5), 2)
                         else 1, nRows, nEffects)
  hits <- sample.int(nTrials + 1L, nRows, TRUE) - 1L
  falseAlarms <- sample.int(nTrials + 1L, nRows, TRUE) - 1L
  list(
    hits = hits, misses = nTrials - hits,
    falseAlarms = falseAlarms, correctRejections = nTrials - falseAlarms,
    setSize = sample(as.integer(setSizes), nRows, TRUE),
    levelIndex = levelIndex, effectWeight = effectWeight,
    levelsK = as.integer(levelsK), centerK = integer(nEffects), fixedK = integer(nEffects),
    levelsZ = as.integer(levelsZ), centerZ = integer(nEffects), fixedZ = integer(nEffects),
    levelsG = as.integer(levelsG), centerG = integer(nEffects), fixedG = integer(nEffects),
    igShape = 2, igRate = 1.5, priorMeanK = 3, priorVarK = 4,
    priorMeanZ = 1, priorVarZ = 2, priorMeanG = -0.5, priorVarG = 3,
    useZ = as.integer(useZ), modelType = as.integer(modelType))
}

# Number of parameters of a design's layout.
layout_length <- function(d) {
  (if (d$useZ) 3L else 2L) + sum(d$levelsK) + (if (d$useZ) sum(d$levelsZ) else 0L) +
    sum(d$levelsG)
}

# Start positions (1-based) of every effect's blocks, written independently
# of the C++ walk: concatenate the block lengths and take cumulative sums.
layout_starts <- function(d) {
  nEffects <- length(d$levelsK)
  sizes <- rbind(d$levelsK, if (d$useZ) d$levelsZ else 0L, d$levelsG)
  ends <- (if (d$useZ) 3L else 2L) + cumsum(as.vector(sizes))
  starts <- matrix(ends - as.vector(sizes) + 1L, 3L)
  starts[sizes == 0] <- NA
  dimnames(starts) <- list(c("K", "Z", "G"), NULL)
  starts
}

random_params <- function(d, sdLevels = 0.4) {
  p <- rnorm(layout_length(d), 0, sdLevels)
  p[1] <- runif(1, 1, 5)
  if (d$useZ) p[2] <- rnorm(1, 1, 0.5)
  p
}

# Linear predictors of every row, vectorised over rows.
ref_predictors <- function(params, d) {
  n <- nrow(d$levelIndex)
  starts <- layout_starts(d)
  K <- rep(params[1], n)
  Z <- rep(if (d$useZ) params[2] else 0, n)
  G <- rep(params[if (d$useZ) 3 else 2], n)
  for (j in seq_along(d$levelsK)) {
    l <- d$levelIndex[, j]
    w <- d$effectWeight[, j]
    if (!is.na(starts["K", j])) K <- K + w * params[starts["K", j] + l - 1]
    if (!is.na(starts["Z", j])) Z <- Z + w * params[starts["Z", j] + l - 1]
    if (!is.na(starts["G", j])) G <- G + w * params[starts["G", j] + l - 1]
  }
  list(K = K, Z = Z, G = G)
}

ref_probabilities <- function(params, d) {
  lp <- ref_predictors(params, d)
  N <- d$setSize
  Kc <- pmin(pmax(lp$K, 0), N)
  dd <- Kc / N
  g <- plogis(lp$G)
  a <- if (d$useZ) plogis(lp$Z) else rep(1, length(N))
  gt <- ifelse(lp$K > N, 0, g)
  q <- ifelse(Kc > N - 1, 1, 1 - (1 - Kc / N) * (1 - Kc / (N - 1)))
  H <- switch(d$modelType + 1,
              a * dd + (1 - a) * g + a * (1 - dd) * g,
              a * dd + (1 - a) * g + a * (1 - dd) * g,
              a * q + (1 - a) * g + a * (1 - q) * g)
  F <- switch(d$modelType + 1,
              (1 - a) * g + a * (1 - dd) * g,
              (1 - a) * g + a * gt,
              (1 - a) * g + a * (1 - dd) * g)
  cbind(H, F)
}

# Binomial log likelihood without coefficients; a zero count adds nothing.
ref_log_lik <- function(params, d) {
  p <- ref_probabilities(params, d)
  term <- function(count, prob) ifelse(count == 0, 0, count * log(prob))
  sum(term(d$hits, p[, 1]) + term(d$misses, 1 - p[, 1]) +
        term(d$falseAlarms, p[, 2]) + term(d$correctRejections, 1 - p[, 2]))
}

call_log_lik <- function(params, d) {
  Ressel:::native_call("RLogLikelihood", c(list(params = params), d))
}

call_predicted <- function(params, d) {
  Ressel:::native_call("RPredictedProbabilities", c(list(params = params), d))
}

# The model arguments in the core's order, unnamed, for the tests that put
# malformed arguments in their places.
model_args <- function(d) unname(d[model_arg_names])

# A design with one row, for hand-computed edge values.
one_row <- function(setSize = 4L, counts = c(3L, 1L, 1L, 3L), modelType = 0L,
                   useZ = 0L) {
  list(hits = counts[1], misses = counts[2], falseAlarms = counts[3],
       correctRejections = counts[4], setSize = as.integer(setSize),
       levelIndex = matrix(integer(0), 1, 0), effectWeight = matrix(0, 1, 0),
       levelsK = integer(0), centerK = integer(0), fixedK = integer(0),
       levelsZ = integer(0), centerZ = integer(0), fixedZ = integer(0),
       levelsG = integer(0), centerG = integer(0), fixedG = integer(0),
       igShape = 2, igRate = 1.5, priorMeanK = 3, priorVarK = 4,
       priorMeanZ = 1, priorVarZ = 2, priorMeanG = -0.5, priorVarG = 3,
       useZ = as.integer(useZ), modelType = as.integer(modelType))
}

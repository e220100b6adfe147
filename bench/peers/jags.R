# The JAGS engine of bench/peers.R (sourced by it, after its design helpers):
# bench/peers/change_detection.jags with the level variances as explicit
# nodes, one model per chain in forked processes, JAGS's own adaptation as
# the warmup.

# The design in the JAGS program's terms: per row and effect the position
# read for K, Z and G (nParams + 1, the zero slot, where unused), the grand
# means, the variance blocks and the covariance-block units. NULL when the
# design has what the program does not express (centred blocks, fixed
# blocks outside a covariance block).
jagsData <- function(d) {
  st <- blockStarts(d)
  np <- d$nParams
  nE <- ncol(d$levelIndex)
  zero <- np + 1L
  slot <- function(family, levels, use = TRUE) {
    pos <- matrix(zero, length(d$hits), nE)
    w <- matrix(0, length(d$hits), nE)
    for (j in seq_len(nE)) if (levels[j] > 0 && use) {
      pos[, j] <- st[j, family] + d$levelIndex[, j] - 1L
      w[, j] <- d$effectWeight[, j]
    }
    list(pos = pos, w = w)
  }
  k <- slot("K", d$levelsK); z <- slot("Z", d$levelsZ, d$useZ != 0); g <- slot("G", d$levelsG)
  b <- d$block
  inBlock <- if (is.null(b)) integer(0) else
    as.vector(outer(seq_len(b$units), b$start, `+`))  # 1-based
  levelPos <- integer(0); levelBlock <- integer(0); nVar <- 0L
  for (j in seq_len(nE)) for (f in c("K", "Z", "G")) {
    n <- d[[paste0("levels", f)]][j]
    if (n == 0 || (f == "Z" && !d$useZ)) next
    pos <- st[j, f] + seq_len(n) - 1L
    if (d[[paste0("fixed", f)]][j]) {
      if (!all(pos %in% inBlock)) return(NULL)
      next
    }
    if (d[[paste0("center", f)]][j]) return(NULL)
    nVar <- nVar + 1L
    levelPos <- c(levelPos, pos); levelBlock <- c(levelBlock, rep(nVar, n))
  }
  grandPos <- c(1L, if (d$useZ) 2L, if (d$useZ) 3L else 2L)
  D <- if (is.null(b)) 1L else b$dim
  unitPos <- array(0L, c(if (is.null(b)) 0L else 1L, if (is.null(b)) 0L else b$units, D))
  if (!is.null(b)) for (kk in seq_len(D)) unitPos[1, , kk] <- b$start[kk] + seq_len(b$units)
  data <- list(
    nRows = length(d$hits), nEffects = nE, nParams = np, N = d$setSize,
    hits = d$hits, falseAlarms = d$falseAlarms,
    nChange = d$hits + d$misses, nSame = d$falseAlarms + d$correctRejections,
    posK = k$pos, wK = k$w, posZ = z$pos, wZ = z$w, posG = g$pos, wG = g$w,
    gmK = 1L, gmZ = if (d$useZ) 2L else zero, gmG = if (d$useZ) 3L else 2L,
    useZ = as.integer(d$useZ != 0), is1 = as.integer(d$modelType == 1),
    is2 = as.integer(d$modelType == 2),
    nGrand = length(grandPos), grandPos = grandPos,
    grandMean = c(d$priorMeanK, if (d$useZ) d$priorMeanZ, d$priorMeanG),
    grandPrec = 1 / c(d$priorVarK, if (d$useZ) d$priorVarZ, d$priorVarG),
    nVarBlocks = nVar, igShape = d$igShape, igRate = d$igRate,
    nLevels = length(levelPos), levelPos = levelPos, levelBlock = levelBlock,
    nBlocks = if (is.null(b)) 0L else 1L)
  if (!is.null(b))
    data <- c(data, list(D = D, identity = diag(D), wishartDf = b$wishartDf,
                         blockUnits = array(b$units, 1), unitPos = unitPos,
                         meanFree = matrix(as.numeric(b$meanFree), 1)))
  data
}

jagsChain <- function(d, data, chain) {
  file <- file.path("bench", "peers", "change_detection.jags")
  inits <- list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 100L + chain)
  t0 <- proc.time()[["elapsed"]]
  m <- rjags::jags.model(file, data = data, inits = inits, n.chains = 1, n.adapt = 0,
                         quiet = TRUE)
  t1 <- proc.time()[["elapsed"]]
  # JAGS's own tuning: the adaptive phase of its samplers
  invisible(suppressWarnings(rjags::adapt(m, nWarmup, end.adaptation = TRUE)))
  t2 <- proc.time()[["elapsed"]]
  monitor <- c("theta", if (!is.null(d$block)) "Lambda")
  s <- rjags::coda.samples(m, monitor, n.iter = nKeep, progress.bar = "none")[[1]]
  t3 <- proc.time()[["elapsed"]]
  x <- s[, sprintf("theta[%d]", seq_len(d$nParams)), drop = FALSE]
  if (!is.null(d$block)) {
    ij <- precisionNames(d$block$dim)$index
    x <- cbind(x, s[, sprintf("Lambda[1,%d,%d]", ij[, 1], ij[, 2]), drop = FALSE])
  }
  list(draws = unclass(x)[, , drop = FALSE],
       time = c(compile = t1 - t0, warmup = t2 - t1, sampling = t3 - t2))
}

jagsRun <- function(d) {
  data <- jagsData(d)
  if (is.null(data)) return(NULL)
  chains <- mclapply(seq_len(nChains), function(k) jagsChain(d, data, k),
                     mc.cores = nChains, mc.set.seed = FALSE)
  failed <- vapply(chains, inherits, TRUE, "try-error")
  if (any(failed)) stop(chains[[which(failed)[1]]])
  draws <- aperm(simplify2array(lapply(chains, `[[`, "draws")), c(1, 3, 2))
  dimnames(draws) <- list(NULL, NULL, variableNames(d))
  tm <- do.call(rbind, lapply(chains, `[[`, "time"))
  list(draws = draws, time = tm[, c("warmup", "sampling"), drop = FALSE], wall = NA_real_,
       compile = mean(tm[, "compile"]), divergent = 0L, note = "default samplers")
}


# Ressel against the general-purpose samplers researchers use instead for
# this model: Stan's NUTS (rstan) and JAGS (rjags), on the same posterior.
# The peers' programs are bench/peers/change_detection.stan (minus Ressel's
# energy over the same parameter vector), its vectorised form
# bench/peers/change_detection_vectorised.stan (the linear predictors once
# per distinct cell by multi-indexing, one scalar loop over rows, one
# vectorised binomial call per count pair: what a Stan user after speed
# would write, under half the original's cost per gradient), run with
# Stan's default diagonal metric and with its dense one (metric =
# "dense_e"), and bench/peers/change_detection.jags (the level variances as
# explicit nodes).
#
# Designs: the 320-row design of the other benchmarks (type 0 with attention,
# participant effects on K, Z, G, a condition effect on K); a type-1 design
# whose capacities lie near the set sizes, where the energy jumps at K = N;
# the 320-row design with the participant K, Z, G levels as one covariance
# block.
#
# Before timing, Stan's log density is compared with minus Ressel's energy at
# a few points; after the runs, the posterior means of the cell capacities of
# every peer are compared with Ressel's in units of their Monte Carlo error.
#
# Every engine runs 4 chains in parallel, one chain per core, with its own
# default tuning and the same number of kept draws. Per chain the warmup and
# sampling times are each engine's own clocks; ESS/s is the bulk ESS of the 4
# chains over the chains' summed warmup + sampling seconds (per core-second).
#   apt-get install r-cran-rstan r-cran-rjags jags
#   tools/dev-install.sh /tmp/lib && R_LIBS=/tmp/lib Rscript bench/peers.R
# Optional arguments: warmup=1000 keep=1000 (per chain),
# engines=ressel,stan,stan_vec,stan_vec_dense,jags, designs=type0,type1,cov.
suppressPackageStartupMessages({
  library(Ressel)
  library(posterior)
  library(parallel)
})
source(file.path("bench", "design.R"))  # run from the package root

args <- commandArgs(trailingOnly = TRUE)
argValue <- function(name, default) {
  hit <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^", name, "="), "", hit[length(hit)]) else default
}
nWarmup <- as.integer(argValue("warmup", 1000))
nKeep <- as.integer(argValue("keep", 1000))
engines <- strsplit(argValue("engines", "ressel,stan,stan_vec,stan_vec_dense,jags"), ",")[[1]]
designNames <- strsplit(argValue("designs", "type0,type1,cov"), ",")[[1]]
nChains <- 4L
set.seed(20261222)


# ---- designs --------------------------------------------------------------

# First position (1-based) of every level block, walking the vector as the
# core lays it out.
blockStarts <- function(d) {
  s <- if (d$useZ) 4L else 3L
  st <- matrix(0L, length(d$levelsK), 3, dimnames = list(NULL, c("K", "Z", "G")))
  for (j in seq_along(d$levelsK)) {
    st[j, "K"] <- s; s <- s + d$levelsK[j]
    st[j, "Z"] <- s; s <- s + d$levelsZ[j]
    st[j, "G"] <- s; s <- s + d$levelsG[j]
  }
  attr(st, "nParams") <- s - 1L
  st
}

# K of every distinct cell as rows of a matrix on the parameter vector.
capacityMatrix <- function(d) {
  st <- blockStarts(d)
  np <- attr(st, "nParams")
  A <- matrix(0, length(d$hits), np)
  A[, 1] <- 1
  for (j in seq_along(d$levelsK)) if (d$levelsK[j] > 0) {
    pos <- st[j, "K"] + d$levelIndex[, j] - 1L
    A[cbind(seq_along(pos), pos)] <- A[cbind(seq_along(pos), pos)] + d$effectWeight[, j]
  }
  unique(A)
}

# Each design is simulated by benchDesign() and then described as a user
# would: a data frame of counts and ressel_model(), with benchDesign's
# hyperparameters. The peers get that model's argument run.
benchModel <- function(sim, label, covariance = NULL) {
  counts <- data.frame(participant = factor(sim$levelIndex[, 1]),
                       condition = factor(sim$levelIndex[, 3]),
                       setSize = sim$setSize, hits = sim$hits, misses = sim$misses,
                       falseAlarms = sim$falseAlarms,
                       correctRejections = sim$correctRejections)
  prior <- ressel_prior(mean_K = sim$priorMeanK, var_K = sim$priorVarK,
                        mean_Z = sim$priorMeanZ, var_Z = sim$priorVarZ,
                        mean_G = sim$priorMeanG, var_G = sim$priorVarG,
                        shape = sim$igShape, rate = sim$igRate)
  model <- ressel_model(counts, K ~ participant + condition, Z ~ participant,
                        G ~ participant, type = sim$modelType, prior = prior,
                        covariance = covariance)
  d <- model$run
  # same rows and parameter layout as the simulation (the simulation
  # splits the participant term into two effects, the model has one)
  stopifnot(identical(d$hits, sim$hits), identical(d$setSize, sim$setSize),
            model$n_params == length(sim$params))
  b <- model$blocks
  if (!is.null(b)) {
    stopifnot(b$nCovBlocks == 1L)
    d$block <- list(units = b$blockUnits, dim = b$blockDims,
                    start = as.vector(b$blockStart), meanFree = as.vector(b$blockMeanFree),
                    wishartDf = b$wishartDf)
  }
  d$params <- sim$params
  d$model <- model
  d$label <- label
  d
}

designs <- list()
if ("type0" %in% designNames)
  designs$type0 <- benchModel(benchDesign(nParticipants = 40L), "320 rows, type 0")
# Type 1 with set sizes 2 to 5 around capacities of 3 +- 0.6: many cells
# have K within a fraction of an item of a set size.
if ("type1" %in% designNames)
  designs$type1 <- benchModel(benchDesign(nParticipants = 20L, setSizes = 2:5, modelType = 1L),
                              "160 rows, type 1, K near N")
# The participant levels of K, Z and G as one 3-dimensional block of 40
# units (the model's defaults: block means held at 0, the grand means carry
# the location; Wishart df = dimension + 1); the block's normal prior
# replaces their variance terms.
if ("cov" %in% designNames)
  designs$cov <- benchModel(benchDesign(nParticipants = 40L), "320 rows, covariance block",
                            covariance = "participant")
for (nm in names(designs)) {
  d <- designs[[nm]]
  d$nParams <- attr(blockStarts(d), "nParams")
  stopifnot(d$nParams == d$model$n_params)
  d$cells <- capacityMatrix(d)
  designs[[nm]] <- d
}

coreEnergy <- function(d, p, precision = NULL, mean = NULL) {
  model <- unname(d[modelNames])
  if (is.null(d$block))
    return(do.call(.Call, c(list("RLogPosteriorNoCov", p), model, PACKAGE = "Ressel")))
  b <- d$block
  do.call(.Call, c(list("RLogPosteriorWithCov", p), model,
                   list(list(precision), matrix(mean, 1), b$units, b$dim,
                        matrix(as.integer(b$start), 1)), PACKAGE = "Ressel"))
}

# Common variable names: theta[i] for the parameter vector, precision[k,l]
# (k <= l) for the block precision.
precisionNames <- function(D) {
  ij <- which(upper.tri(diag(D), diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  list(index = ij, names = sprintf("precision[%d,%d]", ij[, 1], ij[, 2]))
}
variableNames <- function(d) {
  c(sprintf("theta[%d]", seq_len(d$nParams)),
    if (!is.null(d$block)) precisionNames(d$block$dim)$names)
}

# ---- Ressel ---------------------------------------------------------------

# Where the package has no fit function: the native samplers with hybrid
# Monte Carlo, eps 0.04 and 40 leapfrog steps on a mass of 1 / the variance
# of a pilot run, from the package's starting values. Warmup: 150 iterations
# with unit mass and a small step, then 150 on the first pilot's variances.
resselNativeChain <- function(d, chain, seed) {
  set.seed(seed + chain)
  np <- d$nParams
  model <- unname(d[modelNames])
  b <- d$block
  run <- function(n, start, eps, range, mass) {
    kernel <- list(eps, range, 40L, mass)
    tail <- list(0L, NULL, NULL, 0L, 0L, rep(0.01, np), 1L)
    if (is.null(b))
      return(do.call(.Call, c(list("QV2_GibbsSamplerNoCov", as.integer(n), start), model,
                              kernel, tail, PACKAGE = "Ressel")))
    do.call(.Call, c(list("QV2_GibbsSampler", as.integer(n), start, 1L, b$units, b$dim,
                          matrix(as.integer(b$start), 1), matrix(as.integer(b$meanFree), 1)),
                     model, kernel, list(b$wishartDf), tail, PACKAGE = "Ressel"))
  }
  start <- unname(start_values(d$model, chains = nChains, seed = seed)[[chain]])
  t0 <- proc.time()[["elapsed"]]
  pilot <- run(150L, start, 0.004, 0.002, rep(1, np))[[1]]
  v <- apply(pilot[, 76:150], 1, var)
  pilot <- run(150L, pilot[, 150], 0.04, 0, 1 / v)[[1]]
  v <- apply(pilot, 1, var)
  t1 <- proc.time()[["elapsed"]]
  r <- run(nKeep, pilot[, 150], 0.04, 0, 1 / v)
  t2 <- proc.time()[["elapsed"]]
  x <- t(r[[1]])
  if (!is.null(b)) {
    ij <- precisionNames(b$dim)$index
    P <- r[[4]][[1]]
    x <- cbind(x, sapply(seq_len(nrow(ij)), function(k) P[ij[k, 1], ij[k, 2], ]))
  }
  list(draws = x, time = c(warmup = t1 - t0, sampling = t2 - t1),
       accept = mean(colSums(r[[1]][, -1] != r[[1]][, -nKeep]) > 0))
}

resselNative <- function(d) {
  chains <- mclapply(seq_len(nChains), function(k) resselNativeChain(d, k, 1000L),
                     mc.cores = nChains, mc.set.seed = FALSE)
  draws <- aperm(simplify2array(lapply(chains, `[[`, "draws")), c(1, 3, 2))
  dimnames(draws) <- list(NULL, NULL, variableNames(d))
  time <- do.call(rbind, lapply(chains, `[[`, "time"))
  list(draws = draws, time = time, compile = 0,
       note = sprintf("acceptance %.2f, %.0f us per gradient (sampling time / 41 per iteration)",
                      mean(sapply(chains, `[[`, "accept")),
                      1e6 * mean(time[, "sampling"]) / (nKeep * 41)))
}

# The package's default fit: ressel() with its default kernel and tuning,
# chains as futures on 4 local worker processes (one chain per core, as the
# peers run). The draws must come in the model's layout order.
resselFit <- function(d) {
  old <- future::plan(future::multisession, workers = nChains)
  on.exit(future::plan(old))
  # a short fit first, so that the workers' start-up (loading, first calls)
  # stays out of the timed fit
  invisible(suppressWarnings(Ressel::ressel(d$model, chains = nChains, iter = 40L, warmup = 20L,
                                            seed = 2L, progress = FALSE)))
  fit <- suppressWarnings(Ressel::ressel(d$model, chains = nChains, iter = nWarmup + nKeep,
                                         warmup = nWarmup, seed = 1L, progress = FALSE))
  stopifnot(identical(dimnames(fit$draws)[[3]], d$model$parameters$name),
            dim(fit$draws)[1] == nKeep)
  draws <- fit$draws
  if (!is.null(d$block)) {
    # the fit keeps the block covariance; the peers sample its inverse
    D <- d$block$dim
    fam <- d$model$covariance$families
    term <- d$model$covariance$term
    covName <- function(i, j) sprintf("cov[%s:%s,%s]", term, fam[min(i, j)], fam[max(i, j)])
    ij <- precisionNames(D)$index
    prec <- array(NA_real_, c(dim(draws)[1:2], nrow(ij)))
    for (k in seq_len(dim(draws)[1])) for (ch in seq_len(dim(draws)[2])) {
      S <- matrix(0, D, D)
      for (i in 1:D) for (j in 1:D) S[i, j] <- fit$block_draws[k, ch, covName(i, j)]
      P <- chol2inv(chol(S))
      prec[k, ch, ] <- P[ij]
    }
    draws <- abind3(draws, prec)
  }
  dimnames(draws) <- list(NULL, NULL, variableNames(d))
  grad <- sapply(fit$tuning, function(t) if (is.null(t$gradients)) c(NA, NA) else t$gradients)
  leapfrog <- mean(sapply(fit$diagnostics, function(x)
    if (is.null(x$n_leapfrog)) NA else mean(x$n_leapfrog)))
  divergent <- sum(sapply(fit$diagnostics, function(x)
    if (is.null(x$divergent)) 0 else sum(x$divergent)))
  perGradient <- sum(fit$time[, "sampling"]) / sum(grad[2, ])
  note <- sprintf("kernel %s, acceptance %.2f", fit$kernel, mean(unlist(fit$acceptance)))
  if (!is.na(leapfrog))
    note <- sprintf("%s, %d divergent, %.0f leapfrog steps per iteration, %.0f us per gradient, gradients warmup / sampling %.0f / %.0f per chain",
                    note, divergent, leapfrog, 1e6 * perGradient, mean(grad[1, ]), mean(grad[2, ]))
  list(draws = draws, time = fit$time, compile = 0, note = note)
}

# ---- Stan -----------------------------------------------------------------

# The Stan engines: a program and a metric each.
stanEngines <- list(
  stan = list(label = "Stan", file = "change_detection.stan", metric = "diag_e"),
  stan_vec = list(label = "Stan, vectorised", file = "change_detection_vectorised.stan",
                  metric = "diag_e"),
  stan_vec_dense = list(label = "Stan, vectorised, dense metric",
                        file = "change_detection_vectorised.stan", metric = "dense_e"))
stanEngines <- stanEngines[intersect(names(stanEngines), engines)]
haveStan <- length(stanEngines) > 0 && requireNamespace("rstan", quietly = TRUE)
if (length(stanEngines) && !haveStan) message("rstan is not installed: skipping Stan")

stanData <- function(d) {
  b <- d$block
  c(d[modelNames],
    list(nRows = length(d$hits), nEffects = ncol(d$levelIndex), nParams = d$nParams,
         nBlocks = if (is.null(b)) 0L else 1L,
         blockDim = if (is.null(b)) 1L else b$dim,
         blockUnits = if (is.null(b)) integer(0) else array(b$units, 1),
         blockStart = if (is.null(b)) array(0L, c(0, 1)) else matrix(as.integer(b$start) + 1L, 1),
         blockMeanFree = if (is.null(b)) array(0L, c(0, 1)) else matrix(as.integer(b$meanFree), 1),
         wishartDf = if (is.null(b)) 1 else b$wishartDf))
}

stanModels <- list()  # by program file
stanCompile <- function(file) {
  # Debian's BH package is a stub: point rstan at the system's Boost.
  if (!file.exists(rstan::rstan_options("boost_lib")) && dir.exists("/usr/include/boost")) {
    boost <- file.path(tempdir(), "boost-include")
    dir.create(boost, showWarnings = FALSE)
    if (!file.exists(file.path(boost, "boost")))
      file.symlink("/usr/include/boost", file.path(boost, "boost"))
    rstan::rstan_options(boost_lib = boost)
  }
  t <- system.time(m <- rstan::stan_model(file.path("bench", "peers", file),
                                          auto_write = FALSE))[["elapsed"]]
  list(model = m, seconds = t)
}

# Stan's log density on the constrained scale against minus the core's energy
# at points around the simulation truth; with a block, the precision's
# normalising determinant and Wishart prior are added on the core's side.
stanCheck <- function(d, stanModel, nPoints = 5L) {
  sd <- stanData(d)
  probe <- suppressWarnings(rstan::sampling(stanModel$model, data = sd, chains = 1, iter = 1,
                                            algorithm = "Fixed_param", refresh = 0))
  b <- d$block
  diffs <- sapply(seq_len(nPoints), function(k) {
    p <- d$params + rnorm(d$nParams, 0, 0.2)
    if (is.null(b)) {
      pars <- list(theta = p, blockPrecision = array(0, c(0, 1, 1)), freeMean = numeric(0))
      core <- -coreEnergy(d, p)
    } else {
      L <- stats::rWishart(1, b$wishartDf + b$units, diag(b$dim) / b$units)[, , 1]
      mu <- rnorm(b$dim) * b$meanFree
      pars <- list(theta = p, blockPrecision = array(L, c(1, b$dim, b$dim)),
                   freeMean = mu[b$meanFree != 0])
      logDet <- as.numeric(determinant(L)$modulus)
      core <- -coreEnergy(d, p, L, mu) + b$units / 2 * logDet +
        (b$wishartDf - b$dim - 1) / 2 * logDet - sum(diag(L)) / 2
    }
    lp <- rstan::log_prob(probe, rstan::unconstrain_pars(probe, pars), adjust_transform = FALSE)
    lp - core
  })
  c(spread = diff(range(diffs)), scale = abs(mean(diffs)))
}

stanRun <- function(d, engine) {
  stanModel <- stanModels[[engine$file]]
  fit <- rstan::sampling(stanModel$model, data = stanData(d), chains = nChains,
                         cores = nChains, iter = nWarmup + nKeep, warmup = nWarmup,
                         seed = 1L, refresh = 0, control = list(metric = engine$metric))
  theta <- as.array(fit, pars = "theta")
  draws <- theta
  if (!is.null(d$block)) {
    ij <- precisionNames(d$block$dim)$index
    pn <- sprintf("blockPrecision[1,%d,%d]", ij[, 1], ij[, 2])
    draws <- abind3(theta, as.array(fit, pars = pn))
  }
  dimnames(draws) <- list(NULL, NULL, variableNames(d))
  tm <- rstan::get_elapsed_time(fit)
  sp <- rstan::get_sampler_params(fit, inc_warmup = FALSE)
  divergent <- sum(sapply(sp, function(s) sum(s[, "divergent__"])))
  leapfrog <- mean(sapply(sp, function(s) mean(s[, "n_leapfrog__"])))
  perGradient <- sum(tm[, "sample"]) / sum(sapply(sp, function(s) sum(s[, "n_leapfrog__"])))
  maxDepth <- sum(sapply(sp, function(s) sum(s[, "treedepth__"] >= 10)))
  list(draws = draws, time = cbind(warmup = tm[, "warmup"], sampling = tm[, "sample"]),
       compile = stanModel$seconds,
       note = sprintf("%d divergent, %.0f leapfrog steps per iteration, %d at max depth, %.0f us per gradient",
                      divergent, leapfrog, maxDepth, 1e6 * perGradient))
}

abind3 <- function(a, b) {
  out <- array(NA_real_, c(dim(a)[1:2], dim(a)[3] + dim(b)[3]))
  out[, , seq_len(dim(a)[3])] <- a
  out[, , dim(a)[3] + seq_len(dim(b)[3])] <- b
  out
}

# ---- JAGS -----------------------------------------------------------------

haveJags <- "jags" %in% engines &&
  requireNamespace("rjags", quietly = TRUE) &&
  !inherits(try(suppressPackageStartupMessages(loadNamespace("rjags")), silent = TRUE),
            "try-error")
if ("jags" %in% engines && !haveJags) message("rjags or JAGS is not installed: skipping JAGS")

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
  list(draws = draws, time = tm[, c("warmup", "sampling")], compile = mean(tm[, "compile"]),
       note = "default samplers")
}

# ---- figures ---------------------------------------------------------------

cellDraws <- function(draws, d) {
  np <- d$nParams
  out <- apply(draws[, , seq_len(np), drop = FALSE], c(1, 2), function(p) d$cells %*% p)
  aperm(out, c(2, 3, 1))  # iteration, chain, cell
}

figures <- function(run, d) {
  cells <- cellDraws(run$draws, d)
  essAll <- apply(run$draws, 3, ess_bulk)
  essCells <- apply(cells, 3, ess_bulk)
  rhatCells <- max(apply(cells, 3, rhat))
  rhatAll <- max(apply(run$draws, 3, rhat), rhatCells)
  total <- sum(run$time)
  sampling <- sum(run$time[, "sampling"])
  list(compile = run$compile,
       warmup = max(run$time[, "warmup"]), sampling = max(run$time[, "sampling"]),
       minAll = min(essAll) / total, medAll = median(essAll) / total,
       minCells = min(essCells) / total, medCells = median(essCells) / total,
       minAllSampling = min(essAll) / sampling,
       worst = names(which.min(essAll)), rhat = rhatAll, rhatCells = rhatCells,
       cellMean = apply(cells, 3, mean), cellMcse = apply(cells, 3, mcse_mean),
       note = run$note)
}

# Largest |difference| of the cell capacity means between two engines in
# units of their combined Monte Carlo error, and the cell where it is.
agreement <- function(a, b) {
  z <- (a$cellMean - b$cellMean) / sqrt(a$cellMcse^2 + b$cellMcse^2)
  c(maxZ = max(abs(z)), cells = length(z), maxDiff = max(abs(a$cellMean - b$cellMean)))
}

# ---- run --------------------------------------------------------------------

cat(sprintf("peers: %d chains per engine in parallel (one per core), %d warmup + %d kept iterations per chain\n",
            nChains, nWarmup, nKeep))
cat(sprintf("machine: %d cores, %s\n", detectCores(), R.version.string))

# Ressel's default fit where the package has one, else the native sampler.
haveFit <- exists("ressel", envir = asNamespace("Ressel"), inherits = FALSE) &&
  requireNamespace("future", quietly = TRUE)
resselRun <- if (haveFit) resselFit else resselNative
resselLabel <- if (haveFit) "Ressel (default fit)" else "Ressel (native HMC)"
if (!haveFit) message("ressel() is not available: the Ressel column runs the native hybrid Monte Carlo sampler")

if (haveStan) {
  for (file in unique(vapply(stanEngines, `[[`, "", "file"))) {
    cat(sprintf("compiling %s... ", file))
    stanModels[[file]] <- stanCompile(file)
    cat(sprintf("%.1f s\n", stanModels[[file]]$seconds))
  }
}

results <- list()
checks <- list()
for (nm in names(designs)) {
  d <- designs[[nm]]
  cat(sprintf("\n== %s: %d rows, %d parameters, %d cells\n", d$label, length(d$hits),
              d$nParams, nrow(d$cells)))
  if (haveStan) for (file in names(stanModels)) {
    chk <- stanCheck(d, stanModels[[file]])
    checks[[paste(nm, file)]] <- chk
    cat(sprintf("  check: %s log density + core energy over 5 points: spread %.2g (magnitude %.3g)\n",
                file, chk[["spread"]], chk[["scale"]]))
    if (chk[["spread"]] > 1e-6 * max(1, chk[["scale"]]))
      stop("the Stan program's log density is not minus the core's energy: ", file)
  }
  res <- list()
  if ("ressel" %in% engines) { cat("  running Ressel\n"); res$Ressel <- figures(resselRun(d), d) }
  if (haveStan) for (e in stanEngines) {
    cat(sprintf("  running %s\n", e$label))
    res[[e$label]] <- figures(stanRun(d, e), d)
  }
  if (haveJags) {
    cat("  running JAGS\n")
    run <- jagsRun(d)
    if (is.null(run)) message("  JAGS: this design is not expressed in the JAGS program")
    else res$JAGS <- figures(run, d)
  }
  results[[nm]] <- res
  for (e in names(res)) {
    f <- res[[e]]
    cat(sprintf("  %-6s warmup %7.2f s, sampling %7.2f s; min ESS/s %8.2f (%s), median %8.2f; cells min %8.2f median %8.2f; max R-hat %.3g (cells %.3g); %s\n",
                e, f$warmup, f$sampling, f$minAll, f$worst, f$medAll, f$minCells, f$medCells,
                f$rhat, f$rhatCells, f$note))
  }
  pairs <- if (length(res) > 1) utils::combn(names(res), 2, simplify = FALSE) else list()
  for (pr in pairs) {
    a <- agreement(res[[pr[1]]], res[[pr[2]]])
    # |z| above 4 in one of up to 80 cells has a chance of about 0.5% under
    # agreement; the Monte Carlo errors mean little before the chains mix
    verdict <- if (max(res[[pr[1]]]$rhatCells, res[[pr[2]]]$rhatCells) >= 1.05)
      "cell capacities not mixed in both (R-hat >= 1.05): no check" else
      if (a[["maxZ"]] < 4) "agree" else "DISAGREE"
    cat(sprintf("  check: cell capacity means, %s vs %s: largest |difference| %.3f items, largest |z| %.2f Monte Carlo errors over %d cells: %s\n",
                pr[1], pr[2], a[["maxDiff"]], a[["maxZ"]], a[["cells"]], verdict))
  }
}

# ---- table -----------------------------------------------------------------

cat("\n| design | engine | compile s | warmup s | sampling s | min ESS/s | median ESS/s | min ESS/s, cell K | median ESS/s, cell K | max R-hat | Ressel min ESS/s / engine's | same, sampling time only |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (nm in names(results)) {
  res <- results[[nm]]
  for (e in names(res)) {
    f <- res[[e]]
    ratio <- if (!is.null(res$Ressel)) res$Ressel$minAll / f$minAll else NA
    ratioS <- if (!is.null(res$Ressel)) res$Ressel$minAllSampling / f$minAllSampling else NA
    mark <- if (!is.null(res$Ressel) && max(res$Ressel$rhat, f$rhat) >= 1.01) "*" else ""
    cat(sprintf("| %s | %s | %.1f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s | %s |\n",
                designs[[nm]]$label, if (e == "Ressel") resselLabel else e, f$compile,
                f$warmup, f$sampling, f$minAll, f$medAll, f$minCells, f$medCells,
                if (f$rhat < 10) sprintf("%.3f", f$rhat) else "> 10",
                if (e == "Ressel") "1" else sprintf("%.1f%s", ratio, mark),
                if (e == "Ressel") "1" else sprintf("%.1f%s", ratioS, mark)))
  }
}
cat("\nwarmup and sampling: slowest of the 4 parallel chains; ESS/s: bulk ESS of the 4 chains over their summed warmup + sampling seconds (per core-second); cell K: the unclamped capacity of every distinct cell. *: an R-hat of 1.01 or more on one side, so the ESS behind the ratio is not meaningful.\n")

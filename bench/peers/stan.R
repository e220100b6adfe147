# The Stan engines of bench/peers.R (sourced by it, after its design
# helpers): a program and a metric each, their data, the log-density check
# against the core's energy and the timed run.

stanEngines <- list(
  stan = list(label = "Stan", file = "change_detection.stan", metric = "diag_e"),
  stan_vec = list(label = "Stan, vectorised, diagonal", file = "change_detection_vectorised.stan",
                  metric = "diag_e"),
  stan_vec_dense = list(label = "Stan, vectorised, dense",
                        file = "change_detection_vectorised.stan", metric = "dense_e"))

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

# Minus the core's energy, through the package's own argument layout.
coreLogDensity <- function(d, p, precision = NULL, mean = NULL) {
  b <- d$block
  if (is.null(b))
    return(-Ressel:::native_call("RLogPosteriorNoCov", c(list(params = p), d[modelNames])))
  -Ressel:::native_call("RLogPosteriorWithCov", c(
    list(params = p), d[modelNames],
    list(blockPrecision = list(precision), blockMean = matrix(mean, 1), blockUnits = b$units,
         blockDims = b$dim, blockStart = matrix(as.integer(b$start), 1))))
}

# Stan's log density on the constrained scale minus the core's, at points
# around the simulation truth: the same constant at every point when the
# program is the package's posterior. With a block, the precision's
# normalising determinant and Wishart prior are added on the core's side
# (its energy holds the precision fixed).
stanCheck <- function(d, stanModel, nPoints = 5L) {
  sd <- stanData(d)
  probe <- suppressWarnings(rstan::sampling(stanModel$model, data = sd, chains = 1, iter = 1,
                                            algorithm = "Fixed_param", refresh = 0))
  b <- d$block
  diffs <- sapply(seq_len(nPoints), function(k) {
    p <- d$params + rnorm(d$nParams, 0, 0.2)
    if (is.null(b)) {
      pars <- list(theta = p, blockPrecision = array(0, c(0, 1, 1)), freeMean = numeric(0))
      core <- coreLogDensity(d, p)
    } else {
      L <- stats::rWishart(1, b$wishartDf + b$units, diag(b$dim) / b$units)[, , 1]
      mu <- rnorm(b$dim) * b$meanFree
      pars <- list(theta = p, blockPrecision = array(L, c(1, b$dim, b$dim)),
                   freeMean = mu[b$meanFree != 0])
      logDet <- as.numeric(determinant(L)$modulus)
      core <- coreLogDensity(d, p, L, mu) + b$units / 2 * logDet +
        (b$wishartDf - b$dim - 1) / 2 * logDet - sum(diag(L)) / 2
    }
    lp <- rstan::log_prob(probe, rstan::unconstrain_pars(probe, pars), adjust_transform = FALSE)
    lp - core
  })
  c(spread = diff(range(diffs)), scale = abs(mean(diffs)))
}

stanRun <- function(d, engine, stanModel) {
  fit <- rstan::sampling(stanModel$model, data = stanData(d), chains = nChains,
                         cores = nChains, iter = nWarmup + nKeep, warmup = nWarmup,
                         seed = 1L, refresh = 0, control = list(metric = engine$metric))
  draws <- as.array(fit, pars = "theta")
  if (!is.null(d$block)) {
    ij <- precisionNames(d$block$dim)$index
    pn <- sprintf("blockPrecision[1,%d,%d]", ij[, 1], ij[, 2])
    draws <- abind3(draws, as.array(fit, pars = pn))
  }
  dimnames(draws) <- list(NULL, NULL, variableNames(d))
  tm <- rstan::get_elapsed_time(fit)
  sp <- rstan::get_sampler_params(fit, inc_warmup = FALSE)
  leapfrog <- mean(sapply(sp, function(s) mean(s[, "n_leapfrog__"])))
  perGradient <- sum(tm[, "sample"]) / sum(sapply(sp, function(s) sum(s[, "n_leapfrog__"])))
  maxDepth <- sum(sapply(sp, function(s) sum(s[, "treedepth__"] >= 10)))
  list(draws = draws, time = cbind(warmup = tm[, "warmup"], sampling = tm[, "sample"]),
       wall = NA_real_, compile = stanModel$seconds,
       divergent = sum(sapply(sp, function(s) sum(s[, "divergent__"]))),
       note = sprintf("%.0f leapfrog steps per draw, %d at max depth, %.0f us per gradient",
                      leapfrog, maxDepth, 1e6 * perGradient))
}

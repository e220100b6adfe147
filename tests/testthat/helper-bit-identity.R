# The bit-identity fixture: a table of small designs with their inputs, and
# every output of the native core on them (energies, gradients, likelihoods,
# predictions, short seeded chains of both samplers with both kernels). The
# outputs were saved from the build before the rewrite of the row
# loops (fixtures/make-bit-identity.R); test-bit-identity.R recomputes them
# from the stored inputs and compares bit for bit.

bit_identity_fixture <- function() test_path("fixtures", "bit-identity.rds")

# TRUE when this machine's exp and log give the bits recorded next to the
# fixture (fixtures/make-libm-probe.R).
same_libm <- function() {
  probe <- readRDS(test_path("fixtures", "libm-probe.rds"))
  identical(exp(probe$x), probe$exp, num.eq = FALSE) &&
    identical(log(probe$u), probe$log, num.eq = FALSE)
}

# Long vectors are kept as the MD5 sum of their bytes (with their type and
# dimensions), short ones as they are, so the fixture stays small and the
# comparison stays bit for bit (identical() with num.eq = FALSE on the rest).
# A NaN is a NaN whatever its sign and payload bits, which the compiler's
# choice of instructions sets (checked builds differ there), so every NaN
# is written as R's own before the comparison; NA stays NA.
bit_fingerprint <- function(x) {
  if (is.list(x)) return(lapply(x, bit_fingerprint))
  if (is.double(x)) x[is.nan(x)] <- NaN
  if (!is.numeric(x) || length(x) <= 8L) return(x)
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.vector(x), f)
  list(md5 = unname(tools::md5sum(f)), type = typeof(x), dim = dim(x),
       length = length(x))
}

# Everything the core computes on one case. A case is list(d, params = list
# of parameter vectors, blocks = NULL or blocks as in helper-posterior.R
# (with free flags for the sampler), chains = TRUE/FALSE, seed).
bit_identity_outputs <- function(cs) {
  d <- cs$d
  evals <- lapply(cs$params, function(p) {
    out <- list(logLik = call_log_lik(p, d), predicted = call_predicted(p, d),
                energy = call_energy(p, d), gradient = call_grad(p, d))
    if (!is.null(cs$blocks)) {
      out$energyWithCov <- call_energy(p, d, cs$blocks)
      out$gradientWithCov <- call_grad(p, d, cs$blocks)
      out$energyNoBlocks <- call_energy(p, d, list())
      out$gradientNoBlocks <- call_grad(p, d, list())
    }
    out
  })
  chains <- NULL
  if (isTRUE(cs$chains)) {
    start <- cs$params[[1]]
    n <- length(start)
    oldSeed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (is.null(oldSeed)) rm(".Random.seed", envir = globalenv())
            else assign(".Random.seed", oldSeed, envir = globalenv()))
    run <- function(useMetropolis, nIterations, seed) {
      set.seed(seed)
      kernel <- list(nIterations = nIterations, startValues = start,
                     stepSize = 0.03, stepSizeRange = 0.01, nLeapfrog = 4L,
                     mass = rep(1, n), progressEvery = 0L, progressFun = NULL,
                     progressEnv = globalenv(), storePredicted = 1L,
                     useMetropolis = useMetropolis, proposalSd = rep(0.05, n),
                     thin = 1L)
      out <- if (is.null(cs$blocks)) {
        Ressel:::native_call("QV2_GibbsSamplerNoCov", c(kernel, d))
      } else {
        spec <- block_spec(Filter(function(b) b$units > 0, cs$blocks))
        Ressel:::native_call("QV2_GibbsSampler", c(kernel, list(
          nCovBlocks = spec$nCovBlocks, blockUnits = spec$units,
          blockDims = spec$dims, blockStart = spec$start,
          blockMeanFree = spec$free, wishartDf = 3), d))
      }
      out <- unname(out)
      c(out, list(after = runif(1)))
    }
    chains <- list(metropolis = run(1L, 10L, cs$seed),
                   hybrid = run(0L, 5L, cs$seed + 1L))
  }
  bit_fingerprint(list(evals = evals, chains = chains))
}

# Fixtures for the energy and gradient tests: covariance blocks in the native
# argument layout, the wrappers, and a plain-R energy built on helper-model.R.

# A block is list(start = 0-based positions of unit 0's components,
# units = U, mean = D means, precision = D x D matrix). Cells of blockStart
# and blockMean beyond a block's dimension hold junk: they must never be read.
block_args <- function(blocks) {
  B <- length(blocks)
  dims <- vapply(blocks, function(b) length(b$start), 1L)
  maxD <- max(0L, dims)
  start <- matrix(-99L, B, maxD)
  mean <- matrix(NaN, B, maxD)
  for (b in seq_len(B)) {
    start[b, seq_len(dims[b])] <- as.integer(blocks[[b]]$start)
    mean[b, seq_len(dims[b])] <- blocks[[b]]$mean
  }
  list(blockPrecision = lapply(blocks, `[[`, "precision"), blockMean = mean,
       blockUnits = vapply(blocks, function(b) as.integer(b$units), 1L),
       blockDims = dims, blockStart = start)
}

call_energy <- function(p, d, blocks = NULL) {
  if (is.null(blocks))
    return(Ressel:::native_call("RLogPosteriorNoCov", c(list(params = p), d)))
  Ressel:::native_call("RLogPosteriorWithCov", c(list(params = p), block_args(blocks), d))
}

call_grad <- function(p, d, blocks = NULL) {
  if (is.null(blocks))
    return(Ressel:::native_call("RgradLogPosteriorNoCov", c(list(params = p), d)))
  Ressel:::native_call("RgradLogPosteriorWithCov", c(list(params = p), block_args(blocks), d))
}

call_quadform <- function(x, A, incx = 1L) .Call("RQuadform", x, A, incx, PACKAGE = "Ressel")

# Energy written from the model's definition: minus the log likelihood, the
# normal priors of the grand means, each free level block's marginal
# (variance integrated out against the inverse gamma), and the block normals.
ref_energy <- function(p, d, blocks = NULL) {
  logPost <- ref_log_lik(p, d) - (p[1] - d$priorMeanK)^2 / (2 * d$priorVarK)
  if (d$useZ) logPost <- logPost - (p[2] - d$priorMeanZ)^2 / (2 * d$priorVarZ)
  logPost <- logPost - (p[if (d$useZ) 3 else 2] - d$priorMeanG)^2 / (2 * d$priorVarG)
  starts <- layout_starts(d)
  for (j in seq_along(d$levelsK)) for (f in c("K", "Z", "G")) {
    s <- starts[f, j]
    if (is.na(s) || d[[paste0("fixed", f)]][j] != 0) next
    x <- p[s + seq_len(d[[paste0("levels", f)]][j]) - 1]
    n <- length(x)
    if (d[[paste0("center", f)]][j] != 0) {
      ss <- sum((x - mean(x))^2); shape <- d$igShape + (n - 1) / 2
    } else {
      ss <- sum(x^2); shape <- d$igShape + n / 2
    }
    logPost <- logPost - shape * log(d$igRate + ss / 2)
  }
  for (b in blocks) {
    if (b$units == 0) next
    X <- matrix(vapply(b$start, function(s) p[s + seq_len(b$units)], numeric(b$units)),
                b$units)
    dev <- sweep(X, 2, b$mean)
    P <- b$precision
    P[lower.tri(P)] <- t(P)[lower.tri(P)]
    logPost <- logPost - sum((dev %*% P) * dev) / 2
  }
  -logPost
}

central_diff <- function(f, p, h = 1e-5) {
  vapply(seq_along(p), function(k) {
    e <- replace(numeric(length(p)), k, h)
    (f(p + e) - f(p - e)) / (2 * h)
  }, 0)
}

# Random symmetric positive-definite matrix.
random_precision <- function(D) {
  A <- matrix(rnorm(D * D), D)
  crossprod(A) + diag(D)
}

# The test design: effect 1 enters K and G (3 levels), effect 2 K and Z (2),
# effect 3 only G (4), with flags set from a list such as
# list(centerK = c(1, 0, 0)).
flagged_design <- function(flags = list(), ...) {
  d <- random_design(levelsK = c(3L, 2L, 0L), levelsZ = c(0L, 2L, 0L),
                    levelsG = c(3L, 0L, 4L), ...)
  for (nm in names(flags)) d[[nm]] <- as.integer(flags[[nm]])
  d
}

# Covariance blocks on that design: the K and G levels of effect 1 as one
# 2-dimensional block of 3 units, an empty block, and the K levels of
# effect 2 (with its Z levels when useZ is set) as a block of 2 units.
test_blocks <- function(d) {
  s <- layout_starts(d) - 1L
  second <- if (d$useZ) c(s["K", 2], s["Z", 2]) else s["K", 2]
  list(list(start = c(s["K", 1], s["G", 1]), units = 3L, mean = c(0.1, -0.2),
            precision = random_precision(2)),
       list(start = c(0L, 0L, 0L), units = 0L, mean = c(5, 5, 5),
            precision = random_precision(3)),
       list(start = second, units = 2L, mean = rnorm(length(second), 0, 0.2),
            precision = random_precision(length(second))))
}

# A parameter vector at which the energy is finite and no row's capacity
# lies within margin of a kink (0, N, and N - 1 in type 2), with rows on
# every side of the clamps: K below 0 and, where the energy stays finite
# there (with attention), above N and, in type 2, between N - 1 and N.
interior_params <- function(d, margin = 0.01) {
  N <- d$setSize
  for (try in 1:2000) {
    p <- random_params(d, sdLevels = 0.8)
    p[1] <- runif(1, 0.5, 3)
    K <- ref_predictors(p, d)$K
    kinks <- cbind(K, K - N, if (d$modelType == 2) K - N + 1 else K - N)
    covers <- any(K < 0) && (!d$useZ || any(K > N)) &&
      (!d$useZ || d$modelType != 2 || any(K > N - 1 & K < N))
    if (covers && min(abs(kinks)) > margin && is.finite(ref_energy(p, d))) return(p)
  }
  stop("no interior point found")
}

# Centre and fixed flags over the three effects of flagged_design().
flag_sets <- list(
  plain = list(),
  centred = list(centerK = c(1, 1, 0), centerZ = c(0, 1, 0), centerG = c(1, 0, 1)),
  fixed = list(fixedK = c(1, 0, 0), fixedZ = c(0, 1, 0), fixedG = c(0, 0, 1)),
  mixed = list(fixedK = c(0, 1, 0), centerK = c(1, 0, 0), centerZ = c(0, 1, 0),
               fixedG = c(1, 0, 0), centerG = c(0, 0, 1)))

# Calls check(d, blocks, label) for every model type, useZ, flag set and
# block set, each on a fresh 12-row design.
for_each_posterior_case <- function(check) {
  cases <- expand.grid(modelType = 0:2, useZ = 0:1, flags = names(flag_sets),
                       blocks = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- flagged_design(flag_sets[[cs$flags]], nRows = 12, useZ = cs$useZ,
                       modelType = cs$modelType)
    blocks <- if (cs$blocks) test_blocks(d)
    check(d, blocks, paste(cs, collapse = " "))
  }
}

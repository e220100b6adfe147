# Ressel against the strongest Stan encoding of the same posterior, at 40,
# 160 and 640 participants (the single-probe design of bench/design.R with
# attention, K ~ participant + condition, Z ~ participant, G ~ participant,
# set sizes 2, 4, 6, 8 x 2 conditions, 30 trials per cell).
#
# Ressel: `ressel(model, seed = 1)`, its defaults, on one core
# (plan(sequential)); the whole call's wall time (start values, checks and
# any lengthening included) and its chains' own clocks. A tiny untimed fit
# runs first, so that loading stays out of the timed call, as Stan's
# compilation stays out of Stan's clocks.
# Stan: bench/peers/change_detection_vectorised.stan (level variances
# integrated out, the linear predictors and logistic terms once per cell,
# i.e. once per participant for attention and guessing, one vectorised
# binomial statement per count pair), rstan's defaults, 4 chains x (warmup +
# keep) on 4 cores, `diag_e` and `dense_e`. Optional engines: the original
# program bench/peers/change_detection.stan (`stan`) and JAGS (`jags`,
# bench/peers/change_detection.jags).
#
# Before any timing, Stan's log density minus the core's energy must be the
# same constant at 5 points of each design. After the runs the cell
# capacities' posterior means of every pair of engines are compared in units
# of their Monte Carlo error.
#
# Rate: min bulk ESS over every grand mean and level (and the block
# precision) per core-second: per second of the whole call for Ressel's
# call, per summed second of the chains (warmup included) for its chains and
# for every peer. Lead: Ressel's rate / the best converged Stan rate.
#
#   R_LIBS=<lib> Rscript bench/peers.R [participants=40,160,640]
#     [engines=ressel,stan_vec,stan_vec_dense[,stan,jags]] [designs=type0[,type1,cov]]
#     [warmup=1000 keep=1000] [smoke=1]
# type1: whole-display data whose capacities lie near the set sizes (20
# participants, set sizes 2 to 5); cov: the type0 design at the first
# participants= with the participant K, Z, G levels as one covariance block.
# smoke=1: 4 participants, 40 + 40 iterations per peer chain and a 60-draw
# Ressel fit, every design, to see that the script runs (no timing).
suppressPackageStartupMessages({
  library(Ressel)
  library(posterior)
  library(parallel)
})
source(file.path("bench", "design.R"))  # run from the package root

args <- commandArgs(trailingOnly = TRUE)
smoke <- benchArg(args, "smoke", "0") == "1"
nWarmup <- as.integer(benchArg(args, "warmup", if (smoke) 40 else 1000))
nKeep <- as.integer(benchArg(args, "keep", if (smoke) 40 else 1000))
participants <- as.integer(strsplit(benchArg(args, "participants",
                                             if (smoke) "4" else "40,160,640"), ",")[[1]])
engines <- strsplit(benchArg(args, "engines", "ressel,stan_vec,stan_vec_dense"), ",")[[1]]
designNames <- strsplit(benchArg(args, "designs", if (smoke) "type0,type1,cov" else "type0"),
                        ",")[[1]]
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
  A <- matrix(0, length(d$hits), attr(st, "nParams"))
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
  d$participants <- length(unique(sim$levelIndex[, 1]))
  d$nParams <- attr(blockStarts(d), "nParams")
  stopifnot(d$nParams == model$n_params)
  d$cells <- capacityMatrix(d)
  d
}

designs <- list()
if ("type0" %in% designNames) for (P in participants)
  designs[[sprintf("type0_%d", P)]] <- benchModel(benchDesign(nParticipants = P),
                                                  sprintf("%d participants, type 0", P))
# Type 1 with set sizes 2 to 5 around capacities of 3 +- 0.6: many cells
# have K within a fraction of an item of a set size.
if ("type1" %in% designNames) {
  P <- if (smoke) participants[1] else 20L
  designs$type1 <- benchModel(benchDesign(nParticipants = P, setSizes = 2:5, modelType = 1L),
                              sprintf("%d participants, type 1, K near N", P))
}
# The participant levels of K, Z and G as one 3-dimensional block (the
# model's defaults: block means held at 0, the grand means carry the
# location; Wishart df = dimension + 1).
if ("cov" %in% designNames)
  designs$cov <- benchModel(benchDesign(nParticipants = participants[1]),
                            sprintf("%d participants, covariance block", participants[1]),
                            covariance = "participant")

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
abind3 <- function(a, b) {
  out <- array(NA_real_, c(dim(a)[1:2], dim(a)[3] + dim(b)[3]))
  out[, , seq_len(dim(a)[3])] <- a
  out[, , dim(a)[3] + seq_len(dim(b)[3])] <- b
  out
}

# ---- Ressel ---------------------------------------------------------------

resselArgs <- if (smoke) list(iter = 60L, warmup = 30L) else list()
resselFit <- function(d) {
  future::plan(future::sequential)
  warned <- character(0)
  wall <- system.time(fit <- withCallingHandlers(
    do.call(ressel, c(list(d$model, seed = 1L), resselArgs)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  stopifnot(identical(dimnames(fit$draws)[[3]], d$model$parameters$name))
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
      prec[k, ch, ] <- chol2inv(chol(S))[ij]
    }
    draws <- abind3(draws, prec)
  }
  dimnames(draws) <- list(NULL, NULL, variableNames(d))
  grad <- sapply(fit$tuning, function(t) if (is.null(t$gradients)) c(NA, NA) else t$gradients)
  leapfrog <- mean(sapply(fit$diagnostics, function(x) mean(x$n_leapfrog)))
  note <- sprintf("%d draws per chain, %.0f leapfrog steps per draw, %.0f us per gradient, gradients warmup / sampling %.0f / %.0f per chain%s",
                  dim(draws)[1], leapfrog, 1e6 * sum(fit$time[, "sampling"]) / sum(grad[2, ]),
                  mean(grad[1, ]), mean(grad[2, ]),
                  if (length(warned)) "; the call warned (convergence check)" else "")
  list(draws = draws, time = fit$time, wall = wall, compile = 0,
       divergent = sum(sapply(fit$diagnostics, function(x) sum(x$divergent))), note = note)
}

# ---- peers ----------------------------------------------------------------

source(file.path("bench", "peers", "stan.R"))
stanEngines <- stanEngines[intersect(names(stanEngines), engines)]
haveStan <- length(stanEngines) > 0 && requireNamespace("rstan", quietly = TRUE)
if (length(stanEngines) && !haveStan) message("rstan is not installed: skipping Stan")

haveJags <- "jags" %in% engines && requireNamespace("rjags", quietly = TRUE) &&
  !inherits(try(suppressPackageStartupMessages(loadNamespace("rjags")), silent = TRUE),
            "try-error")
if ("jags" %in% engines && !haveJags) message("rjags or JAGS is not installed: skipping JAGS")
if (haveJags) source(file.path("bench", "peers", "jags.R"))

# ---- figures ---------------------------------------------------------------

cellDraws <- function(draws, d) {
  np <- d$nParams
  x <- matrix(draws[, , seq_len(np)], ncol = np)
  array(x %*% t(d$cells), c(dim(draws)[1:2], nrow(d$cells)))  # iteration, chain, cell
}

figures <- function(run, d) {
  cells <- cellDraws(run$draws, d)
  ess <- apply(run$draws, 3, ess_bulk)
  chains <- sum(run$time)
  list(warmup = max(run$time[, "warmup"]), sampling = max(run$time[, "sampling"]),
       chains = chains, wall = run$wall, compile = run$compile,
       minEss = min(ess), rate = min(ess) / chains, callRate = min(ess) / run$wall,
       worst = c(d$model$parameters$name, variableNames(d)[-seq_len(d$nParams)])[which.min(ess)],
       rhat = max(apply(run$draws, 3, rhat)), rhatCells = max(apply(cells, 3, rhat)),
       cellMean = apply(cells, 3, mean), cellMcse = apply(cells, 3, mcse_mean),
       divergent = run$divergent, note = run$note)
}

# Largest |difference| of the cell capacity means between two engines in
# units of their combined Monte Carlo error.
agreement <- function(a, b) {
  z <- (a$cellMean - b$cellMean) / sqrt(a$cellMcse^2 + b$cellMcse^2)
  c(maxZ = max(abs(z)), cells = length(z), maxDiff = max(abs(a$cellMean - b$cellMean)))
}

# ---- run --------------------------------------------------------------------

cat(sprintf("peers: Ressel one core; each peer %d chains in parallel (one per core), %d warmup + %d kept iterations per chain%s\n",
            nChains, nWarmup, nKeep, if (smoke) " (smoke run: no figure means anything)" else ""))
cat(sprintf("machine: %d cores, %s\n", detectCores(), R.version.string))

stanModels <- list()
if (haveStan) for (file in unique(vapply(stanEngines, `[[`, "", "file"))) {
  cat(sprintf("compiling %s... ", file))
  stanModels[[file]] <- stanCompile(file)
  cat(sprintf("%.1f s\n", stanModels[[file]]$seconds))
}
if ("ressel" %in% engines)
  invisible(suppressWarnings(ressel(designs[[1]]$model, iter = 20L, warmup = 10L, seed = 2L)))

results <- list()
for (nm in names(designs)) {
  d <- designs[[nm]]
  cat(sprintf("\n== %s: %d rows, %d parameters, %d cells\n", d$label, length(d$hits),
              d$nParams, nrow(d$cells)))
  for (file in names(stanModels)) {
    chk <- stanCheck(d, stanModels[[file]])
    cat(sprintf("  check: %s log density + core energy over 5 points: spread %.2g (magnitude %.3g)\n",
                file, chk[["spread"]], chk[["scale"]]))
    if (chk[["spread"]] > 1e-6 * max(1, chk[["scale"]]))
      stop("the Stan program's log density is not minus the core's energy: ", file)
  }
  res <- list()
  if ("ressel" %in% engines) {
    cat("  running Ressel\n")
    res$Ressel <- figures(resselFit(d), d)
  }
  for (e in stanEngines) {
    if (!haveStan) break
    cat(sprintf("  running %s\n", e$label))
    res[[e$label]] <- figures(stanRun(d, e, stanModels[[e$file]]), d)
  }
  if (haveJags) {
    cat("  running JAGS\n")
    run <- jagsRun(d)
    if (is.null(run)) message("  JAGS: this design is not expressed in the JAGS program")
    else res$JAGS <- figures(run, d)
  }
  for (e in names(res)) {
    f <- res[[e]]
    cat(sprintf("  %s: chains %.2f core-s (slowest warmup %.2f s, sampling %.2f s)%s; min ESS %.0f (%s): %.3g /s; max R-hat %.3f (cells %.3f); %d divergent; %s\n",
                e, f$chains, f$warmup, f$sampling,
                if (is.na(f$wall)) "" else sprintf(", whole call %.2f s", f$wall),
                f$minEss, f$worst, f$rate, f$rhat, f$rhatCells, f$divergent, f$note))
  }
  pairs <- if (length(res) > 1) utils::combn(names(res), 2, simplify = FALSE) else list()
  for (pr in pairs) {
    a <- agreement(res[[pr[1]]], res[[pr[2]]])
    # |z| above 4 in one of up to 1,280 cells has a chance of about 8%
    # under agreement; the Monte Carlo errors mean little before the chains
    # mix
    verdict <- if (max(res[[pr[1]]]$rhatCells, res[[pr[2]]]$rhatCells) >= 1.05)
      "cell capacities not mixed in both (R-hat >= 1.05): no check" else
      if (a[["maxZ"]] < 4.5) "agree" else "DISAGREE"
    cat(sprintf("  check: cell capacity means, %s vs %s: largest |difference| %.3f items, largest |z| %.2f Monte Carlo errors over %d cells: %s\n",
                pr[1], pr[2], a[["maxDiff"]], a[["maxZ"]], a[["cells"]], verdict))
  }
  results[[nm]] <- res
}

# ---- tables ----------------------------------------------------------------

num <- function(x) trimws(formatC(x, digits = 3, format = "fg", big.mark = ","))
cat("\n| design | engine | warmup s | sampling s | chains, core-s | whole call s | min bulk ESS | min ESS / core-s | slowest | max R-hat | divergent |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
for (nm in names(results)) for (e in names(results[[nm]])) {
  f <- results[[nm]][[e]]
  cat(sprintf("| %s | %s | %.2f | %.2f | %.1f | %s | %.0f | %s | %s | %.3f | %d |\n",
              designs[[nm]]$label, e, f$warmup, f$sampling, f$chains,
              if (is.na(f$wall)) "" else sprintf("%.2f", f$wall), f$minEss, num(f$rate),
              f$worst, f$rhat, f$divergent))
}
cat("\nwarmup, sampling: the slowest chain's; chains: the chains' summed clocks, warmup included; Ressel's chains ran one after the other on one core, a peer's in parallel.\n")

stanLabels <- vapply(stanEngines, `[[`, "", "label")
metricName <- c(diag_e = "diagonal", dense_e = "dense")
if ("ressel" %in% engines && length(intersect(stanLabels, names(results[[1]])))) {
  cat("\n| design | rows | parameters | default fit, min ESS/s | its chains' clocks only | strongest Stan (metric) | lead, whole call | lead, chains only | call / chains |\n")
  cat("|---|---|---|---|---|---|---|---|---|\n")
  for (nm in names(results)) {
    res <- results[[nm]]
    r <- res$Ressel
    stan <- res[intersect(stanLabels, names(res))]
    ok <- vapply(stan, function(f) f$rhat < 1.01, TRUE)
    pool <- if (any(ok)) stan[ok] else stan
    best <- names(pool)[which.max(vapply(pool, `[[`, 0, "rate"))]
    metric <- metricName[stanEngines[[match(best, stanLabels)]]$metric]
    others <- setdiff(names(stan), best)
    stanText <- sprintf("%s (%s%s)%s", num(stan[[best]]$rate), metric,
                        if (stan[[best]]$rhat >= 1.01) ", R-hat >= 1.01" else "",
                        if (length(others)) paste0("; ", paste(vapply(others, function(o)
                          sprintf("%s: %s", metricName[stanEngines[[match(o, stanLabels)]]$metric],
                                  num(stan[[o]]$rate)), ""), collapse = "; ")) else "")
    mark <- if (r$rhat >= 1.01 || r$divergent > 0) "*" else ""
    cat(sprintf("| %s | %d | %d | %s%s | %s | %s | **%.1fx** | %.1fx | %.2f |\n",
                designs[[nm]]$label, length(designs[[nm]]$hits), designs[[nm]]$nParams,
                num(r$callRate), mark, num(r$rate), stanText, r$callRate / stan[[best]]$rate,
                r$rate / stan[[best]]$rate, r$wall / r$chains))
  }
  cat("\nmin ESS/s: min bulk ESS over every grand mean and level per core-second (Ressel's whole call on one core; the chains' summed clocks, warmup included). Strongest Stan: the best converged Stan engine run (the vectorised program by default). lead: Ressel's rate / that Stan rate. *: Ressel's R-hat of 1.01 or more or a divergent transition.\n")
}

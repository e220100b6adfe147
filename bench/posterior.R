# Time per energy and per gradient evaluation on the 320-row design (40
# participants x set sizes 2, 4, 6, 8 x 2 conditions; participant effect on
# K, Z and G, condition effect on K), without and with one covariance block
# (the participant effects on K, Z and G as one 3-dimensional block of 40
# units), all in one process:
#  1. native (through .Call) against a vectorised plain-R version;
#  2. native in a tight loop over the raw entry points, as a ratio to the
#     arithmetic floor: a loop that makes only the transcendental calls of
#     the formulas on the same arguments (bench/floor/floor.c);
#  3. optionally, the same loop over another build of the sources, for
#     before/after figures: RESSEL_BENCH_BEFORE=<directory holding an older
#     src/ and inst/include/>, e.g.
#       git archive <commit> src inst/include | tar -x -C /tmp/before
#     That build is compiled here with R CMD SHLIB and loaded under the name
#     ResselBefore next to the installed package.
# Needs a compiler (the loops are built with R CMD SHLIB).
#   R CMD INSTALL . && Rscript bench/posterior.R [smoke=1]
library(Ressel)

source(file.path("bench", "design.R"))  # run from the package root
d <- benchDesign(nParticipants = 40L)
p <- d$params
nRows <- length(d$hits)
np <- 40L
stopifnot(nRows == 320L, length(p) == 3L + 3L * np + 2L)


# With the block, the participant level blocks get the block's normal prior
# instead of their own variance terms.
dBlock <- d
dBlock$fixedK[1] <- 1L; dBlock$fixedZ[1] <- 1L; dBlock$fixedG[2] <- 1L
blockMu <- c(0.1, -0.1, 0.05)
blockLambda <- solve(matrix(c(0.30, 0.05, 0.02,
                              0.05, 0.20, 0.01,
                              0.02, 0.01, 0.15), 3))
kStart <- 3L; zStart <- 3L + np; gStart <- 3L + 2L * np  # 0-based
blockArgs <- list(list(blockLambda), matrix(blockMu, 1), np, 3L,
                  matrix(c(kStart, zStart, gStart), 1))

nativeCall <- function(name, design, withBlock) {
  as.call(c(list(quote(.Call), name, p), unname(design[modelNames]),
            if (withBlock) blockArgs, PACKAGE = "Ressel"))
}

# Vectorised plain R, specialised to this design's layout.
iP <- d$levelIndex[, 1]; iC <- d$levelIndex[, 3]
posKp <- 3L + iP; posZp <- 3L + np + iP; posGp <- 3L + 2L * np + iP
posKc <- 3L + 3L * np + iC
segKp <- 4:(3 + np); segZp <- segKp + np; segGp <- segZp + np
segKc <- (4 + 3 * np):(5 + 3 * np)
N <- d$setSize

rowValues <- function(p) {
  K <- p[1] + p[posKp] + p[posKc]
  Z <- p[2] + p[posZp]
  G <- p[3] + p[posGp]
  a <- plogis(Z); g <- plogis(G)
  dd <- pmin(pmax(K, 0), N) / N
  list(K = K, Z = Z, G = G, a = a, g = g, dd = dd,
       H = a * dd + (1 - a) * g + a * (1 - dd) * g,
       F = (1 - a) * g + a * (1 - dd) * g)
}

energyR <- function(p, design, withBlock) {
  r <- rowValues(p)
  lp <- with(design, sum(hits * log(r$H) + misses * log(1 - r$H) +
                           falseAlarms * log(r$F) + correctRejections * log(1 - r$F)) -
               (p[1] - priorMeanK)^2 / (2 * priorVarK) -
               (p[2] - priorMeanZ)^2 / (2 * priorVarZ) -
               (p[3] - priorMeanG)^2 / (2 * priorVarG))
  V <- function(x) -(design$igShape + length(x) / 2) * log(design$igRate + sum(x^2) / 2)
  if (!withBlock) lp <- lp + V(p[segKp]) + V(p[segZp]) + V(p[segGp])
  lp <- lp + V(p[segKc])
  if (withBlock) {
    X <- cbind(p[segKp], p[segZp], p[segGp]) - rep(blockMu, each = np)
    lp <- lp - sum((X %*% blockLambda) * X) / 2
  }
  -lp
}

gradR <- function(p, design, withBlock) {
  r <- rowValues(p)
  DH <- with(design, (hits - (hits + misses) * r$H) / (r$H * (1 - r$H)))
  DF <- with(design, (falseAlarms - (falseAlarms + correctRejections) * r$F) /
               (r$F * (1 - r$F)))
  IK <- r$K > 0 & r$K < N
  rK <- ((1 - r$g) * DH - r$g * DF) * r$a / N * IK
  rZ <- dlogis(r$Z) * ((1 - r$g) * r$dd * DH - r$dd * r$g * DF)
  rG <- dlogis(r$G) * ((DF + DH) * (1 - r$a * r$dd))
  T <- numeric(length(p))
  T[1:3] <- c(sum(rK), sum(rZ), sum(rG)) -
    with(design, c((p[1] - priorMeanK) / priorVarK, (p[2] - priorMeanZ) / priorVarZ,
                   (p[3] - priorMeanG) / priorVarG))
  T[segKp] <- rowsum(rK, iP, reorder = TRUE)
  T[segZp] <- rowsum(rZ, iP, reorder = TRUE)
  T[segGp] <- rowsum(rG, iP, reorder = TRUE)
  T[segKc] <- rowsum(rK, iC, reorder = TRUE)
  dV <- function(x) -x * (design$igShape + length(x) / 2) / (design$igRate + sum(x^2) / 2)
  if (!withBlock) {
    T[segKp] <- T[segKp] + dV(p[segKp])
    T[segZp] <- T[segZp] + dV(p[segZp])
    T[segGp] <- T[segGp] + dV(p[segGp])
  }
  T[segKc] <- T[segKc] + dV(p[segKc])
  if (withBlock) {
    X <- cbind(p[segKp], p[segZp], p[segGp]) - rep(blockMu, each = np)
    T[c(segKp, segZp, segGp)] <- T[c(segKp, segZp, segGp)] - as.vector(X %*% blockLambda)
  }
  -T
}

timePer <- function(expr, n) {
  eval(expr); gc()
  t <- system.time(for (i in seq_len(n)) eval(expr))[["elapsed"]]
  t / n
}

cat(sprintf("posterior, %d rows, %d parameters\n", nRows, length(p)))
n <- smallest(20000L, 200L)
for (withBlock in c(FALSE, TRUE)) {
  design <- if (withBlock) dBlock else d
  suffix <- if (withBlock) "WithCov" else "NoCov"
  energyCall <- nativeCall(paste0("RLogPosterior", suffix), design, withBlock)
  gradCall <- nativeCall(paste0("RgradLogPosterior", suffix), design, withBlock)
  stopifnot(isTRUE(all.equal(eval(energyCall), energyR(p, design, withBlock))),
            isTRUE(all.equal(eval(gradCall), gradR(p, design, withBlock))))
  label <- if (withBlock) "with one 3-dimensional block" else "without blocks"
  for (what in c("energy", "gradient")) {
    native <- timePer(if (what == "energy") energyCall else gradCall, n)
    baseline <- timePer(if (what == "energy") quote(energyR(p, design, withBlock))
                        else quote(gradR(p, design, withBlock)), n %/% 10L)
    cat(sprintf("  %-8s %-29s native %7.2f us, plain R %7.2f us, speed-up %5.1f\n",
                what, label, native * 1e6, baseline * 1e6, baseline / native))
  }
}

# --- 2. Tight native loops against the floor (and an older build) ---------
shlib <- function(dir, args) {
  old <- setwd(dir); on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", args),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("R CMD SHLIB failed in ", dir)
}
floorDir <- tempfile("ressel-floor")
dir.create(floorDir)
invisible(file.copy(file.path("bench", "floor", c("floor.c", "floor_vector.cpp")), floorDir))
# the vector kernels with the header they include, at their paths in src/
invisible(file.copy(file.path("src", "support"), floorDir, recursive = TRUE))
Sys.setenv(PKG_CPPFLAGS = paste(paste0("-I", c(system.file("include", package = "Ressel"),
                                              floorDir, file.path(floorDir, "support"))),
                                collapse = " "))
shlib(floorDir, c("-o", paste0("floor", .Platform$dynlib.ext), "floor.c", "floor_vector.cpp"))
dyn.load(file.path(floorDir, paste0("floor", .Platform$dynlib.ext)))

beforeFns <- NULL
beforeDir <- Sys.getenv("RESSEL_BENCH_BEFORE")
if (nzchar(beforeDir)) {
  build <- tempfile("ressel-before")
  dir.create(build)
  invisible(file.copy(file.path(beforeDir, c("src", "inst")), build, recursive = TRUE))
  Sys.unsetenv("PKG_CPPFLAGS")  # the tree's own Makevars sets its flags
  srcs <- list.files(file.path(build, "src"), pattern = "\\.cpp$", recursive = TRUE)
  shlib(file.path(build, "src"), c("-o", paste0("ResselBefore", .Platform$dynlib.ext), srcs))
  dll <- dyn.load(file.path(build, "src", paste0("ResselBefore", .Platform$dynlib.ext)))
  beforeFns <- list(getNativeSymbolInfo("LogPosterior", dll)$address,
                    getNativeSymbolInfo("gradLogPosterior", dll)$address)
  beforeFused <- lapply(c(FALSE, TRUE), function(withBlock) getNativeSymbolInfo(
    if (withBlock) "REnergyGradientWithCov" else "REnergyGradientNoCov", dll)$address)
}

modelObjects <- function(design) unname(design[modelNames])

# The floor's arguments, in row order: the formulas' exp and log arguments.
floorArgs <- function(design, withBlock) {
  r <- rowValues(p)
  logs <- with(design, c(rbind(ifelse(hits > 0, r$H, NA), ifelse(misses > 0, 1 - r$H, NA),
                               ifelse(falseAlarms > 0, r$F, NA),
                               ifelse(correctRejections > 0, 1 - r$F, NA))))
  segs <- if (withBlock) list(segKc) else list(segKp, segZp, segGp, segKc)
  logs <- c(logs[!is.na(logs)],
            vapply(segs, function(s) design$igRate + sum(p[s]^2) / 2, 0))
  list(energyExps = c(rbind(-r$Z, -r$G)), energyLogs = logs,
       gradientExps = c(rbind(-r$G, -r$Z, -abs(r$Z), -abs(r$G))))
}

# The transcendental calls the fast pass makes on this design (model type
# 0, Z and G from the participant effect alone with weights 1): the
# logistic values of the participants' Z and G once each (one exp(-|x|)
# per level), three logs per row (H, 1 - F and u = (1 - a) + a (1 - d),
# with log g and log (1 - g) per level, both from one log, of
# q = 1 / (1 + exp(-|G|)); a group of four rows with H >= 0.999 takes the
# four logs H, 1 - H, F, 1 - F instead), the logs of every row whatever its
# counts, and the prior's variance terms (one log per block outside the
# covariance block).
passFloorArgs <- function(design, withBlock) {
  stopifnot(design$modelType == 0L)
  r <- rowValues(p)
  u <- (1 - r$a) + r$a * (1 - r$dd)
  four <- rep(tapply(r$H >= 0.999, (seq_along(r$H) - 1L) %/% 4L, any), each = 4L)
  rowLogs <- ifelse(rep(four, each = 4L),
                    c(rbind(r$H, 1 - r$H, r$F, 1 - r$F)),
                    c(rbind(r$H, 1 - r$F, u, NA)))
  qLevel <- plogis(abs(p[3] + p[segGp]))
  segs <- if (withBlock) list(segKc) else list(segKp, segZp, segGp, segKc)
  list(exps = c(-abs(p[2] + p[segZp]), -abs(p[3] + p[segGp])),
       logs = c(rowLogs[!is.na(rowLogs)], qLevel,
                vapply(segs, function(s) design$igRate + sum(p[s]^2) / 2, 0)))
}

# Minimum over rounds of the time per evaluation; every round times the
# package's entry points, the older build's (if any) and the floor one after
# the other, so they all see the same machine.
targets <- c(list(NULL), if (!is.null(beforeFns)) list(beforeFns))
cat("\ntight native loop over the raw entry points against the floor (transcendental calls only) and the vector floor (the same calls, vector kernels on the",
    if (.Call("floorVectorPath")) "AVX2 + FMA" else "two-lane", "path), minimum of 300 rounds\n")
for (withBlock in c(FALSE, TRUE)) {
  design <- if (withBlock) dBlock else d
  blocks <- if (withBlock) blockArgs
  fa <- floorArgs(design, withBlock)
  label <- if (withBlock) "with one 3-dimensional block" else "without blocks"
  for (what in c("energy", "gradient")) {
    which <- if (what == "energy") 0L else 1L
    exps <- if (what == "energy") fa$energyExps else fa$gradientExps
    logs <- if (what == "energy") fa$energyLogs else numeric(0)
    t <- .Call("benchRounds", p, modelObjects(design), blocks, which, targets,
               exps, logs, 100L, smallest(300L, 2L))
    now <- t[1]; fl <- t[length(t) - 1L]; vfl <- t[length(t)]
    line <- sprintf("  %-8s %-29s %6.2f us, floor %6.2f us, ratio to floor %5.2f; vector floor %5.2f us, ratio %5.2f",
                    what, label, now * 1e6, fl * 1e6, now / fl, vfl * 1e6, now / vfl)
    if (!is.null(beforeFns))
      line <- paste0(line, sprintf("; before %6.2f us (ratio %5.2f), speed-up %4.2f",
                                   t[2] * 1e6, t[2] / fl, t[2] / now))
    cat(line, "\n")
  }
}

# --- 3. Energy and gradient at one point: fused against separate ----------
# What every leapfrog step of the no-U-turn kernel needs. The test wrapper
# evaluates reps times per .Call: the energy followed by the gradient, the
# fused evaluation (one pass over the rows, the bits of the separate ones),
# or the fit's fast one (vector exp and log, four rows at a time); each
# round times all three, the older build's fast one (with
# RESSEL_BENCH_BEFORE) and both floors of the fused evaluation, one after
# the other, and the minimum per evaluation over the rounds is kept. The
# fused floor: per row exp(-|G|) and exp(-|Z|) (a logistic value and its
# density from one exp) and the energy's logs, as the formulas make them;
# the pass's floor: the vector kernels on the calls the fast pass makes
# (passFloorArgs), fewer than the formulas'.
cat("\nenergy and gradient at one point: energy + gradient, fused, fast; 200 evaluations per .Call, minimum of 300 rounds\n")
for (withBlock in c(FALSE, TRUE)) {
  design <- if (withBlock) dBlock else d
  name <- if (withBlock) "REnergyGradientWithCov" else "REnergyGradientNoCov"
  reps <- smallest(200L, 2L)
  calls <- lapply(c(separate = 0L, fused = 1L, fast = 2L), function(fused)
    as.call(c(list(quote(.Call), name, p), modelObjects(design),
              if (withBlock) blockArgs, list(fused, reps), PACKAGE = "Ressel")))
  stopifnot(identical(eval(calls$separate), eval(calls$fused)),
            isTRUE(all.equal(eval(calls$fast), eval(calls$fused), tolerance = 1e-12)))
  if (!is.null(beforeFns)) {
    calls$fastBefore <- as.call(c(list(quote(.Call), beforeFused[[withBlock + 1L]], p),
                                  modelObjects(design), if (withBlock) blockArgs,
                                  list(2L, reps)))
    stopifnot(isTRUE(all.equal(eval(calls$fastBefore), eval(calls$fused), tolerance = 1e-12)))
  }
  r <- rowValues(p)
  fa <- floorArgs(design, withBlock)
  exps <- c(rbind(-abs(r$G), -abs(r$Z)))
  calls$floor <- quote(.Call("floorLoop", exps, fa$energyLogs, reps, 0L))
  calls$vectorFloor <- quote(.Call("floorLoop", exps, fa$energyLogs, reps, 1L))
  pa <- passFloorArgs(design, withBlock)
  calls$passFloor <- quote(.Call("floorLoop", pa$exps, pa$logs, reps, 1L))
  best <- setNames(rep(Inf, length(calls)), names(calls))
  for (round in -1:smallest(300L, 2L)) for (k in names(calls)) {
    t0 <- Sys.time()
    eval(calls[[k]])
    dt <- as.numeric(Sys.time() - t0, units = "secs") / reps
    if (round > 0) best[k] <- min(best[k], dt)
  }
  label <- if (withBlock) "with one 3-dimensional block" else "without blocks"
  us <- best * 1e6
  cat(sprintf("  %-29s fused %6.2f us, separate %6.2f us, ratio fused / separate %5.3f\n",
              label, us[["fused"]], us[["separate"]], best[["fused"]] / best[["separate"]]))
  cat(sprintf("  %-29s fast %6.2f us: fused / fast %5.2f; floor %5.2f us (fused / floor %5.2f), vector floor %5.2f us (fast / vector floor %5.2f)\n",
              "", us[["fast"]], best[["fused"]] / best[["fast"]], us[["floor"]],
              best[["fused"]] / best[["floor"]], us[["vectorFloor"]],
              best[["fast"]] / best[["vectorFloor"]]))
  cat(sprintf("  %-29s the pass's own calls (%d exp, %d log) on the vector kernels %5.2f us: fast / pass floor %5.2f\n",
              "", length(pa$exps), length(pa$logs), us[["passFloor"]],
              best[["fast"]] / best[["passFloor"]]))
  if (!is.null(beforeFns))
    cat(sprintf("  %-29s before: fast %6.2f us (fast / vector floor %5.2f); before / now %5.2f\n",
                "", us[["fastBefore"]], best[["fastBefore"]] / best[["vectorFloor"]],
                best[["fastBefore"]] / best[["fast"]]))
}

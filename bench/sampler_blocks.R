# Iterations per second of the sampler with covariance blocks on the 320-row
# design (40 participants x set sizes 2, 4, 6, 8 x 2 conditions) with one
# 3-dimensional block holding the participant effects on K, Z and G (their
# fixed flags set, so the block alone carries their prior), and the share of
# an iteration spent outside the step: the step alone is timed in the same
# process in a tight native loop through the exported QV2_metrop /
# QV2_hybridMC, started from the very states (parameters and block state)
# that the sampler's steps started from. The block update itself is compared with a
# vectorised plain-R version of the same draws (stats::rWishart, solve,
# chol). Needs a compiler (the loop is built with R CMD SHLIB).
#   R CMD INSTALL . && Rscript bench/sampler_blocks.R [smoke=1]
library(Ressel)

source(file.path("bench", "design.R"))  # run from the package root
d <- benchDesign(nParticipants = 40L)
d$fixedK[1] <- 1L; d$fixedZ[1] <- 1L; d$fixedG[2] <- 1L
p <- d$params
n <- length(p)
U <- 40L
stopifnot(length(d$hits) == 320L, n == 3L + 3L * U + 2L)
nLeapfrog <- 10L
wishartDf <- 4

model <- unname(d[modelNames])
# Layout: grand means K, Z, G at 0..2, then the participant levels on K
# (3..42) and Z (43..82) of effect 1, on G (83..122) of effect 2.
blockStart <- matrix(c(3L, 3L + U, 3L + 2L * U), 1)
blockMeanFree <- matrix(1L, 1, 3)

loopSource <- '
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <Ressel.h>
#include <string.h>
typedef void (*metrop_t)(double *, int, int *, int *, int *, int *, int *, int *,
  double *, int *, int *, int *, int *, int *, int *, int *, int *, int *, int *,
  double, double, double, double, double, double, double, double, int, int, int,
  int *, int *, int *, double *, double **, double *, int, double *, const double *,
  double *);
typedef void (*hybrid_t)(double *, int, double, double, int, const double *, int *,
  int *, int *, int *, int *, int *, double *, int *, int *, int *, int *, int *,
  int *, int *, int *, int *, int *, double, double, double, double, double, double,
  double, double, int, int, int, int *, int *, int *, double *, double **, double *,
  int, double *, double *);
#define I(k) INTEGER(VECTOR_ELT(m, k))
#define D(k) REAL(VECTOR_ELT(m, k))[0]
#define MODEL I(0), I(1), I(2), I(3), I(4), I(5), REAL(VECTOR_ELT(m, 6)), dims, \\
  I(7), I(8), I(9), I(10), I(11), I(12), I(13), I(14), I(15), D(16), D(17), D(18), \\
  D(19), D(20), D(21), D(22), D(23), INTEGER(VECTOR_ELT(m, 24))[0], \\
  INTEGER(VECTOR_ELT(m, 25))[0], 1, units, bdims, INTEGER(start), bmean, &prec
/* One step from each of the states that the steps of a run started from:
   column k of chain with the block means of column k and the precision of
   slice k. which 0: Metropolis, 1: hybrid. */
SEXP stepLoop(SEXP chain, SEXP means, SEXP precisions, SEXP m, SEXP start,
              SEXP nUnits, SEXP which, SEXP sd, SEXP eps, SEXP nLeap) {
  static metrop_t metrop;
  static hybrid_t hybrid;
  if (!metrop) {
    metrop = (metrop_t) R_GetCCallable("Ressel", "QV2_metrop");
    hybrid = (hybrid_t) R_GetCCallable("Ressel", "QV2_hybridMC");
  }
  int *dims = INTEGER(Rf_getAttrib(VECTOR_ELT(m, 5), R_DimSymbol));
  int n = Rf_nrows(chain), r = Rf_ncols(chain), metropolis = Rf_asInteger(which) == 0;
  int units[1] = {Rf_asInteger(nUnits)}, bdims[1] = {3}, nLeapfrog = Rf_asInteger(nLeap);
  double e = Rf_asReal(eps), *bmean, *prec;
  double *x = (double *) R_alloc(n, sizeof(double));
  double *pred = (double *) R_alloc(2 * dims[0], sizeof(double));
  double *mass = (double *) R_alloc(n, sizeof(double));
  for (int i = 0; i < n; ++i) mass[i] = 1;
  double logLik, energy = 0;
  for (int k = 0; k < r; ++k) {
    memcpy(x, REAL(chain) + (size_t)k * n, n * sizeof(double));
    bmean = REAL(means) + 3 * k;
    prec = REAL(precisions) + 9 * k;
    if (metropolis)
      metrop(x, n, MODEL, &logLik, 3, pred, REAL(sd), &energy);
    else
      hybrid(x, n, e, e / 2, nLeapfrog, mass, MODEL, &logLik, 3, pred, &energy);
  }
  return Rf_ScalarReal(logLik);
}
'
dir <- tempfile("ressel-bench")
dir.create(dir)
writeLines(loopSource, file.path(dir, "loop.c"))
local({
  old <- setwd(dir); on.exit(setwd(old))
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", system.file("include", package = "Ressel")))
  stopifnot(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "loop.c"),
                    stdout = FALSE) == 0)
})
dyn.load(file.path(dir, paste0("loop", .Platform$dynlib.ext)))

eps <- 0.004
sdProposal <- rep(0.01, n)
sampler <- function(nIterations, useMetropolis) {
  do.call(.Call, c(list("QV2_GibbsSampler", as.integer(nIterations), p, 1L, U, 3L,
                        blockStart, blockMeanFree), model,
                   list(eps, eps / 2, nLeapfrog, rep(1, n), wishartDf, 0L, NULL, NULL,
                        0L, as.integer(useMetropolis), sdProposal, 1L),
                   PACKAGE = "Ressel"))
}

# The block update of one iteration in vectorised plain R: precision from
# its Wishart conditional about the previous means, then the means.
plainBlockUpdate <- function(x, m) {
  S <- crossprod(sweep(x, 2, m))
  P <- stats::rWishart(1, U + wishartDf, solve(diag(3) + S))[, , 1]
  C <- solve(P) / U
  list(P = P, m = colMeans(x) + drop(rnorm(3) %*% chol(C)))
}
x <- matrix(p[4:(3 + 3 * U)], U)

timePer <- function(f, reps) {
  f(); gc()
  median(replicate(5, system.time(for (i in seq_len(reps)) f())[["elapsed"]])) / reps
}
# The step from the states of a run: the run's kept parameters, means and
# precisions after iteration k are the state its step k + 1 started from.
stepLoop <- function(run, which) {
  K <- ncol(run[[1]]) - 1L
  args <- list(run[[1]][, 1:K], run[[3]][, 1:K], run[[4]][[1]][, , 1:K], model,
               blockStart, U, which, sdProposal, eps, nLeapfrog)
  function() do.call(.Call, c("stepLoop", args))
}
# Per-iteration times of the sampler and of the step alone over the same
# states, timed alternately so that a change in the machine's load hits
# both; medians of 9 pairs.
pairedTimes <- function(nIterations, useMetropolis) {
  run <- sampler(nIterations, useMetropolis)
  steps <- stepLoop(run, 1L - useMetropolis)
  steps(); gc()
  t <- replicate(9, c(system.time(sampler(nIterations, useMetropolis))[["elapsed"]],
                      system.time(steps())[["elapsed"]]))
  c(iteration = median(t[1, ]) / nIterations, step = median(t[2, ]) / (nIterations - 1),
    outside = median(1 - (t[2, ] / (nIterations - 1)) / (t[1, ] / nIterations)))
}

set.seed(1)
metropolis <- pairedTimes(smallest(10000L, 50L), 1L)
hybrid <- pairedTimes(smallest(1000L, 10L), 0L)
tPlainUpdate <- timePer(function() plainBlockUpdate(x, c(0, 0, 0)), smallest(2000L, 20L))
tNativeUpdate <- metropolis[["iteration"]] - metropolis[["step"]]

cat(sprintf("sampler with one 3-dimensional covariance block (%d units), %d rows, %d parameters\n",
            U, 320L, n))
cat(sprintf("  step alone (tight native loop over the run's states): Metropolis %.1f us, hybrid (nLeapfrog %d) %.1f us\n",
            metropolis[["step"]] * 1e6, nLeapfrog, hybrid[["step"]] * 1e6))
cat(sprintf("  Metropolis: %8.0f iterations/s; share of the iteration outside the step: %.3f\n",
            1 / metropolis[["iteration"]], metropolis[["outside"]]))
cat(sprintf("  hybrid:     %8.0f iterations/s; share of the iteration outside the step: %.3f\n",
            1 / hybrid[["iteration"]], hybrid[["outside"]]))
cat(sprintf("  block update: native %.2f us (iteration minus step, with the generator state and bookkeeping), plain R %.1f us; speed-up %.0f\n",
            tNativeUpdate * 1e6, tPlainUpdate * 1e6, tPlainUpdate / tNativeUpdate))

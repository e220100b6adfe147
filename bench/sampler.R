# Iterations per second of both kernels of the sampler without covariance
# blocks on the 320-row design (40 participants x set sizes 2, 4, 6, 8 x 2
# conditions), and the time per iteration as a ratio to the evaluations the
# iteration must make, timed in the same run in a tight native loop: one
# energy for a Metropolis step, nLeapfrog + 1 gradients and one energy for a
# hybrid step. A ratio near 1 means the step and the run frame add nothing
# measurable. The step must also draw one normal per element (timed here as
# rnorm) and save R's generator state, which a Metropolis step on a cheap
# energy notices. Needs a compiler (the loop is built with R CMD SHLIB).
#   R CMD INSTALL . && Rscript bench/sampler.R [smoke=1]
library(Ressel)

source(file.path("bench", "design.R"))  # run from the package root
d <- benchDesign(nParticipants = 40L)
p <- d$params
n <- length(p)
stopifnot(length(d$hits) == 320L)
nLeapfrog <- 10L

model <- unname(d[modelNames])
# The evaluations in a tight native loop through the raw entry points that
# Ressel exports (LogPosterior and gradLogPosterior, which without covariance
# blocks are the energy and gradient the sampler's steps use), so the
# baseline carries no .Call overhead per evaluation.
loopSource <- '
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <Ressel.h>
typedef double (*energy_t)(const double *, int, int *, int *, int *, int *, int *,
  int *, double *, int *, int *, int *, int *, int *, int *, int *, int *, int *,
  int *, double, double, double, double, double, double, double, double, int, int,
  int, int *, int *, int *, double *, double **, double *, int, double *);
typedef void (*gradient_t)(const double *, double *, int, int *, int *, int *, int *,
  int *, int *, double *, int *, int *, int *, int *, int *, int *, int *, int *,
  int *, int *, double, double, double, double, double, double, double, double, int,
  int, int, int *, int *, int *, double *, double **, int);
#define I(k) INTEGER(VECTOR_ELT(m, k))
#define D(k) REAL(VECTOR_ELT(m, k))[0]
#define MODEL I(0), I(1), I(2), I(3), I(4), I(5), REAL(VECTOR_ELT(m, 6)), dims, \\
  I(7), I(8), I(9), I(10), I(11), I(12), I(13), I(14), I(15), D(16), D(17), D(18), \\
  D(19), D(20), D(21), D(22), D(23), INTEGER(VECTOR_ELT(m, 24))[0], \\
  INTEGER(VECTOR_ELT(m, 25))[0], 0, NULL, NULL, NULL, NULL, NULL
SEXP evaluationLoop(SEXP params, SEXP m, SEXP reps, SEXP which) {
  static energy_t energy;
  static gradient_t gradient;
  if (!energy) {
    energy = (energy_t) R_GetCCallable("Ressel", "LogPosterior");
    gradient = (gradient_t) R_GetCCallable("Ressel", "gradLogPosterior");
  }
  int *dims = INTEGER(Rf_getAttrib(VECTOR_ELT(m, 5), R_DimSymbol));
  int n = Rf_length(params), r = Rf_asInteger(reps);
  double *grad = (double *) R_alloc(n, sizeof(double));
  double *pred = (double *) R_alloc(2 * dims[0], sizeof(double));
  double logLik, sink = 0;
  for (int i = 0; i < r; ++i) {
    if (Rf_asInteger(which) == 0)
      sink += energy(REAL(params), n, MODEL, &logLik, 0, pred);
    else {
      gradient(REAL(params), grad, n, MODEL, 0);
      sink += grad[0];
    }
  }
  return Rf_ScalarReal(sink);
}
'
dir <- tempfile("ressel-bench")
dir.create(dir)
writeLines(loopSource, file.path(dir, "loop.c"))
withr <- function(code) { old <- setwd(dir); on.exit(setwd(old)); code }
withr({
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", system.file("include", package = "Ressel")))
  stopifnot(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "loop.c"),
                    stdout = FALSE) == 0)
})
dyn.load(file.path(dir, paste0("loop", .Platform$dynlib.ext)))
best <- function(expr) min(replicate(7, expr))
loopTime <- function(which, reps) {
  .Call("evaluationLoop", p, model, 10L, which)
  best(system.time(.Call("evaluationLoop", p, model, reps, which))[["elapsed"]]) / reps
}

sampler <- function(nIterations, useMetropolis) {
  do.call(.Call, c(list("QV2_GibbsSamplerNoCov", as.integer(nIterations), p), model,
                   list(0.004, 0.002, nLeapfrog, rep(1, n), 0L, NULL, NULL, 0L,
                        as.integer(useMetropolis), rep(0.01, n), 1L),
                   PACKAGE = "Ressel"))
}

# The fastest of seven timings, per call: the least disturbed by other load.
timePer <- function(f, reps) {
  f(); gc()
  best(system.time(for (i in seq_len(reps)) f())[["elapsed"]]) / reps
}
set.seed(1)
# warm up first: the first seconds of a run are markedly slower here
reps <- smallest(5000L, 20L)
for (k in 1:smallest(3L, 1L)) { loopTime(0L, reps); loopTime(1L, reps); sampler(reps, 1L) }
tEnergy <- loopTime(0L, reps)
tGradient <- loopTime(1L, reps)
# the step's own required work: one normal per element (R's inversion method)
tDraws <- best(system.time(rnorm(n * reps))[["elapsed"]]) / reps
nMetropolis <- smallest(5000L, 50L)
nHybrid <- smallest(500L, 10L)
tMetropolis <- timePer(function() sampler(nMetropolis, 1L), 1L) / nMetropolis
tHybrid <- timePer(function() sampler(nHybrid, 0L), 1L) / nHybrid
accept <- function(r) mean(diff(r[[2]]) != 0)
acceptance <- c(accept(sampler(smallest(2000L, 50L), 1L)), accept(sampler(nHybrid, 0L)))

cat(sprintf("sampler without covariance blocks, %d rows, %d parameters\n", 320L, n))
cat(sprintf("  energy %.1f us, gradient %.1f us per evaluation (tight native loop)\n",
            tEnergy * 1e6, tGradient * 1e6))
cat(sprintf("  %d normal draws %.1f us\n", n, tDraws * 1e6))
evalHybrid <- (nLeapfrog + 1) * tGradient + tEnergy
cat(sprintf("  Metropolis: %8.0f iterations/s (acceptance %.2f); time per iteration / one energy: %.3f, / (energy + draws): %.3f\n",
            1 / tMetropolis, acceptance[1], tMetropolis / tEnergy, tMetropolis / (tEnergy + tDraws)))
cat(sprintf("  hybrid, nLeapfrog %d: %6.0f iterations/s (acceptance %.2f); time per iteration / (%d gradients + one energy): %.3f, / (evaluations + draws): %.3f\n",
            nLeapfrog, 1 / tHybrid, acceptance[2], nLeapfrog + 1L, tHybrid / evalHybrid,
            tHybrid / (evalHybrid + tDraws)))

// R's access to the warmup adaptation: the Metropolis kernel's warmup
// (R/tuning.R) takes the window schedule and dual averaging that the
// no-U-turn warmup runs, and the pooled warmup (R/warmup.R) its metric.
#include <R.h>
#include <Rinternals.h>

#include <cmath>

#include "entry_points.h"
#include "host/check.h"
#include "host/frame.h"
#include "samplers/nuts/nuts_adapt.h"

// .Call("RWindowSchedule", nWarmup, initBuffer, baseWindow, termBuffer):
// list(ends (the slow windows' last iterations), slowStart), as
// windowSchedule() gives them.
extern "C" SEXP RWindowSchedule(SEXP nWarmup, SEXP initBuffer, SEXP baseWindow,
                                SEXP termBuffer) {
  using namespace ressel;
  const int n = intScalarAtLeast(nWarmup, "nWarmup", 0);
  const int init = intScalarAtLeast(initBuffer, "initBuffer", 0);
  const int window = intScalarAtLeast(baseWindow, "baseWindow", 1);
  const int term = intScalarAtLeast(termBuffer, "termBuffer", 0);
  int ends[MetricWindows::kMaxWindows], slowStart = 0;
  const int k = windowSchedule(n, init, window, term, ends, MetricWindows::kMaxWindows,
                               &slowStart);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP e = Rf_allocVector(INTSXP, k);
  SET_VECTOR_ELT(out, 0, e);
  for (int i = 0; i < k; ++i) INTEGER(e)[i] = ends[i];
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(slowStart));
  SEXP names = Rf_allocVector(STRSXP, 2);
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("ends"));
  SET_STRING_ELT(names, 1, Rf_mkChar("slowStart"));
  UNPROTECT(1);
  return out;
}

// .Call("RDualAveraging", state, acceptStat, start, factor, target):
// with state NULL a stage restarted at start (mu = log(factor * start)),
// else state advanced by one update with acceptStat toward target, at the
// no-U-turn warmup's gamma, t0 and kappa. state and the result: c(mu, sBar,
// xBar, counter, x, averaged), x the value for the next iteration (exp(mu)
// at a restart).
extern "C" SEXP RDualAveraging(SEXP state, SEXP acceptStat, SEXP start, SEXP factor,
                               SEXP target) {
  using namespace ressel;
  DualAveraging d;
  d.init(finiteScalar(target, "target"), kDualGamma, kDualT0, kDualKappa);
  double x;
  if (state == R_NilValue) {
    d.restart(positiveScalar(start, "start"), positiveScalar(factor, "factor"));
    x = std::exp(d.mu);
  } else {
    const double *s = doubleVector(state, "state", 6);
    d.mu = s[0];
    d.sBar = s[1];
    d.xBar = s[2];
    d.counter = (int)s[3];
    x = d.learn(doubleScalar(acceptStat, "acceptStat"));
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 6));
  double *o = REAL(out);
  o[0] = d.mu;
  o[1] = d.sBar;
  o[2] = d.xBar;
  o[3] = d.counter;
  o[4] = x;
  o[5] = d.averaged();
  UNPROTECT(1);
  return out;
}

// .Call("RPooledMetric", draws, metrics): the pooled warmup's inverse
// metric (pooledCovariance()) from a list of K chains' draws (double
// matrices of nParams rows) and a list of their K inverse metrics (all
// nParams vectors, or all nParams x nParams matrices).
extern "C" SEXP RPooledMetric(SEXP draws, SEXP metrics) {
  using namespace ressel;
  if (TYPEOF(draws) != VECSXP || Rf_xlength(draws) < 1)
    fail("'draws' must be a non-empty list of matrices");
  const int K = (int)Rf_xlength(draws);
  if (TYPEOF(metrics) != VECSXP || Rf_xlength(metrics) != K)
    fail("'metrics' must be a list of %d inverse metrics, one per chain", K);
  int n = 0, cols = 0, m = 0;
  const double **x = (const double **)R_alloc(K, sizeof(double *));
  const double **M = (const double **)R_alloc(K, sizeof(double *));
  int *counts = (int *)R_alloc(K, sizeof(int));
  const bool dense = Rf_isMatrix(VECTOR_ELT(metrics, 0));
  for (int k = 0; k < K; ++k) {
    SEXP d = VECTOR_ELT(draws, k);
    x[k] = doubleVectorAny(d, "draws");
    int rows = 0;
    matrixDims(d, "draws", &rows, &cols);
    if (k == 0) n = rows;
    if (rows != n || rows < 1 || cols < 1)
      fail("'draws' must hold matrices of %d rows and at least one column", n);
    counts[k] = cols;
    m += cols;
    SEXP v = VECTOR_ELT(metrics, k);
    M[k] = doubleVector(v, "metrics", dense ? (R_xlen_t)n * n : n);
    if (Rf_isMatrix(v) != dense)
      fail("'metrics' must be all vectors or all matrices");
  }
  if (m <= K) fail("'draws' must hold more draws than chains");
  double *work = (double *)R_alloc((size_t)n * ((size_t)n + m), sizeof(double));
  SEXP out = PROTECT(dense ? Rf_allocMatrix(REALSXP, n, n) : Rf_allocVector(REALSXP, n));
  pooledCovariance(x, counts, K, n, dense, M, REAL(out), work);
  UNPROTECT(1);
  return out;
}

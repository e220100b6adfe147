/* The arithmetic floor of the energy and the gradient, and a tight loop over
 * the raw entry points, for bench/posterior.R (built there with R CMD SHLIB).
 *
 * The floor makes exactly the transcendental calls that the formulas of the
 * energy and the gradient need, on the very arguments
 * they are made on, and nothing else but the sum that keeps them alive:
 *   energy:   per row exp(-Z) and exp(-G) (the two logistic functions) and
 *             log(H), log(1 - H), log(F), log(1 - F) for the nonzero counts,
 *             then one log per non-fixed level block (the variance terms);
 *   gradient: per row exp(-G), exp(-Z) (logistic functions) and exp(-|G|),
 *             exp(-|Z|) (logistic densities).
 * The arguments are precomputed once, in row order, by the R script.
 *
 * The vector floor (floor_vector.cpp) makes the same calls with the
 * package's vector kernels, four at a time: the floor of the fit's fast
 * evaluation. floorLoop times either floor on its own, for the R script's
 * rounds over .Call wrappers (the fused energy and gradient). */
#include <math.h>
#include <time.h>

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <Ressel.h>

typedef double (*energy_t)(const double *, int, int *, int *, int *, int *,
                           int *, int *, double *, int *, int *, int *, int *,
                           int *, int *, int *, int *, int *, int *, double,
                           double, double, double, double, double, double,
                           double, int, int, int, int *, int *, int *,
                           double *, double **, double *, int, double *);
typedef void (*gradient_t)(const double *, double *, int, int *, int *, int *,
                           int *, int *, int *, double *, int *, int *, int *,
                           int *, int *, int *, int *, int *, int *, int *,
                           double, double, double, double, double, double,
                           double, double, int, int, int, int *, int *, int *,
                           double *, double **, int);

#define I(k) INTEGER(VECTOR_ELT(m, k))
#define D(k) REAL(VECTOR_ELT(m, k))[0]
#define MODEL                                                              \
  I(0), I(1), I(2), I(3), I(4), I(5), REAL(VECTOR_ELT(m, 6)), dims, I(7),   \
      I(8), I(9), I(10), I(11), I(12), I(13), I(14), I(15), D(16), D(17),   \
      D(18), D(19), D(20), D(21), D(22), D(23),                             \
      INTEGER(VECTOR_ELT(m, 24))[0], INTEGER(VECTOR_ELT(m, 25))[0]

/* The model and block arguments of one evaluation, unpacked once. */
typedef struct {
  energy_t energy;
  gradient_t gradient;
  SEXP m;
  int *dims, nB, *units, *bdims, *start, maxD;
  double *mean, **prec;
} target_t;

static void unpack(target_t *t, SEXP m, SEXP blocks, SEXP fns) {
  if (Rf_isNull(fns)) {
    t->energy = (energy_t)R_GetCCallable("Ressel", "LogPosterior");
    t->gradient = (gradient_t)R_GetCCallable("Ressel", "gradLogPosterior");
  } else {
    t->energy = (energy_t)R_ExternalPtrAddrFn(VECTOR_ELT(fns, 0));
    t->gradient = (gradient_t)R_ExternalPtrAddrFn(VECTOR_ELT(fns, 1));
  }
  t->m = m;
  t->dims = INTEGER(Rf_getAttrib(VECTOR_ELT(m, 5), R_DimSymbol));
  t->nB = 0;
  t->units = t->bdims = t->start = NULL;
  t->maxD = 0;
  t->mean = NULL;
  t->prec = NULL;
  if (!Rf_isNull(blocks)) {
    t->nB = Rf_length(VECTOR_ELT(blocks, 0));
    t->prec = (double **)R_alloc(t->nB > 0 ? t->nB : 1, sizeof(double *));
    for (int b = 0; b < t->nB; ++b)
      t->prec[b] = REAL(VECTOR_ELT(VECTOR_ELT(blocks, 0), b));
    t->mean = REAL(VECTOR_ELT(blocks, 1));
    t->units = INTEGER(VECTOR_ELT(blocks, 2));
    t->bdims = INTEGER(VECTOR_ELT(blocks, 3));
    t->start = INTEGER(VECTOR_ELT(blocks, 4));
    for (int b = 0; b < t->nB; ++b)
      if (t->bdims[b] > t->maxD) t->maxD = t->bdims[b];
  }
}

/* reps evaluations of the energy (which 0) or the gradient (which 1) through
 * the raw entry points LogPosterior and gradLogPosterior. */
static double evaluate(const target_t *t, const double *params, int n,
                       double *grad, double *pred, int which, int reps) {
  SEXP m = t->m;
  int *dims = t->dims;
  double logLik, sink = 0.0;
  for (int i = 0; i < reps; ++i) {
    if (which == 0)
      sink += t->energy(params, n, MODEL, t->nB, t->units, t->bdims, t->start,
                        t->mean, t->prec, &logLik, t->maxD, pred);
    else {
      t->gradient(params, grad, n, MODEL, t->nB, t->units, t->bdims, t->start,
                  t->mean, t->prec, t->maxD);
      sink += grad[0];
    }
  }
  return sink;
}

/* The floor: exps are the exp arguments, logs the log arguments, in call
 * order. */
static double floorSum(const double *e, int ne, const double *l, int nl, int reps) {
  double sink = 0.0;
  for (int k = 0; k < reps; ++k) {
    double s = 0.0;
    for (int i = 0; i < ne; ++i) s += exp(e[i]);
    for (int i = 0; i < nl; ++i) s += log(l[i]);
    sink += s;
  }
  return sink;
}

double vectorFloorSum(const double *e, int ne, const double *l, int nl,
                      int reps);
int vectorFloorHasAvx2(void);

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

/* Time per evaluation of each target (fnsList: a list whose elements are
 * NULL for Ressel's own entry points or a list of two entry-point addresses
 * of another build), of the floor (exps, logs) and of the vector floor, in
 * seconds: rounds rounds, each timing reps evaluations of every target and
 * then reps floors of each kind, one after the other; the minimum over the
 * rounds is kept, so that all of them see the same machine. m: the 26 model objects after
 * params; blocks: NULL or list(precision list, mean matrix, units, dims,
 * start matrix) as the R wrappers take them. */
SEXP benchRounds(SEXP params, SEXP m, SEXP blocks, SEXP which, SEXP fnsList,
                 SEXP exps, SEXP logs, SEXP reps, SEXP rounds) {
  const int nT = Rf_length(fnsList), w = Rf_asInteger(which),
            r = Rf_asInteger(reps), nr = Rf_asInteger(rounds);
  const int n = Rf_length(params);
  target_t *t = (target_t *)R_alloc(nT > 0 ? nT : 1, sizeof(target_t));
  for (int k = 0; k < nT; ++k) unpack(t + k, m, blocks, VECTOR_ELT(fnsList, k));
  double *grad = (double *)R_alloc(n, sizeof(double));
  double *pred = (double *)R_alloc(2 * (size_t)t[0].dims[0] + 1, sizeof(double));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nT + 2));
  double *best = REAL(out), sink = 0.0;
  for (int k = 0; k <= nT + 1; ++k) best[k] = R_PosInf;
  for (int round = -2; round < nr; ++round) { /* two rounds of warm-up */
    for (int k = 0; k <= nT + 1; ++k) {
      const double t0 = now();
      if (k < nT)
        sink += evaluate(t + k, REAL(params), n, grad, pred, w, r);
      else if (k == nT)
        sink += floorSum(REAL(exps), Rf_length(exps), REAL(logs), Rf_length(logs), r);
      else
        sink += vectorFloorSum(REAL(exps), Rf_length(exps), REAL(logs), Rf_length(logs), r);
      const double dt = (now() - t0) / r;
      if (round >= 0 && dt < best[k]) best[k] = dt;
    }
  }
  if (sink == 12345.678) Rprintf(" "); /* keep the sums alive */
  UNPROTECT(1);
  return out;
}

/* Seconds per floor, over reps floors: vector 0 the C library's calls, 1
 * the vector kernels'. */
SEXP floorLoop(SEXP exps, SEXP logs, SEXP reps, SEXP vector) {
  const int r = Rf_asInteger(reps);
  const double t0 = now();
  const double sink =
      Rf_asInteger(vector)
          ? vectorFloorSum(REAL(exps), Rf_length(exps), REAL(logs), Rf_length(logs), r)
          : floorSum(REAL(exps), Rf_length(exps), REAL(logs), Rf_length(logs), r);
  const double dt = (now() - t0) / r;
  if (sink == 12345.678) Rprintf(" ");
  return Rf_ScalarReal(dt);
}

/* Whether the vector floor runs on the AVX2 + FMA path. */
SEXP floorVectorPath(void) { return Rf_ScalarLogical(vectorFloorHasAvx2()); }

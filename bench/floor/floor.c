/* The arithmetic floor of the energy and the gradient, and a tight loop over
 * the raw entry points, for bench/posterior.R (built there with R CMD SHLIB).
 *
 * The floor makes exactly the transcendental calls that the formulas of the
 * energy (Part 3.1) and the gradient (Part 3.4) need, on the very arguments
 * they are made on, and nothing else but the sum that keeps them alive:
 *   energy:   per row exp(-Z) and exp(-G) (the two logistic functions) and
 *             log(H), log(1 - H), log(F), log(1 - F) for the nonzero counts,
 *             then one log per non-fixed level block (the variance terms);
 *   gradient: per row exp(-G), exp(-Z) (logistic functions) and exp(-|G|),
 *             exp(-|Z|) (logistic densities).
 * The arguments are precomputed once, in row order, by the R script. */
#include <math.h>

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <Ressel.h>

/* exps: the exp arguments in call order; logs: the log arguments. */
SEXP floorLoop(SEXP exps, SEXP logs, SEXP reps) {
  const double *e = REAL(exps), *l = REAL(logs);
  const int ne = Rf_length(exps), nl = Rf_length(logs), r = Rf_asInteger(reps);
  double sink = 0.0;
  for (int k = 0; k < r; ++k) {
    double s = 0.0;
    for (int i = 0; i < ne; ++i) s += exp(e[i]);
    for (int i = 0; i < nl; ++i) s += log(l[i]);
    sink += s;
  }
  return Rf_ScalarReal(sink);
}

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

/* reps evaluations of the energy (which 0) or the gradient (which 1) through
 * the raw entry points LogPosterior and gradLogPosterior. m: the 26 model
 * objects after params; blocks: NULL or list(precision list, mean matrix,
 * units, dims, start matrix) as the R wrappers take them; fns: NULL for
 * Ressel's own entry points, or a list of the two entry points' addresses
 * (another build of the same sources, dyn.load'ed under another name). */
SEXP evaluationLoop(SEXP params, SEXP m, SEXP blocks, SEXP reps, SEXP which,
                    SEXP fns) {
  energy_t energy;
  gradient_t gradient;
  if (Rf_isNull(fns)) {
    energy = (energy_t)R_GetCCallable("Ressel", "LogPosterior");
    gradient = (gradient_t)R_GetCCallable("Ressel", "gradLogPosterior");
  } else {
    energy = (energy_t)R_ExternalPtrAddrFn(VECTOR_ELT(fns, 0));
    gradient = (gradient_t)R_ExternalPtrAddrFn(VECTOR_ELT(fns, 1));
  }
  int *dims = INTEGER(Rf_getAttrib(VECTOR_ELT(m, 5), R_DimSymbol));
  int nB = 0, *units = NULL, *bdims = NULL, *start = NULL, maxD = 0;
  double *mean = NULL, **prec = NULL;
  if (!Rf_isNull(blocks)) {
    nB = Rf_length(VECTOR_ELT(blocks, 0));
    prec = (double **)R_alloc(nB > 0 ? nB : 1, sizeof(double *));
    for (int b = 0; b < nB; ++b)
      prec[b] = REAL(VECTOR_ELT(VECTOR_ELT(blocks, 0), b));
    mean = REAL(VECTOR_ELT(blocks, 1));
    units = INTEGER(VECTOR_ELT(blocks, 2));
    bdims = INTEGER(VECTOR_ELT(blocks, 3));
    start = INTEGER(VECTOR_ELT(blocks, 4));
    for (int b = 0; b < nB; ++b)
      if (bdims[b] > maxD) maxD = bdims[b];
  }
  const int n = Rf_length(params), r = Rf_asInteger(reps), w = Rf_asInteger(which);
  double *grad = (double *)R_alloc(n, sizeof(double));
  double *pred = (double *)R_alloc(2 * (size_t)dims[0] + 1, sizeof(double));
  double logLik, sink = 0.0;
  for (int i = 0; i < r; ++i) {
    if (w == 0)
      sink += energy(REAL(params), n, MODEL, nB, units, bdims, start, mean,
                     prec, &logLik, maxD, pred);
    else {
      gradient(REAL(params), grad, n, MODEL, nB, units, bdims, start, mean,
               prec, maxD);
      sink += grad[0];
    }
  }
  return Rf_ScalarReal(sink);
}

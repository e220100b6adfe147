// Internal core of the energies and gradients. The variants without and with
// covariance blocks are one computation: the block term is added when blocks
// is not null, so a change to the shared terms reaches both.
#ifndef RESSEL_POSTERIOR_CORE_H
#define RESSEL_POSTERIOR_CORE_H

#include "model/model_args.h"

namespace ressel {

// The energy: the negative log posterior up to a constant. logLik receives
// the log likelihood alone; predicted (nRows x 2) the hit and false-alarm
// probabilities.
double energy(const Model &m, const Blocks *blocks, const double *params,
                    double *logLik, double *predicted);

// The gradient of that energy, nParams elements; grad must not alias params.
void energyGradient(const Model &m, const Blocks *blocks,
                      const double *params, double *grad, int nParams);

// Energy and gradient at one point in one pass over the rows, sharing the
// predictors, the logistic values and the row probabilities: the same bits
// as energy() and energyGradient() called one after the other (the row
// values come from the same code, model/row_pass.h), in about three
// quarters of their time.
double energyAndGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *logLik,
                         double *predicted, double *grad, int nParams);

// The same with the vector exp and log, four rows at a time, where the
// processor has AVX2 and FMA (else, and for an unknown model type, exactly
// energyAndGradient): the fit's kernel. Equal to it up to rounding (the
// bound is in tests/testthat/test-fast-evaluation.R).
double energyAndGradientFast(const Model &m, const Blocks *blocks,
                             const double *params, double *logLik,
                             double *predicted, double *grad, int nParams);

// The terms of the log posterior other than the likelihood, in their order
// (grand-mean priors, level variance terms, covariance blocks): added to
// sum and returned; and their derivatives, added to T.
double addLogPrior(const Model &m, const Blocks *blocks, const double *params,
                   double sum);
void addLogPriorGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *T);

// ||U v||^2 for an upper Cholesky factor U (n x n, leading dimension n);
// v is overwritten. The quadratic form and the energy's block term both go
// through this one function, so reusing a factor gives the same bits as
// factorising per call.
double factoredSquare(const double *factor, double *v, int n);

// Sums of one level block for its variance term: S = sum x^2 and, when
// centred, the mean m = sum (x / n).
struct LevelSums {
  double S, m;
};

inline LevelSums levelSums(const double *x, int n, bool centred) {
  LevelSums s{0.0, 0.0};
  if (centred) {
    for (int k = 0; k < n; ++k) {
      s.m += x[k] / n;
      s.S += x[k] * x[k];
    }
  } else {
    for (int k = 0; k < n; ++k) s.S += x[k] * x[k];
  }
  return s;
}

// Blocks of up to this dimension keep their work arrays on the stack.
constexpr int kSmallBlockDim = 16;

}  // namespace ressel

#endif

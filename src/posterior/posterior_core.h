// Internal core of the energies and gradients. The variants without and with
// covariance blocks are one computation: the block term is added when blocks
// is not null, so a change to the shared terms reaches both.
#ifndef RESSEL_POSTERIOR_CORE_H
#define RESSEL_POSTERIOR_CORE_H

#include "model/model_args.h"
#include "posterior/prior.h"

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

// The rows cut into fixed ranges of kRangeRows for the evaluation on
// several threads. Each range sums its own rows into its own slice of T
// (only at the parameters its rows touch, listed in touched), and the
// ranges are then added in range order: the result is the same for any
// number of threads. All storage on the caller's (R_alloc) memory.
struct RangeWorkers;
struct RowRanges {
  int nRanges, threads, nParams;
  bool exact;  // the exact row pass, else the fast one where it runs
  int *touchedStart, *touched;  // per range: the parameters its rows reach
  double *T, *sums, *total;     // nRanges x nParams, nRanges, nParams
  RangeWorkers *workers;        // while a RangeThreads scope is open
};
constexpr int kRangeRows = 1024;

// Worker threads for the ranges while the scope lives; without one the
// ranges run one after the other on the calling thread (same results).
// The scope must only span code that cannot raise an R error or be
// interrupted (a no-U-turn transition): its destructor joins the threads.
class RangeThreads {
 public:
  explicit RangeThreads(RowRanges &r);
  ~RangeThreads();
  RangeThreads(const RangeThreads &) = delete;
  RangeThreads &operator=(const RangeThreads &) = delete;

 private:
  RowRanges &ranges;
};

// Sets up the ranges for m (one range when the rows fit in one: then the
// evaluation below is energyAndGradient itself).
void initRowRanges(RowRanges *r, const Model &m, int nParams, int threads,
                   bool exact);

// The fast pass over rows rowBegin .. rowEnd - 1 (its log likelihood; the
// derivatives added to T), and whether it runs for m on this processor.
bool fastRowRangeAvailable(const Model &m);
double fastRowRange(const Model &m, const double *params, double *predicted,
                    double *T, int rowBegin, int rowEnd);

// energyAndGradient over the ranges, on up to r.threads threads. The
// worker threads run only the row arithmetic, never R.
double energyAndGradientRanges(const Model &m, const Blocks *blocks,
                               const double *params, double *logLik,
                               double *predicted, double *grad, RowRanges &r);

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

// The convergence diagnostics of kept draws, read where they lie: the
// rank-normalised split R-hat (the larger of the bulk and the folded one),
// the bulk effective sample size and the tail one (the smaller of those of
// the 5% and 95% quantile indicators), as the posterior package defines
// them (rhat(), ess_bulk(), ess_tail()), for quantities that are sparse
// linear combinations of the variables, optionally through the logistic
// function. The fit's convergence rule needs them for every parameter and
// cell of a fit after every round of sampling, which in R cost more than
// the sampling of a small fit.
#ifndef RESSEL_CONVERGENCE_H
#define RESSEL_CONVERGENCE_H

#include <cstddef>
#include <cstdint>

namespace ressel {

// Where the draws lie: variable v, iteration i of chain c is at
// chain[c][v * variableStride + i * iterationStride].
struct DrawsView {
  const double *const *chain;
  std::ptrdiff_t variableStride, iterationStride;
  int nIterations, nChains;
};

// Quantity q is sum over k in [start[q], start[q + 1]) of
// coef[k] * variable param[k], then logistic when transform[q] is 1.
struct Quantities {
  const int *start, *param;
  const double *coef;
  const int *transform;
};

// The doubles of scratch that convergenceDiagnostics() needs.
std::size_t diagnosticsScratchSize(int nIterations, int nChains, int nQuantities);

// Diagnostics of the nQuantities quantities into out, a column-major
// matrix with columns R-hat, bulk ESS and tail ESS (NA unless `tail`). NA
// where posterior gives NA: any NA draw, a constant quantity, fewer than 4
// iterations (bulk ESS: 6); the tail ESS also for an infinite draw or a
// spread below the double epsilon. The draws are read once per block of
// quantities, and poll (when not null) runs between blocks.
void convergenceDiagnostics(const DrawsView &draws, const Quantities &q,
                            int nQuantities, bool tail, double *scratch,
                            double *out, void (*poll)());

}  // namespace ressel

#endif

// The energy and its gradient at one point, in one pass over the rows: what
// every leapfrog step of the no-U-turn kernel needs; and the same over the
// rows' fixed ranges, on the threads of range_threads.h.
#include <cstring>
#include <functional>

#include <R.h>

#include "host/frame.h"
#include "model/layout.h"
#include "model/row_pass.h"
#include "posterior/posterior_core.h"
#include "posterior/range_threads.h"

namespace ressel {

// The row pass sums the log likelihood and adds its derivative into T; the prior then joins both,
// and the signs flip only at the end, so energy and grad describe the same point.
double energyAndGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *logLik,
                         double *predicted, double *grad, int nParams) {
  // T as in energyGradient: the derivative of -E, on the stack unless the
  // vector is very long.
  const void *vmax = vmaxget();
  double *T = RESSEL_SCRATCH(double, nParams);
  for (int k = 0; k < nParams; ++k) T[k] = 0.0;

  RowPass<true, true> rows{{m, params, predicted, T, 0.0}};
  // With no rows the pass is skipped: the sum stays 0.0, T stays zero, and the prior alone gives
  // the result.
  if (m.nRows() >= 1) dispatchModel(m.modelType, m.useZ, rows);
  *logLik = rows.sum;
  const double energy = -addLogPrior(m, blocks, params, rows.sum);

  addLogPriorGradient(m, blocks, params, T);
  for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
  vmaxset(vmax);
  return energy;
}

// The arrays come from R_alloc and are not released here, so they last only until the caller
// resets vmax or its .Call ends.
void initRowRanges(RowRanges *r, const Model &m, int nParams, int threads,
                   bool exact) {
  const int nRows = m.nRows();
  r->nParams = nParams;
  r->exact = exact || !fastRowRangeAvailable(m);
  r->threads = threads < 1 ? 1 : threads;
  r->workers = nullptr;
  // Rounds up: kRangeRows rows make one range, kRangeRows + 1 make two. The count depends on the
  // rows alone, not on the threads.
  r->nRanges = nRows > kRangeRows ? (nRows + kRangeRows - 1) / kRangeRows : 1;
  if (r->threads > r->nRanges) r->threads = r->nRanges;
  // A single range leaves T, sums, total and the lists unset; energyAndGradientRanges must branch
  // off before reading them.
  if (r->nRanges == 1) return;
  r->T = (double *)R_alloc((size_t)r->nRanges * nParams, sizeof(double));
  r->sums = (double *)R_alloc(r->nRanges, sizeof(double));
  r->total = (double *)R_alloc(nParams, sizeof(double));
  r->touchedStart = (int *)R_alloc(r->nRanges + 1, sizeof(int));
  // The parameters of each range: the grand means and every level its rows
  // name; a mark per parameter and range, then the lists.
  int *mark = (int *)R_alloc(nParams, sizeof(int));
  const int nEffects = m.nEffects();
  // May visit a parameter many times, so callers go through mark. effectBlocks gets s by address
  // and carries the position from effect to effect, so j must run in order.
  const auto each = [&](int c, auto &&visit) {
    for (int k = 0; k < firstLevelPosition(m.useZ); ++k) visit(k);
    const int from = c * kRangeRows, to = from + kRangeRows < nRows ? from + kRangeRows : nRows;
    int s = firstLevelPosition(m.useZ);
    for (int j = 0; j < nEffects; ++j) {
      const EffectBlocks e = effectBlocks(m, j, &s);
      for (int i = from; i < to; ++i) {
        const int l = m.levelIndex[(size_t)j * nRows + i];
        // Levels count from 1; an index below that names no parameter.
        if (l < 1) continue;
        if (e.k) visit(e.sK + l);
        if (e.z) visit(e.sZ + l);
        if (e.g) visit(e.sG + l);
      }
    }
  };
  // First pass counts the distinct parameters of each range to size touched; the second fills it.
  size_t total = 0;
  for (int c = 0; c < r->nRanges; ++c) {
    for (int k = 0; k < nParams; ++k) mark[k] = 0;
    each(c, [&](int k) {
      if (k >= 0 && k < nParams && !mark[k]) {
        mark[k] = 1;
        ++total;
      }
    });
  }
  r->touched = (int *)R_alloc(total + 1, sizeof(int));
  int at = 0;
  for (int c = 0; c < r->nRanges; ++c) {
    r->touchedStart[c] = at;
    for (int k = 0; k < nParams; ++k) mark[k] = 0;
    each(c, [&](int k) {
      if (k >= 0 && k < nParams) mark[k] = 1;
    });
    // Scanning the marks lists each range's parameters once, in ascending order.
    for (int k = 0; k < nParams; ++k)
      if (mark[k]) r->touched[at++] = k;
  }
  r->touchedStart[r->nRanges] = at;
  // Full clear, done once: later evaluations reset only the touched entries, so a row pass must
  // not write outside its range's list.
  std::memset(r->T, 0, (size_t)r->nRanges * nParams * sizeof(double));
}

double energyAndGradientRanges(const Model &m, const Blocks *blocks,
                               const double *params, double *logLik,
                               double *predicted, double *grad, RowRanges &r) {
  const int nParams = r.nParams;
  if (r.nRanges == 1)
    return r.exact
               ? energyAndGradient(m, blocks, params, logLik, predicted, grad, nParams)
               : energyAndGradientFast(m, blocks, params, logLik, predicted, grad,
                                       nParams);
  // Each call writes its own slice of T and its own sums[c], so ranges can run in any order.
  const auto range = [&](int c) {
    double *T = r.T + (size_t)c * nParams;
    for (int k = r.touchedStart[c]; k < r.touchedStart[c + 1]; ++k) T[r.touched[k]] = 0.0;
    const int begin = c * kRangeRows;
    // The last range may be short: 2 * kRangeRows + 5 rows end in a range of 5.
    const int end = begin + kRangeRows < m.nRows() ? begin + kRangeRows : m.nRows();
    if (!r.exact) {
      r.sums[c] = fastRowRange(m, params, predicted, T, begin, end);
      return;
    }
    RowPass<true, true> rows{{m, params, predicted, T, 0.0}};
    rows.rowBegin = begin;
    rows.rowEnd = end;
    dispatchModel(m.modelType, m.useZ, rows);
    r.sums[c] = rows.sum;
  };
  if (r.workers)
    runOnWorkers(*r.workers, std::function<void(int)>(range));
  else
    for (int c = 0; c < r.nRanges; ++c) range(c);
  // The sums in range order.
  double *T = r.total;
  for (int k = 0; k < nParams; ++k) T[k] = 0.0;
  double sum = 0.0;
  // Floating-point addition depends on order, so adding by range index makes the total independent
  // of which range finished first.
  for (int c = 0; c < r.nRanges; ++c) {
    sum += r.sums[c];
    const double *Tc = r.T + (size_t)c * nParams;
    for (int k = r.touchedStart[c]; k < r.touchedStart[c + 1]; ++k) T[r.touched[k]] += Tc[r.touched[k]];
  }
  *logLik = sum;
  // The prior enters once, after the ranges are combined; adding it per range would count it
  // nRanges times.
  const double energy = -addLogPrior(m, blocks, params, sum);
  addLogPriorGradient(m, blocks, params, T);
  for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
  return energy;
}

}  // namespace ressel

// Slice-sampling updates of single levels on their exact conditionals.
#include "samplers/nuts/local_updates.h"

#include <cmath>

#include <R.h>
#include <Rmath.h>

#include "model/layout.h"
#include "model/logistic.h"
#include "model/row_columns.h"
#include "model/row_values.h"

namespace ressel {

namespace {

// The log of the conditional density of one level at x, up to a constant:
// its rows' log likelihood with the other predictors held, plus the
// block's prior term with the other levels' sums held.
template <int Type, bool UseZ>
struct Conditional {
  const Model &m;
  const LocalUpdates &u;
  int family;
  const int *rows;
  int nr;
  const double *weight;  // the effect's column of effectWeight
  double x0;
  int prior;
  double exponent, rate, n, Srest, Trest;

  double operator()(double x) const {
    const double dx = x - x0;
    double sum = 0.0;
    for (int k = 0; k < nr; ++k) {
      const int i = rows[k];
      const double shift = weight[i] * dx;
      double K = u.K[i], g = u.gv[i], a = UseZ ? u.av[i] : 1.0;
      if (family == FamilyK)
        K += shift;
      else if (family == FamilyG)
        g = logisticOf(u.G[i] + shift);
      else
        a = logisticOf(u.Z[i] + shift);
      const Row<double> r = rowProbabilities<Type>(K, (double)m.setSize[i], g, a);
      sum += countLog(m.hits[i], r.H) + countLog(m.misses[i], 1.0 - r.H) +
             countLog(m.falseAlarms[i], r.F) +
             countLog(m.correctRejections[i], 1.0 - r.F);
    }
    if (prior == kLocalVariance) {
      sum -= exponent * std::log(rate + (Srest + x * x) / 2);
    } else if (prior == kLocalCentred) {
      const double T = Trest + x;
      const double C = (Srest + x * x) - T * T / n;
      sum -= exponent * std::log(rate + C / 2);
    }
    return sum;
  }
};

// One slice-sampling update from x0 with initial width w (Neal 2003,
// stepping out with at most kLocalMaxSteps steps, then shrinkage). A NaN
// or infinite log density lies outside every slice. *evaluations counts the
// evaluations of f.
template <class F>
double sliceUpdate(const F &f, double x0, double w, int *evaluations) {
  const double y = f(x0) + std::log(unif_rand());
  int e = 1;
  double L = x0 - w * unif_rand(), R = L + w;
  int J = (int)std::floor(kLocalMaxSteps * unif_rand());
  int K = kLocalMaxSteps - 1 - J;
  while (J > 0 && (++e, y < f(L))) {
    L -= w;
    --J;
  }
  while (K > 0 && (++e, y < f(R))) {
    R += w;
    --K;
  }
  for (;;) {
    const double x = L + unif_rand() * (R - L);
    ++e;
    if (y < f(x)) {
      *evaluations += e;
      return x;
    }
    // x0 lies in the slice, so the interval shrinks toward it; an interval
    // that rounding has closed keeps x0.
    if (x < x0)
      L = x;
    else if (x > x0)
      R = x;
    else {
      *evaluations += e;
      return x0;
    }
  }
}

// The level's running mean and variance (exponentially weighted, from its
// first value on) and the interval they give.
void learnWidth(LocalBlock &blk, int l, double x) {
  if (blk.mean[l] != blk.mean[l]) {
    blk.mean[l] = x;
    return;
  }
  const double d = x - blk.mean[l];
  blk.mean[l] += kLocalRate * d;
  blk.var[l] = (1 - kLocalRate) * (blk.var[l] + kLocalRate * d * d);
  const double w = kLocalWidthScale * std::sqrt(blk.var[l]);
  blk.width[l] = w < kLocalMinWidth ? kLocalMinWidth : w > kLocalMaxWidth ? kLocalMaxWidth : w;
}

struct Sweep {
  LocalUpdates &u;
  const Model &m;
  double *q;
  bool warmup;
  double rowsEvaluated;

  template <int Type, bool UseZ>
  void run() {
    const int nRows = m.nRows();
    for (int i0 = 0; i0 < nRows; i0 += kRowChunk) {
      const int n = nRows - i0 < kRowChunk ? nRows - i0 : kRowChunk;
      formPredictors(m, q, i0, n, u.K + i0, u.Z + i0, u.G + i0);
      logisticOfAll(u.G + i0, u.gv + i0, n);
      if (UseZ) logisticOfAll(u.Z + i0, u.av + i0, n);
    }
    for (int b = 0; b < u.nBlocks; ++b) {
      LocalBlock &blk = u.blocks[b];
      double *x = q + blk.start;
      const int n = blk.count;
      double S = 0.0, T = 0.0;
      for (int l = 0; l < n; ++l) {
        S += x[l] * x[l];
        T += x[l];
      }
      const double exponent = blk.prior == kLocalCentred ? m.igShape + n / 2.0 - 0.5
                                                         : m.igShape + n / 2.0;
      const double *weight = m.effectWeight + (size_t)blk.effect * nRows;
      for (int l = 0; l < n; ++l) {
        const int *rows = blk.rows + blk.rowStart[l];
        const int nr = blk.rowStart[l + 1] - blk.rowStart[l];
        const double x0 = x[l];
        const Conditional<Type, UseZ> f{m, u, blk.family, rows, nr, weight, x0,
                                         blk.prior, exponent, m.igRate, (double)n,
                                         S - x0 * x0, T - x0};
        int evaluations = 0;
        const double x1 = sliceUpdate(f, x0, blk.width[l], &evaluations);
        rowsEvaluated += (double)evaluations * nr;
        if (warmup) learnWidth(blk, l, x1);
        if (x1 == x0) continue;
        x[l] = x1;
        S += x1 * x1 - x0 * x0;
        T += x1 - x0;
        const double dx = x1 - x0;
        for (int k = 0; k < nr; ++k) {
          const int i = rows[k];
          const double shift = weight[i] * dx;
          if (blk.family == FamilyK) {
            u.K[i] += shift;
          } else if (blk.family == FamilyG) {
            u.G[i] += shift;
            u.gv[i] = logisticOf(u.G[i]);
          } else {
            u.Z[i] += shift;
            u.av[i] = logisticOf(u.Z[i]);
          }
        }
      }
    }
  }
};

}  // namespace

void initLocalUpdates(LocalUpdates *u, const Model &m, const int *effects,
                      const int *families, int nBlocks) {
  const int nRows = m.nRows();
  u->nBlocks = nBlocks;
  u->blocks = (LocalBlock *)R_alloc(nBlocks > 0 ? nBlocks : 1, sizeof(LocalBlock));
  double *scratch = (double *)R_alloc(5 * (size_t)(nRows > 0 ? nRows : 1), sizeof(double));
  u->K = scratch;
  u->Z = scratch + nRows;
  u->G = scratch + 2 * (size_t)nRows;
  u->gv = scratch + 3 * (size_t)nRows;
  u->av = scratch + 4 * (size_t)nRows;
  for (int b = 0; b < nBlocks; ++b) {
    LocalBlock &blk = u->blocks[b];
    blk.family = families[b];
    blk.effect = effects[b];
    int j = 0;
    forEachLevelBlock(m, [&](int f, int o, int n, int center, int fixed) {
      if (j / 3 == blk.effect && f == blk.family) {
        blk.start = o;
        blk.count = n;
        blk.prior = fixed ? kLocalFlat : (center ? kLocalCentred : kLocalVariance);
      }
      ++j;
    });
    // The rows by level (counting sort, rows in order within a level).
    const int *level = m.levelIndex + (size_t)blk.effect * nRows;
    const double *weight = m.effectWeight + (size_t)blk.effect * nRows;
    int *start = (int *)R_alloc((size_t)blk.count + 1, sizeof(int));
    for (int l = 0; l <= blk.count; ++l) start[l] = 0;
    for (int i = 0; i < nRows; ++i)
      if (weight[i] != 0.0) ++start[level[i]];
    for (int l = 0; l < blk.count; ++l) start[l + 1] += start[l];
    int *rows = (int *)R_alloc(start[blk.count] > 0 ? start[blk.count] : 1, sizeof(int));
    int *fill = (int *)R_alloc((size_t)blk.count + 1, sizeof(int));
    for (int l = 0; l <= blk.count; ++l) fill[l] = start[l];
    for (int i = 0; i < nRows; ++i)
      if (weight[i] != 0.0) rows[fill[level[i] - 1]++] = i;
    blk.rowStart = start;
    blk.rows = rows;
    double *state = (double *)R_alloc(3 * (size_t)blk.count, sizeof(double));
    blk.width = state;
    blk.mean = state + blk.count;
    blk.var = state + 2 * (size_t)blk.count;
    for (int l = 0; l < blk.count; ++l) {
      blk.width[l] = kLocalWidth;
      blk.mean[l] = NAN;
      blk.var[l] = (kLocalWidth / kLocalWidthScale) * (kLocalWidth / kLocalWidthScale);
    }
  }
}

double localSweep(LocalUpdates &u, const Model &m, double *q, bool warmup) {
  const int nRows = m.nRows();
  if (u.nBlocks == 0 || nRows == 0) return 0.0;
  Sweep sweep{u, m, q, warmup, 0.0};
  dispatchModel(m.modelType, m.useZ, sweep);
  return sweep.rowsEvaluated / nRows;
}

}  // namespace ressel

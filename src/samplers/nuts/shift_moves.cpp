// Exact 1-D updates along the likelihood-flat shifts.
#include "samplers/nuts/shift_moves.h"

#include <algorithm>
#include <cmath>

#include <R.h>
#include <Rmath.h>

namespace ressel {

namespace {

// What the density along c needs of the level block: its mean m and its
// sum of squares about it C, so that S(c) = sum (x - c)^2 = C + n (m - c)^2
// costs O(1) per evaluation (two passes: C does not cancel).
struct BlockSums {
  double m, C;
};

BlockSums blockSums(const double *x, int n) {
  double m = 0.0;
  for (int k = 0; k < n; ++k) m += x[k];
  m /= n;
  double C = 0.0;
  for (int k = 0; k < n; ++k) C += (x[k] - m) * (x[k] - m);
  return BlockSums{m, C};
}

// The 1-D log density of c with the block's sums held.
struct Along {
  double gm, mu, var, A, rate, n, m, C;
  bool variance;
  double operator()(double c) const {
    const double u = gm + c - mu;
    double l = -(u * u) / (2 * var);
    if (variance) {
      const double e = m - c;
      l -= A * std::log(rate + (C + n * e * e) / 2);
    }
    return l;
  }
};

Along along(const ShiftMoves &moves, const ShiftDirection &d, const double *q) {
  Along f{q[d.grandMean], d.priorMean, d.priorVar, 0.0, moves.rate,
          (double)d.count, 0.0, 0.0, d.kind == kShiftVariance};
  if (f.variance) {
    const BlockSums s = blockSums(q + d.start, d.count);
    f.A = moves.shape + d.count / 2.0;
    f.m = s.m;
    f.C = s.C;
  }
  return f;
}

// Slice sampling from f about 0 with width w (stepping out with at most
// kShiftMaxSteps steps, split at random between the sides, then shrinkage).
double sliceDraw(const Along &f, double w) {
  const double y = f(0.0) + std::log(unif_rand());
  double L = -w * unif_rand(), R = L + w;
  int J = (int)std::floor(kShiftMaxSteps * unif_rand());
  int K = kShiftMaxSteps - 1 - J;
  while (J > 0 && y < f(L)) {
    L -= w;
    --J;
  }
  while (K > 0 && y < f(R)) {
    R += w;
    --K;
  }
  for (;;) {
    const double c = L + unif_rand() * (R - L);
    if (y < f(c)) return c;
    // 0 always lies in the slice, so the interval shrinks toward it and the
    // loop ends; a width that rounding has closed returns the start.
    if (c < 0.0)
      L = c;
    else if (c > 0.0)
      R = c;
    else
      return 0.0;
  }
}

// An independent draw of c from f (its variance kind, whose level term is
// a t in c with nu degrees of freedom and scale t about m) by rejection:
// from the narrower of the t and the grand mean's normal prior, accepted
// with the other factor relative to its maximum. False after kMaxTries
// proposals; the count depends only on what a shift leaves as it is.
constexpr int kMaxTries = 200;
bool independentDraw(const Along &f, double nu, double t, double *c) {
  const double sd = std::sqrt(f.var);
  const double top = std::log(f.rate + f.C / 2);
  for (int k = 0; k < kMaxTries; ++k) {
    if (t < sd) {
      const double x = f.m + t * rt(nu);
      const double u = f.gm + x - f.mu;
      if (std::log(unif_rand()) < -(u * u) / (2 * f.var)) {
        *c = x;
        return true;
      }
    } else {
      const double x = (f.mu - f.gm) + sd * norm_rand();
      const double e = f.m - x;
      if (std::log(unif_rand()) < -f.A * (std::log(f.rate + (f.C + f.n * e * e) / 2) - top)) {
        *c = x;
        return true;
      }
    }
  }
  return false;
}

// Ordered overrelaxation (Neal 1998) from K independent draws: with the
// current value (0) of rank r among the K + 1, the one of rank K - r.
double overrelaxed(const double *draws, int K) {
  int r = 0;
  for (int k = 0; k < K; ++k) r += draws[k] < 0.0;
  const int target = K - r;
  if (target == r) return 0.0;
  // the value of rank target among the draws and 0
  double sorted[64];
  int n = 0;
  for (int k = 0; k < K; ++k) sorted[n++] = draws[k];
  sorted[n++] = 0.0;
  std::sort(sorted, sorted + n);
  return sorted[target];
}

}  // namespace

double shiftLogDensity(const ShiftMoves &moves, const ShiftDirection &d,
                       const double *q, double c) {
  return along(moves, d, q)(c);
}

double shiftUpdate(const ShiftMoves &moves, const ShiftDirection &d, double *q,
                   double *grad) {
  const Along f = along(moves, d, q);
  double c;
  const int K = moves.overrelax;
  double draws[64];
  if (f.variance) {
    // The width: the scale of the conditional, the grand mean's prior sd
    // combined with the scale of the level term (a t in c with 2a + n - 1
    // degrees of freedom about m); both are the same anywhere along c.
    const double nu = 2 * moves.shape + d.count - 1;
    const double t2 = (2 * moves.rate + f.C) / (d.count * nu);
    bool drawn = K > 0;
    for (int k = 0; k < K && drawn; ++k)
      drawn = independentDraw(f, nu, std::sqrt(t2), draws + k);
    if (drawn) {
      c = overrelaxed(draws, K);
    } else {
      const double scale = 1.0 / std::sqrt(1.0 / f.var + 1.0 / t2);
      c = sliceDraw(f, 2.0 * scale);
    }
  } else if (K > 0) {
    for (int k = 0; k < K; ++k)
      draws[k] = (f.mu - f.gm) + std::sqrt(f.var) * norm_rand();
    c = overrelaxed(draws, K);
  } else {
    // The conditional is the grand mean's prior: N(mu - gm, var) in c.
    c = (f.mu - f.gm) + std::sqrt(f.var) * norm_rand();
  }
  const double delta = f(0.0) - f(c);  // the energy is minus the log density
  const double gm = q[d.grandMean];
  q[d.grandMean] = gm + c;
  double *x = q + d.start;
  if (grad) {
    grad[d.grandMean] += c / f.var;
    if (f.variance) {
      const double e0 = f.m, e1 = f.m - c;
      const double old = f.A / (f.rate + (f.C + f.n * e0 * e0) / 2);
      const double now = f.A / (f.rate + (f.C + f.n * e1 * e1) / 2);
      for (int k = 0; k < d.count; ++k) {
        grad[d.start + k] += now * (x[k] - c) - old * x[k];
        x[k] -= c;
      }
      return delta;
    }
  }
  for (int k = 0; k < d.count; ++k) x[k] -= c;
  return delta;
}

double shiftSweep(const ShiftMoves &moves, double *q, double *grad) {
  double delta = 0.0;
  for (int j = 0; j < moves.nDirections; ++j)
    delta += shiftUpdate(moves, moves.directions[j], q, grad);
  return delta;
}

}  // namespace ressel

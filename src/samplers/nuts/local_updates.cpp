// Slice-sampling updates of single levels on their exact conditionals.
#include "samplers/nuts/local_updates.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rmath.h>

#include "model/layout.h"
#include "model/logistic.h"
#include "model/row_columns.h"
#include "model/row_values.h"
#include "posterior/prior.h"

namespace ressel {

namespace {

// A row's log likelihood at its hit and false-alarm probabilities.
inline double rowLogDensity(const Model &m, int i, const Row<double> &r) {
  return countLog(m.hits[i], r.H) + countLog(m.misses[i], 1.0 - r.H) +
         countLog(m.falseAlarms[i], r.F) + countLog(m.correctRejections[i], 1.0 - r.F);
}

// A level block's prior term (prior.h's levelPrior) at one level's value
// x, the other n - 1 levels' sum of squares S and sum T held. The centred
// block's sum of squares about its mean is taken as S - T^2 / n.
inline double blockPrior(const Model &m, int prior, int n, double S, double T, double x) {
  if (prior == kLocalFlat) return 0.0;
  const double s = S + x * x;
  if (prior == kLocalVariance) {
    const LevelPrior p = levelPrior(m, n, false, s, 0.0);
    return -p.coef * std::log(p.arg);
  }
  const double t = T + x;
  return -levelPrior(m, n, true, 0.0, 0.0).coef * std::log(m.igRate + (s - t * t / n) / 2);
}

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
  int prior, n;
  double Srest, Trest;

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
      sum += rowLogDensity(m, i, rowProbabilities<Type>(K, (double)m.setSize[i], g, a));
    }
    return sum + blockPrior(m, prior, n, Srest, Trest, x);
  }
};

// The conditional of a level's (K, Z) pair along the line
// (k0, z0) + t (dk, dz), as a function of t, up to a constant.
template <int Type>
struct PairConditional {
  const Model &m;
  const LocalUpdates &u;
  const int *rows;
  int nr;
  const double *weight;
  double k0, z0, dk, dz;
  int priorK, priorZ, n;
  double SK, TK, SZ, TZ;

  double operator()(double t) const {
    double sum = 0.0;
    // A participant's rows mostly share their attention predictor: its
    // logistic is taken once per run of equal values.
    double zLast = NAN, aLast = 0.0;
    for (int k = 0; k < nr; ++k) {
      const int i = rows[k];
      const double w = weight[i] * t, z = u.Z[i] + w * dz;
      if (z != zLast) {
        zLast = z;
        aLast = logisticOf(z);
      }
      sum += rowLogDensity(
          m, i, rowProbabilities<Type>(u.K[i] + w * dk, (double)m.setSize[i], u.gv[i], aLast));
    }
    return sum + blockPrior(m, priorK, n, SK, TK, k0 + t * dk) +
           blockPrior(m, priorZ, n, SZ, TZ, z0 + t * dz);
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

inline double clampWidth(double w) {
  return w < kLocalMinWidth ? kLocalMinWidth : w > kLocalMaxWidth ? kLocalMaxWidth : w;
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
  blk.width[l] = clampWidth(kLocalWidthScale * std::sqrt(blk.var[l]));
}

// The pair's running means and covariance, as learnWidth's.
void learnPair(LocalBlock &blk, int l, double k, double z) {
  double *mu = blk.mean + 2 * (size_t)l, *c = blk.var + 3 * (size_t)l;
  if (mu[0] != mu[0]) {
    mu[0] = k;
    mu[1] = z;
    return;
  }
  const double a = k - mu[0], b = z - mu[1];
  mu[0] += kLocalRate * a;
  mu[1] += kLocalRate * b;
  c[0] = (1 - kLocalRate) * (c[0] + kLocalRate * a * a);
  c[1] = (1 - kLocalRate) * (c[1] + kLocalRate * a * b);
  c[2] = (1 - kLocalRate) * (c[2] + kLocalRate * b * b);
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
      if (blk.family == kLocalPairKZ) {
        if (UseZ) pairs<Type>(blk);
        continue;
      }
      double *x = q + blk.start;
      const int n = blk.count;
      double S = 0.0, T = 0.0, SZ = 0.0, TZ = 0.0;
      for (int l = 0; l < n; ++l) {
        S += x[l] * x[l];
        T += x[l];
      }
      if (blk.jump)
        for (int l = 0; l < n; ++l) {
          const double z = q[blk.start2 + l];
          SZ += z * z;
          TZ += z;
        }
      const double *weight = m.effectWeight + (size_t)blk.effect * nRows;
      for (int l = 0; l < n; ++l) {
        const int *rows = blk.rows + blk.rowStart[l];
        const int nr = blk.rowStart[l + 1] - blk.rowStart[l];
        const double x0 = x[l];
        const Conditional<Type, UseZ> f{m, u, blk.family, rows, nr, weight, x0,
                                         blk.prior, n, S - x0 * x0, T - x0};
        int evaluations = 0;
        const double x1 = sliceUpdate(f, x0, blk.width[l], &evaluations);
        rowsEvaluated += (double)evaluations * nr;
        if (warmup) learnWidth(blk, l, x1);
        if (x1 != x0) {
          x[l] = x1;
          S += x1 * x1 - x0 * x0;
          T += x1 - x0;
          moveRows(blk.family, rows, nr, weight, x1 - x0);
        }
        if constexpr (Type == 1 && UseZ)
          if (blk.jump) {
            // the attention level's running mean, as learnWidth's
            if (warmup) {
              double &zm = blk.zmean[l];
              const double z = q[blk.start2 + l];
              zm = zm != zm ? z : zm + kLocalRate * (z - zm);
            }
            // the conditional at the current point, kept while tries fail
            double here = NAN;
            for (int a = 0; a < kLocalJumpTries; ++a) jump<Type>(blk, l, S, T, SZ, TZ, here);
          }
      }
    }
  }

  // The level's rows after its level (family K, G or Z) moved by dx.
  void moveRows(int family, const int *rows, int nr, const double *weight, double dx) {
    for (int k = 0; k < nr; ++k) {
      const int i = rows[k];
      const double shift = weight[i] * dx;
      if (family == FamilyK) {
        u.K[i] += shift;
      } else if (family == FamilyG) {
        u.G[i] += shift;
        u.gv[i] = logisticOf(u.G[i]);
      } else {
        u.Z[i] += shift;
        u.av[i] = logisticOf(u.Z[i]);
      }
    }
  }

  // The mode jump of level l of a whole-display capacity block (see
  // kLocalJumpK); S, T and SZ, TZ are the capacity and attention blocks'
  // sums of squares and sums, kept up to date; here is the pair's
  // conditional at the current point, NaN when not yet known.
  template <int Type>
  void jump(LocalBlock &blk, int l, double &S, double &T, double &SZ, double &TZ,
            double &here) {
    double *xk = q + blk.start, *xz = q + blk.start2;
    const int *rows = blk.rows + blk.rowStart[l];
    const int nr = blk.rowStart[l + 1] - blk.rowStart[l];
    const double *weight = m.effectWeight + (size_t)blk.effect * m.nRows();
    const double k0 = xk[l], z0 = xz[l];
    const double kbar = blk.mean[l], zbar = blk.zmean[l];
    const double side = unif_rand() < 0.5 ? 1.0 : -1.0;
    const double ck = kbar + side * kLocalJumpK * unif_rand();
    const double cz = zbar - side * kLocalJumpZ * unif_rand();
    const double accept = std::log(unif_rand());
    if (!(std::isfinite(ck) && std::isfinite(cz))) return;
    const double dk = 2 * ck - 2 * k0, dz = 2 * cz - 2 * z0;
    const PairConditional<Type> f{m, u, rows, nr, weight, k0, z0, dk, dz,
                                  blk.prior, blk.prior2, blk.count, S - k0 * k0, T - k0,
                                  SZ - z0 * z0, TZ - z0};
    const bool known = here == here;
    const double from = known ? here : f(0.0), to = f(1.0);
    rowsEvaluated += (known ? 1.0 : 2.0) * nr;
    here = from;
    // a NaN or infinite density at the proposal rejects it
    if (!(to - from >= accept) || !std::isfinite(to)) return;
    here = NAN;
    movePair(xk, xz, l, 1.0, dk, dz, rows, nr, weight, S, T, SZ, TZ);
  }

  // Level l's capacity and attention (at xk and xz) moved by t (dk, dz):
  // the levels, their blocks' sums of squares and sums, and the rows.
  void movePair(double *xk, double *xz, int l, double t, double dk, double dz,
                const int *rows, int nr, const double *weight, double &SK, double &TK,
                double &SZ, double &TZ) {
    const double k0 = xk[l], z0 = xz[l];
    const double k1 = k0 + t * dk, z1 = z0 + t * dz;
    xk[l] = k1;
    xz[l] = z1;
    SK += k1 * k1 - k0 * k0;
    TK += k1 - k0;
    SZ += z1 * z1 - z0 * z0;
    TZ += z1 - z0;
    for (int k = 0; k < nr; ++k) {
      const int i = rows[k];
      u.K[i] += weight[i] * t * dk;
      u.Z[i] += weight[i] * t * dz;
      u.av[i] = logisticOf(u.Z[i]);
    }
  }

  template <int Type>
  void pairs(LocalBlock &blk) {
    const int nRows = m.nRows();
    double *xk = q + blk.start, *xz = q + blk.start2;
    const int n = blk.count;
    double SK = 0.0, TK = 0.0, SZ = 0.0, TZ = 0.0;
    for (int l = 0; l < n; ++l) {
      SK += xk[l] * xk[l];
      TK += xk[l];
      SZ += xz[l] * xz[l];
      TZ += xz[l];
    }
    const double *weight = m.effectWeight + (size_t)blk.effect * nRows;
    for (int l = 0; l < n; ++l) {
      const int *rows = blk.rows + blk.rowStart[l];
      const int nr = blk.rowStart[l + 1] - blk.rowStart[l];
      // The covariance's eigenvectors (cos, sin) and (-sin, cos).
      const double *c = blk.var + 3 * (size_t)l;
      const double th = 0.5 * std::atan2(2 * c[1], c[0] - c[2]);
      const double cs = std::cos(th), sn = std::sin(th);
      const double lam[2] = {c[0] * cs * cs + 2 * c[1] * sn * cs + c[2] * sn * sn,
                             c[0] * sn * sn - 2 * c[1] * sn * cs + c[2] * cs * cs};
      const double dir[2][2] = {{cs, sn}, {-sn, cs}};
      // Only a pair whose correlation reaches u.jointCorrelation moves
      // jointly; the others move their capacity alone, at about the cost
      // of a K-only update. In sampling the covariance is fixed, and so is
      // the choice.
      const double r = u.jointCorrelation;
      const bool joint = c[1] * c[1] >= r * r * c[0] * c[2];
      // Both directions in turn: one at random per sweep cost a third less
      // but halved the gain at 160 participants.
      for (int e = 0; e < (joint ? 2 : 1); ++e) {
        const double dk = joint ? dir[e][0] : 1.0, dz = joint ? dir[e][1] : 0.0;
        const double k0 = xk[l], z0 = xz[l];
        const PairConditional<Type> f{m, u, rows, nr, weight, k0, z0, dk, dz,
                                      blk.prior, blk.prior2, n, SK - k0 * k0, TK - k0,
                                      SZ - z0 * z0, TZ - z0};
        int evaluations = 0;
        const double v = joint ? lam[e] : c[0];
        const double w = clampWidth(kLocalWidthScale * std::sqrt(v > 0 ? v : 0));
        const double t = sliceUpdate(f, 0.0, w, &evaluations);
        rowsEvaluated += (double)evaluations * nr;
        if (t == 0.0) continue;
        movePair(xk, xz, l, t, dk, dz, rows, nr, weight, SK, TK, SZ, TZ);
      }
      if (warmup) learnPair(blk, l, xk[l], xz[l]);
    }
  }
};

}  // namespace

void initLocalUpdates(LocalUpdates *u, const Model &m, const int *effects,
                      const int *families, const int *allowJumps, int nBlocks) {
  const int nRows = m.nRows();
  u->nBlocks = nBlocks;
  u->jointCorrelation = kLocalPairCorrelation;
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
    int j = 0, zCount = 0;
    const bool pair = blk.family == kLocalPairKZ;
    blk.zmean = nullptr;
    forEachLevelBlock(m, [&](int f, int o, int n, int center, int fixed) {
      if (j / 3 == blk.effect && (f == blk.family || (pair && f == FamilyK))) {
        blk.start = o;
        blk.count = n;
        blk.prior = fixed ? kLocalFlat : (center ? kLocalCentred : kLocalVariance);
      } else if (j / 3 == blk.effect && f == FamilyZ && (pair || blk.family == FamilyK)) {
        blk.start2 = o;
        blk.prior2 = fixed ? kLocalFlat : (center ? kLocalCentred : kLocalVariance);
        zCount = n;
      }
      ++j;
    });
    blk.jump = !pair && blk.family == FamilyK && m.modelType == 1 && m.useZ &&
               zCount == blk.count && allowJumps[b];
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
    if (pair) {
      // Means and covariance per level pair; the first covariance gives
      // intervals of kLocalWidth along the axes.
      double *state = (double *)R_alloc(5 * (size_t)blk.count, sizeof(double));
      blk.width = nullptr;
      blk.mean = state;
      blk.var = state + 2 * (size_t)blk.count;
      const double v0 = kLocalWidth / kLocalWidthScale, v = v0 * v0;
      for (int l = 0; l < blk.count; ++l) {
        blk.mean[2 * l] = blk.mean[2 * l + 1] = NAN;
        blk.var[3 * l] = blk.var[3 * l + 2] = v;
        blk.var[3 * l + 1] = 0.0;
      }
      continue;
    }
    const int perLevel = blk.jump ? 4 : 3;
    double *state = (double *)R_alloc(perLevel * (size_t)blk.count, sizeof(double));
    blk.width = state;
    blk.mean = state + blk.count;
    blk.var = state + 2 * (size_t)blk.count;
    blk.zmean = blk.jump ? state + 3 * (size_t)blk.count : nullptr;
    for (int l = 0; l < blk.count; ++l) {
      blk.width[l] = kLocalWidth;
      blk.mean[l] = NAN;
      blk.var[l] = (kLocalWidth / kLocalWidthScale) * (kLocalWidth / kLocalWidthScale);
      if (blk.jump) blk.zmean[l] = NAN;
    }
  }
}

namespace {
// A block's state is one allocation: widths, means and variances (3 per
// level, and the attention means of a jump block: 4) or, for pairs, means
// and covariances (5 per level).
double *blockState(const LocalBlock &b) { return b.width ? b.width : b.mean; }
size_t blockStateSize(const LocalBlock &b) {
  return (size_t)b.count * (b.width ? (b.jump ? 4 : 3) : 5);
}
}  // namespace

size_t localStateSize(const LocalUpdates &u) {
  size_t n = 0;
  for (int k = 0; k < u.nBlocks; ++k) n += blockStateSize(u.blocks[k]);
  return n;
}

void localStateGet(const LocalUpdates &u, double *out) {
  for (int k = 0; k < u.nBlocks; ++k) {
    const size_t n = blockStateSize(u.blocks[k]);
    std::memcpy(out, blockState(u.blocks[k]), n * sizeof(double));
    out += n;
  }
}

void localStateSet(LocalUpdates &u, const double *in) {
  for (int k = 0; k < u.nBlocks; ++k) {
    const size_t n = blockStateSize(u.blocks[k]);
    std::memcpy(blockState(u.blocks[k]), in, n * sizeof(double));
    in += n;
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

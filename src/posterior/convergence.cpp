// Rank-normalised split R-hat, bulk and tail ESS, one sort per quantity.
//
// Follows the posterior package step by step (its .split_chains(),
// z_scale(), fold_draws(), .rhat(), .ess(), .ess_quantile()): the split
// drops the middle iteration of an odd count; ranks are over the split
// draws with ties at their average; the fold is about the median of all
// draws; the quantiles are R's type 7 over all draws. The one sort of a
// quantity's draws gives its ranks, its median and quantiles, and (by a
// merge of the two sides of the median) the order of its folded draws.
// The ESS of the split chains is posterior/ess.h's.
//
// No allocation and no C++ object with a destructor: all memory is the
// caller's scratch, so the caller's poll() may unwind.
#include "posterior/convergence.h"

#include "posterior/ess.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace ressel {
namespace {

struct Entry {
  std::uint64_t key;
  std::uint32_t pos;
};

// An unsigned key in the order of the doubles (no NaN), 0 and -0 equal.
inline std::uint64_t orderKey(double x) {
  if (x == 0) x = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

constexpr int kEntryDoubles = 2;  // sizeof(Entry) / sizeof(double)

struct Work {
  double *values;  // block x N: the quantities' draws
  int n, C, h, M;  // iterations, chains, split length, split chains
  long N, S;       // draws, kept draws after the split
  double *zTable;  // z of the integer ranks 1..S
  Entry *sorted;   // N
  Entry *spare;    // N, for the radix sort
  std::uint32_t *order;  // N: kept positions in folded order
  double *z;       // N, by position
  long *start;     // M: where each split chain starts among the positions
  double *means;   // M
  EssWork ess;     // the split chains' ESS
};

inline bool kept(const Work &w, long pos) {
  if (w.n % 2 == 0) return true;
  int i = (int)(pos % w.n);
  return i != w.h;
}


double zOfRank(const Work &w, long a, long b) {
  if (a == b) return w.zTable[a];
  double r = (double)(a + b) / 2.0;
  return Rf_qnorm5((r - 0.375) / ((double)w.S + 0.25), 0.0, 1.0, 1, 0);
}

// posterior's .rhat() of the split chains in y (by position).
double splitRhat(const Work &w, const double *y) {
  long double within = 0;
  double meanOfMeans = 0;
  for (int m = 0; m < w.M; m++) {
    const double *x = y + w.start[m];
    double s = 0;
    for (int i = 0; i < w.h; i++) s += x[i];
    double mu = s / w.h;
    double ss = 0;
    for (int i = 0; i < w.h; i++) ss += (x[i] - mu) * (x[i] - mu);
    w.means[m] = mu;
    meanOfMeans += mu;
    within += ss / (w.h - 1);
  }
  meanOfMeans /= w.M;
  double between = 0;
  for (int m = 0; m < w.M; m++)
    between += (w.means[m] - meanOfMeans) * (w.means[m] - meanOfMeans);
  between = w.h * between / (w.M - 1);
  double varWithin = (double)(within / w.M);
  return std::sqrt((between / varWithin + w.h - 1) / w.h);
}

// Ranks of the kept positions, in the order given by value(j) over the
// sequence pos(j), j < N, into w.z; false when they are all tied.
template <class Pos, class Value>
bool rankInto(Work &w, Pos pos, Value value, long N) {
  long r = 0;
  int groups = 0;
  for (long j = 0; j < N;) {
    double v = value(j);
    long k = j + 1, cnt = kept(w, pos(j));
    while (k < N && value(k) == v) cnt += kept(w, pos(k++));
    if (cnt > 0) {
      double z = zOfRank(w, r + 1, r + cnt);
      for (long i = j; i < k; i++) w.z[pos(i)] = z;
      r += cnt;
      groups++;
    }
    j = k;
  }
  return groups > 1;
}

// w.sorted in the order of its keys: least significant byte first, each
// pass stable, passes whose byte all keys share skipped.
void sortEntries(Work &w) {
  const long N = w.N;
  long count[8][256];
  std::memset(count, 0, sizeof count);
  for (long j = 0; j < N; j++) {
    std::uint64_t k = w.sorted[j].key;
    for (int b = 0; b < 8; b++) count[b][(k >> (8 * b)) & 255]++;
  }
  Entry *from = w.sorted, *to = w.spare;
  for (int b = 0; b < 8; b++) {
    long *c = count[b];
    if (c[(from[0].key >> (8 * b)) & 255] == N) continue;
    long at = 0;
    for (int v = 0; v < 256; v++) {
      long t = c[v];
      c[v] = at;
      at += t;
    }
    for (long j = 0; j < N; j++) to[c[(from[j].key >> (8 * b)) & 255]++] = from[j];
    std::swap(from, to);
  }
  if (from != w.sorted) std::memcpy(w.sorted, from, N * sizeof(Entry));
}

// R's median of the sorted draws, the mean of the middle two as R's mean().
double medianOf(const Work &w, const double *x) {
  long N = w.N;
  if (N % 2 == 1) return x[w.sorted[N / 2].pos];
  double a = x[w.sorted[N / 2 - 1].pos], b = x[w.sorted[N / 2].pos];
  long double s = (long double)a + b;
  s /= 2;
  if (std::isfinite((double)s)) {
    long double t = (a - s) + (b - s);
    s += t / 2;
  }
  return (double)s;
}

// R's type 7 quantile of the sorted draws.
double quantileOf(const Work &w, const double *x, double p) {
  double index = 1 + (double)(w.N - 1) * p;
  double lo = std::floor(index), hi = std::ceil(index);
  double qs = x[w.sorted[(long)lo - 1].pos];
  double xh = x[w.sorted[(long)hi - 1].pos];
  if (index > lo && xh != qs) {
    double g = index - lo;
    qs = (1 - g) * qs + g * xh;
  }
  return qs;
}

// The tail ESS part of one quantile: the ESS of its split indicator.
double quantileEss(Work &w, const double *x, double p) {
  double q = quantileOf(w, x, p);
  long below = 0;
  for (long pos = 0; pos < w.N; pos++) {
    w.z[pos] = x[pos] <= q;
    if (kept(w, pos)) below += x[pos] <= q;
  }
  if (below == 0 || below == w.S) return NA_REAL;
  return chainsEss(w.ess, w.z);
}

// The three diagnostics of one quantity's draws x (by position).
void diagnose(Work &w, const double *x, bool anyNan, bool anyInf, bool tail,
              double *rhat, double *bulk, double *tailEss) {
  *rhat = *bulk = *tailEss = NA_REAL;
  if (anyNan || w.n < 4) return;
  const long N = w.N;
  for (long pos = 0; pos < N; pos++) w.sorted[pos] = {orderKey(x[pos]), (std::uint32_t)pos};
  sortEntries(w);

  // ties are equal doubles (0 and -0 among them), as for R's rank()
  auto sortedPos = [&](long j) { return (long)w.sorted[j].pos; };
  auto sortedValue = [&](long j) { return x[w.sorted[j].pos]; };
  if (!rankInto(w, sortedPos, sortedValue, N)) return;
  double rBulk = splitRhat(w, w.z);
  *bulk = chainsEss(w.ess, w.z);

  double m = medianOf(w, x);
  double rTail = NA_REAL;
  if (std::isfinite(m)) {
    // the folded draws in sorted order fall to the median, then rise: the
    // two runs merged give their order
    double *fs = reinterpret_cast<double *>(w.spare), *fo = fs + N;
    long k = 0;
    for (long j = 0; j < N; j++) {
      double v = x[w.sorted[j].pos];
      k += v < m;
      fs[j] = std::fabs(v - m);
    }
    // from both ends at once (smallest first from the median outward,
    // largest first from the extremes inward): two independent chains of
    // comparisons, each half as long
    const long half = N / 2;
    long l = k - 1, r = k, lb = 0, rb = N - 1;
    for (long o = 0; o < half; o++) {
      const bool lok = l >= 0, rok = r < N;
      const bool left = lok && (!rok || fs[l] <= fs[r]);
      const long j = left ? l : r;
      w.order[o] = w.sorted[j].pos;
      fo[o] = fs[j];
      l -= left;
      r += !left;
      const bool lbok = lb < k, rbok = rb >= k;
      const bool leftBack = lbok && (!rbok || fs[lb] > fs[rb]);
      const long jb = leftBack ? lb : rb;
      w.order[N - 1 - o] = w.sorted[jb].pos;
      fo[N - 1 - o] = fs[jb];
      lb += leftBack;
      rb -= !leftBack;
    }
    if (N % 2 == 1) {
      // the middle one: the one neither end has taken
      const long j = l >= lb ? l : r;
      w.order[half] = w.sorted[j].pos;
      fo[half] = fs[j];
    }
    auto foldPos = [&](long j) { return (long)w.order[j]; };
    auto foldValue = [&](long j) { return fo[j]; };
    if (rankInto(w, foldPos, foldValue, N)) rTail = splitRhat(w, w.z);
  }
  if (!std::isnan(rTail)) *rhat = std::max(rBulk, rTail);

  if (!tail || anyInf) return;
  double lo = x[w.sorted[0].pos], hi = x[w.sorted[N - 1].pos];
  if (std::fabs(hi - lo) < DBL_EPSILON) return;
  double q05 = quantileEss(w, x, 0.05), q95 = quantileEss(w, x, 0.95);
  if (!std::isnan(q05) && !std::isnan(q95)) *tailEss = std::min(q05, q95);
}


// The work of nIterations x nChains draws, its arrays laid out from p on
// (p null: only counted); the doubles they take in *size.
Work layOut(int nIterations, int nChains, int block, double *p, std::size_t *size) {
  Work w;
  w.n = nIterations;
  w.C = nChains;
  w.h = w.n / 2;
  w.M = 2 * w.C;
  w.N = (long)w.n * w.C;
  w.S = 2L * w.h * w.C;
  std::size_t used = 0;
  auto take = [&](long n) {
    double *r = p ? p + used : nullptr;
    used += (std::size_t)n;
    return r;
  };
  w.values = take((long)block * w.N);
  w.sorted = reinterpret_cast<Entry *>(take(kEntryDoubles * w.N));
  w.spare = reinterpret_cast<Entry *>(take(kEntryDoubles * w.N));
  w.order = reinterpret_cast<std::uint32_t *>(take((w.N + 1) / 2));
  w.z = take(w.N);
  w.zTable = take(w.N + 1);
  w.start = reinterpret_cast<long *>(take(w.M));
  w.means = take(w.M);
  // the split: the first halves of the chains, then their second halves
  for (int m = 0; p && m < w.M; m++)
    w.start[m] = m < w.C ? (long)m * w.n : (long)(m - w.C) * w.n + (w.n - w.h);
  std::size_t essSize;
  w.ess = essLayOut(w.h, w.M, w.start, p ? p + used : nullptr, &essSize);
  *size = used + essSize;
  return w;
}

int blockOf(long N, int nQuantities) {
  long b = std::max(1L, 65536L / std::max(1L, N));
  return (int)std::min<long>(b, std::max(1, nQuantities));
}

}  // namespace

std::size_t diagnosticsScratchSize(int nIterations, int nChains, int nQuantities) {
  std::size_t size;
  layOut(nIterations, nChains, blockOf((long)nIterations * nChains, nQuantities), nullptr,
         &size);
  return size;
}

void convergenceDiagnostics(const DrawsView &d, const Quantities &q, int nQuantities,
                            bool tail, double *scratch, double *out,
                            void (*poll)()) {
  const int block = blockOf((long)d.nIterations * d.nChains, nQuantities);
  std::size_t size;
  Work w = layOut(d.nIterations, d.nChains, block, scratch, &size);
  double *values = w.values;
  for (long r = 1; r <= w.S; r++)
    w.zTable[r] = Rf_qnorm5(((double)r - 0.375) / ((double)w.S + 0.25), 0.0, 1.0, 1, 0);

  for (int from = 0; from < nQuantities; from += block) {
    const int to = std::min(nQuantities, from + block), B = to - from;
    for (long k = 0; k < (long)B * w.N; k++) values[k] = 0.0;
    if (d.iterationStride == 1) {
      // each variable's iterations lie together: one quantity at a time
      for (int b = 0; b < B; b++) {
        double *v = values + (long)b * w.N;
        for (int t = q.start[from + b]; t < q.start[from + b + 1]; t++) {
          const double coef = q.coef[t];
          for (int c = 0; c < w.C; c++) {
            const double *x = d.chain[c] + q.param[t] * d.variableStride;
            double *vc = v + (long)c * w.n;
            for (int i = 0; i < w.n; i++) vc[i] += coef * x[i];
          }
        }
      }
    } else {
      // each draw's variables lie together: one draw at a time
      for (int c = 0; c < w.C; c++)
        for (int i = 0; i < w.n; i++) {
          const double *x = d.chain[c] + i * d.iterationStride;
          const long pos = (long)c * w.n + i;
          for (int b = 0; b < B; b++) {
            double s = 0.0;
            for (int t = q.start[from + b]; t < q.start[from + b + 1]; t++)
              s += q.coef[t] * x[q.param[t] * d.variableStride];
            values[(long)b * w.N + pos] = s;
          }
        }
    }
    for (int b = 0; b < B; b++) {
      double *v = values + (long)b * w.N;
      if (q.transform[from + b] == 1)
        for (long k = 0; k < w.N; k++) v[k] = Rf_plogis(v[k], 0.0, 1.0, 1, 0);
      // x - x is 0 but for NaN and infinite x
      long nonFinite = 0;
      for (long k = 0; k < w.N; k++) nonFinite += !(v[k] - v[k] == 0);
      bool anyNan = false, anyInf = false;
      for (long k = 0; nonFinite > 0 && k < w.N; k++) {
        anyNan = anyNan || std::isnan(v[k]);
        anyInf = anyInf || std::isinf(v[k]);
      }
      const long at = from + b;
      diagnose(w, v, anyNan, anyInf, tail, out + at, out + at + nQuantities,
               out + at + 2L * nQuantities);
    }
    if (poll) poll();
  }
}

}  // namespace ressel

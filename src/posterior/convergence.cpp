// Rank-normalised split R-hat, bulk and tail ESS, one sort per quantity.
//
// Follows the posterior package step by step (its .split_chains(),
// z_scale(), fold_draws(), .rhat(), .ess(), .ess_quantile()): the split
// drops the middle iteration of an odd count; ranks are over the split
// draws with ties at their average; the fold is about the median of all
// draws; the quantiles are R's type 7 over all draws. The one sort of a
// quantity's draws gives its ranks, its median and quantiles, and (by a
// merge of the two sides of the median) the order of its folded draws.
// The autocovariances are direct sums up to the lag Geyer's sequence
// needs, and by FFT once that lag grows long; either equals posterior's
// FFT within rounding.
//
// No allocation and no C++ object with a destructor: all memory is the
// caller's scratch, so the caller's poll() may unwind.
#include "posterior/convergence.h"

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

// Beyond this many direct lags the rest come from one FFT per chain.
constexpr int kDirectLags = 128;
constexpr int kEntryDoubles = 2;  // sizeof(Entry) / sizeof(double)

struct Work {
  int n, C, h, M;  // iterations, chains, split length, split chains
  long N, S;       // draws, kept draws after the split
  int P;           // FFT length: a power of two >= 2h
  double *zTable;  // z of the integer ranks 1..S
  Entry *sorted;   // N
  Entry *spare;    // N, for the radix sort
  std::uint32_t *order;  // N: kept positions in folded order
  double *z;       // N, by position
  double *yc;      // S: centred split chains
  double *acov;    // h
  double *rho;     // h
  double *means;   // M
  unsigned char *constant;  // M
  double *re, *im, *cosT, *sinT;  // P, P, P / 2, P / 2
  bool twiddles;
};

inline bool kept(const Work &w, long pos) {
  if (w.n % 2 == 0) return true;
  int i = (int)(pos % w.n);
  return i != w.h;
}

// Start of split chain m within a chain-major array of positions: the first
// halves of the chains come first, then their second halves.
inline long splitStart(const Work &w, int m) {
  return m < w.C ? (long)m * w.n : (long)(m - w.C) * w.n + (w.n - w.h);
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
    const double *x = y + splitStart(w, m);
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

void fft(Work &w, bool inverse) {
  const int P = w.P;
  double *re = w.re, *im = w.im;
  for (int i = 1, j = 0; i < P; i++) {
    int bit = P >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= P; len <<= 1) {
    const int half = len / 2, step = P / len;
    for (int i = 0; i < P; i += len)
      for (int k = 0; k < half; k++) {
        double wr = w.cosT[k * step];
        double wi = inverse ? w.sinT[k * step] : -w.sinT[k * step];
        int a = i + k, b = a + half;
        double xr = re[b] * wr - im[b] * wi, xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
  }
}

// Every lag's mean autocovariance, by FFT.
void acovByFft(Work &w) {
  if (!w.twiddles) {
    for (int j = 0; j < w.P / 2; j++) {
      double a = 2.0 * M_PI * j / w.P;
      w.cosT[j] = std::cos(a);
      w.sinT[j] = std::sin(a);
    }
    w.twiddles = true;
  }
  for (int k = 0; k < w.h; k++) w.acov[k] = 0;
  for (int m = 0; m < w.M; m++) {
    if (w.constant[m]) continue;
    const double *x = w.yc + (long)m * w.h;
    for (int i = 0; i < w.P; i++) {
      w.re[i] = i < w.h ? x[i] : 0.0;
      w.im[i] = 0.0;
    }
    fft(w, false);
    for (int i = 0; i < w.P; i++) {
      w.re[i] = w.re[i] * w.re[i] + w.im[i] * w.im[i];
      w.im[i] = 0.0;
    }
    fft(w, true);
    for (int k = 0; k < w.h; k++) w.acov[k] += w.re[k] / w.P / w.h;
  }
  for (int k = 0; k < w.h; k++) w.acov[k] /= w.M;
}

// Mean autocovariances at lags [from, to), directly.
void acovDirect(Work &w, int from, int to) {
  for (int k = from; k < to; k++) {
    double total = 0;
    for (int m = 0; m < w.M; m++) {
      if (w.constant[m]) continue;
      const double *x = w.yc + (long)m * w.h;
      const int len = w.h - k;
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int i = 0;
      for (; i + 3 < len; i += 4) {
        s0 += x[i] * x[i + k];
        s1 += x[i + 1] * x[i + 1 + k];
        s2 += x[i + 2] * x[i + 2 + k];
        s3 += x[i + 3] * x[i + 3 + k];
      }
      for (; i < len; i++) s0 += x[i] * x[i + k];
      total += ((s0 + s1) + (s2 + s3)) / w.h;
    }
    w.acov[k] = total / w.M;
  }
}

// The mean autocovariance at lag k, computing lags as they are needed.
struct Lags {
  Work &w;
  int done;
  double at(int k) {
    while (k >= done) {
      if (done >= kDirectLags) {
        acovByFft(w);
        done = w.h;
      } else {
        int to = std::min(w.h, std::max(done * 2, 8));
        acovDirect(w, done, to);
        done = to;
      }
    }
    return w.acov[k];
  }
};

// posterior's .ess() of the split chains in y (by position), which is not
// constant over the kept draws.
double splitEss(Work &w, const double *y) {
  const int h = w.h, M = w.M;
  if (h < 3) return NA_REAL;
  double meanOfMeans = 0;
  for (int m = 0; m < M; m++) {
    const double *x = y + splitStart(w, m);
    double *c = w.yc + (long)m * h;
    double s = 0;
    bool same = true;
    for (int i = 0; i < h; i++) {
      s += x[i];
      same = same && x[i] == x[0];
    }
    double mu = s / h;
    for (int i = 0; i < h; i++) c[i] = x[i] - mu;
    w.means[m] = mu;
    w.constant[m] = same;
    meanOfMeans += mu;
  }
  meanOfMeans /= M;
  double varMeans = 0;
  for (int m = 0; m < M; m++)
    varMeans += (w.means[m] - meanOfMeans) * (w.means[m] - meanOfMeans);
  varMeans /= (M - 1);

  Lags lag{w, 0};
  double *rho = w.rho;
  const double meanVar = lag.at(0) * h / (h - 1.0);
  double varPlus = meanVar * (h - 1.0) / h;
  if (M > 1) varPlus += varMeans;
  int t = 0;
  double even = 1, odd = 1 - (meanVar - lag.at(1)) / varPlus;
  rho[0] = even;
  rho[1] = odd;
  while (t < h - 5 && !std::isnan(even + odd) && even + odd > 0) {
    t += 2;
    even = 1 - (meanVar - lag.at(t)) / varPlus;
    odd = 1 - (meanVar - lag.at(t + 1)) / varPlus;
    rho[t] = rho[t + 1] = 0;
    if (even + odd >= 0) {
      rho[t] = even;
      rho[t + 1] = odd;
    }
  }
  const int maxT = t;
  if (even > 0) rho[maxT] = even;
  t = 0;
  while (t <= maxT - 4) {
    t += 2;
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2;
      rho[t + 1] = rho[t];
    }
  }
  // posterior sums rho[1:max_t] in R, which for max_t = 0 is rho[1] alone
  long double sum = 0;
  for (int i = 0; i < std::max(maxT, 1); i++) sum += rho[i];
  double tau = -1 + 2 * (double)sum + rho[maxT];
  double ess = (double)M * h;
  double bound = 1 / std::log10(ess);
  if (tau < bound) tau = bound;
  return ess / tau;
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
  return splitEss(w, w.z);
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
  *bulk = splitEss(w, w.z);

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
    long l = k - 1, r = k, o = 0;
    while (l >= 0 && r < N) {
      const bool left = fs[l] <= fs[r];
      const long j = left ? l : r;
      w.order[o] = w.sorted[j].pos;
      fo[o++] = fs[j];
      l -= left;
      r += !left;
    }
    for (; l >= 0; l--, o++) {
      w.order[o] = w.sorted[l].pos;
      fo[o] = fs[l];
    }
    for (; r < N; r++, o++) {
      w.order[o] = w.sorted[r].pos;
      fo[o] = fs[r];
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

int powerOfTwoAtLeast(long n) {
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

static int blockOf(long N, int nQuantities) {
  long b = std::max(1L, 65536L / std::max(1L, N));
  return (int)std::min<long>(b, std::max(1, nQuantities));
}

std::size_t diagnosticsScratchSize(int nIterations, int nChains, int nQuantities) {
  long N = (long)nIterations * nChains, h = nIterations / 2;
  long P = powerOfTwoAtLeast(std::max(2L, 2 * h));
  long nOrder = (N + 1) / 2;  // uint32 positions, two per double
  return (std::size_t)(blockOf(N, nQuantities) * N + 2 * kEntryDoubles * N + nOrder + N +
                       (N + 1) + N + 2 * std::max(h, 2L) + 2 * nChains +
                       (2 * nChains + 7) / 8 + 3 * P + 8);
}

void convergenceDiagnostics(const DrawsView &d, const Quantities &q, int nQuantities,
                            bool tail, double *scratch, double *out,
                            void (*poll)()) {
  Work w;
  w.n = d.nIterations;
  w.C = d.nChains;
  w.h = w.n / 2;
  w.M = 2 * w.C;
  w.N = (long)w.n * w.C;
  w.S = 2L * w.h * w.C;
  w.P = powerOfTwoAtLeast(std::max(2L, 2L * w.h));
  const int block = blockOf(w.N, nQuantities);
  double *values = scratch;
  double *p = values + (long)block * w.N;
  w.sorted = reinterpret_cast<Entry *>(p);
  p += kEntryDoubles * w.N;
  w.spare = reinterpret_cast<Entry *>(p);
  p += kEntryDoubles * w.N;
  w.order = reinterpret_cast<std::uint32_t *>(p);
  p += (w.N + 1) / 2;
  w.z = p;
  p += w.N;
  w.zTable = p;
  p += w.N + 1;
  w.yc = p;
  p += w.N;
  w.acov = p;
  p += std::max(w.h, 2);
  w.rho = p;
  p += std::max(w.h, 2);
  w.means = p;
  p += 2 * w.C;
  w.constant = reinterpret_cast<unsigned char *>(p);
  p += (2 * w.C + 7) / 8;
  w.re = p;
  p += w.P;
  w.im = p;
  p += w.P;
  w.cosT = p;
  p += w.P / 2;
  w.sinT = p;
  w.twiddles = false;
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

// posterior's .ess(): Geyer's initial monotone sequence over the chains'
// mean autocovariance, the lags summed directly while few are needed and by
// FFT (one per chain, zero-padded to a power of two) once many are; either
// equals posterior's FFT within rounding.
#include "posterior/ess.h"

#include <R.h>

#include <algorithm>
#include <cmath>

namespace ressel {
namespace {

// Beyond this many direct lags the rest come from one FFT per chain.
constexpr int kDirectLags = 128;

int powerOfTwoAtLeast(long n) {
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

// In-place radix-2 transform of re and im; P must be a power of two and cosT/sinT filled
// beforehand. The inverse is left unscaled, so the caller divides by P.
void fft(EssWork &w, bool inverse) {
  const int P = w.P;
  double *re = w.re, *im = w.im;
  for (int i = 1, j = 0; i < P; i++) {
    // Adds one to j from its top bit down, keeping j the bit reversal of i: for P = 8 it runs 4,
    // 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each pair once.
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
void acovByFft(EssWork &w) {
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
    // A constant chain adds zero covariance but still counts in the division by M.
    if (w.constant[m]) continue;
    const double *x = w.yc + (long)m * w.h;
    for (int i = 0; i < w.P; i++) {
      // Padding with zeros to P >= 2h keeps the circular products from wrapping into lags below h.
      w.re[i] = i < w.h ? x[i] : 0.0;
      w.im[i] = 0.0;
    }
    fft(w, false);
    for (int i = 0; i < w.P; i++) {
      w.re[i] = w.re[i] * w.re[i] + w.im[i] * w.im[i];
      w.im[i] = 0.0;
    }
    fft(w, true);
    // P undoes the unscaled inverse; h is the divisor at every lag, not h - k, as in acovDirect.
    for (int k = 0; k < w.h; k++) w.acov[k] += w.re[k] / w.P / w.h;
  }
  for (int k = 0; k < w.h; k++) w.acov[k] /= w.M;
}

// Mean autocovariances at lags [from, to), directly.
void acovDirect(EssWork &w, int from, int to) {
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
  EssWork &w;
  int done;
  double at(int k) {
    // k must be below h, as done never passes it. Direct work extends done to 8, 16, 32, 64, 128;
    // after that the FFT fills every lag at once, overwriting the earlier ones.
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

}  // namespace

EssWork essLayOut(int h, int M, const long *start, double *p, std::size_t *size) {
  EssWork w;
  w.h = h;
  w.M = M;
  w.start = start;
  w.P = powerOfTwoAtLeast(std::max(2L, 2L * h));
  w.twiddles = false;
  std::size_t used = 0;
  auto take = [&](long n) {
    // With p null only the count advances, so a first call can size the buffer that a second call
    // lays out identically.
    double *r = p ? p + used : nullptr;
    used += (std::size_t)n;
    return r;
  };
  w.yc = take((long)h * M);
  w.acov = take(std::max(h, 2));
  w.rho = take(std::max(h, 2));
  w.means = take(M);
  w.constant = reinterpret_cast<unsigned char *>(take((M + 7) / 8));
  w.re = take(w.P);
  w.im = take(w.P);
  w.cosT = take(w.P / 2);
  w.sinT = take(w.P / 2);
  *size = used;
  return w;
}

double chainsEss(EssWork &w, const double *y) {
  const int h = w.h, M = w.M;
  if (h < 3) return NA_REAL;
  double meanOfMeans = 0;
  for (int m = 0; m < M; m++) {
    const double *x = y + w.start[m];
    double *c = w.yc + (long)m * h;
    double s = 0;
    bool same = true;
    for (int i = 0; i < h; i++) {
      s += x[i];
      // Exact equality is tested because subtracting a rounded mean can leave a constant chain
      // with nonzero residues.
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
  // For M = 1 this is 0 / 0, which is why varMeans is used only when M > 1.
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
  // Lags are taken in pairs until a pair's sum is no longer positive. The bound keeps t + 1 at
  // most h - 3: for h = 10 the last pair is 6 and 7.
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
  // A positive even term survives although its pair was zeroed: 0.1 and -0.3 leave rho[maxT] =
  // 0.1, which tau counts once.
  if (even > 0) rho[maxT] = even;
  t = 0;
  while (t <= maxT - 4) {
    t += 2;
    // A pair may not exceed the one before it: after 0.3 + 0.1, a pair 0.3 + 0.2 becomes 0.2 +
    // 0.2. The pair at maxT is not adjusted.
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2;
      rho[t + 1] = rho[t];
    }
  }
  // posterior sums rho[1:max_t] in R, which for max_t = 0 is rho[1] alone
  long double sum = 0;
  for (int i = 0; i < std::max(maxT, 1); i++) sum += rho[i];
  // With maxT = 0, rho[0] = 1 gives tau = -1 + 2 + 1 = 2, so the result is half the draws unless
  // the bound is larger.
  double tau = -1 + 2 * (double)sum + rho[maxT];
  double ess = (double)M * h;
  // For 1000 draws in total the bound is 1/3, so the result cannot exceed 3000.
  double bound = 1 / std::log10(ess);
  if (tau < bound) tau = bound;
  return ess / tau;
}


}  // namespace ressel

// The per-row arithmetic of the likelihood and the gradients, and the
// column passes that form the linear predictors and scatter the row
// derivatives. Everything here is inline: it is the innermost loop of every
// sampler.
//
// Results are bit for bit those of the plain per-row walk over the parameter
// layout with the likelihood and gradient formulas written out row by row
// (tests/testthat/test-bit-identity.R):
//  - rows are processed in chunks of kRowChunk. Within a chunk the linear
//    predictors are formed column by column (effect by effect), so every
//    row's K, Z and G still start from the grand mean and add the effects'
//    terms in effect order; the levelIndex and effectWeight columns are read
//    contiguously;
//  - the gradient's row derivatives are scattered column by column as well:
//    every position of the parameter vector belongs to one block, so it
//    still receives its terms in row order, and the grand means are summed
//    in row order;
//  - the logistic function and density are the inline forms of Rf_plogis and
//    Rf_dlogis (same operations on the same exp, so the same bits for every
//    non-NaN argument, including the infinities); a NaN goes to R's own
//    functions. tests/testthat/test-logistic.R checks the bits.
#ifndef RESSEL_ROWS_H
#define RESSEL_ROWS_H

// The standard headers come before Rmath.h, whose macros rename functions.
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <Rmath.h>

#include "model/layout.h"
#include "model/model_args.h"
#include "model/rows_wide.h"

#if defined(__GNUC__)
#define RESSEL_INLINE inline __attribute__((always_inline))
#else
#define RESSEL_INLINE inline
#endif

namespace ressel {

// Rows per chunk: the chunk's predictors and row derivatives live in stack
// arrays of this length.
constexpr int kRowChunk = 256;

// Rf_plogis(x, 0, 1, 1, 0) is 1 / (1 + exp(-((x - 0) / 1))) for every
// argument that is not NaN (its infinite cases give the same 0 and 1).
RESSEL_INLINE double logisticOf(double x) {
  if (x != x) return Rf_plogis(x, 0.0, 1.0, 1, 0);
  return 1 / (1 + std::exp(-x));
}

// The logistic function and density of one argument. Rf_dlogis(x, 0, 1, 0)
// is e / ((1 * f) * f) with e = exp(-|x|) and f = 1 + e; for x >= 0 (and
// -0) that e is the very exp(-x) of the logistic function, so one exp
// serves both.
struct LogisticPair {
  double p, density;
};
RESSEL_INLINE LogisticPair logisticPairOf(double x) {
  if (x != x) return {Rf_plogis(x, 0.0, 1.0, 1, 0), Rf_dlogis(x, 0.0, 1.0, 0)};
  const double e = std::exp(-x);
  const double f = 1.0 + e;
  if (x >= 0) return {1 / f, e / (f * f)};
  const double e2 = std::exp(x);  // exp(-|x|)
  const double f2 = 1.0 + e2;
  return {1 / f, e2 / (f2 * f2)};
}

// Two doubles in one register: lane-wise IEEE arithmetic, so every lane
// gets the bits of the scalar operation (SSE2 on x86-64; plain code where
// the target has no such vectors).
typedef double Pair __attribute__((vector_size(16)));

RESSEL_INLINE Pair loadPair(const double *x) {
  Pair v;
  std::memcpy(&v, x, sizeof v);
  return v;
}
RESSEL_INLINE void storePair(double *x, Pair v) { std::memcpy(x, &v, sizeof v); }

// The logistic function of x[0 .. n-1] into p (p must not be x), as
// logisticOf. The exp calls come first, one after another, then the
// divisions two at a time.
inline void logisticOfAll(const double *x, double *p, int n) {
  double e[kRowChunk];
  for (int k = 0; k < n; ++k) e[k] = std::exp(-x[k]);
  // A NaN argument, and only a NaN, gives a NaN here (e >= 0); then the
  // chunk goes to the one-at-a-time form, which hands NaN to R's function.
  bool nan = false;
  int k = 0;
  for (; k + 2 <= n; k += 2) {
    const Pair pk = 1.0 / (1.0 + loadPair(e + k));
    nan |= (pk[0] != pk[0]) | (pk[1] != pk[1]);
    storePair(p + k, pk);
  }
  for (; k < n; ++k) {
    p[k] = 1 / (1 + e[k]);
    nan |= p[k] != p[k];
  }
  if (nan)
    for (k = 0; k < n; ++k) p[k] = logisticOf(x[k]);
}

// The logistic function and density of x[0 .. n-1] into p and density
// (neither may be x), as logisticPairOf: exp(-|x|) for every row, exp(-x) only for
// the negative ones (elsewhere it is the same call).
inline void logisticPairsOfAll(const double *x, double *p, double *density,
                               int n) {
  double e1[kRowChunk], e2[kRowChunk];
  int negative[kRowChunk];
  int nNegative = 0;
  for (int k = 0; k < n; ++k) {
    e2[k] = std::exp(-std::fabs(x[k]));
    e1[k] = e2[k];
    negative[nNegative] = k;
    nNegative += x[k] < 0;
  }
  for (int j = 0; j < nNegative; ++j) {
    const int k = negative[j];
    e1[k] = std::exp(-x[k]);
  }
  // A NaN argument, and only a NaN, gives a NaN here (e1, e2 >= 0).
  bool nan = false;
  int k = 0;
  for (; k + 2 <= n; k += 2) {
    const Pair f1 = 1.0 + loadPair(e1 + k), v2 = loadPair(e2 + k),
               f2 = 1.0 + v2, pk = 1.0 / f1;
    nan |= (pk[0] != pk[0]) | (pk[1] != pk[1]);
    storePair(p + k, pk);
    storePair(density + k, v2 / (f2 * f2));
  }
  for (; k < n; ++k) {
    const double f1 = 1.0 + e1[k], f2 = 1.0 + e2[k];
    p[k] = 1 / f1;
    nan |= p[k] != p[k];
    density[k] = e2[k] / (f2 * f2);
  }
  if (nan)  // R's functions for the NaN rows
    for (k = 0; k < n; ++k)
      if (x[k] != x[k]) {
        p[k] = Rf_plogis(x[k], 0.0, 1.0, 1, 0);
        density[k] = Rf_dlogis(x[k], 0.0, 1.0, 0);
      }
}

// Calls body.template run<K, Z, G>() with the families that effect j
// enters (Z only with useZ) as compile-time flags; nothing when it enters
// none.
template <class Body>
RESSEL_INLINE void dispatchFamilies(bool k, bool z, bool g, const Body &body) {
  switch ((k ? 4 : 0) | (z ? 2 : 0) | (g ? 1 : 0)) {
    case 1: body.template run<false, false, true>(); break;
    case 2: body.template run<false, true, false>(); break;
    case 3: body.template run<false, true, true>(); break;
    case 4: body.template run<true, false, false>(); break;
    case 5: body.template run<true, false, true>(); break;
    case 6: body.template run<true, true, false>(); break;
    case 7: body.template run<true, true, true>(); break;
    default: break;
  }
}

// The level blocks of effect j: whether each family enters (the likelihood
// walk over the parameter layout: blocks with a count of 0 are skipped, Z
// blocks also when useZ is 0) and the position of its level 1 block element, less 1 (so that
// level l sits at start[l]). s is the walk's position, advanced past them.
struct EffectBlocks {
  bool k, z, g;
  int sK, sZ, sG;
};
inline EffectBlocks effectBlocks(const Model &m, int j, int *s) {
  EffectBlocks e;
  e.k = m.levelsK[j] > 0;
  e.z = m.useZ && m.levelsZ[j] > 0;
  e.g = m.levelsG[j] > 0;
  e.sK = *s - 1;
  if (e.k) *s += m.levelsK[j];
  e.sZ = *s - 1;
  if (e.z) *s += m.levelsZ[j];
  e.sG = *s - 1;
  if (e.g) *s += m.levelsG[j];
  return e;
}

// One effect's pass over a chunk's rows: X[i] += w[i] * pX[level] for the
// families it enters (pX: the block's start less 1).
struct PredictorPass {
  const int *idx;
  const double *w, *pK, *pZ, *pG;
  double *K, *Z, *G;
  int n;
  template <bool DoK, bool DoZ, bool DoG>
  void run() const {
    int i = 0;
    for (; i + 2 <= n; i += 2) {  // two rows at a time, lane-wise
      const int l0 = idx[i], l1 = idx[i + 1];
      const Pair wi = loadPair(w + i);
      if (DoK) storePair(K + i, loadPair(K + i) + wi * Pair{pK[l0], pK[l1]});
      if (DoZ) storePair(Z + i, loadPair(Z + i) + wi * Pair{pZ[l0], pZ[l1]});
      if (DoG) storePair(G + i, loadPair(G + i) + wi * Pair{pG[l0], pG[l1]});
    }
    for (; i < n; ++i) {
      const int l = idx[i];
      const double wi = w[i];
      if (DoK) K[i] += wi * pK[l];
      if (DoZ) Z[i] += wi * pZ[l];
      if (DoG) G[i] += wi * pG[l];
    }
  }
};

// One effect's scatter over a chunk's rows: TX[level] += w[i] * rX[i], the
// running sum of a level kept in a register while its rows follow each
// other (n >= 1).
struct ScatterPass {
  const int *idx;
  const double *w, *rK, *rZ, *rG;
  double *TK, *TZ, *TG;
  int n;
  template <bool DoK, bool DoZ, bool DoG>
  void run() const {
    int cur = idx[0];
    double aK = DoK ? TK[cur] : 0.0, aZ = DoZ ? TZ[cur] : 0.0,
           aG = DoG ? TG[cur] : 0.0;
    for (int i = 0; i < n; ++i) {
      const int l = idx[i];
      if (l != cur) {
        if (DoK) TK[cur] = aK;
        if (DoZ) TZ[cur] = aZ;
        if (DoG) TG[cur] = aG;
        cur = l;
        if (DoK) aK = TK[l];
        if (DoZ) aZ = TZ[l];
        if (DoG) aG = TG[l];
      }
      const double wi = w[i];
      if (DoK) aK += wi * rK[i];
      if (DoZ) aZ += wi * rZ[i];
      if (DoG) aG += wi * rG[i];
    }
    if (DoK) TK[cur] = aK;
    if (DoZ) TZ[cur] = aZ;
    if (DoG) TG[cur] = aG;
  }
};

// Forms K, Z (with useZ) and G of rows i0 .. i0 + n - 1 into the chunk
// arrays: the grand mean, then effect by effect the weighted level terms,
// one pass over the rows per effect for all the families it enters.
inline void formPredictors(const Model &m, const double *params, int i0, int n,
                           double *K, double *Z, double *G) {
  const int nRows = m.nRows(), nEffects = m.nEffects();
  const double k0 = params[0], z0 = m.useZ ? params[1] : 0.0,
               g0 = params[grandMeanG(m.useZ)];
  for (int i = 0; i < n; ++i) {
    K[i] = k0;
    Z[i] = z0;
    G[i] = g0;
  }
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const size_t at = (size_t)j * (size_t)nRows + (size_t)i0;
    const EffectBlocks e = effectBlocks(m, j, &s);
    const PredictorPass pass{m.levelIndex + at, m.effectWeight + at, params + e.sK, params + e.sZ,
           params + e.sG, K, Z, G, n};
    dispatchFamilies(e.k, e.z, e.g, pass);
  }
}

// Adds w * r of rows i0 .. i0 + n - 1 to their level positions, one pass per
// effect. Every position belongs to one block and receives its rows' terms
// in row order, as in the row-by-row walk; while consecutive rows share a
// level, its running sum stays in a register.
inline void scatterRowTerms(const Model &m, int i0, int n, const double *rK,
                            const double *rZ, const double *rG, double *T) {
  if (n < 1) return;
  const int nRows = m.nRows(), nEffects = m.nEffects();
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const size_t at = (size_t)j * (size_t)nRows + (size_t)i0;
    const EffectBlocks e = effectBlocks(m, j, &s);
    const ScatterPass pass{m.levelIndex + at, m.effectWeight + at, rK, rZ, rG,
           T + e.sK, T + e.sZ, T + e.sG, n};
    dispatchFamilies(e.k, e.z, e.g, pass);
  }
}

// The row arithmetic is written once over a value type V: double for one
// row, Pair for two rows at a time. Every lane performs exactly the scalar
// operations, and the scalar branches become selections of finished values,
// so both give the same bits.
typedef long long Mask __attribute__((vector_size(16)));

RESSEL_INLINE double splat(double x, double) { return x; }
RESSEL_INLINE Pair splat(double x, Pair) { return Pair{x, x}; }
RESSEL_INLINE double choose(bool m, double a, double b) { return m ? a : b; }
template <class M>
RESSEL_INLINE Pair choose(M m, Pair a, Pair b) {
#if defined(__SSE2__)
  const __m128d k = _mm_castsi128_pd((__m128i)m);
  return (Pair)_mm_or_pd(_mm_and_pd(k, (__m128d)a), _mm_andnot_pd(k, (__m128d)b));
#else
  const Mask k = (Mask)m;
  return (Pair)(((Mask)a & k) | ((Mask)b & ~k));
#endif
}
// 1.0 where m holds, else 0.0.
RESSEL_INLINE double indicator(bool m) { return m ? 1.0 : 0.0; }
template <class M>
RESSEL_INLINE Pair indicator(M m) {
  return (Pair)((Mask)Pair{1.0, 1.0} & (Mask)m);
}
// 0.0 where m holds, else x.
RESSEL_INLINE double zeroWhere(bool m, double x) { return m ? 0.0 : x; }
template <class M>
RESSEL_INLINE Pair zeroWhere(M m, Pair x) {
#if defined(__SSE2__)
  return (Pair)_mm_andnot_pd(_mm_castsi128_pd((__m128i)m), (__m128d)x);
#else
  return (Pair)(~(Mask)m & (Mask)x);
#endif
}
RESSEL_INLINE bool both(bool a, bool b) { return a && b; }
template <class M>
RESSEL_INLINE Mask both(M a, M b) {
  return (Mask)a & (Mask)b;
}
RESSEL_INLINE bool any(bool a) { return a; }
template <class M>
RESSEL_INLINE bool any(M a) {
  return (a[0] | a[1]) != 0;
}
// Whether p (a lane of p) is exactly 0 or 1.
RESSEL_INLINE bool atBoundary(double p) { return p == 0.0 || p == 1.0; }
RESSEL_INLINE bool atBoundary(Pair p) {
#if defined(__SSE2__)
  const __m128d v = (__m128d)p;
  return _mm_movemask_pd(_mm_or_pd(_mm_cmpeq_pd(v, _mm_setzero_pd()),
                                   _mm_cmpeq_pd(v, _mm_set1_pd(1.0)))) != 0;
#else
  return any((Mask)(p == 0.0) | (Mask)(p == 1.0));
#endif
}
// The clamp of K to 0 .. N (N >= 1): 0 where K < 0, N where K > N, else K
// (NaN and -0 included). With SSE2, minpd(N, K) is N < K ? N : K and
// maxpd(0, t) is 0 > t ? 0 : t, which is the same selection.
RESSEL_INLINE double clampCapacity(double K, double N) {
  return (K < 0) ? 0.0 : (K > N) ? N : K;
}
RESSEL_INLINE Pair clampCapacity(Pair K, Pair N) {
#if defined(__SSE2__)
  return (Pair)_mm_max_pd(_mm_setzero_pd(), _mm_min_pd((__m128d)N, (__m128d)K));
#else
  return choose(K < 0.0, Pair{0.0, 0.0}, choose(K > N, N, K));
#endif
}
RESSEL_INLINE double loadV(const double *x, double) { return *x; }
RESSEL_INLINE Pair loadV(const double *x, Pair) { return loadPair(x); }
RESSEL_INLINE void storeV(double *x, double v) { *x = v; }
RESSEL_INLINE void storeV(double *x, Pair v) { storePair(x, v); }
// An int array as doubles, (double)x[0] (and (double)x[1]).
RESSEL_INLINE double countsV(const int *x, double) { return (double)x[0]; }
RESSEL_INLINE Pair countsV(const int *x, Pair) {
#if defined(__SSE2__)
  return (Pair)_mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)x));
#else
  return Pair{(double)x[0], (double)x[1]};
#endif
}

// Everything the likelihood and its derivatives need about one row (or two),
// from its capacity K, set size N, guessing g and attention a.
// H and F stay 0 for an unknown model type.
template <class V>
struct Row {
  V N, K;   // set size and unclamped capacity
  V Kc, d;  // clamped capacity and Kc / N
  V g, a;   // guessing and attention probabilities
  V gt;     // g, or 0 when K lies strictly above N (type 1)
  V q;      // type 2: probability that one of two items is held
  V H, F;   // hit and false-alarm probabilities
};

template <int Type, class V>
RESSEL_INLINE Row<V> rowProbabilities(V K, V N, V g, V a) {
  const V zero = splat(0.0, K), one = splat(1.0, K);
  Row<V> r;
  r.N = N;
  r.K = K;
  r.g = g;
  r.a = a;
  r.Kc = clampCapacity(K, N);
  r.d = r.Kc / N;
  r.gt = choose(K > N, zero, g);
  r.q = zero;
  const V d = r.d;
  r.H = zero;
  r.F = zero;
  if (Type == 0) {
    r.H = a * d + (1.0 - a) * g + a * (1.0 - d) * g;
    r.F = (1.0 - a) * g + a * (1.0 - d) * g;
  } else if (Type == 1) {
    r.H = a * d + (1.0 - a) * g + a * (1.0 - d) * g;
    r.F = (1.0 - a) * g + a * r.gt;
  } else if (Type == 2) {
    r.q = choose(r.Kc > N - 1.0, one,
                 1.0 - (1.0 - r.Kc / N) * (1.0 - r.Kc / (N - 1.0)));
    r.H = a * r.q + (1.0 - a) * g + a * (1.0 - r.q) * g;
    r.F = (1.0 - a) * g + a * (1.0 - d) * g;
  }
  return r;
}

// binomialScore() of layout.h over V: the general quotient, replaced by
// hits where p is 1 and misses is 0, and by -misses where p is 0 and hits
// is 0.
template <class V>
RESSEL_INLINE V binomialScoreV(V h, V mi, V p) {
  const V n = h + mi;
  V r = (h - n * p) / (p * (1.0 - p));
  if (atBoundary(p)) {  // rare: a probability of exactly 0 or 1
    r = choose(both(p == 0.0, h == 0.0), -mi, r);
    r = choose(both(p == 1.0, mi == 0.0), h, r);
  }
  return r;
}

// The row derivatives r_K, r_Z (with useZ) and r_G over V,
// from the row values, the logistic densities of G and Z, and the counts.
template <class V>
struct RowTerms {
  V rK, rZ, rG;
};

template <int Type, bool UseZ, class V>
RESSEL_INLINE RowTerms<V> rowDerivatives(const Row<V> &r, V densG, V densZ,
                                         V hits, V misses, V falseAlarms,
                                         V correctRejections) {
  const V zero = splat(0.0, r.K);
  const V DH = binomialScoreV(hits, misses, r.H);
  const V DF = binomialScoreV(falseAlarms, correctRejections, r.F);
  const V N = r.N, K = r.K, a = r.a, g = r.g, d = r.d;
  const V IK = indicator(both(K > 0.0, K < N));
  RowTerms<V> t{zero, zero, zero};
  if (Type == 0) {
    t.rK = ((1.0 - g) * DH - g * DF) * a / N * IK;
    if (UseZ) t.rZ = densZ * ((1.0 - g) * d * DH - d * g * DF);
    t.rG = densG * ((DF + DH) * (1.0 - a * d));
  } else if (Type == 1) {
    const V IN = indicator(K < N);
    const V gt = r.gt;
    t.rK = (1.0 - gt) * a / N * DH * IK;
    if (UseZ) t.rZ = densZ * (((1.0 - d) * gt + (d - g)) * DH + (gt - g) * DF);
    t.rG = densG * (((1.0 - d) * a * IN + (1.0 - a)) * DH +
                    ((1.0 - a) + a * IN) * DF);
  } else if (Type == 2) {
    const V I2 = indicator(both(K > 0.0, K < N - 1.0));
    const V q = r.q;
    t.rK = ((2.0 * N - 1.0 - 2.0 * K) * ((1.0 - g) * a * DH) / ((N - 1.0) * N)) * I2 +
           (-g * a * DF / N) * IK;
    if (UseZ) t.rZ = densZ * ((1.0 - g) * q * DH - g * d * DF);
    t.rG = densG * (DH * (1.0 - q * a) + (1.0 - a * d) * DF);
  }
  return t;
}

// Calls body(Type, UseZ) with both as compile-time constants; Type 3
// stands for every unknown model type.
template <class Body>
inline void dispatchModel(int modelType, int useZ, Body &&body) {
  const bool z = useZ != 0;
  switch (modelType) {
    case 0:
      z ? body.template run<0, true>() : body.template run<0, false>();
      break;
    case 1:
      z ? body.template run<1, true>() : body.template run<1, false>();
      break;
    case 2:
      z ? body.template run<2, true>() : body.template run<2, false>();
      break;
    default:
      z ? body.template run<3, true>() : body.template run<3, false>();
      break;
  }
}

}  // namespace ressel

#endif

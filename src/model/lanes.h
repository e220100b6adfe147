// The value types of the row arithmetic: double for one row, Pair for two
// rows at a time, and the lane-wise helpers that let one template serve
// both with the same bits.
#ifndef RESSEL_LANES_H
#define RESSEL_LANES_H

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/inline.h"
#include "model/rows_wide.h"

namespace ressel {

// Rows per chunk: the chunk's predictors and row derivatives live in stack
// arrays of this length.
constexpr int kRowChunk = 256;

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

}  // namespace ressel

#endif

// The fast pass's reads of four rows at a time (row_pass_fast.h): the
// logistic values and densities of a column, the sum of four lanes, and
// the entries of a level table for four rows, one broadcast where the rows
// share a level.
#ifndef RESSEL_FAST_LOOKUPS_H
#define RESSEL_FAST_LOOKUPS_H

#include <type_traits>

#include "model/lanes.h"
#include "support/vector_math.h"

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

// The logistic values and densities of x[0 .. n-1], four at a time (the
// last ones in a padded vector).
RESSEL_INLINE void logisticPairsFast(const double *x, double *p, double *density,
                                      int n) {
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const vmath::LogisticPairV<Quad> v = vmath::logisticPairV(vmath::loadV4<Quad>(x + k));
    vmath::storeV4(p + k, v.p);
    vmath::storeV4(density + k, v.density);
  }
  if (k < n) {
    double in[4] = {0.0, 0.0, 0.0, 0.0}, a[4], b[4];
    for (int j = 0; k + j < n; ++j) in[j] = x[k + j];
    const vmath::LogisticPairV<Quad> v = vmath::logisticPairV(vmath::loadV4<Quad>(in));
    vmath::storeV4(a, v.p);
    vmath::storeV4(b, v.density);
    for (int j = 0; k + j < n; ++j) {
      p[k + j] = a[j];
      density[k + j] = b[j];
    }
  }
}

// The sum of the four lanes.
RESSEL_INLINE double laneSum(const Quad &x) { return vmath::sum4(x); }

// Whether rows i .. i + 3 share one level (with SSE2, which every x86-64
// target has, in one comparison).
RESSEL_INLINE bool oneLevel(const int *idx, int i) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128((const __m128i *)(idx + i));
  return _mm_movemask_ps(_mm_castsi128_ps(
             _mm_cmpeq_epi32(v, _mm_shuffle_epi32(v, 0)))) == 15;
#else
  const int l = idx[i];
  return (idx[i + 1] == l) & (idx[i + 2] == l) & (idx[i + 3] == l);
#endif
}

// Rows i .. i + 3's entries of the level table x (idx: the rows' levels):
// one broadcast where they share a level (one, from oneLevel), else a
// gather. One is a bool or a std::bool_constant (byLevelTest).
template <class One>
RESSEL_INLINE Quad gatherLevels(const double *x, const int *idx, int i, One one) {
  if (one) return splat(x[idx[i]], Quad{});
  return Quad{x[idx[i]], x[idx[i + 1]], x[idx[i + 2]], x[idx[i + 3]]};
}
// f(one) with one the compile-time result of oneLevel(idx, i): a reader of
// several tables takes one branch for all of them.
template <class F>
RESSEL_INLINE void byLevelTest(const int *idx, int i, F &&f) {
  if (oneLevel(idx, i))
    f(std::true_type{});
  else
    f(std::false_type{});
}

}  // namespace ressel

RESSEL_VECTOR_CODE_END

#endif

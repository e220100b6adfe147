// The row arithmetic's value-type operations on four rows at a time (the
// vectors of support/vector_math.h), for the fit's fast evaluation. Only
// functions compiled for AVX2 + FMA use them (model/row_pass_fast.h), so
// they get 256-bit registers; lane-wise they are the operations of the
// double and Pair forms in lanes.h. Included by lanes.h, before the row
// templates (row_values.h), so that those find these overloads.
#ifndef RESSEL_ROWS_WIDE_H
#define RESSEL_ROWS_WIDE_H

#include "support/vector_math.h"

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

typedef vmath::D4 Quad;
// What comparing two Quads gives.
typedef decltype(Quad{} < Quad{}) QuadMask;

RESSEL_INLINE Quad splat(double x, const Quad &) {
#if RESSEL_HAVE_AVX2_PATH
  Quad v;
  vmath::broadcast4(x, &v);
  return v;
#else
  return Quad{x, x, x, x};
#endif
}
RESSEL_INLINE Quad choose(const QuadMask &m, const Quad &a, const Quad &b) {
  return (Quad)(((QuadMask)a & m) | ((QuadMask)b & ~m));
}
RESSEL_INLINE Quad indicator(const QuadMask &m) {
  return (Quad)((QuadMask)Quad{1.0, 1.0, 1.0, 1.0} & m);
}
RESSEL_INLINE Quad zeroWhere(const QuadMask &m, const Quad &x) {
  return (Quad)(~m & (QuadMask)x);
}
RESSEL_INLINE QuadMask both(const QuadMask &a, const QuadMask &b) { return a & b; }
RESSEL_INLINE bool any(const QuadMask &a) {
#if RESSEL_HAVE_AVX2_PATH
  return vmath::signBits((vmath::I4)a) != 0;
#else
  return (a[0] | a[1] | a[2] | a[3]) != 0;
#endif
}
RESSEL_INLINE bool atBoundary(const Quad &p) {
  return any((p == 0.0) | (p == 1.0));
}
RESSEL_INLINE Quad clampCapacity(const Quad &K, const Quad &N) {
  return choose(K < 0.0, splat(0.0, K), choose(K > N, N, K));
}
RESSEL_INLINE Quad loadV(const double *x, const Quad &) { return vmath::loadV4<Quad>(x); }
RESSEL_INLINE void storeV(double *x, const Quad &v) { vmath::storeV4(x, v); }
RESSEL_INLINE Quad countsV(const int *x, const Quad &) {
#if RESSEL_HAVE_AVX2_PATH
  Quad v;
  vmath::ints4(x, &v);
  return v;
#else
  typedef int Int4 __attribute__((vector_size(16)));
  Int4 v;
  std::memcpy(&v, x, sizeof v);
  return __builtin_convertvector(v, Quad);
#endif
}

}  // namespace ressel

RESSEL_VECTOR_CODE_END

#endif

// exp, log and the logistic forms over four doubles at a time, with
// polynomial kernels of our own: the fit's evaluation spends most of its
// time in these calls, and the C library makes them one at a time.
//
// Accuracy (tests/testthat/test-vector-math.R checks it against the C
// library and a long double reference over the whole double range):
//  - expV: at most 2 ulp from exp(x) for every double x, the subnormal
//    results included (about 1 ulp before the final scaling, which rounds
//    once); exactly 1 at 0, +Inf above 709.78, 0 below -745.14, 0 at -Inf,
//    NaN for NaN;
//  - logV and log4V: at most 2 ulp from log(x) for every positive double,
//    subnormals
//    included; -Inf at +-0, NaN below 0, the argument for NaN, +Inf at
//    +Inf.
// The logistic forms built on them (logisticPairV) inherit a few ulp.
//
// The kernels are written once over GCC's generic vectors of four doubles
// and always inlined, so they take the instruction set of the function
// they are inlined into: the AVX2 + FMA functions (target attributes,
// chosen at run time, vector_math.cpp) get 256-bit registers and fused
// multiply-adds; everywhere else the same code runs as pairs of SSE2
// operations (or plain code on other processors). No rounding step relies
// on a multiply-add being fused or not: the error bounds hold both ways.
#ifndef RESSEL_VECTOR_MATH_H
#define RESSEL_VECTOR_MATH_H

#include <cstdint>
#include <cstring>

#include "support/inline.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define RESSEL_HAVE_AVX2_PATH 1
#define RESSEL_AVX2_TARGET __attribute__((target("avx2,fma")))
#else
#define RESSEL_HAVE_AVX2_PATH 0
#define RESSEL_AVX2_TARGET
#endif

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {
namespace vmath {

// Four doubles (AVX2) or two (SSE2 and elsewhere), with the integer
// vectors of the same shape: the kernels are templates over the width, so
// that every comparison and shift maps onto one instruction of the path.
typedef double D4 __attribute__((vector_size(32)));
typedef long long I4 __attribute__((vector_size(32)));
typedef unsigned long long U4 __attribute__((vector_size(32)));
typedef double D2 __attribute__((vector_size(16)));
typedef long long I2 __attribute__((vector_size(16)));
typedef unsigned long long U2 __attribute__((vector_size(16)));

template <class V>
struct Lanes;
template <>
struct Lanes<D4> {
  typedef I4 I;
  typedef U4 U;
  static constexpr int n = 4;
};
template <>
struct Lanes<D2> {
  typedef I2 I;
  typedef U2 U;
  static constexpr int n = 2;
};

template <class V>
RESSEL_INLINE V splatV(double x) {
  return V{} + x;
}
template <class V>
RESSEL_INLINE typename Lanes<V>::I bitsOf(const V &x) {
  return (typename Lanes<V>::I)x;
}
template <class V, class I>
RESSEL_INLINE V fromBits(const I &x) {
  return (V)x;
}
template <class V>
RESSEL_INLINE V loadV4(const double *x) {
  V v;
  std::memcpy(&v, x, sizeof v);
  return v;
}
template <class V>
RESSEL_INLINE void storeV4(double *x, const V &v) {
  std::memcpy(x, &v, sizeof v);
}
// a where m (all ones), else b.
template <class V, class I>
RESSEL_INLINE V selectV(const I &m, const V &a, const V &b) {
  return fromBits<V>((bitsOf(a) & m) | (bitsOf(b) & ~m));
}

// 2^n for the integer-valued doubles n in [-1022, 1023], from their bits
// after adding the shifter 1.5 * 2^52 (whose low bits then hold n).
constexpr double kShifter = 6755399441055744.0;  // 0x1.8p52
template <class V>
RESSEL_INLINE V twoToShifted(const V &shifted) {
  typedef typename Lanes<V>::U U;
  // shifted in unsigned lanes: the exponent's bits reach the sign bit
  return fromBits<V>(((U)bitsOf(shifted) + 1023ULL) << 52);
}

#if RESSEL_HAVE_AVX2_PATH
// The sign bits of a four-lane mask, in one instruction (the generic form
// takes every lane out of the register). Not always inlined: the kernel
// templates have no target of their own, so this is inlined into the AVX2
// functions once they have been, as a function this small always is; where
// it is not, it is still a call that only the AVX2 path makes.
RESSEL_AVX2_TARGET inline int signBits(const I4 &m) {
  return _mm256_movemask_pd((__m256d)m);
}
// The same for the operations that the generic vectors would make in two
// halves: four copies of x, four ints as doubles, the sum of the four lanes
// ((x0 + x2) + (x1 + x3)). Vectors go by pointer, whose convention does not
// depend on the target.
RESSEL_AVX2_TARGET inline void broadcast4(double x, D4 *out) {
  *out = (D4)_mm256_set1_pd(x);
}
RESSEL_AVX2_TARGET inline void ints4(const int *x, D4 *out) {
  *out = (D4)_mm256_cvtepi32_pd(_mm_loadu_si128((const __m128i *)x));
}
RESSEL_AVX2_TARGET inline double sum4(const D4 &x) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128((__m256d)x),
                               _mm256_extractf128_pd((__m256d)x, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}
#endif
// Whether every lane of a mask is set.
template <class I>
RESSEL_INLINE bool allLanes(const I &m) {
#if RESSEL_HAVE_AVX2_PATH
  if constexpr (sizeof m == sizeof(I4)) return signBits((I4)m) == 15;
#endif
  long long a = m[0];
  for (unsigned j = 1; j < sizeof m / sizeof m[0]; ++j) a &= m[j];
  return a != 0;
}

// exp(x). x = n ln2 + r with |r| <= ln2 / 2 (Cody and Waite: ln2 split
// into a 32-bit head, so n * head and x - n * head are exact, and a tail);
// exp(r) = 1 + (r + r^2 P(r)), P the Taylor polynomial to degree 11 (exp's
// to degree 13), whose truncation is below 0.05 ulp on that interval; then
// the scaling by 2^n in two exact halves, so that the one rounding of a
// subnormal result happens in the last product and 2^n never leaves the
// normal range.
template <class V>
RESSEL_INLINE V expPolynomial(const V &r) {
  V p = splatV<V>(1.0 / 6227020800.0);  // 1/13!: r^14 / 14! is the first term left out
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  return 1.0 + (r + (r * r) * p);
}

template <class V>
RESSEL_INLINE V expV(const V &x) {
  typedef typename Lanes<V>::I I;
  const V log2e = splatV<V>(1.4426950408889634074), shifter = splatV<V>(kShifter);
  const V ln2Head = splatV<V>(6.93147180369123816490e-01),
          ln2Tail = splatV<V>(1.90821492927058770002e-10);
  // The usual case: |x| < 708 in every lane (so not NaN), where 2^n is
  // normal and one product scales.
  if (allLanes((I)(x < 708.0) & (I)(x > -708.0))) {
    const V t = x * log2e + shifter;
    const V n = t - shifter;
    const V r = (x - n * ln2Head) - n * ln2Tail;
    return expPolynomial(r) * twoToShifted(t);
  }
  // Clamped (a NaN stays NaN: both comparisons are false).
  V xc = selectV((I)(x < -746.0), splatV<V>(-746.0), x);
  xc = selectV((I)(xc > 710.0), splatV<V>(710.0), xc);
  const V t = xc * log2e + shifter;
  const V n = t - shifter;
  const V r = (xc - n * ln2Head) - n * ln2Tail;
  const V y = expPolynomial(r);
  // n = n1 + n2 with n1 = n / 2 rounded: both halves are normal powers of 2
  // for every n the clamp allows (-1076 .. 1024).
  const V t1 = n * 0.5 + shifter;
  const V t2 = (n - (t1 - shifter)) + shifter;
  const V e = (y * twoToShifted(t1)) * twoToShifted(t2);
  return selectV((I)(x != x), x + x, e);
}

// log(x). x = 2^k m with m in [sqrt(2)/2, sqrt(2)) (bit arithmetic;
// subnormals scaled by 2^54 first), f = m - 1 (exact), s = f / (2 + f),
// log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)) with R the minimax polynomial
// of the 4.4BSD and fdlibm logarithm (its error below 2^-58.45), and k ln2
// added as a 32-bit head (exact) and a tail. s enters only the last term,
// which is below 0.05 of the result: a few ulp of error in s move the
// result by a fraction of an ulp, which lets log4V share one division
// among four arguments.
template <class V>
struct LogReduced {
  V f, dk;
};
// General: subnormals scaled first. Normal: x positive, normal and finite.
template <class V, bool General>
RESSEL_INLINE LogReduced<V> logReduce(const V &x) {
  typedef typename Lanes<V>::I I;
  typedef typename Lanes<V>::U U;
  I sub{}, ix;
  if (General) {
    sub = (I)(x < 2.2250738585072014e-308);
    ix = bitsOf(selectV(sub, x * 18014398509481984.0, x));  // 2^54
  } else {
    ix = bitsOf(x);
  }
  // In unsigned lanes: a NaN's or an infinity's bits would overflow a
  // signed add (the lanes the General path then overwrites), and unsigned
  // lanes wrap, with the same bits and instructions.
  ix = (I)((U)ix + (0x3ff0000000000000ULL - 0x3fe6a09e667f3bcdULL));
  const I kBits = (I)((U)ix >> 52);
  ix = (ix & 0x000fffffffffffffLL) + 0x3fe6a09e667f3bcdLL;
  const V m = fromBits<V>(ix);
  // the biased exponent as a double: its bits below those of 2^52
  const V kBiased = fromBits<V>(kBits | 0x4330000000000000LL) - 4503599627370496.0;
  if (!General) return {m - 1.0, kBiased - 1023.0};
  return {m - 1.0, kBiased - selectV(sub, splatV<V>(1023.0 + 54.0), splatV<V>(1023.0))};
}
// The result from the reduced argument and s = f / (2 + f); General: with
// the cases of 0, infinity, negative arguments and NaN.
template <class V, bool General>
RESSEL_INLINE V logFinish(const V &x, const LogReduced<V> &r, const V &s) {
  typedef typename Lanes<V>::I I;
  const V f = r.f, dk = r.dk;
  const V z = s * s, w = z * z;
  const V t1 = w * (3.999999999940941908e-01 +
                    w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
  const V t2 = z * (6.666666666666735130e-01 +
                    w * (2.857142874366239149e-01 +
                         w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
  const V R = t2 + t1;
  const V hfsq = 0.5 * f * f;
  V y = dk * 6.93147180369123816490e-01 -
        ((hfsq - (s * (hfsq + R) + dk * 1.90821492927058770002e-10)) - f);
  if (!General) return y;
  const V inf = splatV<V>(__builtin_inf());
  y = selectV((I)(x == inf), inf, y);
  y = selectV((I)(x == 0.0), -inf, y);
  // NaN below 0; a NaN argument comes back (its payload kept, as the C
  // library does, so that R's NA stays NA)
  y = selectV((I)(x >= 0.0), y, splatV<V>(__builtin_nan("")));
  return selectV((I)(x != x), x + x, y);
}
// Where x is positive, normal and finite (not NaN).
template <class V>
RESSEL_INLINE typename Lanes<V>::I logNormal(const V &x) {
  typedef typename Lanes<V>::I I;
  return (I)(x >= 2.2250738585072014e-308) & (I)(x <= 1.7976931348623157e308);
}
template <class V, bool General>
RESSEL_INLINE V logOf(const V &x) {
  const LogReduced<V> r = logReduce<V, General>(x);
  return logFinish<V, General>(x, r, r.f / (2.0 + r.f));
}
template <class V>
RESSEL_INLINE V logV(const V &x) {
  return allLanes(logNormal(x)) ? logOf<V, false>(x) : logOf<V, true>(x);
}
// The logs of four vectors with one division: the reciprocals of the four
// 2 + f (each in [1.7, 2.5], so their products stay far from overflow) from
// the reciprocal of their product, a few ulp each.
template <class V, bool General>
RESSEL_INLINE void log4Of(const V &a, const V &b, const V &c, const V &d, V *la,
                           V *lb, V *lc, V *ld) {
  const LogReduced<V> ra = logReduce<V, General>(a), rb = logReduce<V, General>(b),
                      rc = logReduce<V, General>(c), rd = logReduce<V, General>(d);
  const V da = 2.0 + ra.f, db = 2.0 + rb.f, dc = 2.0 + rc.f, dd = 2.0 + rd.f;
  const V ab = da * db, cd = dc * dd;
  const V inv = 1.0 / (ab * cd);
  const V invAB = inv * cd, invCD = inv * ab;
  *la = logFinish<V, General>(a, ra, ra.f * (invAB * db));
  *lb = logFinish<V, General>(b, rb, rb.f * (invAB * da));
  *lc = logFinish<V, General>(c, rc, rc.f * (invCD * dd));
  *ld = logFinish<V, General>(d, rd, rd.f * (invCD * dc));
}
template <class V>
RESSEL_INLINE void log4V(const V &a, const V &b, const V &c, const V &d, V *la,
                          V *lb, V *lc, V *ld) {
  if (allLanes(logNormal(a) & logNormal(b) & logNormal(c) & logNormal(d)))
    log4Of<V, false>(a, b, c, d, la, lb, lc, ld);
  else
    log4Of<V, true>(a, b, c, d, la, lb, lc, ld);
}

// The logistic function 1 / (1 + exp(-x)) and its density
// exp(-|x|) / (1 + exp(-|x|))^2 from one exp: with e = exp(-|x|) and
// q = 1 / (1 + e), the function is q for x >= 0 and e q below, the density
// e q^2. NaN gives NaN in both.
template <class V>
struct LogisticPairV {
  V p, density;
};
template <class V>
RESSEL_INLINE LogisticPairV<V> logisticPairV(const V &x) {
  typedef typename Lanes<V>::I I;
  const V e = expV(-fromBits<V>(bitsOf(x) & 0x7fffffffffffffffLL));
  const V q = 1.0 / (1.0 + e);
  const V eq = e * q;
  return {selectV((I)(x >= 0.0), q, selectV((I)(x != x), x, eq)), eq * q};
}

// The same over arrays (n >= 0; outputs may alias inputs), on the two-lane
// path or (avx2, which needs haveAvx2Fma()) the AVX2 + FMA one: for the
// tests, which check both. log4AllPath takes four vectors at a time through
// log4V.
void expAllPath(const double *x, double *out, int n, bool avx2);
void logAllPath(const double *x, double *out, int n, bool avx2);
void log4AllPath(const double *x, double *out, int n, bool avx2);
void logisticPairsAllPath(const double *x, double *p, double *density, int n,
                          bool avx2);
// Whether this processor (and its operating system) runs AVX2 and FMA code.
bool haveAvx2Fma();

}  // namespace vmath
}  // namespace ressel

RESSEL_VECTOR_CODE_END

#endif

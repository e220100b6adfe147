/* The vector floor: the floor's exp and log calls (floor.c), made four at a
 * time with the package's vector kernels (src/support/vector_math.h, copied
 * next to this file by bench/posterior.R), on the AVX2 + FMA path where the
 * processor has it and on the two-lane path elsewhere, as the fit's fast
 * evaluation chooses. */
#include "vector_math.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

using namespace ressel::vmath;

namespace {

/* The sum of exp(e[i]) and log(l[i]), whole vectors first, then the last
 * values in a padded vector (exp(0) and log(1) add nothing of note). */
template <class V>
RESSEL_INLINE double sumOnce(const double *e, int ne, const double *l, int nl) {
  constexpr int w = Lanes<V>::n;
  V s = V{} + 0.0;
  int i = 0;
  for (; i + w <= ne; i += w) s += expV(loadV4<V>(e + i));
  if (i < ne) {
    double pad[w];
    for (int j = 0; j < w; ++j) pad[j] = i + j < ne ? e[i + j] : 0.0;
    s += expV(loadV4<V>(pad));
  }
  for (i = 0; i + w <= nl; i += w) s += logV(loadV4<V>(l + i));
  if (i < nl) {
    double pad[w];
    for (int j = 0; j < w; ++j) pad[j] = i + j < nl ? l[i + j] : 1.0;
    s += logV(loadV4<V>(pad));
  }
  double out[w], total = 0.0;
  storeV4(out, s);
  for (int j = 0; j < w; ++j) total += out[j];
  return total;
}

double sumGeneric(const double *e, int ne, const double *l, int nl, int reps) {
  double sink = 0.0;
  for (int k = 0; k < reps; ++k) sink += sumOnce<D2>(e, ne, l, nl);
  return sink;
}

#if RESSEL_HAVE_AVX2_PATH
RESSEL_AVX2_TARGET double sumAvx2(const double *e, int ne, const double *l,
                                  int nl, int reps) {
  double sink = 0.0;
  for (int k = 0; k < reps; ++k) sink += sumOnce<D4>(e, ne, l, nl);
  return sink;
}
#endif

}  // namespace

extern "C" int vectorFloorHasAvx2(void) {
#if RESSEL_HAVE_AVX2_PATH
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return 0;
#endif
}

extern "C" double vectorFloorSum(const double *e, int ne, const double *l,
                                 int nl, int reps) {
#if RESSEL_HAVE_AVX2_PATH
  static const int avx2 = vectorFloorHasAvx2();
  if (avx2) return sumAvx2(e, ne, l, nl, reps);
#endif
  return sumGeneric(e, ne, l, nl, reps);
}

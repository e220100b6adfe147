// The array forms of the vector kernels and the run-time choice of path.
#include "support/vector_math.h"

// Runs the exp, log and logistic kernels over arrays of any length. Each public function passes
// its arguments through onPath, which picks a two-lane or a four-lane wrapper; the wrapper fixes
// the vector type and hands a kernel object to a shared loop. The wrappers for both widths share
// the same templates, so a change to a loop or kernel reaches both. The avx2 flag is taken as
// given, so callers must consult haveAvx2Fma() before setting it.
RESSEL_VECTOR_CODE_BEGIN

namespace ressel {
namespace vmath {

namespace {

// A vector at a time; the last values go through a padded vector (pad: an
// argument every kernel takes without a fault).
template <class V, class Kernel>
RESSEL_INLINE void applyAll(const double *x, double *out, int n, double pad,
                             const Kernel &kernel) {
  constexpr int w = Lanes<V>::n;
  int k = 0;
  // The kernel loads its whole vector before storing, so out may be x itself.
  for (; k + w <= n; k += w) kernel.template run<V>(x + k, out + k);
  // With n = 7 and w = 4 the loop stops at k = 4; the tail computes x[4], x[5], x[6] and pad, and
  // copies back three results. An n of 0 touches nothing.
  if (k < n) {
    double in[w], res[w];
    // The pad also shares the kernel's all-lanes test: 0 for exp and 1 for log keep a tail of
    // ordinary values on the quick branch.
    for (int j = 0; j < w; ++j) in[j] = k + j < n ? x[k + j] : pad;
    kernel.template run<V>(in, res);
    for (int j = 0; k + j < n; ++j) out[k + j] = res[j];
  }
}

template <class V, class Kernel>
RESSEL_INLINE void applyAll2(const double *x, double *a, double *b, int n,
                              const Kernel &kernel) {
  constexpr int w = Lanes<V>::n;
  int k = 0;
  for (; k + w <= n; k += w) {
    kernel.template run<V>(x + k, a + k, b + k);
  }
  if (k < n) {
    double in[w], ra[w], rb[w];
    for (int j = 0; j < w; ++j) in[j] = k + j < n ? x[k + j] : 0.0;
    kernel.template run<V>(in, ra, rb);
    for (int j = 0; k + j < n; ++j) {
      a[k + j] = ra[j];
      b[k + j] = rb[j];
    }
  }
}

// The kernels take and give arrays, so no vector is a parameter.
struct ExpKernel {
  template <class V>
  RESSEL_INLINE void run(const double *x, double *y) const {
    storeV4(y, expV(loadV4<V>(x)));
  }
};
struct LogKernel {
  template <class V>
  RESSEL_INLINE void run(const double *x, double *y) const {
    storeV4(y, logV(loadV4<V>(x)));
  }
};
// Four vectors at a time through log4V (the last ones through logV).
template <class V>
RESSEL_INLINE void log4All(const double *x, double *out, int n) {
  constexpr int w = Lanes<V>::n;
  int k = 0;
  for (; k + 4 * w <= n; k += 4 * w) {
    V a, b, c, d;
    // All four loads precede the first store, which keeps in-place use valid.
    log4V(loadV4<V>(x + k), loadV4<V>(x + k + w), loadV4<V>(x + k + 2 * w),
          loadV4<V>(x + k + 3 * w), &a, &b, &c, &d);
    storeV4(out + k, a);
    storeV4(out + k + w, b);
    storeV4(out + k + 2 * w, c);
    storeV4(out + k + 3 * w, d);
  }
  // Fewer than 4 * w values remain: with w = 4 and n = 21, the loop takes 16, then applyAll takes
  // one full vector and one padded.
  applyAll<V>(x + k, out + k, n - k, 1.0, LogKernel{});
}

struct LogisticKernel {
  template <class V>
  RESSEL_INLINE void run(const double *x, double *p, double *d) const {
    const LogisticPairV<V> v = logisticPairV(loadV4<V>(x));
    // Both results exist before either store, so p or d may overwrite x.
    storeV4(p, v.p);
    storeV4(d, v.density);
  }
};

void expGeneric(const double *x, double *out, int n) {
  applyAll<D2>(x, out, n, 0.0, ExpKernel{});
}
void logGeneric(const double *x, double *out, int n) {
  applyAll<D2>(x, out, n, 1.0, LogKernel{});
}
void log4Generic(const double *x, double *out, int n) { log4All<D2>(x, out, n); }
void logisticGeneric(const double *x, double *p, double *d, int n) {
  applyAll2<D2>(x, p, d, n, LogisticKernel{});
}

#if RESSEL_HAVE_AVX2_PATH
RESSEL_AVX2_TARGET void expAvx2(const double *x, double *out, int n) {
  applyAll<D4>(x, out, n, 0.0, ExpKernel{});
}
RESSEL_AVX2_TARGET void logAvx2(const double *x, double *out, int n) {
  applyAll<D4>(x, out, n, 1.0, LogKernel{});
}
RESSEL_AVX2_TARGET void log4Avx2(const double *x, double *out, int n) {
  log4All<D4>(x, out, n);
}
RESSEL_AVX2_TARGET void logisticAvx2(const double *x, double *p, double *d,
                                     int n) {
  applyAll2<D4>(x, p, d, n, LogisticKernel{});
}
#endif

bool detectAvx2Fma() {
#if RESSEL_HAVE_AVX2_PATH
  __builtin_cpu_init();
  // Both features are required, because the wrappers' target attribute enables both instruction
  // sets.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// generic(args...), or avx2Path(args...) where asked for and built (else
// avx2Path is null).
#if RESSEL_HAVE_AVX2_PATH
#define RESSEL_AVX2_OR_NULL(f) f
#else
#define RESSEL_AVX2_OR_NULL(f) nullptr
#endif
// With nullptr, Avx2 is a type that cannot be called, so the preprocessor, not a plain if, must
// remove that call; avx2 = true then runs generic.
template <class Avx2, class Generic, class... Args>
void onPath(bool avx2, Avx2 avx2Path, Generic generic, Args... args) {
#if RESSEL_HAVE_AVX2_PATH
  if (avx2) return avx2Path(args...);
#else
  (void)avx2;
  (void)avx2Path;
#endif
  generic(args...);
}

}  // namespace

bool haveAvx2Fma() {
  // Detection runs once, on the first call; later calls read the stored answer.
  static const bool have = detectAvx2Fma();
  return have;
}

void expAllPath(const double *x, double *out, int n, bool avx2) {
  onPath(avx2, RESSEL_AVX2_OR_NULL(expAvx2), expGeneric, x, out, n);
}
void logAllPath(const double *x, double *out, int n, bool avx2) {
  onPath(avx2, RESSEL_AVX2_OR_NULL(logAvx2), logGeneric, x, out, n);
}
void log4AllPath(const double *x, double *out, int n, bool avx2) {
  onPath(avx2, RESSEL_AVX2_OR_NULL(log4Avx2), log4Generic, x, out, n);
}
void logisticPairsAllPath(const double *x, double *p, double *density, int n,
                          bool avx2) {
  onPath(avx2, RESSEL_AVX2_OR_NULL(logisticAvx2), logisticGeneric, x, p, density, n);
}

}  // namespace vmath
}  // namespace ressel

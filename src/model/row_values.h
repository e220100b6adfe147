// The per-row arithmetic of the likelihood and its derivatives over the
// value types of lanes.h: a row's probabilities from its predictors, the
// binomial scores, the row derivatives, a row's count terms, and the
// dispatch on the model type. Every pass takes them from here; the fast
// pass takes type 0 in a regrouped form of its own (below), which is the
// same function with other rounding.
#ifndef RESSEL_ROW_VALUES_H
#define RESSEL_ROW_VALUES_H

#include "model/lanes.h"

// Instantiated on four lanes too (row_pass_fast.h), always inlined.
RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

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
RESSEL_INLINE Row<V> rowProbabilities(const V &K, const V &N, const V &g, const V &a) {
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
// The general quotient (h - n p) / (p (1 - p)) with n = h + mi, alone where
// p is known to lie strictly inside (0, 1).
template <class V>
RESSEL_INLINE V binomialQuotient(const V &h, const V &mi, const V &p) {
  return (h - (h + mi) * p) / (p * (1.0 - p));
}
template <class V>
RESSEL_INLINE V binomialScoreV(const V &h, const V &mi, const V &p) {
  V r = binomialQuotient(h, mi, p);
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
RESSEL_INLINE RowTerms<V> rowDerivatives(const Row<V> &r, const V &densG,
                                         const V &densZ, const V &hits,
                                         const V &misses, const V &falseAlarms,
                                         const V &correctRejections) {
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

// Type 0 regrouped, for the fast pass: H = g + a d (1 - g) and F = g u with
// u = (1 - a) + a (1 - d), the terms of rowProbabilities<0> gathered so
// that the derivatives share their factors and the logs of a row need
// three arguments (H, 1 - F and u; F = g u and 1 - H = (1 - g) u).
template <class V>
struct RegroupedRow {
  V d, g1, u;  // Kc / N, 1 - g, and u
  V H, F;
};
template <class V>
RESSEL_INLINE RegroupedRow<V> regroupedProbabilities(const V &K, const V &N, const V &g,
                                                     const V &a) {
  const V one = splat(1.0, K);
  RegroupedRow<V> r;
  r.d = clampCapacity(K, N) / N;
  r.g1 = one - g;
  r.u = (one - a) + a * (one - r.d);
  r.H = g + (a * r.d) * r.g1;
  r.F = g * r.u;
  return r;
}
// rowDerivatives<0> on the regrouped row, from its scores DH and DF.
template <bool UseZ, class V>
RESSEL_INLINE RowTerms<V> regroupedDerivatives(const RegroupedRow<V> &r, const V &K,
                                               const V &N, const V &g, const V &a,
                                               const V &densG, const V &densZ,
                                               const V &DH, const V &DF) {
  const V c = r.g1 * DH - g * DF;
  return {c * a / N * indicator(both(K > 0.0, K < N)),
          UseZ ? densZ * (r.d * c) : splat(0.0, K), densG * ((DF + DH) * r.u)};
}

// A row's log likelihood from the logs of H, 1 - H, F and 1 - F: a zero
// count adds nothing, even where its log is -Inf.
template <class V>
RESSEL_INLINE V countTerms(const V &h, const V &mi, const V &fa, const V &cr, const V &lH,
                           const V &lM, const V &lF, const V &lC) {
  return zeroWhere(h == 0.0, h * lH) + zeroWhere(mi == 0.0, mi * lM) +
         zeroWhere(fa == 0.0, fa * lF) + zeroWhere(cr == 0.0, cr * lC);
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

RESSEL_VECTOR_CODE_END

#endif

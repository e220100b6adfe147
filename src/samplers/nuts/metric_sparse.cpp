// The arrowhead metric's factor and the products of the kernel (its
// structure: metric_sparse_structure.cpp).
#include "samplers/nuts/metric_sparse.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>

namespace ressel {

namespace {

// In-place lower Cholesky factor of a b x b column-major block.
bool smallCholesky(double *a, int b) {
  // Works column by column: each pivot is a's diagonal less the squares already placed in its row,
  // so [4 2; 2 5] gives 2, then 2 / 2 = 1, then sqrt(5 - 1) = 2. Only the lower triangle is read.
  for (int j = 0; j < b; ++j) {
    double d = a[j + (size_t)j * b];
    for (int k = 0; k < j; ++k) d -= a[j + (size_t)k * b] * a[j + (size_t)k * b];
    // Written as a negated test so that a NaN pivot fails too. A false return leaves the block
    // partly overwritten.
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    a[j + (size_t)j * b] = d;
    for (int i = j + 1; i < b; ++i) {
      double v = a[i + (size_t)j * b];
      for (int k = 0; k < j; ++k) v -= a[i + (size_t)k * b] * a[j + (size_t)k * b];
      a[i + (size_t)j * b] = v / d;
    }
    for (int i = 0; i < j; ++i) a[i + (size_t)j * b] = 0.0;
  }
  return true;
}

// Solves L x = y (forward) or L' x = y (back) in place, L b x b lower.
void lowerSolve(const double *L, int b, double *x) {
  for (int i = 0; i < b; ++i) {
    double v = x[i];
    for (int k = 0; k < i; ++k) v -= L[i + (size_t)k * b] * x[k];
    x[i] = v / L[i + (size_t)i * b];
  }
}
// Column i of L below the diagonal serves as row i of L', so the loop runs from the last entry up:
// x[k] for k > i must already be solved.
void lowerSolveTransposed(const double *L, int b, double *x) {
  for (int i = b - 1; i >= 0; --i) {
    double v = x[i];
    for (int k = i + 1; k < b; ++k) v -= L[k + (size_t)i * b] * x[k];
    x[i] = v / L[i + (size_t)i * b];
  }
}

}  // namespace

// Factors the metric scaled to P_ij / (s_i s_j) in permuted order, locals first and globals last.
// The local part is block diagonal, so each group is factored alone and only the g x g Schur
// complement D - W'W couples them. With one local and one global, unit scales, A = 4, C = 2 and D
// = 5, this gives LA = 2, W = 1, LS = sqrt(5 - 1) = 2. A, C and D stay untouched; the factors
// count only after a true return.
bool sparseFactor(SparseMetric *sm) {
  const int g = sm->g;
  const double *s = sm->s;
  // W rows hold, per local position, L_A^-1 C scaled; built group by group.
  for (int j = 0; j < sm->nGroups; ++j) {
    const int a = sm->groupStart[j], b = sm->groupStart[j + 1] - a;
    const double *blk = sm->A + sm->blockAt[j];
    double *L = sm->LA + sm->blockAt[j];
    for (int c = 0; c < b; ++c)
      for (int r = 0; r < b; ++r)
        L[r + (size_t)c * b] = blk[r + (size_t)c * b] / (s[a + r] * s[a + c]);
    if (!smallCholesky(L, b)) return false;
    double *col = sm->work;
    for (int k = 0; k < g; ++k) {
      const double sk = s[sm->nLocal + k];
      // C and W are stored by local position, g numbers each, so column k is gathered with stride
      // g before the solve.
      for (int r = 0; r < b; ++r) col[r] = sm->C[(size_t)(a + r) * g + k] / (s[a + r] * sk);
      lowerSolve(L, b, col);
      for (int r = 0; r < b; ++r) sm->W[(size_t)(a + r) * g + k] = col[r];
    }
  }
  if (g == 0) return true;
  double *S = sm->LS;
  for (int c = 0; c < g; ++c)
    for (int r = 0; r < g; ++r)
      S[r + (size_t)c * g] = sm->D[r + (size_t)c * g] / (s[sm->nLocal + r] * s[sm->nLocal + c]);
  for (int i = 0; i < sm->nLocal; ++i) {
    const double *w = sm->W + (size_t)i * g;
    for (int c = 0; c < g; ++c) {
      const double wc = w[c];
      double *col = S + (size_t)c * g;
      // Only the lower triangle is downdated, because dpotrf with "L" reads no other part; the
      // upper one still holds scaled D until it is cleared below.
      for (int r = c; r < g; ++r) col[r] -= w[r] * wc;
    }
  }
  int info = 0;
  F77_CALL(dpotrf)("L", &g, S, &g, &info FCONE);
  if (info != 0) return false;
  for (int c = 1; c < g; ++c)
    for (int r = 0; r < c; ++r) S[r + (size_t)c * g] = 0.0;
  // An infinite pivot is not negative, so info = 0 alone does not prove the factor finite.
  for (int c = 0; c < g; ++c)
    if (!std::isfinite(S[c + (size_t)c * g])) return false;
  return true;
}

// Makes cov the global block of the metric's inverse: that block is (L_S L_S')^-1, so L_S becomes
// the Cholesky factor of cov^-1 while LA and W stay. For g = 1 and cov = 4 the inverse is 0.25 and
// L_S = 0.5. cov is in the scaled, permuted coordinates of the factor, and work needs room for 2
// g^2 numbers.
bool sparseSetGlobalCovariance(SparseMetric *sm, const double *cov, double *work) {
  int g = sm->g, info = 0;
  if (g == 0) return true;
  const size_t gg = (size_t)g * g;
  double *inv = work, *keep = work + gg;
  std::memcpy(inv, cov, gg * sizeof(double));
  F77_CALL(dpotrf)("L", &g, inv, &g, &info FCONE);
  if (info != 0) return false;
  // dpotri fills only the lower triangle of the inverse, which is all the second dpotrf reads.
  F77_CALL(dpotri)("L", &g, inv, &g, &info FCONE);
  if (info != 0) return false;
  std::memcpy(keep, sm->LS, gg * sizeof(double));
  F77_CALL(dpotrf)("L", &g, inv, &g, &info FCONE);
  for (int c = 0; c < g && info == 0; ++c)
    if (!std::isfinite(inv[c + (size_t)c * g])) info = 1;
  if (info != 0) {
    std::memcpy(sm->LS, keep, gg * sizeof(double));
    return false;
  }
  for (int c = 1; c < g; ++c)
    for (int r = 0; r < c; ++r) inv[r + (size_t)c * g] = 0.0;
  std::memcpy(sm->LS, inv, gg * sizeof(double));
  return true;
}

// Solves L L' u = x in the factor's scaled coordinates; s is not applied here. For the factor 2,
// 1, 2 and x = (4, 6), forward gives (2, 2) and back gives (0.5, 1). The scratch in sm.work is
// written although sm is const, so calls sharing a metric must not overlap.
void sparseApplyInverse(const SparseMetric &sm, const double *x, double *y) {
  const int n = sm.n, g = sm.g, nL = sm.nLocal;
  double *z = sm.work + n, *zg = z + nL;
  // x is copied whole before y is written, so both may be the same array.
  for (int i = 0; i < n; ++i) z[i] = x[sm.perm[i]];
  // Forward: L_A z_A = x_A, then L_S z_G = x_G - W' z_A.
  for (int j = 0; j < sm.nGroups; ++j) {
    const int a = sm.groupStart[j];
    lowerSolve(sm.LA + sm.blockAt[j], sm.groupStart[j + 1] - a, z + a);
  }
  if (g > 0) {
    for (int i = 0; i < nL; ++i) {
      const double *w = sm.W + (size_t)i * g;
      const double zi = z[i];
      for (int k = 0; k < g; ++k) zg[k] -= w[k] * zi;
    }
    lowerSolve(sm.LS, g, zg);
    // Back: L_S' u_G = z_G, then L_A' u_A = z_A - W u_G.
    lowerSolveTransposed(sm.LS, g, zg);
    // The globals must be final here, and the locals still untransposed: W u_G is subtracted
    // before the L_A' solve.
    for (int i = 0; i < nL; ++i) {
      const double *w = sm.W + (size_t)i * g;
      double v = z[i];
      for (int k = 0; k < g; ++k) v -= w[k] * zg[k];
      z[i] = v;
    }
  }
  for (int j = 0; j < sm.nGroups; ++j) {
    const int a = sm.groupStart[j];
    lowerSolveTransposed(sm.LA + sm.blockAt[j], sm.groupStart[j + 1] - a, z + a);
  }
  for (int i = 0; i < n; ++i) y[sm.perm[i]] = z[i];
}

// A standard normal xi gives L xi the covariance L L', the scaled metric itself. The draws use R's
// generator in permuted order, so changing the order changes the momentum for a given seed.
void sparseDrawMomentum(const SparseMetric &sm, double *p) {
  const int n = sm.n, g = sm.g, nL = sm.nLocal;
  double *xi = sm.work + n, *out = sm.work;
  for (int i = 0; i < n; ++i) xi[i] = norm_rand();
  // p = L xi: p_A = L_A xi_A, p_G = W' xi_A + L_S xi_G.
  for (int j = 0; j < sm.nGroups; ++j) {
    const int a = sm.groupStart[j], b = sm.groupStart[j + 1] - a;
    const double *L = sm.LA + sm.blockAt[j];
    for (int r = 0; r < b; ++r) {
      double v = 0.0;
      for (int c = 0; c <= r; ++c) v += L[r + (size_t)c * b] * xi[a + c];
      out[a + r] = v;
    }
  }
  for (int r = 0; r < g; ++r) {
    double v = 0.0;
    for (int c = 0; c <= r; ++c) v += sm.LS[r + (size_t)c * g] * xi[nL + c];
    out[nL + r] = v;
  }
  // Comes after the L_S product, which assigns out's global entries rather than adding to them.
  for (int i = 0; i < nL; ++i) {
    const double *w = sm.W + (size_t)i * g;
    for (int k = 0; k < g; ++k) out[nL + k] += w[k] * xi[i];
  }
  for (int i = 0; i < n; ++i) p[sm.perm[i]] = out[i];
}

bool sparseStateUsable(const SparseMetric &sm) {
  const size_t size = sparseStateSize(sm);
  // The state is scanned as one run of numbers starting at A, so this relies on its arrays lying
  // contiguously.
  for (size_t k = 0; k < size; ++k)
    if (!std::isfinite(sm.A[k])) return false;
  // Scales and factor diagonals are divisors in the factoring and the solves, hence strictly
  // positive.
  for (int i = 0; i < sm.n; ++i)
    if (!(sm.s[i] > 0.0)) return false;
  for (int j = 0; j < sm.nGroups; ++j) {
    const int b = sm.groupStart[j + 1] - sm.groupStart[j];
    for (int i = 0; i < b; ++i)
      if (!(sm.LA[sm.blockAt[j] + i + (size_t)i * b] > 0.0)) return false;
  }
  for (int c = 0; c < sm.g; ++c)
    if (!(sm.LS[c + (size_t)c * sm.g] > 0.0)) return false;
  return true;
}

void sparseInverseDiagonal(const SparseMetric &sm, double *out) {
  const int g = sm.g, nL = sm.nLocal;
  // diag(P^-1) = squared column norms of L^-1, whose column for a local
  // position is (L_A^-1 e, -L_S^-1 W' L_A^-1 e).
  double *u = sm.work + sm.n, *w = u + sm.maxGroup;
  for (int j = 0; j < sm.nGroups; ++j) {
    const int a = sm.groupStart[j], b = sm.groupStart[j + 1] - a;
    const double *L = sm.LA + sm.blockAt[j];
    for (int e = 0; e < b; ++e) {
      for (int r = 0; r < b; ++r) u[r] = r == e ? 1.0 : 0.0;
      lowerSolve(L, b, u);
      double sum = 0.0;
      for (int r = 0; r < b; ++r) sum += u[r] * u[r];
      if (g > 0) {
        for (int k = 0; k < g; ++k) {
          double v = 0.0;
          for (int r = 0; r < b; ++r) v += sm.W[(size_t)(a + r) * g + k] * u[r];
          w[k] = v;
        }
        // The minus sign of this part of the column is dropped, since only squares are summed.
        // With LA = 2, W = 1, LS = 2: u = 0.5, w = 0.25, sum = 0.25 + 0.0625 = 0.3125, which is
        // 5/16 as in the inverse of [4 2; 2 5].
        lowerSolve(sm.LS, g, w);
        for (int k = 0; k < g; ++k) sum += w[k] * w[k];
      }
      out[sm.perm[a + e]] = sum;
    }
  }
  // A global column of L^-1 has no local part, so L_S alone decides it.
  for (int e = 0; e < g; ++e) {
    for (int k = 0; k < g; ++k) w[k] = k == e ? 1.0 : 0.0;
    lowerSolve(sm.LS, g, w);
    double sum = 0.0;
    for (int k = 0; k < g; ++k) sum += w[k] * w[k];
    out[sm.perm[nL + e]] = sum;
  }
}

}  // namespace ressel

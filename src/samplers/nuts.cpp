// The metric operations and the workspace of the no-U-turn kernel.
#include "samplers/nuts.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

namespace ressel {

bool factorMetric(NutsMetric *metric) {
  const int n = metric->n;
  if (metric->sparse) {
    if (!sparseFactor(metric->sparse)) return false;
    sparseInverseDiagonal(*metric->sparse, metric->inverse);
    return true;
  }
  if (!metric->dense) {
    for (int i = 0; i < n; ++i) {
      const double s = metric->inverse[i];
      if (!(s > 0.0) || !std::isfinite(s)) return false;
      metric->factor[i] = 1.0 / std::sqrt(s);
    }
    return true;
  }
  const size_t nn = (size_t)n * n;
  for (size_t k = 0; k < nn; ++k)
    if (!std::isfinite(metric->inverse[k])) return false;
  std::memcpy(metric->factor, metric->inverse, nn * sizeof(double));
  int info = 0;
  const int lda = n > 1 ? n : 1;
  F77_CALL(dpotrf)("L", &n, metric->factor, &lda, &info FCONE);
  if (info != 0) return false;
  // dtrsv reads only the lower triangle, but a clean factor is easier to
  // inspect.
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) metric->factor[i + (size_t)j * n] = 0.0;
  return true;
}

void drawMomentum(const NutsMetric &metric, double *p) {
  const int n = metric.n;
  if (metric.sparse) return sparseDrawMomentum(*metric.sparse, p);
  if (!metric.dense) {
    for (int i = 0; i < n; ++i) p[i] = norm_rand() * metric.factor[i];
    return;
  }
  for (int i = 0; i < n; ++i) p[i] = norm_rand();
  // p = L^-T z has covariance (L L')^-1 = M.
  const int inc = 1, lda = n > 1 ? n : 1;
  F77_CALL(dtrsv)("L", "T", "N", &n, metric.factor, &lda, p, &inc
                  FCONE FCONE FCONE);
}

void applyInverse(const NutsMetric &metric, const double *x, double *y) {
  const int n = metric.n;
  if (metric.sparse) return sparseApplyInverse(*metric.sparse, x, y);
  const double *A = metric.inverse;
  if (!metric.dense) {
    for (int i = 0; i < n; ++i) y[i] = A[i] * x[i];
    return;
  }
  // Column sweeps over the full symmetric matrix, four at a time: the inner
  // loop is a plain multiply-add over contiguous memory that the compiler
  // vectorises, several times faster than the reference dsymv.
  for (int i = 0; i < n; ++i) y[i] = 0.0;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const double *a0 = A + (size_t)j * n, *a1 = a0 + n, *a2 = a1 + n,
                 *a3 = a2 + n;
    const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
    for (int i = 0; i < n; ++i)
      y[i] += a0[i] * x0 + a1[i] * x1 + a2[i] * x2 + a3[i] * x3;
  }
  for (; j < n; ++j) {
    const double *a = A + (size_t)j * n;
    const double xj = x[j];
    for (int i = 0; i < n; ++i) y[i] += a[i] * xj;
  }
}

void initWorkspace(NutsWorkspace *ws, int nParams, int nRows, int maxDepth) {
  const size_t n = (size_t)nParams;
  // Trajectory ends: q, p, g, v, Minv g each; the top proposal: q, g,
  // Minv g; per level a proposal (q, g, Minv g) and six vectors; six
  // top-level vectors; predictions.
  const size_t total = 2 * 5 * n + 3 * n + (size_t)(maxDepth + 1) * 9 * n +
                       6 * n + 2 * (size_t)nRows + 1;
  double *s = (double *)R_alloc(total, sizeof(double));
  std::memset(s, 0, total * sizeof(double));
  const auto take = [&](size_t k) {
    double *out = s;
    s += k;
    return out;
  };
  ws->n = nParams;
  ws->maxDepth = maxDepth;
  NutsPoint *ends[2] = {&ws->forward, &ws->backward};
  for (NutsPoint *z : ends) {
    z->q = take(n);
    z->p = take(n);
    z->g = take(n);
    z->v = take(n);
    z->mg = take(n);
  }
  ws->proposal.q = take(n);
  ws->proposal.g = take(n);
  ws->proposal.mg = take(n);
  ws->proposal.p = ws->proposal.v = nullptr;
  ws->levels = (NutsWorkspace::Level *)R_alloc(maxDepth + 1,
                                               sizeof(NutsWorkspace::Level));
  for (int d = 0; d <= maxDepth; ++d) {
    NutsWorkspace::Level &L = ws->levels[d];
    L.proposal.q = take(n);
    L.proposal.g = take(n);
    L.proposal.mg = take(n);
    L.proposal.p = L.proposal.v = nullptr;
    L.pInitEnd = take(n);
    L.vInitEnd = take(n);
    L.pFinalBegin = take(n);
    L.vFinalBegin = take(n);
    L.rhoInit = take(n);
    L.rhoFinal = take(n);
  }
  ws->rhoTree = take(n);
  ws->rhoNew = take(n);
  ws->pOldNear = take(n);
  ws->vOldNear = take(n);
  ws->pNewNear = take(n);
  ws->vNewNear = take(n);
  ws->predicted = take(2 * (size_t)nRows + 1);
}

}  // namespace ressel

// The arrowhead metric's structure: its groups and globals from the
// design (sparseStructure), and its entries from the curvature at the mode
// (sparseReadColumns, sparseFinish); metric_sparse.cpp factors it and
// applies it.
#include "samplers/nuts/metric_sparse.h"

#include <cmath>
#include <cstring>

#include <R.h>

#include "model/layout.h"
#include "model/row_columns.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

int findRoot(int *parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void join(int *parent, int a, int b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  if (a != b) parent[a > b ? a : b] = a < b ? a : b;
}

// The parameters of row r (at most 3 per effect plus the grand means),
// those of global effects left out; returns their count.
int rowParams(const Model &m, int r, const int *effectGlobal, int *out) {
  const int nRows = m.nRows();
  int s = firstLevelPosition(m.useZ), k = 0;
  for (int j = 0; j < m.nEffects(); ++j) {
    const EffectBlocks e = effectBlocks(m, j, &s);
    const size_t at = (size_t)j * nRows + r;
    const int l = m.levelIndex[at];
    if (effectGlobal[j] || l < 1 || m.effectWeight[at] == 0.0) continue;
    if (e.k) out[k++] = e.sK + l;
    if (e.z) out[k++] = e.sZ + l;
    if (e.g) out[k++] = e.sG + l;
  }
  return k;
}

}  // namespace

void priorGradient(const Model &m, const double *x, double *T) {
  addLogPriorGradient(m, nullptr, x, T);
}

void sparseStructure(SparseMetric *sm, const Model &m, const Blocks *blocks,
                     int nParams, int maxGroup) {
  const int n = nParams, nRows = m.nRows(), nEffects = m.nEffects();
  int *effectGlobal = (int *)R_alloc(nEffects + 1, sizeof(int));
  int *effectOf = (int *)R_alloc(n, sizeof(int));
  int *parent = (int *)R_alloc(n, sizeof(int));
  int *size = (int *)R_alloc(n, sizeof(int));
  int *touched = (int *)R_alloc(3 * (size_t)nEffects + 1, sizeof(int));
  for (int j = 0; j < nEffects; ++j) effectGlobal[j] = 0;
  for (int i = 0; i < n; ++i) effectOf[i] = -1;  // grand means
  {
    int s = firstLevelPosition(m.useZ);
    for (int j = 0; j < nEffects; ++j) {
      const int from = s;
      effectBlocks(m, j, &s);
      for (int i = from; i < s && i < n; ++i) effectOf[i] = j;
    }
  }
  for (;;) {
    for (int i = 0; i < n; ++i) parent[i] = i;
    for (int r = 0; r < nRows; ++r) {
      const int k = rowParams(m, r, effectGlobal, touched);
      for (int t = 1; t < k; ++t) join(parent, touched[0], touched[t]);
    }
    if (blocks) {
      // A covariance block couples the components of each of its units.
      const int B = blocks->nCovBlocks;
      for (int b = 0; b < B; ++b)
        for (int u = 0; u < blocks->blockUnits[b]; ++u)
          for (int d = 1; d < blocks->blockDims[b]; ++d) {
            const int p0 = blocks->blockStart[b] + u,
                      pd = blocks->blockStart[b + (size_t)d * B] + u;
            if (effectOf[p0] >= 0 && effectOf[pd] >= 0 && !effectGlobal[effectOf[p0]] &&
                !effectGlobal[effectOf[pd]])
              join(parent, p0, pd);
          }
    }
    for (int i = 0; i < n; ++i) size[i] = 0;
    int largest = 0;
    for (int i = 0; i < n; ++i) {
      if (effectOf[i] < 0 || effectGlobal[effectOf[i]]) continue;
      const int root = findRoot(parent, i);
      if (++size[root] > largest) largest = size[root];
    }
    if (largest <= maxGroup) break;
    // The local effect with the fewest parameters becomes global.
    int pick = -1, fewest = 0;
    for (int j = 0; j < nEffects; ++j) {
      if (effectGlobal[j]) continue;
      const int c = m.levelsK[j] + (m.useZ ? m.levelsZ[j] : 0) + m.levelsG[j];
      if (pick < 0 || c < fewest) {
        pick = j;
        fewest = c;
      }
    }
    if (pick < 0) break;
    effectGlobal[pick] = 1;
  }

  // Positions: the local groups in the order of their first parameter, each
  // in parameter order, then the globals in parameter order.
  sm->n = n;
  sm->perm = (int *)R_alloc(n, sizeof(int));
  int *groupOf = (int *)R_alloc(n, sizeof(int));
  int *first = size;  // reused: group number of a root, -1 before
  for (int i = 0; i < n; ++i) first[i] = -1;
  int nGroups = 0;
  for (int i = 0; i < n; ++i) {
    groupOf[i] = -1;
    if (effectOf[i] < 0 || effectGlobal[effectOf[i]]) continue;
    const int root = findRoot(parent, i);
    if (first[root] < 0) first[root] = nGroups++;
    groupOf[i] = first[root];
  }
  sm->nGroups = nGroups;
  sm->groupStart = (int *)R_alloc(nGroups + 1, sizeof(int));
  for (int j = 0; j <= nGroups; ++j) sm->groupStart[j] = 0;
  for (int i = 0; i < n; ++i)
    if (groupOf[i] >= 0) ++sm->groupStart[groupOf[i] + 1];
  sm->maxGroup = 0;
  for (int j = 0; j < nGroups; ++j) {
    if (sm->groupStart[j + 1] > sm->maxGroup) sm->maxGroup = sm->groupStart[j + 1];
    sm->groupStart[j + 1] += sm->groupStart[j];
  }
  sm->nLocal = sm->groupStart[nGroups];
  sm->g = n - sm->nLocal;
  int *fill = (int *)R_alloc(nGroups + 1, sizeof(int));
  for (int j = 0; j < nGroups; ++j) fill[j] = sm->groupStart[j];
  int nextGlobal = sm->nLocal;
  for (int i = 0; i < n; ++i) {
    if (groupOf[i] >= 0)
      sm->perm[fill[groupOf[i]]++] = i;
    else
      sm->perm[nextGlobal++] = i;
  }
  sm->blockAt = (size_t *)R_alloc(nGroups + 1, sizeof(size_t));
  sm->blockAt[0] = 0;
  for (int j = 0; j < nGroups; ++j) {
    const size_t b = sm->groupStart[j + 1] - sm->groupStart[j];
    sm->blockAt[j + 1] = sm->blockAt[j] + b * b;
  }
  const size_t nA = sm->blockAt[nGroups], nC = (size_t)sm->nLocal * sm->g,
               nD = (size_t)sm->g * sm->g;
  double *store = (double *)R_alloc(2 * (nA + nC + nD) + 3 * (size_t)n + sm->g + 1,
                                    sizeof(double));
  std::memset(store, 0, (2 * (nA + nC + nD) + 3 * (size_t)n + sm->g + 1) * sizeof(double));
  sm->A = store;
  sm->C = sm->A + nA;
  sm->D = sm->C + nC;
  sm->LA = sm->D + nD;
  sm->W = sm->LA + nA;
  sm->LS = sm->W + nC;
  sm->s = sm->LS + nD;
  sm->work = sm->s + n;
  for (int i = 0; i < n; ++i) sm->s[i] = 1.0;
  for (int i = 0; i < sm->g; ++i) sm->D[i + (size_t)i * sm->g] = 1.0;
  for (int j = 0; j < nGroups; ++j) {
    const int b = sm->groupStart[j + 1] - sm->groupStart[j];
    for (int i = 0; i < b; ++i) sm->A[sm->blockAt[j] + i + (size_t)i * b] = 1.0;
  }
}

void sparseReadColumns(SparseMetric *sm, int local, int k, const double *diff) {
  const int g = sm->g;
  if (local) {
    // Column of the k-th member of every group: its entries on its own
    // group (the other groups' members share no row with it).
    for (int j = 0; j < sm->nGroups; ++j) {
      const int a = sm->groupStart[j], b = sm->groupStart[j + 1] - a;
      if (k >= b) continue;
      double *blk = sm->A + sm->blockAt[j];
      for (int i = 0; i < b; ++i) blk[i + (size_t)k * b] = diff[sm->perm[a + i]];
    }
    return;
  }
  // A global's column: exact on every position.
  for (int i = 0; i < sm->nLocal; ++i) sm->C[(size_t)i * g + k] = diff[sm->perm[i]];
  for (int i = 0; i < g; ++i) sm->D[i + (size_t)k * g] = diff[sm->perm[sm->nLocal + i]];
}

void sparseFinish(SparseMetric *sm, const Model &m, const double *mode,
                  double lowest, double highest) {
  const int n = sm->n, g = sm->g;
  // The priors: the grand means' normal terms, and of each level block's
  // integrated variance the part c / (rate + S / 2) on the diagonal. Its
  // rank-one part is negative along the block's own direction and is left
  // out, as the metric must stay positive definite.
  double *prior = sm->work;
  for (int i = 0; i < n; ++i) prior[i] = 0.0;
  prior[0] = 1.0 / m.priorVarK;
  if (m.useZ) prior[1] = 1.0 / m.priorVarZ;
  prior[grandMeanG(m.useZ)] = 1.0 / m.priorVarG;
  forEachLevelBlock(m, [&](int family, int o, int nb, int center, int fixed) {
    if (nb <= 0 || fixed || (family == FamilyZ && !m.useZ)) return;
    const LevelSums ls = levelSums(mode + o, nb, center != 0);
    const double c = center ? (m.igShape + nb / 2.0 - 0.5) /
                                  (m.igRate + (ls.S - nb * ls.m * ls.m) / 2)
                            : (m.igShape + nb / 2.0) / (m.igRate + ls.S / 2);
    for (int k = 0; k < nb && o + k < n; ++k) prior[o + k] += c;
  });
  // Symmetric blocks (both halves were read), priors on the diagonal,
  // clamped absolute diagonal.
  const auto clamp = [&](double d) {
    d = std::fabs(d);
    if (!std::isfinite(d)) return highest;
    return d < lowest ? lowest : (d > highest ? highest : d);
  };
  for (int j = 0; j < sm->nGroups; ++j) {
    const int a = sm->groupStart[j], b = sm->groupStart[j + 1] - a;
    double *blk = sm->A + sm->blockAt[j];
    for (int c = 0; c < b; ++c)
      for (int r = c + 1; r < b; ++r) {
        const double v = 0.5 * (blk[r + (size_t)c * b] + blk[c + (size_t)r * b]);
        blk[r + (size_t)c * b] = blk[c + (size_t)r * b] = std::isfinite(v) ? v : 0.0;
      }
    for (int i = 0; i < b; ++i)
      blk[i + (size_t)i * b] = clamp(blk[i + (size_t)i * b] + prior[sm->perm[a + i]]);
  }
  for (size_t k = 0, nc = (size_t)sm->nLocal * g; k < nc; ++k)
    if (!std::isfinite(sm->C[k])) sm->C[k] = 0.0;
  for (int c = 0; c < g; ++c) {
    for (int r = c + 1; r < g; ++r) {
      const double v = 0.5 * (sm->D[r + (size_t)c * g] + sm->D[c + (size_t)r * g]);
      sm->D[r + (size_t)c * g] = sm->D[c + (size_t)r * g] = std::isfinite(v) ? v : 0.0;
    }
    sm->D[c + (size_t)c * g] = clamp(sm->D[c + (size_t)c * g] + prior[sm->perm[sm->nLocal + c]]);
  }
  for (int i = 0; i < n; ++i) sm->s[i] = 1.0;
  // Where the curvature is not positive definite (a saddle, a kink read as
  // curvature), a growing share of its diagonal is added, as in a damped
  // Newton step; at the end the off-diagonal part goes.
  if (sparseFactor(sm)) return;
  double *diagonal = (double *)R_alloc(n, sizeof(double));
  const auto eachDiagonal = [&](auto &&f) {
    for (int j = 0; j < sm->nGroups; ++j) {
      const int a = sm->groupStart[j], b = sm->groupStart[j + 1] - a;
      for (int i = 0; i < b; ++i) f(a + i, sm->A[sm->blockAt[j] + i + (size_t)i * b]);
    }
    for (int c = 0; c < g; ++c) f(sm->nLocal + c, sm->D[c + (size_t)c * g]);
  };
  eachDiagonal([&](int pos, double &d) { diagonal[pos] = d; });
  for (double share = 1e-3; share < 1e3; share *= 4) {
    eachDiagonal([&](int pos, double &d) { d = diagonal[pos] * (1 + share); });
    if (sparseFactor(sm)) return;
  }
  eachDiagonal([&](int pos, double &d) { d = diagonal[pos]; });
  for (int j = 0; j < sm->nGroups; ++j) {
    const int a = sm->groupStart[j], b = sm->groupStart[j + 1] - a;
    for (int c = 0; c < b; ++c)
      for (int r = 0; r < b; ++r)
        if (r != c) sm->A[sm->blockAt[j] + r + (size_t)c * b] = 0.0;
  }
  std::memset(sm->C, 0, (size_t)sm->nLocal * g * sizeof(double));
  for (int c = 0; c < g; ++c)
    for (int r = 0; r < g; ++r)
      if (r != c) sm->D[r + (size_t)c * g] = 0.0;
  sparseFactor(sm);
}

}  // namespace ressel

// The column passes of the row arithmetic: forming the linear predictors of
// a chunk of rows and scattering their row derivatives into the gradient.
//
// Results are bit for bit those of the plain per-row walk over the parameter
// layout (tests/testthat/test-bit-identity.R):
//  - rows are processed in chunks of kRowChunk. Within a chunk the linear
//    predictors are formed column by column (effect by effect), so every
//    row's K, Z and G still start from the grand mean and add the effects'
//    terms in effect order; the levelIndex and effectWeight columns are read
//    contiguously;
//  - the gradient's row derivatives are scattered column by column as well:
//    every position of the parameter vector belongs to one block, so it
//    still receives its terms in row order, and the grand means are summed
//    in row order.
#ifndef RESSEL_ROW_COLUMNS_H
#define RESSEL_ROW_COLUMNS_H

#include <cstddef>

#include "model/lanes.h"
#include "model/layout.h"
#include "model/model_args.h"

namespace ressel {

// What a pass over the rows (RowPass, FastRowPass) reads and writes. With
// the energy, sum receives the log likelihood and predicted (nRows x 2)
// the hit and false-alarm probabilities; with the gradient, every row's
// likelihood derivative is added to T, the derivative of the log
// posterior. Rows rowBegin .. rowEnd - 1 (rowEnd < 0: to the last row); a
// range starts on a multiple of kRowChunk, so its chunks are those of the
// whole pass.
struct RowPassIO {
  const Model &m;
  const double *params;
  double *predicted;
  double *T;
  double sum;
  int rowBegin = 0, rowEnd = -1;
};

// Calls body.template run<K, Z, G>() with the families that effect j
// enters (Z only with useZ) as compile-time flags; nothing when it enters
// none.
template <class Body>
RESSEL_INLINE void dispatchFamilies(bool k, bool z, bool g, const Body &body) {
  switch ((k ? 4 : 0) | (z ? 2 : 0) | (g ? 1 : 0)) {
    case 1: body.template run<false, false, true>(); break;
    case 2: body.template run<false, true, false>(); break;
    case 3: body.template run<false, true, true>(); break;
    case 4: body.template run<true, false, false>(); break;
    case 5: body.template run<true, false, true>(); break;
    case 6: body.template run<true, true, false>(); break;
    case 7: body.template run<true, true, true>(); break;
    default: break;
  }
}

// The level blocks of effect j: whether each family enters (the likelihood
// walk over the parameter layout: blocks with a count of 0 are skipped, Z
// blocks also when useZ is 0) and the position of its level 1 block element, less 1 (so that
// level l sits at start[l]). s is the walk's position, advanced past them.
struct EffectBlocks {
  bool k, z, g;
  int sK, sZ, sG;
};
inline EffectBlocks effectBlocks(const Model &m, int j, int *s) {
  EffectBlocks e;
  e.k = m.levelsK[j] > 0;
  e.z = m.useZ && m.levelsZ[j] > 0;
  e.g = m.levelsG[j] > 0;
  e.sK = *s - 1;
  if (e.k) *s += m.levelsK[j];
  e.sZ = *s - 1;
  if (e.z) *s += m.levelsZ[j];
  e.sG = *s - 1;
  if (e.g) *s += m.levelsG[j];
  return e;
}

// One effect's pass over a chunk's rows: X[i] += w[i] * pX[level] for the
// families it enters (pX: the block's start less 1).
struct PredictorPass {
  const int *idx;
  const double *w, *pK, *pZ, *pG;
  double *K, *Z, *G;
  int n;
  template <bool DoK, bool DoZ, bool DoG>
  void run() const {
    int i = 0;
    for (; i + 2 <= n; i += 2) {  // two rows at a time, lane-wise
      const int l0 = idx[i], l1 = idx[i + 1];
      const Pair wi = loadPair(w + i);
      if (DoK) storePair(K + i, loadPair(K + i) + wi * Pair{pK[l0], pK[l1]});
      if (DoZ) storePair(Z + i, loadPair(Z + i) + wi * Pair{pZ[l0], pZ[l1]});
      if (DoG) storePair(G + i, loadPair(G + i) + wi * Pair{pG[l0], pG[l1]});
    }
    for (; i < n; ++i) {
      const int l = idx[i];
      const double wi = w[i];
      if (DoK) K[i] += wi * pK[l];
      if (DoZ) Z[i] += wi * pZ[l];
      if (DoG) G[i] += wi * pG[l];
    }
  }
};

// One effect's scatter over a chunk's rows: TX[level] += w[i] * rX[i], the
// running sum of a level kept in a register while its rows follow each
// other (n >= 1).
struct ScatterPass {
  const int *idx;
  const double *w, *rK, *rZ, *rG;
  double *TK, *TZ, *TG;
  int n;
  template <bool DoK, bool DoZ, bool DoG>
  void run() const {
    int cur = idx[0];
    double aK = DoK ? TK[cur] : 0.0, aZ = DoZ ? TZ[cur] : 0.0,
           aG = DoG ? TG[cur] : 0.0;
    for (int i = 0; i < n; ++i) {
      const int l = idx[i];
      if (l != cur) {
        if (DoK) TK[cur] = aK;
        if (DoZ) TZ[cur] = aZ;
        if (DoG) TG[cur] = aG;
        cur = l;
        if (DoK) aK = TK[l];
        if (DoZ) aZ = TZ[l];
        if (DoG) aG = TG[l];
      }
      const double wi = w[i];
      if (DoK) aK += wi * rK[i];
      if (DoZ) aZ += wi * rZ[i];
      if (DoG) aG += wi * rG[i];
    }
    if (DoK) TK[cur] = aK;
    if (DoZ) TZ[cur] = aZ;
    if (DoG) TG[cur] = aG;
  }
};

// Every effect's weighted levels added to the predictors of rows i0 to
// i0 + n, through Pass; formZ or formG false leaves that predictor alone.
template <class Pass>
RESSEL_INLINE void addEffectsWith(const Model &m, const double *params, int i0, int n,
                                   double *K, double *Z, double *G, bool formZ,
                                   bool formG) {
  const int nRows = m.nRows(), nEffects = m.nEffects();
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const size_t at = (size_t)j * (size_t)nRows + (size_t)i0;
    const EffectBlocks e = effectBlocks(m, j, &s);
    const Pass pass{m.levelIndex + at, m.effectWeight + at, params + e.sK, params + e.sZ,
                    params + e.sG, K, Z, G, n};
    dispatchFamilies(e.k, e.z && formZ, e.g && formG, pass);
  }
}

// Forms K, Z (with useZ) and G of rows i0 .. i0 + n - 1 into the chunk
// arrays: the grand mean, then effect by effect the weighted level terms,
// one pass over the rows per effect for all the families it enters. Pass is
// PredictorPass or its four-lane twin, which shares its fields.
template <class Pass>
RESSEL_INLINE void formPredictorsWith(const Model &m, const double *params, int i0,
                                       int n, double *K, double *Z, double *G) {
  const double k0 = params[0], z0 = m.useZ ? params[1] : 0.0,
               g0 = params[grandMeanG(m.useZ)];
  for (int i = 0; i < n; ++i) {
    K[i] = k0;
    Z[i] = z0;
    G[i] = g0;
  }
  addEffectsWith<Pass>(m, params, i0, n, K, Z, G, true, true);
}

inline void formPredictors(const Model &m, const double *params, int i0, int n,
                           double *K, double *Z, double *G) {
  formPredictorsWith<PredictorPass>(m, params, i0, n, K, Z, G);
}

// Adds w * r of rows i0 .. i0 + n - 1 to their level positions, one pass per
// effect. Every position belongs to one block and receives its rows' terms
// in row order, as in the row-by-row walk; while consecutive rows share a
// level, its running sum stays in a register. Pass is ScatterPass or its
// four-lane twin.
template <class Pass>
RESSEL_INLINE void scatterRowTermsWith(const Model &m, int i0, int n, const double *rK,
                                        const double *rZ, const double *rG, double *T) {
  const int nRows = m.nRows(), nEffects = m.nEffects();
  int s = firstLevelPosition(m.useZ);
  for (int j = 0; j < nEffects; ++j) {
    const size_t at = (size_t)j * (size_t)nRows + (size_t)i0;
    const EffectBlocks e = effectBlocks(m, j, &s);
    const Pass pass{m.levelIndex + at, m.effectWeight + at, rK, rZ, rG,
                    T + e.sK, T + e.sZ, T + e.sG, n};
    dispatchFamilies(e.k, e.z, e.g, pass);
  }
}

inline void scatterRowTerms(const Model &m, int i0, int n, const double *rK,
                            const double *rZ, const double *rG, double *T) {
  if (n < 1) return;
  scatterRowTermsWith<ScatterPass>(m, i0, n, rK, rZ, rG, T);
}

}  // namespace ressel

#endif

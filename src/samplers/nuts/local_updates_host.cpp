// settings$localUpdates of the no-U-turn sampler, read and checked against
// the model's layout and its covariance blocks.
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"
#include "model/layout.h"
#include "samplers/blocks/block_state.h"
#include "samplers/nuts/local_updates.h"
#include "samplers/nuts/nuts_settings.h"
#include "samplers/nuts/nuts_settings_host.h"

namespace ressel {

void readLocalUpdates(LocalUpdates *out, SEXP settings, const Model &m,
                      const BlockSetup &blocks) {
  out->nBlocks = 0;
  out->blocks = nullptr;
  int rows = 0;
  SEXP x = settingsIntMatrix(settings, "localUpdates", 2, "effect, family", &rows);
  if (x == R_NilValue) return;
  const int *v = INTEGER(x);
  int *effects = (int *)R_alloc(rows > 0 ? rows : 1, sizeof(int));
  int *families = (int *)R_alloc(rows > 0 ? rows : 1, sizeof(int));
  int *allowJumps = (int *)R_alloc(rows > 0 ? rows : 1, sizeof(int));
  // Whether levels starting at `start` (count of them) lie in a covariance
  // block.
  const auto inBlock = [&](int start, int count) {
    for (int b = 0; b < blocks.B; ++b)
      for (int d = 0; d < blocks.dims[b]; ++d) {
        const int s = blocks.start[b + d * blocks.B];
        if (s < start + count && start < s + blocks.units[b]) return b + 1;
      }
    return 0;
  };
  for (int r = 0; r < rows; ++r) {
    const int j = v[r] - 1, f = v[rows + r] - 1;
    if (j < 0 || j >= m.nEffects())
      fail("'settings$localUpdates' row %d: effect %d is not one of 1..%d", r + 1,
           v[r], m.nEffects());
    // Family 4: the K and Z levels of the effect together.
    const bool pair = f == kLocalPairKZ;
    if (f < FamilyK || f > kLocalPairKZ || ((f == FamilyZ || pair) && !m.useZ))
      fail("'settings$localUpdates' row %d: family %d is not one of the model's", r + 1,
           v[rows + r]);
    for (int k = 0; k < r; ++k)
      if (effects[k] == j && families[k] == f)
        fail("'settings$localUpdates' row %d repeats row %d", r + 1, k + 1);
    int start[2] = {-1, -1}, count[2] = {0, 0}, e = 0, zStart = -1, zCount = 0;
    forEachLevelBlock(m, [&](int family, int o, int n, int, int) {
      if (e / 3 == j && (family == f || (pair && family <= FamilyZ))) {
        start[family == FamilyZ && pair] = o;
        count[family == FamilyZ && pair] = n;
      }
      if (e / 3 == j && family == FamilyZ) {
        zStart = o;
        zCount = n;
      }
      ++e;
    });
    if (count[0] < 1 || (pair && count[1] != count[0]))
      fail("'settings$localUpdates' row %d: effect %d has no levels in that family",
           r + 1, v[r]);
    // A level in a covariance block has the block's normal term in its
    // conditional, which the updates do not evaluate.
    for (int h = 0; h < 1 + pair; ++h)
      if (const int b = inBlock(start[h], count[h]))
        fail("'settings$localUpdates' row %d: the levels lie in covariance block %d",
             r + 1, b);
    effects[r] = j;
    families[r] = f;
    allowJumps[r] = f == FamilyK && zCount == count[0] && !inBlock(zStart, zCount);
  }
  initLocalUpdates(out, m, effects, families, allowJumps, rows);
  // The adapted state of an earlier run that this one continues.
  SEXP carried = getListElement(settings, "localState");
  if (carried != R_NilValue) {
    const size_t size = localStateSize(*out);
    if (TYPEOF(carried) != REALSXP || (size_t)Rf_xlength(carried) != size)
      fail("'settings$localState' must be the %lld numbers a run of these level "
           "updates returned", (long long)size);
    const double *c = REAL(carried);
    for (size_t k = 0; k < size; ++k)
      if (std::isinf(c[k]))
        fail("'settings$localState' must not hold infinite values");
    localStateSet(*out, c);
    // widths and variances must stay usable; means may be NaN (no estimate yet)
    for (int b = 0; b < out->nBlocks; ++b) {
      const LocalBlock &blk = out->blocks[b];
      const int nv = blk.width ? 1 : 3;
      for (int l = 0; l < blk.count; ++l) {
        if (blk.width && !(blk.width[l] > 0.0))
          fail("'settings$localState' holds a width that is not positive");
        for (int v = 0; v < nv; ++v)
          if (std::isnan(blk.var[nv * l + v]))
            fail("'settings$localState' holds a variance that is not a number");
      }
    }
  }
  // The correlation from which K-Z pairs move jointly (0: all of them).
  SEXP r = getListElement(settings, "localJointCorrelation");
  if (r != R_NilValue) {
    if (TYPEOF(r) != REALSXP || Rf_xlength(r) != 1 ||
        !(REAL(r)[0] >= 0 && REAL(r)[0] <= 1))
      fail("'settings$localJointCorrelation' must be a number from 0 to 1");
    out->jointCorrelation = REAL(r)[0];
  }
}

}  // namespace ressel

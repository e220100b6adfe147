// The workspace of the no-U-turn kernel.
#include "samplers/nuts/nuts.h"

namespace ressel {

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

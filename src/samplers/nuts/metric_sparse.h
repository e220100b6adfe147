// A metric with the posterior's own sparsity: every row of the condition
// table touches the grand means and one level per effect, so the energy's
// Hessian couples a participant's levels with each other and with the few
// parameters that many rows share, and with nothing else. The parameters
// are split into "globals" (the grand means and the levels of the effects
// with few levels) and small "local" groups that share no row with one
// another; in that order the precision is an arrowhead,
//
//   P = [ A  C ]   A block-diagonal (one small block per local group),
//       [ C' D ]   C dense locals x globals, D dense globals x globals,
//
// and its Cholesky factor has no fill outside that pattern:
// L = [ L_A 0 ; W' L_S ] with W = L_A^-1 C and L_S L_S' = D - W'W.
// A product with P^-1 and a momentum draw cost O(n (b + g) + g^2) for local
// groups of size b and g globals, instead of the dense O(n^2).
//
// P is the curvature of the energy at the mode (likelihood by central
// differences of the gradient, a handful of gradients thanks to the
// pattern; the priors analytically), scaled on both sides by S^-1, where S
// is refreshed after every warmup window so that diag(P^-1) matches the
// window's marginal variances.
//
// Plain data on R_alloc storage; nothing here calls back into R except for
// norm_rand in the momentum draw.
#ifndef RESSEL_METRIC_SPARSE_H
#define RESSEL_METRIC_SPARSE_H

#include <cstddef>

#include "model/model_args.h"

namespace ressel {

struct SparseMetric {
  int n;        // parameters
  int nLocal;   // positions 0 .. nLocal - 1 are the local groups
  int g;        // positions nLocal .. n - 1 are the globals
  int nGroups;  // local groups
  int *perm;    // perm[position] = parameter index
  int *groupStart;   // nGroups + 1 offsets into the positions
  size_t *blockAt;   // per group: offset of its square block in A / LA
  int maxGroup;      // the largest local group
  // The curvature in position order, unscaled: A (blocks, column-major),
  // C (nLocal x g, row-major), D (g x g column-major).
  double *A, *C, *D;
  // The scale S (per position) and the factor of S^-1 H S^-1.
  double *s;
  double *LA, *W, *LS;
  double *work;  // 2 n + g scratch
};

// The split into local groups and globals from the design (and the
// covariance blocks' units, which couple their parameters): effects are
// made global, fewest levels first, until no local group has more than
// maxGroup parameters. Allocates all storage; curvature still unset.
void sparseStructure(SparseMetric *sm, const Model &m, const Blocks *blocks,
                     int nParams, int maxGroup);

// Factorises S^-1 H S^-1 with the stored curvature and scale; false when it
// is not positive definite (the factor is then garbage).
bool sparseFactor(SparseMetric *sm);

// y = P^-1 x, and p = L z for n standard normal draws z (so p ~ N(0, P)).
void sparseApplyInverse(const SparseMetric &sm, const double *x, double *y);
void sparseDrawMomentum(const SparseMetric &sm, double *p);

// diag(P^-1) in parameter order.
void sparseInverseDiagonal(const SparseMetric &sm, double *out);

// The metric's whole state, curvature, scale and factor, lies in one block
// from A on (A, C, D, LA, W, LS, s), so that a later run can go on under
// the very metric an earlier one ended with, to the bit, instead of
// adapting it again.
inline size_t sparseStateSize(const SparseMetric &sm) {
  return (size_t)(sm.s - sm.A) + (size_t)sm.n;
}
// Whether a state read back is one the metric can use: every value finite,
// the factors' diagonals positive (a triangle with a positive diagonal is
// the factor of a positive-definite matrix) and the scale positive.
bool sparseStateUsable(const SparseMetric &sm);

// Makes cov (g x g, the globals in position order) the globals' marginal
// covariance under P: the Schur complement D - C' A^-1 C, which is the
// inverse of that covariance, becomes cov^-1, while A and C (the locals and
// their coupling to the globals) stay. A diagonal rescaling cannot move a
// direction the curvature misjudges within a correlated block (say the
// grand mean against the levels of a two-level effect): the globals'
// covariance from the window can. False (factor unchanged) when cov is not
// positive definite; work holds 2 g^2 doubles.
bool sparseSetGlobalCovariance(SparseMetric *sm, const double *cov, double *work);

// The gradient callable's curvature at mode, in as many gradient pairs as
// the largest local group plus the globals, into A, C and D; the priors'
// curvature is added analytically. Made positive definite (absolute
// diagonal kept in [lowest, highest], then a growing share of the diagonal
// added until the factor exists) with the scale S = I. Returns the
// gradients spent. gradientAt(x, grad) is the energy's gradient; x, grads
// are scratch of n doubles each (4 of them).
template <class Gradient>
double sparseCurvature(SparseMetric *sm, const Gradient &gradientAt,
                       const Model &m, const double *mode, double lowest,
                       double highest, double *scratch);

// The parts of sparseCurvature that do not call the gradient: the columns
// of one perturbed set (positions in `set`, marked in `mark`) read from the
// gradient difference diff (likelihood part only, parameter order), and the
// priors, the symmetry and the definiteness afterwards.
void sparseReadColumns(SparseMetric *sm, int local, int k, const double *diff);
void sparseFinish(SparseMetric *sm, const Model &m, const double *mode,
                  double lowest, double highest);
// Adds the log prior's gradient (no covariance blocks) to T: the part the
// differences leave out.
void priorGradient(const Model &m, const double *x, double *T);

template <class Gradient>
double sparseCurvature(SparseMetric *sm, const Gradient &gradientAt,
                       const Model &m, const double *mode, double lowest,
                       double highest, double *scratch) {
  const int n = sm->n;
  double *x = scratch, *gp = x + n, *gm = gp + n, *diff = gm + n;
  const double h = 0.01;
  double spent = 0.0;
  for (size_t k = 0, nn = sm->blockAt[sm->nGroups]; k < nn; ++k) sm->A[k] = 0.0;
  // One perturbation per member rank of the local groups (the k-th member
  // of every group at once: they share no row, so their columns do not
  // overlap on the locals), then one per global.
  const int nSets = sm->maxGroup + sm->g;
  for (int set = 0; set < nSets; ++set) {
    const bool local = set < sm->maxGroup;
    for (int i = 0; i < n; ++i) x[i] = mode[i];
    const auto shift = [&](double by) {
      if (local) {
        for (int j = 0; j < sm->nGroups; ++j) {
          const int at = sm->groupStart[j] + set;
          if (at < sm->groupStart[j + 1]) x[sm->perm[at]] = mode[sm->perm[at]] + by;
        }
      } else {
        const int at = sm->nLocal + set - sm->maxGroup;
        x[sm->perm[at]] = mode[sm->perm[at]] + by;
      }
    };
    shift(h);
    gradientAt(x, gp);
    for (int i = 0; i < n; ++i) diff[i] = 0.0;
    // The energy's gradient less its prior part (-T of the log prior).
    priorGradient(m, x, diff);
    for (int i = 0; i < n; ++i) gp[i] += diff[i];
    shift(-h);
    gradientAt(x, gm);
    for (int i = 0; i < n; ++i) diff[i] = 0.0;
    priorGradient(m, x, diff);
    for (int i = 0; i < n; ++i) diff[i] = (gp[i] - (gm[i] + diff[i])) / (2 * h);
    spent += 2.0;
    sparseReadColumns(sm, local ? 1 : 0, local ? set : set - sm->maxGroup, diff);
  }
  sparseFinish(sm, m, mode, lowest, highest);
  return spent;
}

}  // namespace ressel

#endif

// The settings of the no-U-turn sampler read from R's settings list, and
// the shift moves given there.
//
// settings (a named list; every entry optional):
//   stepSize 0.1 (initial), findStepSize 0 (1: search a first step size by
//   doubling or halving), maxTreeDepth 10, adaptDelta 0.8, metric "sparse"
//   above 100 parameters (metric_sparse.h) and "dense" up to 100, when
//   inverseMetric is a matrix, and for static trajectories up to 500
//   parameters; or "diag",
//   inverseMetric (the initial
//   inverse metric: an nParams vector or nParams x nParams matrix,
//   "identity", or "curvature", the default: the inverse Hessian at the
//   mode found from startValues, made positive definite), adaptStepSize 1,
//   adaptMetric 1, initBuffer 50, baseWindow 200 (50 from the identity and
//   for the sparse metric, whose windows only rescale its variances),
//   termBuffer 50, shrinkTarget "previous" ("diagonal" from the identity;
//   or "identity": shrinkScale * I), shrinkWeight nParams (25 from the
//   identity), shrinkScale 1e-3, divergenceThreshold
//   1000, thin 1 (sampling phase), gamma 0.05, t0 10, kappa 0.75 (dual
//   averaging), profile 0 (1: time the metric and the evaluations),
//   trajectory "nuts" ("static": fixed-length hybrid Monte Carlo with the
//   same metric, warmup and drift, nLeapfrog 10 steps per transition of
//   the step size times 1 + stepSizeJitter (2u - 1), stepSizeJitter 0.4,
//   and a Metropolis test; maxTreeDepth is then not used), boundaries 1
//   (model type 1, where the energy jumps where a row's capacity
//   passes its set size: the drift reflects or refracts there, boundaries.h;
//   and types 0 and 2 without attention, whose rows with misses or false
//   alarms have likelihood 0 beyond such a plane: the drift reflects there;
//   0 leaves the plain leapfrog; the others always run the plain leapfrog),
//   threads 1 (the transitions' evaluations over
//   fixed ranges of rows on that many threads; the draws do not depend on
//   it), exact 0 (1: the trajectories take the exact
//   fused energy and gradient, whose bits are those of the separate
//   evaluations, and the dense metric product of the baseline instruction
//   set, instead of the fast evaluation with the vector exp and log and the
//   product in AVX2 multiply-adds), gradientCap 0 (above 0: in the
//   sampling iterations the leapfrog's kicks take the gradient shortened to
//   that length in the metric's units, sqrt(g' Minv g), where it is
//   longer; see nuts.h),
//   shiftMoves (none: an integer matrix of
//   one row per likelihood-flat shift, read by the host: the grand mean's
//   position, the level block's first position, both 1-based, its count and
//   its kind, shift_moves.h; after every transition one exact update along
//   each. The levels must form one level block of the grand mean's family;
//   that the likelihood is constant along the shift is not checked),
//   earlyTreeDepth 0 (above 0: the trees of the first earlyIterations
//   warmup iterations stop at that depth, or maxTreeDepth if lower; only
//   with metric adaptation), earlyIterations -1 (up to the close of the
//   first metric window, or through the initial buffer when that window is
//   the only one),
//   shiftOverrelax 0 (K up to 63: the shifts by ordered overrelaxation from
//   K independent draws instead of one plain draw), sparseMetric (none: the
//   sparse metric's whole state as an earlier run of the same model
//   returned it, read by the host; the metric starts as that run ended, with
//   neither mode search nor curvature; not with inverseMetric).
#ifndef RESSEL_NUTS_SETTINGS_HOST_H
#define RESSEL_NUTS_SETTINGS_HOST_H

#include <R.h>
#include <Rinternals.h>

#include "model/model_args.h"
#include "samplers/nuts/nuts_settings.h"
#include "samplers/nuts/shift_moves.h"

namespace ressel {

// Reads and checks every entry of settings (R_NilValue or a named list) for
// nParams parameters. *inverseMetric receives the given initial inverse
// metric (a double vector of length nParams or an nParams x nParams matrix;
// its definiteness is checked once it is in place), else R_NilValue.
void readNutsSettings(NutsSettings *out, SEXP *inverseMetric, SEXP settings,
                      int nParams);

// settings$shiftMoves as plain directions (R_alloc storage; none when
// absent), checked against the model's layout.
void readShiftMoves(ShiftMoves *out, SEXP settings, const Model &m, int nParams);

// settings$<name> as an integer matrix of `cols` columns (named in
// `columns`), its number of rows in *rows; R_NilValue where absent.
SEXP settingsIntMatrix(SEXP settings, const char *name, int cols, const char *columns,
                       int *rows);

// settings$localUpdates (none: no updates; an integer matrix of one row per
// level block, its effect and family, 1-based, family 1 K, 2 Z, 3 G, 4 K and
// Z together; after every transition one exact update of each of the
// block's levels, local_updates.h) as plain blocks, checked against the model's layout and
// its covariance blocks (local_updates_host.cpp).
struct BlockSetup;
struct LocalUpdates;
void readLocalUpdates(LocalUpdates *out, SEXP settings, const Model &m,
                      const BlockSetup &blocks);

}  // namespace ressel

#endif

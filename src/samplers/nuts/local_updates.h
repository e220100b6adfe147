// Exact univariate updates of level parameters between no-U-turn
// transitions.
//
// A level's full conditional involves only the rows that use it and its
// block's prior term. With the block's variance integrated out that term
// depends on the levels through their sum of squares (and, centred, their
// sum), which a move of one level changes in O(1). So one update of every
// level of a block, each by slice sampling (stepping out and shrinkage,
// Neal 2003) on its conditional, costs about one pass over the rows per
// evaluation of the conditional, whatever the number of levels.
//
// What it is for: a capacity at the clamp of K to the set size makes the
// energy a kink along that participant's level. A leapfrog step across it
// makes a first-order energy error, so the trajectories that move that
// level shrink their steps for the whole model; a slice update does not
// care where the density bends or jumps, including the jump of the
// whole-display type at K = N and the wall of zero density above a set
// size whose rows have misses without attention.
//
// The conditional is exact: the rows' predictors are formed afresh at the
// start of every sweep, the row terms are those of the likelihood
// (row_values.h, layout.h's countLog), the prior term that of the energy.
// Levels in a covariance block are not supported (their conditional has
// the block's normal term too): the host refuses them. Random numbers come
// from R's generator, whose state the caller has loaded; everything runs on
// the calling thread, so the draws do not depend on the threads of the
// transitions.
#ifndef RESSEL_LOCAL_UPDATES_H
#define RESSEL_LOCAL_UPDATES_H

#include <cstddef>

#include "model/model_args.h"

namespace ressel {

enum LocalPrior { kLocalVariance = 0, kLocalCentred = 1, kLocalFlat = 2 };

// A block of family kLocalPairKZ updates each level's capacity and attention
// together (the same effect's K and Z levels, which share their rows): a
// participant at the kink has its capacity and attention correlated
// (-0.5 to -0.7), which caps the gain of updating capacity alone. Each
// level pair moves by a slice update along each eigenvector of its
// warmup covariance in turn; in sampling the directions are fixed, so each
// is an exact update along a line. Only pairs whose warmup correlation
// reaches kLocalPairCorrelation in size move jointly, the others along K
// alone: on the scaling design at 160 participants joint updates of every
// pair gained 1.31 to 1.51 times the smallest ESS per second over K alone,
// those of the pairs correlated by 0.5 or more 1.54 to 1.83 (0.3: 1.25 to
// 1.78), while at 40 participants every pair jointly lost up to 14%.
constexpr int kLocalPairKZ = 3;
constexpr double kLocalPairCorrelation = 0.5;

struct LocalBlock {
  int family, effect, start, count, prior;
  // Pairs, and capacity blocks with jumps: the attention levels' start and
  // prior. For pairs the running means are 2 per level (K, Z) and var holds
  // 3 per level (KK, KZ, ZZ).
  int start2, prior2;
  // Capacity blocks of the whole-display type with the same effect's
  // attention levels beside them: after each level's slice update, a
  // proposal that reflects its capacity and attention levels together
  // (kLocalJump*), with zmean the attention level's running mean.
  int jump;
  double *zmean;
  // The rows of level l (0-based) are rows[rowStart[l] .. rowStart[l + 1]),
  // those with a non-zero weight only.
  const int *rowStart, *rows;
  // Per level: the slice's interval, and the warmup's running mean and
  // variance of the level, which set it.
  double *width, *mean, *var;
};

struct LocalUpdates {
  int nBlocks;  // 0: no updates
  double jointCorrelation;  // kLocalPairCorrelation unless a test sets it
  LocalBlock *blocks;
  // Scratch, nRows each: the rows' predictors and the logistic values of
  // G and Z.
  double *K, *Z, *G, *gv, *av;
};

// Stepping out goes at most this many widths in all (split at random
// between the sides). Without stepping out (an interval placed at random
// about the level that only shrinks) a sweep cost a fifth less on the
// scaling design, but some levels mixed less well: at 640 participants the
// smallest ESS per gradient gained 1.38 times instead of 1.57. A level's
// interval starts at kLocalWidth and, in warmup, follows kLocalWidthScale
// standard deviations of the level (a running estimate with weight
// kLocalRate on each new value), within kLocalMinWidth .. kLocalMaxWidth;
// in sampling it stays as warmup left it.
constexpr int kLocalMaxSteps = 50;
constexpr double kLocalWidth = 1.0;
constexpr double kLocalWidthScale = 3.0;
constexpr double kLocalRate = 0.05;
constexpr double kLocalMinWidth = 0.01;
constexpr double kLocalMaxWidth = 20.0;

// The mode jump of whole-display capacity levels. Above every set size of
// its rows an attended no-change trial is never a false alarm, so a
// participant whose capacity may lie below or above the set sizes can have
// two modes: capacity below with high attention, and capacity above with
// lower attention and more guessing, with little mass between them (set
// 114 of bench/whole_display_modes.R: 0.5% of the draws), which updates of
// one level or trajectories cross only every few thousand draws. The
// proposal reflects the level pair (k, z) about a centre
// (mean_k + s u1 kLocalJumpK, mean_z - s u2 kLocalJumpZ), with s = +-1 and
// u1, u2 uniform on (0, 1) drawn afresh and the means those warmup left;
// for every centre the map is an involution of unit Jacobian, so the
// Metropolis-Hastings test on the pair's conditional keeps the posterior.
// With the centre halfway between that set's modes 2.4% of the proposals
// from the larger mode were accepted; within 0.6 of it on either axis 0.2%
// to 10%. Each level tries kLocalJumpTries proposals per sweep (each costs
// two evaluations of its rows): of 1,400 generated data sets, 12 failed
// the convergence check without jumps, 8 with one try and 3 with four, at
// 4% more time over all 1,400 fits.
constexpr double kLocalJumpK = 3.0;
constexpr double kLocalJumpZ = 2.0;
constexpr int kLocalJumpTries = 4;

// Sets up the blocks (R_alloc storage) for the (effect, family) pairs given
// 0-based (family: 0 K, 1 Z, 2 G, kLocalPairKZ); the caller has checked
// that each is a non-empty level block of m (for pairs, K and Z blocks of
// equal counts) that no covariance block covers. allowJumps[b] non-zero:
// block b may jump (see kLocalJumpK), the caller having checked that no
// covariance block covers the effect's attention levels either.
void initLocalUpdates(LocalUpdates *u, const Model &m, const int *effects,
                      const int *families, const int *allowJumps, int nBlocks);

// The blocks' adapted state (every block's widths, running means and
// variances, and the jumps' attention means, in block order) as one vector, for a run that goes on where
// an earlier one ended: its size, a copy out, and a copy in.
size_t localStateSize(const LocalUpdates &u);
void localStateGet(const LocalUpdates &u, double *out);
void localStateSet(LocalUpdates &u, const double *in);

// One update of every level of every block, in block and level order, at
// q (moved in place). In warmup the widths follow the moves. Returns the
// rows evaluated over the number of rows: the sweep's cost in passes.
double localSweep(LocalUpdates &u, const Model &m, double *q, bool warmup);

}  // namespace ressel

#endif

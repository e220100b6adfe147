// Exact updates along the directions in which the likelihood is constant.
//
// When every row uses exactly one level of an effect with weight 1, a
// family's predictor of every row is the grand mean plus that level (plus
// the other effects' terms), so the common shift (grand mean + c, every
// level of the block - c) leaves the likelihood as it is: along c the
// posterior is the prior alone, the grand mean's normal prior times the
// level block's variance term. With the variance integrated out that term
// is t-like in c, a tail no Euclidean metric makes Gaussian, and its scale
// does not shrink with the data while the other directions' do. One exact
// 1-D update of c per direction after every transition mixes it directly.
//
// Per direction (in the parameter layout, 0-based): the grand mean's
// position, the level block's first position and its count, and the kind
// of the block's prior:
//   kShiftVariance  the integrated variance about zero: (a + n/2) log(b +
//                   S/2) in the energy, S = sum (x - c)^2; c is drawn by a
//                   slice sampler (stepping out and shrinkage, Neal 2003)
//                   whose width is the scale of the conditional, or with
//                   overrelaxation from independent draws by rejection;
//   kShiftCentred   the variance about the levels' own mean, which a shift
//                   does not change; and
//   kShiftFlat      a fixed block without prior: for both the conditional
//                   along c is the grand mean's normal prior, drawn
//                   directly.
// With overrelax = K > 0 the new c is chosen by ordered overrelaxation
// (Neal 1998) among K independent draws: successive values of c are then
// negatively correlated, as the no-U-turn kernel's own moves along these
// directions are where its metric fits them, and a plain draw would give
// that up.
// A move changes the position, the energy by the prior terms alone, and the
// energy gradient only at the grand mean and (kShiftVariance) the block's
// levels; the log likelihood and its gradient stay as they were. Random
// numbers come from R's generator (its state loaded by the caller); plain
// arrays only, nothing here calls into R otherwise.
#ifndef RESSEL_SHIFT_MOVES_H
#define RESSEL_SHIFT_MOVES_H

namespace ressel {

enum ShiftKind { kShiftVariance = 0, kShiftCentred = 1, kShiftFlat = 2 };

struct ShiftDirection {
  int grandMean, start, count, kind;
  double priorMean, priorVar;  // of the grand mean
};

struct ShiftMoves {
  int nDirections;  // 0: no moves
  const ShiftDirection *directions;
  double shape, rate;  // the variance's inverse-gamma prior
  // 0: a plain draw along c; K (1 to 63): ordered overrelaxation from K
  // independent draws, which keeps successive values of c negatively
  // correlated.
  int overrelax;
};

// Slice steps of width w out to either side at most this many in all.
constexpr int kShiftMaxSteps = 1000;

// The log density of c along d at q, up to a constant (0 at c = 0 need not
// hold): the prior terms that a shift changes.
double shiftLogDensity(const ShiftMoves &moves, const ShiftDirection &d,
                       const double *q, double c);

// One update of c along d: moves q, adds the change of the energy gradient
// to grad (null: not kept) and returns the change of the energy.
double shiftUpdate(const ShiftMoves &moves, const ShiftDirection &d, double *q,
                   double *grad);

// One update along every direction in order; the energy's total change.
double shiftSweep(const ShiftMoves &moves, double *q, double *grad);

}  // namespace ressel

#endif

// The prior's terms of the log posterior, written once for the exact
// evaluation (prior.cpp) and the fast one (prior_fast.h): a grand mean's
// normal prior, and a level block's variance term, -c log(b) with every
// effect's common level variance integrated out against the
// inverse-gamma(shape, rate) prior (b = rate + C / 2 for the block's sum
// of squares C about its mean, or about 0 where the block is not centred).
#ifndef RESSEL_PRIOR_H
#define RESSEL_PRIOR_H

#include "model/layout.h"
#include "model/model_args.h"

namespace ressel {

// -(x - mean)^2 / (2 var) and its derivative.
struct GrandMeanPrior {
  double value, slope;
};
inline GrandMeanPrior grandMeanPrior(double x, double mean, double var) {
  const double d = x - mean;
  return {-(d * d) / (2 * var), -d / var};
}

// Whether a level block has a variance term: not empty, not fixed, and of
// a family the model has.
inline bool levelPriorApplies(const Model &m, int family, int n, int fixed) {
  return n > 0 && !fixed && (family != FamilyZ || m.useZ);
}

// The block's term is -coef log(arg); its derivative at level x is
// (x - mean) slope(), with mean 0 where the block is not centred.
struct LevelPrior {
  double coef, arg;
  double slope() const { return -coef / arg; }
};
// S: the block's sum of squares; mean: its mean (read only when centred).
inline LevelPrior levelPrior(const Model &m, int n, bool centred, double S, double mean) {
  if (centred) {
    const double C = S - n * mean * mean;
    return {m.igShape + n / 2.0 - 0.5, m.igRate + C / 2};
  }
  return {m.igShape + n / 2.0, m.igRate + S / 2};
}

// The terms of the log posterior other than the likelihood, in their order
// (grand-mean priors, level variance terms, covariance blocks): added to
// sum and returned; and their derivatives, added to T.
double addLogPrior(const Model &m, const Blocks *blocks, const double *params,
                   double sum);
void addLogPriorGradient(const Model &m, const Blocks *blocks,
                         const double *params, double *T);

}  // namespace ressel

#endif

// The Metropolis and hybrid Monte Carlo kernels of the Gibbs samplers,
// written once over the target they sample.
//
// A step owns nothing: params, logLik, predicted and energy are the chain's
// state, owned by the caller and updated in place on acceptance. The target
// is given as two callables, so the variants without and with covariance
// blocks share every line of the kernel:
//   energyAt(x, logLik, predicted) -> energy at x, writing its log likelihood
//                                     and its nRows x 2 predictions
//   gradientAt(x, grad)            -> gradient of that energy at x
// With evaluateCurrent the current point is evaluated afresh (the block
// state may have changed since the last step) straight into logLik and
// predicted, so that a rejection leaves them describing the current point.
// Without it the step trusts *energy and leaves logLik and predicted alone
// on rejection; the caller carries them forward.
//
// The hybrid step is the entry points' own (QV2_hybridMC and the samplers'
// useMetropolis = 0), with their mass, step-size range and order of draws;
// the fit's "hmc" kernel is the no-U-turn kernel's fixed-length trajectory
// instead (nuts/nuts.h, staticTransition), under its metric and warmup.
//
// Random stream: one Rf_rnorm per element in index order, then (HMC with a
// non-zero step-size range) one uniform for the step size, then one uniform
// for the acceptance test, all between one GetRNGstate and one PutRNGstate.
#ifndef RESSEL_KERNELS_H
#define RESSEL_KERNELS_H

// The standard headers come before Rmath.h, whose macros rename functions.
#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "host/frame.h"
#include "support/inline.h"

namespace ressel {

// pow(m, 0.5), with the unit mass (the usual one) answered at once:
// pow(+1, y) is exactly 1 for every y.
inline double rootMass(double m) { return m == 1.0 ? 1.0 : std::pow(m, 0.5); }

// x / m, with the unit mass answered at once: x / 1 is x (x here is always
// the result of arithmetic, so never a signalling NaN).
inline double overMass(double x, double m) { return m == 1.0 ? x : x / m; }

// Strict, so a NaN energy difference (or a NaN log uniform) rejects.
inline bool acceptMove(double u, double delta) { return -std::log(u) > delta; }

inline void writeBack(double *params, const double *proposal, int nParams,
                      double *logLik, double proposalLogLik, double *predicted,
                      const double *proposalPredicted, int nRows,
                      double *energy, double proposalEnergy) {
  std::memcpy(params, proposal, (size_t)nParams * sizeof(double));
  *logLik = proposalLogLik;
  std::memcpy(predicted, proposalPredicted, 2 * (size_t)nRows * sizeof(double));
  *energy = proposalEnergy;
}

// Kept out of line: the scratch is alloca'd in this frame and must be
// released when the step returns, not when some caller's loop ends.
template <class Energy>
RESSEL_NOINLINE void metropolisStep(double *params, int nParams, int nRows,
                                    bool evaluateCurrent,
                                    const Energy &energyAt, double *logLik,
                                    double *predicted,
                                    const double *proposalSd, double *energy) {
  const void *vmax = vmaxget();
  double *proposal = RESSEL_SCRATCH(double, nParams);
  double *proposalPredicted = RESSEL_SCRATCH(double, 2 * (size_t)nRows);
  std::memcpy(proposal, params, (size_t)nParams * sizeof(double));

  GetRNGstate();
  const double currentEnergy =
      evaluateCurrent ? energyAt(params, logLik, predicted) : *energy;
  for (int i = 0; i < nParams; ++i) proposal[i] += Rf_rnorm(0.0, proposalSd[i]);

  double proposalLogLik;
  const double proposalEnergy =
      energyAt(proposal, &proposalLogLik, proposalPredicted);
  if (acceptMove(Rf_runif(0.0, 1.0), proposalEnergy - currentEnergy))
    writeBack(params, proposal, nParams, logLik, proposalLogLik, predicted,
              proposalPredicted, nRows, energy, proposalEnergy);
  PutRNGstate();
  vmaxset(vmax);
}

template <class Energy, class Gradient>
RESSEL_NOINLINE void hybridStep(double *params, int nParams, int nRows,
                                double stepSize, double stepSizeRange,
                                int nLeapfrog, const double *mass,
                                bool evaluateCurrent, const Energy &energyAt,
                                const Gradient &gradientAt, double *logLik,
                                double *predicted, double *energy) {
  const void *vmax = vmaxget();
  double *proposal = RESSEL_SCRATCH(double, nParams);
  double *momentum = RESSEL_SCRATCH(double, nParams);
  double *gradient = RESSEL_SCRATCH(double, nParams);
  double *proposalPredicted = RESSEL_SCRATCH(double, 2 * (size_t)nRows);
  std::memcpy(proposal, params, (size_t)nParams * sizeof(double));

  GetRNGstate();
  double kineticStart = 0.0;
  for (int i = 0; i < nParams; ++i) {
    momentum[i] = Rf_rnorm(0.0, rootMass(mass[i]));
    kineticStart += momentum[i] * momentum[i] / (mass[i] + mass[i]);
  }
  const double currentEnergy =
      evaluateCurrent ? energyAt(params, logLik, predicted) : *energy;
  gradientAt(proposal, gradient);
  const double H0 = currentEnergy + kineticStart;

  // A NaN range is "not 0" and makes the step size NaN, hence a rejection.
  const double eps = stepSizeRange == 0.0
                         ? stepSize
                         : Rf_runif(stepSize, stepSize + stepSizeRange);

  double kineticEnd = 0.0;
  for (int l = 0; l < nLeapfrog; ++l) {
    // Half step of momentum and full step of position in one pass; the
    // gradient stays that of the start of the pass.
    for (int i = 0; i < nParams; ++i) {
      momentum[i] = momentum[i] - eps * gradient[i] * 0.5;
      proposal[i] = proposal[i] + overMass(eps * momentum[i], mass[i]);
    }
    gradientAt(proposal, gradient);
    if (l + 1 < nLeapfrog) {
      for (int i = 0; i < nParams; ++i)
        momentum[i] = momentum[i] - eps * gradient[i] * 0.5;
    } else {
      for (int i = 0; i < nParams; ++i) {
        momentum[i] = momentum[i] - eps * gradient[i] * 0.5;
        kineticEnd += momentum[i] * momentum[i] / (mass[i] + mass[i]);
      }
    }
  }

  double proposalLogLik;
  const double proposalEnergy =
      energyAt(proposal, &proposalLogLik, proposalPredicted);
  const double H1 = proposalEnergy + kineticEnd;
  if (acceptMove(Rf_runif(0.0, 1.0), H1 - H0))
    writeBack(params, proposal, nParams, logLik, proposalLogLik, predicted,
              proposalPredicted, nRows, energy, proposalEnergy);
  PutRNGstate();
  vmaxset(vmax);
}

}  // namespace ressel

#endif

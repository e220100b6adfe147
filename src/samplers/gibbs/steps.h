// Single Markov-chain steps without covariance blocks, used by the sampler
// without blocks. The variants with blocks (QV2_metrop, QV2_hybridMC) are
// declared in Ressel.h.
#ifndef RESSEL_STEPS_H
#define RESSEL_STEPS_H

#include "Ressel.h"
#include "model/model_args.h"

extern "C" {

void metropNoCov(double *params, int nParams, RESSEL_MODEL_ARGS,
                 double *logLik, double *predicted, const double *proposalSd,
                 double *energy);

void hybridMCNoCov(double *params, int nParams, double stepSize,
                   double stepSizeRange, int nLeapfrog, const double *mass,
                   RESSEL_MODEL_ARGS, double *logLik, double *predicted,
                   double *energy);
}

#endif

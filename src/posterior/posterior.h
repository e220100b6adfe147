// Energies (negative log posterior) and their gradients: the internal
// entry points that the steps call. The raw exported ones (LogPosterior,
// gradLogPosterior, QV2_quadform) are declared in Ressel.h.
#ifndef RESSEL_POSTERIOR_H
#define RESSEL_POSTERIOR_H

#include "Ressel.h"
#include "model/model_args.h"

extern "C" {

double LogPosteriorNoCov(const double *params, int nParams, RESSEL_MODEL_ARGS,
                         double *logLik, double *predicted);

void gradLogPosteriorNoCov(const double *params, double *grad, int nParams,
                           RESSEL_MODEL_ARGS);
}

#endif

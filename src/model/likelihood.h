#ifndef RESSEL_LIKELIHOOD_H
#define RESSEL_LIKELIHOOD_H

#include "model/model_args.h"

namespace ressel {

// Log likelihood at params; writes H and F of every row into predicted
// (nRows x 2, column-major). Reads only the condition table, the design,
// the level counts, useZ and modelType of m.
double logLikelihood(const Model &m, const double *params, double *predicted);

}  // namespace ressel

#endif

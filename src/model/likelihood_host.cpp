// R entry points of the likelihood.
#include "entry_points.h"
#include "model/model_host.h"
#include "model/likelihood.h"

namespace {

// Reads the 12 arguments of the likelihood wrappers into model and returns
// the parameter pointer. The prior slots of the model run stay unread.
double *readLikelihoodArgs(ressel::HostModel *model, SEXP params, SEXP hits,
                           SEXP misses, SEXP falseAlarms,
                           SEXP correctRejections, SEXP setSize,
                           SEXP levelIndex, SEXP effectWeight, SEXP levelsK,
                           SEXP levelsZ, SEXP levelsG, SEXP useZ,
                           SEXP modelType) {
  using O = ressel::ModelObject;
  // Slots are addressed by the ModelObject enumerators, so the order of the wrapper's own
  // parameters doesn't matter here.
  SEXP args[O::count];
  // Slots that the field list doesn't fill must still hold a valid R object.
  for (SEXP &a : args) a = R_NilValue;
#define RESSEL_SET_ARG(name) args[O::name] = name;
  RESSEL_LIKELIHOOD_FIELDS(RESSEL_SET_ARG)
#undef RESSEL_SET_ARG
  ressel::readModel(model, args, false);
  // This has to follow readModel, because the check of params is made against the filled model.
  return ressel::checkParams(params, "params", *model);
}

}  // namespace

extern "C" SEXP RLogLikelihood(SEXP params, SEXP hits, SEXP misses,
                               SEXP falseAlarms, SEXP correctRejections,
                               SEXP setSize, SEXP levelIndex,
                               SEXP effectWeight, SEXP levelsK, SEXP levelsZ,
                               SEXP levelsG, SEXP useZ, SEXP modelType) {
  ressel::HostModel model;
  const double *p = readLikelihoodArgs(
      &model, params, hits, misses, falseAlarms, correctRejections, setSize,
      levelIndex, effectWeight, levelsK, levelsZ, levelsG, useZ, modelType);
  // logLikelihood writes two values per row, which this wrapper discards; 100 rows take 201
  // doubles. The extra one keeps the request nonzero for an empty table, and R reclaims the memory
  // when .Call returns, even after an error.
  double *scratch =
      (double *)R_alloc(2 * (size_t)model.designDims[0] + 1, sizeof(double));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  REAL(result)[0] = ressel::logLikelihood(model.m, p, scratch);
  UNPROTECT(1);
  return result;
}

// Runs the same evaluation as RLogLikelihood but keeps the values per row and drops the sum.
extern "C" SEXP RPredictedProbabilities(SEXP params, SEXP hits, SEXP misses,
                                        SEXP falseAlarms,
                                        SEXP correctRejections, SEXP setSize,
                                        SEXP levelIndex, SEXP effectWeight,
                                        SEXP levelsK, SEXP levelsZ,
                                        SEXP levelsG, SEXP useZ,
                                        SEXP modelType) {
  ressel::HostModel model;
  const double *p = readLikelihoodArgs(
      &model, params, hits, misses, falseAlarms, correctRejections, setSize,
      levelIndex, effectWeight, levelsK, levelsZ, levelsG, useZ, modelType);
  // The matrix itself serves as the output buffer, since R stores it column by column as
  // logLikelihood writes it: with 5 rows, H fills elements 0 to 4 and F elements 5 to 9.
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, model.designDims[0], 2));
  ressel::logLikelihood(model.m, p, REAL(result));
  UNPROTECT(1);
  return result;
}

// Argument checks of the host wrappers. The raw entry points trust their
// inputs; the wrappers are the boundary with R code that is not ours, so they
// verify types, lengths and index ranges before any pointer reaches the core.
// Every check raises an R error that names the offending argument.
#ifndef RESSEL_CHECK_H
#define RESSEL_CHECK_H

#include <R.h>
#include <Rinternals.h>

#include "model/model_args.h"

// The 26 R objects of the model arguments without covariance blocks, as the
// wrappers take them (designDims comes from the dim attribute of levelIndex).
#define RESSEL_MODEL_SEXPS                                                    \
  SEXP hits, SEXP misses, SEXP falseAlarms, SEXP correctRejections,           \
      SEXP setSize, SEXP levelIndex, SEXP effectWeight, SEXP levelsK,         \
      SEXP centerK, SEXP fixedK, SEXP levelsZ, SEXP centerZ, SEXP fixedZ,     \
      SEXP levelsG, SEXP centerG, SEXP fixedG, SEXP igShape, SEXP igRate,     \
      SEXP priorMeanK, SEXP priorVarK, SEXP priorMeanZ, SEXP priorVarZ,       \
      SEXP priorMeanG, SEXP priorVarG, SEXP useZ, SEXP modelType

#define RESSEL_MODEL_SEXP_LIST                                                \
  {hits,       misses,     falseAlarms, correctRejections, setSize,          \
   levelIndex, effectWeight, levelsK,   centerK,           fixedK,           \
   levelsZ,    centerZ,    fixedZ,      levelsG,           centerG,          \
   fixedG,     igShape,    igRate,      priorMeanK,        priorVarK,        \
   priorMeanZ, priorVarZ,  priorMeanG,  priorVarG,         useZ,             \
   modelType}

namespace ressel {

// The model arguments read from R: the plain view the core takes, plus the
// designDims pair it points into. Not copyable, so the view cannot dangle.
struct HostModel {
  int designDims[2];
  Model m;
  // Length of params that the layout needs (the larger of the likelihood
  // walk and, with priors, the prior walk).
  R_xlen_t nParamsNeeded;

  HostModel() = default;
  HostModel(const HostModel &) = delete;
  HostModel &operator=(const HostModel &) = delete;
};

// Reads and checks the 26 model objects in canonical order. With withPriors
// false only the condition table, the design, the level counts, useZ and
// modelType are read (the likelihood wrappers); the other slots may hold
// anything.
void readModel(HostModel *out, const SEXP *args, bool withPriors);

// params must be a double vector at least as long as the layout needs.
double *checkParams(SEXP params, const char *name, const HostModel &model);

// Covariance blocks as the posterior wrappers take them; the pointer array
// and the block-mean view are R-managed, so they survive only this call.
struct HostBlocks {
  Blocks b;
  int maxBlockDim;
};
void readBlocks(HostBlocks *out, SEXP blockPrecision, SEXP blockMean,
                SEXP blockUnits, SEXP blockDims, SEXP blockStart,
                R_xlen_t nParams);

// Single checks, reused by every wrapper.
int *intVector(SEXP x, const char *name, R_xlen_t length);
double *doubleVector(SEXP x, const char *name, R_xlen_t length);
int *intVectorAny(SEXP x, const char *name);
double *doubleVectorAny(SEXP x, const char *name);
double doubleScalar(SEXP x, const char *name);
// Any number in the integer range; a double beyond it is refused as too
// large (or too small) rather than coerced to NA.
int intScalar(SEXP x, const char *name);
int intScalarAtLeast(SEXP x, const char *name, int lowest);
// A double value that is finite, or finite and above 0.
double finiteScalar(SEXP x, const char *name);
double positiveScalar(SEXP x, const char *name);
// Every one of the length elements of x is finite.
void checkFinite(const double *x, R_xlen_t length, const char *name);
// Counts: a plain integer vector (no class, so no factor codes) of the given
// length without NA or negative elements.
int *countVector(SEXP x, const char *name, R_xlen_t length);
// Flags: an integer vector of the given length holding only 0 and 1.
int *flagVector(SEXP x, const char *name, R_xlen_t length);
void checkFunction(SEXP x, const char *name);
void checkEnvironment(SEXP x, const char *name);
// Dimensions of a matrix argument; fails unless x has a two-integer dim.
void matrixDims(SEXP x, const char *name, int *rows, int *cols);

}  // namespace ressel

#endif

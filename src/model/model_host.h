// The model arguments as the host wrappers take them from R, read and
// checked into the plain view the core takes. The raw entry points trust
// their inputs; the wrappers are the boundary with R code that is not ours,
// so every layout invariant (lengths, level indices inside their blocks, set
// sizes, block positions inside the parameter vector) is verified here
// before any pointer reaches the core. Every check raises an R error naming
// the offending argument.
#ifndef RESSEL_MODEL_HOST_H
#define RESSEL_MODEL_HOST_H

#include <R.h>
#include <Rinternals.h>

#include "model/model_args.h"

// The R objects of the model arguments: every field of RESSEL_MODEL_FIELDS
// but designDims, which comes from the dim attribute of levelIndex.
#define RESSEL_SEXP_IntArray(name) , SEXP name
#define RESSEL_SEXP_DoubleArray(name) , SEXP name
#define RESSEL_SEXP_Dims(name)
#define RESSEL_SEXP_Double(name) , SEXP name
#define RESSEL_SEXP_Int(name) , SEXP name
#define RESSEL_OBJECT_IntArray(name) , name
#define RESSEL_OBJECT_DoubleArray(name) , name
#define RESSEL_OBJECT_Dims(name)
#define RESSEL_OBJECT_Double(name) , name
#define RESSEL_OBJECT_Int(name) , name
#define RESSEL_GEN_SEXP(ctx, kind, name) RESSEL_SEXP_##kind(name)
#define RESSEL_GEN_OBJECT(ctx, kind, name) RESSEL_OBJECT_##kind(name)
#define RESSEL_GEN_POSITION(ctx, kind, name) RESSEL_OBJECT_##kind(name)

// The 26 parameters of a wrapper, and the same objects as an array
// initialiser in the order readModel() reads them.
#define RESSEL_MODEL_SEXPS RESSEL_LIST(RESSEL_MODEL_FIELDS(RESSEL_GEN_SEXP, ~))
#define RESSEL_MODEL_SEXP_LIST \
  { RESSEL_LIST(RESSEL_MODEL_FIELDS(RESSEL_GEN_OBJECT, ~)) }

// The block objects of the WithCov wrappers, in the order R passes them
// (which is not the raw order of RESSEL_BLOCK_FIELDS: the R list of
// precision matrices comes first and nCovBlocks is its length).
#define RESSEL_BLOCK_SEXPS \
  SEXP blockPrecision, SEXP blockMean, SEXP blockUnits, SEXP blockDims, SEXP blockStart
#define RESSEL_BLOCK_SEXP_LIST \
  { blockPrecision, blockMean, blockUnits, blockDims, blockStart }

namespace ressel {

// Positions of the model objects in that array: ModelObject::hits and so on;
// ModelObject::count is their number.
struct ModelObject {
  enum { RESSEL_LIST(RESSEL_MODEL_FIELDS(RESSEL_GEN_POSITION, ~)), count };
};
constexpr int kModelObjects = ModelObject::count;
static_assert(kModelObjects == kModelArgs - 1,
              "every model argument but designDims is an R object");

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

// Reads and checks the kModelObjects objects in canonical order. With
// withPriors false only the condition table, the design, the level counts,
// useZ and modelType are read (the likelihood wrappers); the other slots may
// hold anything.
void readModel(HostModel *out, const SEXP *args, bool withPriors);

// params must be a double vector at least as long as the layout needs.
double *checkParams(SEXP params, const char *name, const HostModel &model);

// readModel() with the priors and checkParams() of the point x, whose
// length goes to *n.
double *readModelAt(HostModel *out, const SEXP *args, SEXP x, const char *name, int *n);

// Covariance blocks as the posterior wrappers take them; the pointer array
// and the block-mean view are R-managed, so they survive only this call.
struct HostBlocks {
  Blocks b;
  int maxBlockDim;
};
void readBlocks(HostBlocks *out, SEXP blockPrecision, SEXP blockMean,
                SEXP blockUnits, SEXP blockDims, SEXP blockStart,
                R_xlen_t nParams);

// Everything a posterior wrapper reads: the model objects with priors, the
// parameter vector and, for a WithCov wrapper, the five block objects in
// their R order (RESSEL_BLOCK_SEXP_LIST); a NoCov wrapper passes null
// blockArgs and gets null blocks.
struct PosteriorArgs {
  HostModel model;
  HostBlocks hostBlocks;
  const double *params;
  int nParams;
  const Blocks *blocks;
};
void readPosteriorArgs(PosteriorArgs *out, SEXP params, const SEXP *modelArgs,
                       const SEXP *blockArgs);

}  // namespace ressel

#endif

// The model arguments travel as one run of plain arguments, always in this
// order. Every raw evaluator, step and sampler declares and forwards them
// through these macros so that the order is written down exactly once.
#ifndef RESSEL_MODEL_ARGS_H
#define RESSEL_MODEL_ARGS_H

// Arguments 1 to 27: the model without covariance blocks.
#define RESSEL_MODEL_ARGS                                                     \
  int *hits, int *misses, int *falseAlarms, int *correctRejections,           \
      int *setSize, int *levelIndex, double *effectWeight, int *designDims,   \
      int *levelsK, int *centerK, int *fixedK, int *levelsZ, int *centerZ,    \
      int *fixedZ, int *levelsG, int *centerG, int *fixedG, double igShape,   \
      double igRate, double priorMeanK, double priorVarK, double priorMeanZ,  \
      double priorVarZ, double priorMeanG, double priorVarG, int useZ,        \
      int modelType

#define RESSEL_MODEL_PASS                                                     \
  hits, misses, falseAlarms, correctRejections, setSize, levelIndex,          \
      effectWeight, designDims, levelsK, centerK, fixedK, levelsZ, centerZ,   \
      fixedZ, levelsG, centerG, fixedG, igShape, igRate, priorMeanK,          \
      priorVarK, priorMeanZ, priorVarZ, priorMeanG, priorVarG, useZ, modelType

// Arguments 28 to 33: the covariance-block group.
#define RESSEL_BLOCK_ARGS                                                     \
  int nCovBlocks, int *blockUnits, int *blockDims, int *blockStart,           \
      double *blockMean, double **blockPrecision

#define RESSEL_BLOCK_PASS                                                     \
  nCovBlocks, blockUnits, blockDims, blockStart, blockMean, blockPrecision

namespace ressel {

// The same run bundled for internal code. It only holds the caller's
// pointers, so building one costs nothing and it is safe across longjmp.
struct Model {
  const int *hits, *misses, *falseAlarms, *correctRejections, *setSize;
  const int *levelIndex;
  const double *effectWeight;
  const int *designDims;
  const int *levelsK, *centerK, *fixedK;
  const int *levelsZ, *centerZ, *fixedZ;
  const int *levelsG, *centerG, *fixedG;
  double igShape, igRate;
  double priorMeanK, priorVarK, priorMeanZ, priorVarZ, priorMeanG, priorVarG;
  int useZ, modelType;

  int nRows() const { return designDims[0]; }
  int nEffects() const { return designDims[1]; }
};

struct Blocks {
  int nCovBlocks;
  const int *blockUnits, *blockDims, *blockStart;
  const double *blockMean;
  double *const *blockPrecision;
};

}  // namespace ressel

#define RESSEL_MODEL_STRUCT ressel::Model{RESSEL_MODEL_PASS}
#define RESSEL_BLOCK_STRUCT ressel::Blocks{RESSEL_BLOCK_PASS}

#endif

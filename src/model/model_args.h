// The model arguments travel as one run of 27 plain arguments, always in the
// order of RESSEL_MODEL_FIELDS below; 26 of them are R objects (designDims
// is the dim attribute of levelIndex). That list is the only place the order
// is written: it generates the raw argument run (RESSEL_MODEL_ARGS / PASS),
// the bundled view (ressel::Model), the view expanded back into the run
// (RESSEL_MODEL_FROM_VIEW), and on the host side the R objects of the
// wrappers and their positions (model/model_host.h). The covariance-block
// group (arguments 28 to 33) has its own list, RESSEL_BLOCK_FIELDS.
//
// Who takes the run, by family of entry points:
//  - raw entry points (inst/include/Ressel.h): energies, gradients, the
//    likelihood and the steps on plain arrays, for native callers and the
//    samplers; they trust their inputs;
//  - internal NoCov twins (posterior/posterior.h, samplers/gibbs/steps.h): the same
//    without covariance blocks, for the sampler without blocks;
//  - host wrappers (entry_points.h): the .Call entry points of R code, which
//    check the 26 R objects before building the run;
//  - test-only wrappers (testing_host.cpp): R access to internals for the
//    tests and benchmarks.
// Ressel.h spells the run out, because it is the published header; a change
// here must be made there too.
#ifndef RESSEL_MODEL_ARGS_H
#define RESSEL_MODEL_ARGS_H

// X(ctx, kind, name) for every model argument, in order. kind says how it
// travels: IntArray and DoubleArray as pointers to R vectors, Dims as the
// pointer to levelIndex's dimensions (no R object of its own), Double and
// Int as values.
#define RESSEL_MODEL_FIELDS(X, ctx)                                           \
  X(ctx, IntArray, hits)                                                      \
  X(ctx, IntArray, misses)                                                    \
  X(ctx, IntArray, falseAlarms)                                               \
  X(ctx, IntArray, correctRejections)                                         \
  X(ctx, IntArray, setSize)                                                   \
  X(ctx, IntArray, levelIndex)                                                \
  X(ctx, DoubleArray, effectWeight)                                           \
  X(ctx, Dims, designDims)                                                    \
  X(ctx, IntArray, levelsK)                                                   \
  X(ctx, IntArray, centerK)                                                   \
  X(ctx, IntArray, fixedK)                                                    \
  X(ctx, IntArray, levelsZ)                                                   \
  X(ctx, IntArray, centerZ)                                                   \
  X(ctx, IntArray, fixedZ)                                                    \
  X(ctx, IntArray, levelsG)                                                   \
  X(ctx, IntArray, centerG)                                                   \
  X(ctx, IntArray, fixedG)                                                    \
  X(ctx, Double, igShape)                                                     \
  X(ctx, Double, igRate)                                                      \
  X(ctx, Double, priorMeanK)                                                  \
  X(ctx, Double, priorVarK)                                                   \
  X(ctx, Double, priorMeanZ)                                                  \
  X(ctx, Double, priorVarZ)                                                   \
  X(ctx, Double, priorMeanG)                                                  \
  X(ctx, Double, priorVarG)                                                   \
  X(ctx, Int, useZ)                                                           \
  X(ctx, Int, modelType)

// The model objects the likelihood reads, in the order of its entry points
// (LogLikelihood, RLogLikelihood, RPredictedProbabilities), but for
// designDims, which LogLikelihood takes after effectWeight and the
// wrappers read from the dim attribute of levelIndex.
#define RESSEL_LIKELIHOOD_FIELDS(X)                                           \
  X(hits) X(misses) X(falseAlarms) X(correctRejections) X(setSize)            \
  X(levelIndex) X(effectWeight) X(levelsK) X(levelsZ) X(levelsG) X(useZ)      \
  X(modelType)

// The covariance-block group, in order (blockPrecision is an array of
// pointers to the blocks' precision matrices).
#define RESSEL_BLOCK_FIELDS(X, ctx)                                           \
  X(ctx, Int, nCovBlocks)                                                     \
  X(ctx, IntArray, blockUnits)                                                \
  X(ctx, IntArray, blockDims)                                                 \
  X(ctx, IntArray, blockStart)                                                \
  X(ctx, DoubleArray, blockMean)                                              \
  X(ctx, MatrixArray, blockPrecision)

// Every generator below emits a leading comma per field; RESSEL_LIST drops
// the first one, so the lists fit between the caller's own commas.
#define RESSEL_LIST(...) RESSEL_LIST_(__VA_ARGS__)
#define RESSEL_LIST_(empty, ...) __VA_ARGS__

// Types of the raw run (what the C entry points take) and of the view.
#define RESSEL_RAW_IntArray int *
#define RESSEL_RAW_DoubleArray double *
#define RESSEL_RAW_Dims int *
#define RESSEL_RAW_Double double
#define RESSEL_RAW_Int int
#define RESSEL_RAW_MatrixArray double **
#define RESSEL_VIEW_IntArray const int *
#define RESSEL_VIEW_DoubleArray const double *
#define RESSEL_VIEW_Dims const int *
#define RESSEL_VIEW_Double double
#define RESSEL_VIEW_Int int
#define RESSEL_VIEW_MatrixArray double *const *
// A view member back as a raw argument: the raw entry points take non-const
// pointers but never write through them.
#define RESSEL_UNVIEW_IntArray(x) const_cast<int *>(x)
#define RESSEL_UNVIEW_DoubleArray(x) const_cast<double *>(x)
#define RESSEL_UNVIEW_Dims(x) const_cast<int *>(x)
#define RESSEL_UNVIEW_Double(x) x
#define RESSEL_UNVIEW_Int(x) x
#define RESSEL_UNVIEW_MatrixArray(x) const_cast<double **>(x)

#define RESSEL_GEN_ARG(ctx, kind, name) , RESSEL_RAW_##kind name
#define RESSEL_GEN_PASS(ctx, kind, name) , name
#define RESSEL_GEN_MEMBER(ctx, kind, name) RESSEL_VIEW_##kind name;
#define RESSEL_GEN_FROM_VIEW(view, kind, name) \
  , RESSEL_UNVIEW_##kind((view).name)
#define RESSEL_GEN_COUNT(ctx, kind, name) +1

// Arguments 1 to 27: the model without covariance blocks.
#define RESSEL_MODEL_ARGS RESSEL_LIST(RESSEL_MODEL_FIELDS(RESSEL_GEN_ARG, ~))
#define RESSEL_MODEL_PASS RESSEL_LIST(RESSEL_MODEL_FIELDS(RESSEL_GEN_PASS, ~))
// Arguments 28 to 33: the covariance-block group.
#define RESSEL_BLOCK_ARGS RESSEL_LIST(RESSEL_BLOCK_FIELDS(RESSEL_GEN_ARG, ~))
#define RESSEL_BLOCK_PASS RESSEL_LIST(RESSEL_BLOCK_FIELDS(RESSEL_GEN_PASS, ~))

// A view expanded into the raw argument run.
#define RESSEL_MODEL_FROM_VIEW(m) \
  RESSEL_LIST(RESSEL_MODEL_FIELDS(RESSEL_GEN_FROM_VIEW, m))
#define RESSEL_BLOCK_FROM_VIEW(b) \
  RESSEL_LIST(RESSEL_BLOCK_FIELDS(RESSEL_GEN_FROM_VIEW, b))

namespace ressel {

constexpr int kModelArgs = 0 RESSEL_MODEL_FIELDS(RESSEL_GEN_COUNT, ~);

// The same run bundled for internal code. It only holds the caller's
// pointers, so building one costs nothing and it is safe across longjmp.
struct Model {
  RESSEL_MODEL_FIELDS(RESSEL_GEN_MEMBER, ~)

  int nRows() const { return designDims[0]; }
  int nEffects() const { return designDims[1]; }
};

struct Blocks {
  RESSEL_BLOCK_FIELDS(RESSEL_GEN_MEMBER, ~)
};

}  // namespace ressel

#define RESSEL_MODEL_STRUCT ressel::Model{RESSEL_MODEL_PASS}
#define RESSEL_BLOCK_STRUCT ressel::Blocks{RESSEL_BLOCK_PASS}

#endif

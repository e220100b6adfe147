// The covariance-block state of a sampler run (the block sampler and the
// no-U-turn sampler with blocks): the block description read from R, the
// working means and precision matrices the block draws update, and the
// kept draws of both. Every pointer is into R objects or R_alloc storage,
// so nothing here needs destroying.
#ifndef RESSEL_BLOCK_STATE_H
#define RESSEL_BLOCK_STATE_H

#include <R.h>
#include <Rinternals.h>

namespace ressel {

// The block description as the sampler reads it from R. Every pointer is
// into R objects or R_alloc storage, so nothing here needs destroying.
struct BlockSetup {
  int B, maxBlockDim;
  const int *units, *dims, *start, *meanFree;
  int *nFree;
};

// Reads and checks nCovBlocks, blockUnits, blockDims, blockStart (0-based
// positions inside the nParams start values) and blockMeanFree, refuses a
// wishartDf that would fail the first Wishart draw, and counts the free
// means per block.
void readBlockSetup(BlockSetup *out, SEXP nCovBlocks, SEXP blockUnits,
                    SEXP blockDims, SEXP blockStart, SEXP blockMeanFree,
                    double wishartDf, R_xlen_t nParams);

// The same when the sampler runs without blocks as well: with nCovBlocks 0
// the other block objects are not read at all, so any placeholder will do.
void readBlockSetupIfAny(BlockSetup *out, SEXP nCovBlocks, SEXP blockUnits,
                         SEXP blockDims, SEXP blockStart, SEXP blockMeanFree,
                         double wishartDf, R_xlen_t nParams);

struct BlockState {
  double *mean;            // B x maxBlockDim, as blockMean
  double **precision;      // the B working d x d precision matrices
  double *meanChain;       // (B * maxBlockDim) x nKept kept means
  double **keptPrecision;  // per block the d x d x nKept kept matrices
};

// The state at the start, means 0 and precision matrices I, and the kept
// draws' storage: the mean chain goes into result[meanSlot] and the list of
// precision arrays into result[precisionSlot] (neither with meanSlot < 0).
// Returns the list holding the working matrices, protected: the caller
// unprotects it.
SEXP openBlockState(BlockState *out, const BlockSetup &setup, int nKept,
                    SEXP result, int meanSlot, int precisionSlot);

// Copies the current means and precision matrices into kept column k.
void keepBlockState(const BlockState &state, const BlockSetup &setup, int k);

}  // namespace ressel

#endif

// The covariance-block state's R side: the block description read and
// checked from R's objects, and the kept draws' storage allocated as R
// objects of the sampler's result.
#ifndef RESSEL_BLOCK_STATE_HOST_H
#define RESSEL_BLOCK_STATE_HOST_H

#include <R.h>
#include <Rinternals.h>

#include "samplers/blocks/block_state.h"

namespace ressel {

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

// The state at the start, means 0 and precision matrices I, and the kept
// draws' storage: the mean chain goes into result[meanSlot] and the list of
// precision arrays into result[precisionSlot] (neither with meanSlot < 0).
// Returns the list holding the working matrices, protected: the caller
// unprotects it.
SEXP openBlockState(BlockState *out, const BlockSetup &setup, int nKept,
                    SEXP result, int meanSlot, int precisionSlot);

}  // namespace ressel

#endif

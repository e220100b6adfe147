// Reading, checking and setting up the covariance-block state of a run
// from R's objects.
#include "samplers/blocks/block_state_host.h"

#include <cstring>

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"

namespace ressel {

// An integer matrix of B rows and at least minCols columns.
static const int *blockMatrix(SEXP x, const char *name, int B, int minCols) {
  if (TYPEOF(x) != INTSXP) fail("'%s' must be an integer matrix", name);
  int rows, cols;
  matrixDims(x, name, &rows, &cols);
  // Entry (b, j) is read at b + j * B, so the row count must be exactly B, while surplus columns
  // lie past every index used.
  if (rows != B || cols < minCols)
    fail("'%s' must have %d rows (one per block) and at least %d "
                 "columns, not %d x %d",
                 name, B, minCols, rows, cols);
  return INTEGER(x);
}

// The units and dims come first because the largest dim sets how many columns the two matrices
// need. The setup keeps pointers into the R vectors, so these must stay reachable while it is in
// use.
void readBlockSetup(BlockSetup *out, SEXP nCovBlocks, SEXP blockUnits,
                    SEXP blockDims, SEXP blockStart, SEXP blockMeanFree,
                    double wishartDf, R_xlen_t nParams) {
  const int B = intScalarAtLeast(nCovBlocks, "nCovBlocks", 0);
  const int *units = intVector(blockUnits, "blockUnits", B);
  const int *dims = intVector(blockDims, "blockDims", B);
  int maxDim = 0;
  for (int b = 0; b < B; ++b) {
    // An NA integer is R's smallest int, so it is refused here as well.
    if (units[b] < 1)
      fail("'blockUnits' must be at least 1 for every block (block %d has %d)",
           b + 1, units[b]);
    if (dims[b] < 1)
      fail("'blockDims' must be at least 1 for every block (block %d has %d)",
           b + 1, dims[b]);
    if (dims[b] > maxDim) maxDim = dims[b];
  }
  const int *start = blockMatrix(blockStart, "blockStart", B, maxDim);
  const int *meanFree = blockMatrix(blockMeanFree, "blockMeanFree", B, maxDim);

  for (int b = 0; b < B; ++b)
    for (int j = 0; j < dims[b]; ++j) {
      const int s = start[b + j * B];
      // The sum is widened first so that it cannot overflow int. With nParams 10 and 4 units,
      // start 6 covers positions 6..9 and passes, while 7 is refused.
      if (s < 0 || (R_xlen_t)s + units[b] > nParams)
        fail("'blockStart' places component %d of block %d at %d, but its %d "
             "units must lie inside 'startValues' (positions 0..%lld)",
             j + 1, b + 1, s, units[b], (long long)nParams - 1);
    }
  // The Wishart draw would refuse this only after the first step; there is
  // no reason to run that step.
  for (int b = 0; b < B; ++b)
    if (!(units[b] + wishartDf >= dims[b]))
      Rf_error("df lower than dimension in Wishart rng.");

  int *nFree = (int *)R_alloc(B > 0 ? B : 1, sizeof(int));
  for (int b = 0; b < B; ++b) {
    nFree[b] = 0;
    // Stops at the block's own dim: in a block narrower than maxDim the remaining columns are
    // padding.
    for (int j = 0; j < dims[b]; ++j)
      if (meanFree[b + j * B] != 0) ++nFree[b];
  }
  *out = BlockSetup{B, maxDim, units, dims, start, meanFree, nFree};
}

void readBlockSetupIfAny(BlockSetup *out, SEXP nCovBlocks, SEXP blockUnits,
                         SEXP blockDims, SEXP blockStart, SEXP blockMeanFree,
                         double wishartDf, R_xlen_t nParams) {
  // Zero blocks also give maxBlockDim 0, so loops over blocks do nothing and the mean size is 0,
  // which keeps the null pointers unread.
  if (intScalarAtLeast(nCovBlocks, "nCovBlocks", 0) == 0) {
    int *nFree = (int *)R_alloc(1, sizeof(int));
    *out = BlockSetup{0, 0, nullptr, nullptr, nullptr, nullptr, nFree};
    return;
  }
  readBlockSetup(out, nCovBlocks, blockUnits, blockDims, blockStart,
                 blockMeanFree, wishartDf, nParams);
}

// The caller must hold result protected throughout, since the kept chains are reachable only
// through it. With meanSlot negative the kept pointers stay null, so keepBlockState must not be
// called for a setup that has blocks.
SEXP openBlockState(BlockState *out, const BlockSetup &setup, int nKept,
                    SEXP result, int meanSlot, int precisionSlot) {
  const int B = setup.B, maxDim = setup.maxBlockDim;
  // The means come from R_alloc, so an error or interrupt leaves nothing
  // behind.
  const size_t meanSize = (size_t)B * maxDim;
  // The extra element keeps the request above zero bytes when there are no blocks.
  out->mean = (double *)R_alloc(meanSize + 1, sizeof(double));
  std::memset(out->mean, 0, (meanSize + 1) * sizeof(double));
  out->precision = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  out->keptPrecision = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  out->meanChain = nullptr;

  SEXP precisionChains = R_NilValue;
  if (meanSlot >= 0) {
    SEXP meanChain = Rf_allocMatrix(REALSXP, B * maxDim, nKept);
    // Storing the matrix in result at once protects it from the allocations that follow.
    SET_VECTOR_ELT(result, meanSlot, meanChain);
    out->meanChain = REAL(meanChain);
    precisionChains = Rf_allocVector(VECSXP, B);
    SET_VECTOR_ELT(result, precisionSlot, precisionChains);
  }
  // The working matrices are not returned; one list protects them all.
  SEXP working = PROTECT(Rf_allocVector(VECSXP, B));
  for (int b = 0; b < B; ++b) {
    const int d = setup.dims[b];
    SEXP P = Rf_allocMatrix(REALSXP, d, d);
    // Nothing allocates between creating P and storing it here, so P needs no PROTECT of its own.
    SET_VECTOR_ELT(working, b, P);
    out->precision[b] = REAL(P);
    std::memset(out->precision[b], 0, (size_t)d * d * sizeof(double));
    // Column-major diagonal: for d = 3 this sets elements 0, 4 and 8.
    for (int j = 0; j < d; ++j) out->precision[b][j + j * d] = 1.0;
    out->keptPrecision[b] = nullptr;
    if (meanSlot >= 0) {
      SEXP kept = alloc3Darray(REALSXP, d, d, nKept);
      SET_VECTOR_ELT(precisionChains, b, kept);
      out->keptPrecision[b] = REAL(kept);
    }
  }
  return working;
}

}  // namespace ressel

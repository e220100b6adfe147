// The covariance-block state of a sampler run (the block sampler and the
// no-U-turn sampler with blocks): the block description, the working means
// and precision matrices the block draws update, and the kept draws of
// both, as plain arrays; block_state_host.h reads them from R. Every
// pointer is into R objects or R_alloc storage, so nothing here needs
// destroying.
#ifndef RESSEL_BLOCK_STATE_H
#define RESSEL_BLOCK_STATE_H

namespace ressel {

// The block description. Every pointer is into R objects or R_alloc
// storage, so nothing here needs destroying.
struct BlockSetup {
  int B, maxBlockDim;
  const int *units, *dims, *start, *meanFree;
  int *nFree;
};

struct BlockState {
  double *mean;            // B x maxBlockDim, as blockMean
  double **precision;      // the B working d x d precision matrices
  double *meanChain;       // (B * maxBlockDim) x nKept kept means
  double **keptPrecision;  // per block the d x d x nKept kept matrices
};

// Copies the current means and precision matrices into kept column k.
void keepBlockState(const BlockState &state, const BlockSetup &setup, int k);

}  // namespace ressel

#endif

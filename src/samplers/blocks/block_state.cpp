// Keeping the covariance-block state of a run.
#include "samplers/blocks/block_state.h"

#include <cstring>

namespace ressel {

// Writes one draw at offset k times its size, per block for the precision matrices and whole for
// the means, so k counts from 0 and must stay below the allocated nKept.
void keepBlockState(const BlockState &state, const BlockSetup &setup, int k) {
  const int B = setup.B;
  for (int b = 0; b < B; ++b) {
    const size_t dd = (size_t)setup.dims[b] * setup.dims[b];
    std::memcpy(state.keptPrecision[b] + (size_t)k * dd, state.precision[b],
                dd * sizeof(double));
  }
  const size_t meanSize = (size_t)B * setup.maxBlockDim;
  if (meanSize > 0)
    std::memcpy(state.meanChain + (size_t)k * meanSize, state.mean,
                meanSize * sizeof(double));
}

}  // namespace ressel

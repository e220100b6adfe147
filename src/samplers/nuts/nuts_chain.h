// One chain of the no-U-turn sampler, warmup and sampling, on plain arrays:
// the host wrapper (nuts_host.cpp) reads the arguments and allocates every
// output; this driver runs the iterations and fills them.
//
// Warmup: the step size adapts by dual averaging in every warmup iteration;
// the metric is re-estimated at the end of each slow window (the first
// after initBuffer iterations, each next one twice as long, the last
// stretched to end termBuffer before the end of warmup), shrunk as
// (n / (n + w)) S + (w / (n + w)) T; after each update the step size is
// searched afresh and dual averaging restarts. Sampling uses the averaged
// step size. With blocks every iteration is one transition on the
// parameters under the current block state, then the block precision and
// mean draws of the block sampler.
//
// R's generator state is loaded and saved around each iteration, so the
// host's iteration hook (its interrupt check and progress callback) sees it
// saved. Scratch comes from R_alloc, so an error or interrupt may unwind
// through the run at any point.
#ifndef RESSEL_NUTS_CHAIN_H
#define RESSEL_NUTS_CHAIN_H

#include "model/model_args.h"
#include "posterior/posterior_core.h"
#include "samplers/blocks/block_state.h"
#include "samplers/nuts/local_updates.h"
#include "samplers/nuts/nuts_metric.h"
#include "samplers/nuts/nuts_settings.h"
#include "samplers/nuts/shift_moves.h"

namespace ressel {

struct NutsChain {
  // The run: N = nWarmup + nIterations iterations, every thin-th sampling
  // iteration kept (nKept).
  int nWarmup, nIterations, nKept, nParams, nRows;
  Model model;
  NutsSettings settings;
  BlockSetup blocks;  // B = 0 without covariance blocks
  double wishartDf;
  BlockState blockState;  // read and written only with blocks
  RowRanges ranges;       // the rows' ranges for the threads
  ShiftMoves shift;       // nDirections 0: no shift moves
  LocalUpdates local;     // nBlocks 0: no level updates

  // Outputs: the kept draws (nParams x nKept) and their log likelihoods;
  // per iteration (N) the transition's diagnostics.
  double *draws, *logLik, *acceptStat, *energy;
  int *treeDepth, *nLeapfrog, *divergent, *nReflections, *nRefractions;
  // The step size of sampling, the gradients spent in warmup (with the
  // start's evaluation, the curvature and the step-size search) and in
  // sampling, and the seconds of the whole run, of warmup and of sampling
  // (warmup + sampling = total), and, when profiled, of the metric and of
  // the evaluations (else NA).
  double stepSize, gradientsWarmup, gradientsSampling;
  double totalSeconds, warmupSeconds, samplingSeconds, metricSeconds,
      evaluationSeconds;
  double startEnergy;  // read when the run refused its start

  // Called with every iteration's number (from 1), before its draws.
  void (*beginIteration)(int iteration, void *context);
  void *context;
};

// Runs the chain from start (finite) with the initial metric in place,
// which the warmup adapts. False, with run.startEnergy set, when the
// start's energy is not finite: no trajectory can leave a point of zero
// density, so nothing ran.
bool runNutsChain(NutsChain &run, const double *start, NutsMetric &metric);

}  // namespace ressel

#endif

// The no-U-turn chain driver: warmup with step-size and metric adaptation,
// then sampling.
#include "samplers/nuts/nuts_chain.h"

#include <cmath>
#include <cstring>

#include <R.h>

#include "posterior/posterior_core.h"
#include "samplers/blocks/block_updates.h"
#include "samplers/nuts/nuts.h"
#include "samplers/nuts/nuts_adapt.h"
#include "samplers/nuts/nuts_curvature.h"

namespace ressel {

bool runNutsChain(NutsChain &run, const double *start, NutsMetric &metric) {
  const NutsClock::time_point began = NutsClock::now();
  const int n = run.nParams;
  const NutsSettings &s = run.settings;
  const int B = run.blocks.B;
  const Model &m = run.model;
  BlockState &state = run.blockState;

  // The target under the current block state (the block draws write the
  // means and precisions in place); none without blocks.
  const Blocks blocks{B, run.blocks.units, run.blocks.dims, run.blocks.start,
                      state.mean, state.precision};
  const Blocks *target = B > 0 ? &blocks : nullptr;
  const auto energyAt = [&](const double *q, double *ll, double *pred) {
    return energy(m, target, q, ll, pred);
  };
  const auto gradientAt = [&](const double *q, double *grad) {
    energyGradient(m, target, q, grad, n);
  };
  // The kernel's evaluation: the fast one (vector exp and log) unless the
  // settings ask for the exact bits, over the rows' fixed ranges (run.ranges
  // knows which). The mode search and the curvature keep the exact energy
  // and gradient.
  const auto energyGradientAt = [&](const double *q, double *ll, double *pred,
                                    double *grad) {
    return energyAndGradientRanges(m, target, q, ll, pred, grad, run.ranges);
  };
  typedef decltype(energyAt) Energy;
  typedef decltype(gradientAt) Gradient;
  typedef decltype(energyGradientAt) EnergyGradient;
  double gradients[2] = {0.0, 0.0};
  double warmupSeconds = -1.0;

  NutsWorkspace ws;
  initWorkspace(&ws, n, run.nRows, s.maxTreeDepth);
  NutsCounters counters{s.profile != 0, 0.0, 0.0, 0.0};
  NutsKernel<Energy, Gradient, EnergyGradient> kernel{
      energyAt, gradientAt, ws, metric, counters, s.maxDeltaH};
  kernel.energyGradientAt = &energyGradientAt;
  // The force cap (nuts.h) holds in sampling only: warmup's adaptation,
  // whose metric changes, sees the plain gradient.
  kernel.gradientCap = run.nWarmup == 0 ? s.gradientCap : 0.0;
  // Only the whole-display type has jumps, and the others without
  // attention walls; the rest keep the plain leapfrog.
  BoundaryPlanes planes;
  if (s.boundaries && hasBoundaries(run.model)) {
    initBoundaries(&planes, run.model, n);
    if (planes.nPlanes > 0) kernel.boundaries = &planes;
  }

  NutsPoint current;
  current.q = (double *)R_alloc(3 * (size_t)n, sizeof(double));
  current.g = current.q + n;
  current.mg = current.g + n;
  current.p = current.v = nullptr;
  std::memcpy(current.q, start, (size_t)n * sizeof(double));

  // Adaptation state.
  MetricWindows windows;
  windows.init(s, run.nWarmup, metric);
  const int nWindows = windows.nWindows;
  // The first warmup iterations only bring the chain to the bulk and the
  // step size near its scale, under a metric that the first window has not
  // yet fitted to the bulk; their trees may stop early (the draws kept
  // later do not depend on how warmup got there). A window whose estimate
  // becomes the sampling metric (the last) must see whole trees: short
  // ones explore less and understate the variances.
  int earlyEnd = 0;
  if (nWindows > 0 && s.earlyTreeDepth > 0 && s.earlyTreeDepth < s.maxTreeDepth)
    earlyEnd = s.earlyIterations >= 0 ? (s.earlyIterations < run.nWarmup ? s.earlyIterations
                                                                          : run.nWarmup)
                                      : (nWindows > 1 ? windows.ends[0]
                                                      : windows.slowStart - 1);
  DualAveraging dual;
  dual.init(s.adaptDelta, s.gamma, s.t0, s.kappa);
  double eps = s.stepSize;

  const int N = run.nWarmup + run.nIterations;
  NutsStats stats;
  for (int it = 1; it <= N; ++it) {
    run.beginIteration(it, run.context);
    const bool warmup = it <= run.nWarmup;
    GetRNGstate();
    // With blocks the block state changed since the last draw; without,
    // the draw's energy and gradient are still those of the target (until
    // sampling caps the force).
    const bool capNow = it == run.nWarmup + 1 && run.nWarmup > 0 && s.gradientCap > 0.0;
    if (capNow) kernel.gradientCap = s.gradientCap;
    if (B > 0 || it == 1 || capNow) kernel.evaluate(current);
    if (it == 1) {
      // No trajectory can leave a point of zero density: every weight
      // would be 0 and the chain would stay there without a warning.
      // The caller raises the error (this driver stays off the R
      // boundary); nothing has been drawn yet.
      if (!std::isfinite(current.energy)) {
        run.startEnergy = current.energy;
        PutRNGstate();
        return false;
      }
      if (s.initMetric == kInitCurvature) {
        counters.nGradients +=
            curvatureMetric(energyAt, gradientAt, run.model, start, run.nRows,
                            n > kDenseMaxParams, metric);
        // a capped force depends on the metric
        if (kernel.gradientCap > 0.0)
          kernel.evaluate(current);
        else
          applyInverse(metric, current.g, current.mg);
      }
      if (s.findStepSize) eps = kernel.findStepSize(current, eps);
      dual.restart(eps);
      // The start's evaluation, the curvature and the step-size search are
      // warmup's cost even without warmup iterations.
      if (run.nWarmup == 0) {
        gradients[0] = counters.nGradients;
        warmupSeconds = secondsSince(began);
      }
    }
    {
      // A transition draws from R's generator but raises no R error and is
      // not interrupted, so the range threads may live through it; blocks
      // above kSmallBlockDim allocate their scratch from R, which can.
      RowRanges single = run.ranges;
      single.threads = 1;
      const bool threaded = B == 0 || run.blocks.maxBlockDim <= kSmallBlockDim;
      const RangeThreads threads(threaded ? run.ranges : single);
      if (s.trajectory == kTrajectoryStatic)
        kernel.staticTransition(current, eps, s.nLeapfrog, s.jitter, stats);
      else
        kernel.transition(current, eps, it <= earlyEnd ? s.earlyTreeDepth : s.maxTreeDepth,
                          stats);
    }
    if (run.shift.nDirections > 0) {
      // The likelihood-flat shifts change the energy by their prior terms
      // only, and its gradient at their own positions.
      const double change = shiftSweep(run.shift, current.q, current.g);
      current.energy += change;
      stats.hamiltonian += change;
      kernel.timedInverse(current.g, current.mg);
    }
    if (run.local.nBlocks > 0) {
      // The level updates move the likelihood too: the point is evaluated
      // afresh (one gradient), and their row evaluations count as
      // gradients in proportion to the rows. The step size's adaptation
      // sees only the transition's acceptance.
      counters.nGradients += localSweep(run.local, m, current.q, warmup);
      kernel.evaluate(current);
    }
    run.acceptStat[it - 1] = stats.acceptStat;
    run.treeDepth[it - 1] = stats.treeDepth;
    run.nLeapfrog[it - 1] = stats.nLeapfrog;
    run.divergent[it - 1] = stats.divergent ? 1 : 0;
    run.energy[it - 1] = stats.hamiltonian;
    run.nReflections[it - 1] = stats.nReflections;
    run.nRefractions[it - 1] = stats.nRefractions;

    if (B > 0)
      updateBlocks(current.q, B, run.blocks.units, run.blocks.dims,
                   run.blocks.start, run.blocks.meanFree, run.blocks.nFree,
                   run.wishartDf, state.mean, state.precision);

    if (warmup) {
      if (s.adaptStepSize) eps = dual.learn(stats.acceptStat);
      if (windows.collecting(it)) windows.add(current.q, metric);
      if (windows.closes(it)) {
        windows.update(&metric, s);
        // The search must see the target as it stands: with blocks the
        // block draws above have changed it since the transition.
        if (B > 0)
          kernel.evaluate(current);
        else
          applyInverse(metric, current.g, current.mg);
        if (s.adaptStepSize) {
          eps = kernel.findStepSize(current, eps);
          dual.restart(eps);
        }
      }
      if (it == run.nWarmup) {
        // A window that closes warmup leaves the searched step size.
        if (s.adaptStepSize && dual.counter > 0) eps = dual.averaged();
        gradients[0] = counters.nGradients;
        warmupSeconds = secondsSince(began);
      }
    } else {
      const int sIt = it - run.nWarmup;
      if (sIt % s.thin == 0) {
        const int k = sIt / s.thin - 1;
        std::memcpy(run.draws + (size_t)k * n, current.q, (size_t)n * sizeof(double));
        run.logLik[k] = current.logLik;
        if (B > 0) keepBlockState(state, run.blocks, k);
      }
    }
    PutRNGstate();
  }
  gradients[1] = counters.nGradients - gradients[0];
  run.stepSize = eps;
  run.gradientsWarmup = gradients[0];
  run.gradientsSampling = gradients[1];
  run.totalSeconds = secondsSince(began);
  // A run without iterations has no sampling.
  run.warmupSeconds = warmupSeconds < 0.0 ? run.totalSeconds : warmupSeconds;
  run.samplingSeconds = run.totalSeconds - run.warmupSeconds;
  run.metricSeconds = s.profile ? counters.metricSeconds : NA_REAL;
  run.evaluationSeconds = s.profile ? counters.evalSeconds : NA_REAL;
  return true;
}

}  // namespace ressel

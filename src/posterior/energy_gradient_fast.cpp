// The fit's fast energy and gradient: the fused evaluation with the vector
// exp and log, four rows at a time, on processors with AVX2 and FMA (chosen
// at run time); elsewhere, and for an unknown model type, the exact one.

// The four-lane values never cross a call (everything they pass through is
// inlined into the AVX2 function), so GCC's notes on their calling
// convention without AVX do not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include <R.h>

#include <cmath>

#include "host/frame.h"
#include "support/vector_math.h"
#include "model/layout.h"
#include "model/row_pass.h"
#include "model/row_pass_fast.h"
#include "posterior/posterior_core.h"

namespace ressel {

namespace {

#if RESSEL_HAVE_AVX2_PATH
// The rows' log likelihood; their derivatives are added to T.
RESSEL_AVX2_TARGET double fastRows(const Model &m, const double *params,
                                   double *predicted, double *T,
                                   int rowBegin = 0, int rowEnd = -1) {
  FastRowPass rows{m, params, predicted, T, 0.0};
  rows.rowBegin = rowBegin;
  rows.rowEnd = rowEnd;
  const bool z = m.useZ != 0;
  switch (m.modelType) {
    case 0:
      z ? rows.run<0, true>() : rows.run<0, false>();
      break;
    case 1:
      z ? rows.run<1, true>() : rows.run<1, false>();
      break;
    default:
      z ? rows.run<2, true>() : rows.run<2, false>();
      break;
  }
  return rows.sum;
}

// The prior's terms (no covariance blocks) added to sum and returned, and
// their derivatives added to T, in one walk over the level blocks: the
// formulas of addLogPrior and addLogPriorGradient, with each block's sums
// taken once for both, in four lanes, and the blocks' logs four at a time.
RESSEL_AVX2_TARGET double fastLogPrior(const Model &m, const double *params, double sum,
                                       double *T) {
  const auto grandMean = [&](int k, double mean, double var) RESSEL_LAMBDA_INLINE {
    const double d = params[k] - mean;
    sum += -(d * d) / (2 * var);
    T[k] += -d / var;
  };
  grandMean(0, m.priorMeanK, m.priorVarK);
  if (m.useZ) grandMean(1, m.priorMeanZ, m.priorVarZ);
  grandMean(grandMeanG(m.useZ), m.priorMeanG, m.priorVarG);
  // The blocks' terms c log(x), four at a time (the last ones padded
  // with log 1).
  double logArg[4], logCoef[4];
  int pending = 0;
  const auto flushLogs = [&]() RESSEL_LAMBDA_INLINE {
    for (int j = pending; j < 4; ++j) {
      logArg[j] = 1.0;
      logCoef[j] = 0.0;
    }
    sum -= laneSum(loadV(logCoef, Quad{}) * vmath::logV(loadV(logArg, Quad{})));
    pending = 0;
  };
  const auto addLog = [&](double coef, double x) RESSEL_LAMBDA_INLINE {
    logCoef[pending] = coef;
    logArg[pending] = x;
    if (++pending == 4) flushLogs();
  };
  const auto block = [&](int family, int o, int n, int center, int fixed) RESSEL_LAMBDA_INLINE {
    if (n <= 0 || fixed || (family == FamilyZ && !m.useZ)) return;
    const double *x = params + o;
    double *t = T + o;
    Quad s4 = splat(0.0, Quad{}), m4 = s4;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
      const Quad v = loadV(x + k, Quad{});
      s4 += v * v;
      m4 += v;
    }
    double S = laneSum(s4), mean = laneSum(m4);
    for (; k < n; ++k) {
      S += x[k] * x[k];
      mean += x[k];
    }
    mean = center ? mean / n : 0.0;
    double f;
    if (center) {
      const double C = S - n * mean * mean;
      addLog(m.igShape + n / 2.0 - 0.5, m.igRate + C / 2);
      f = -((n * 0.5 + m.igShape) - 0.5) / (C * 0.5 + m.igRate);
    } else {
      addLog(m.igShape + n / 2.0, m.igRate + S / 2);
      f = -(n * 0.5 + m.igShape) / (0.5 * S + m.igRate);
    }
    const Quad f4 = splat(f, Quad{}), mean4 = splat(mean, Quad{});
    for (k = 0; k + 4 <= n; k += 4)
      storeV(t + k, loadV(t + k, Quad{}) + (loadV(x + k, Quad{}) - mean4) * f4);
    for (; k < n; ++k) t[k] += (x[k] - mean) * f;
  };
  forEachLevelBlock(m, block);
  if (pending > 0) flushLogs();
  return sum;
}

// The energy and gradient without covariance blocks.
RESSEL_AVX2_TARGET double fastEnergyGradient(const Model &m, const double *params,
                                             double *logLik, double *predicted,
                                             double *grad, double *T, int nParams) {
  int k = 0;
  for (; k + 4 <= nParams; k += 4) storeV(T + k, splat(0.0, Quad{}));
  for (; k < nParams; ++k) T[k] = 0.0;
  const double sum = fastRows(m, params, predicted, T);
  *logLik = sum;
  const double energy = -fastLogPrior(m, params, sum, T);
  for (k = 0; k + 4 <= nParams; k += 4) storeV(grad + k, -loadV(T + k, Quad{}));
  for (; k < nParams; ++k) grad[k] = -T[k];
  return energy;
}

// Whether the fast pass runs for this model on this processor.
bool fastEvaluation(const Model &m) {
  return vmath::haveAvx2Fma() && m.modelType >= 0 && m.modelType <= 2 &&
         m.nRows() >= 1;
}
#endif

}  // namespace

bool fastRowRangeAvailable(const Model &m) {
#if RESSEL_HAVE_AVX2_PATH
  return fastEvaluation(m);
#else
  (void)m;
  return false;
#endif
}

double fastRowRange(const Model &m, const double *params, double *predicted,
                    double *T, int rowBegin, int rowEnd) {
#if RESSEL_HAVE_AVX2_PATH
  return fastRows(m, params, predicted, T, rowBegin, rowEnd);
#else
  (void)m; (void)params; (void)predicted; (void)T; (void)rowBegin; (void)rowEnd;
  return 0.0;
#endif
}

double energyAndGradientFast(const Model &m, const Blocks *blocks,
                             const double *params, double *logLik,
                             double *predicted, double *grad, int nParams) {
#if RESSEL_HAVE_AVX2_PATH
  if (fastEvaluation(m)) {
    // as energyAndGradient, with the fast pass over the rows
    const void *vmax = vmaxget();
    double *T = RESSEL_SCRATCH(double, nParams);
    if (!blocks) {
      const double energy = fastEnergyGradient(m, params, logLik, predicted, grad, T, nParams);
      vmaxset(vmax);
      return energy;
    }
    for (int k = 0; k < nParams; ++k) T[k] = 0.0;
    const double sum = fastRows(m, params, predicted, T);
    *logLik = sum;
    const double energy = -addLogPrior(m, blocks, params, sum);
    addLogPriorGradient(m, blocks, params, T);
    for (int k = 0; k < nParams; ++k) grad[k] = -T[k];
    vmaxset(vmax);
    return energy;
  }
#endif
  return energyAndGradient(m, blocks, params, logLik, predicted, grad, nParams);
}

}  // namespace ressel

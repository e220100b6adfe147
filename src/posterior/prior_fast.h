// The prior for the fit's fast evaluation (energy_gradient_fast.cpp): its
// value and gradient without covariance blocks, in one walk, with the
// vector log. Only AVX2 + FMA functions include it.
#ifndef RESSEL_PRIOR_FAST_H
#define RESSEL_PRIOR_FAST_H

#include "model/fast_lookups.h"
#include "model/lanes.h"
#include "model/layout.h"
#include "model/model_args.h"
#include "posterior/prior.h"
#include "support/vector_math.h"

#if RESSEL_HAVE_AVX2_PATH

RESSEL_VECTOR_CODE_BEGIN

namespace ressel {

// The prior's terms (no covariance blocks) added to sum and returned, and
// their derivatives added to T, in one walk over the level blocks: the
// formulas of prior.h, as addLogPrior and addLogPriorGradient take them,
// with each block's sums taken once for both, in four lanes, and the
// blocks' logs four at a time.
RESSEL_AVX2_TARGET inline double fastLogPrior(const Model &m, const double *params, double sum,
                                       double *T) {
  const auto grandMean = [&](int k, double mean, double var) RESSEL_LAMBDA_INLINE {
    const GrandMeanPrior t = grandMeanPrior(params[k], mean, var);
    sum += t.value;
    T[k] += t.slope;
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
    if (!levelPriorApplies(m, family, n, fixed)) return;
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
    const LevelPrior term = levelPrior(m, n, center != 0, S, mean);
    addLog(term.coef, term.arg);
    const double f = term.slope();
    const Quad f4 = splat(f, Quad{}), mean4 = splat(mean, Quad{});
    for (k = 0; k + 4 <= n; k += 4)
      storeV(t + k, loadV(t + k, Quad{}) + (loadV(x + k, Quad{}) - mean4) * f4);
    for (; k < n; ++k) t[k] += (x[k] - mean) * f;
  };
  forEachLevelBlock(m, block);
  if (pending > 0) flushLogs();
  return sum;
}

}  // namespace ressel

RESSEL_VECTOR_CODE_END

#endif

#endif

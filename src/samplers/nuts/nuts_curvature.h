// The starting metric of the no-U-turn sampler from the curvature of the
// energy at its mode. Templated over the same energy and gradient callables
// as the kernel; scratch from R_alloc, released on return.
#ifndef RESSEL_NUTS_CURVATURE_H
#define RESSEL_NUTS_CURVATURE_H

#include <cmath>
#include <cstring>

#include <R.h>
#include <R_ext/Applic.h>
#include <Rinternals.h>

#include "model/model_args.h"
#include "posterior/curvature.h"
#include "samplers/nuts/nuts.h"
#include "samplers/nuts/nuts_adapt.h"
#include "samplers/nuts/metric_sparse.h"

namespace ressel {

// The energy and gradient as R's optimiser takes them.
template <class Energy, class Gradient>
struct Objective {
  const Energy &energyAt;
  const Gradient &gradientAt;
  double *predicted;
  double nGradients;

  static double value(int, double *x, void *ex) {
    Objective *o = static_cast<Objective *>(ex);
    double logLik;
    return o->energyAt(x, &logLik, o->predicted);
  }
  static void slope(int, double *x, double *g, void *ex) {
    Objective *o = static_cast<Objective *>(ex);
    o->gradientAt(x, g);
    o->nGradients += 1;
  }
};

// The inverse metric from the curvature at the mode: BFGS from the start on
// the exact gradient, then the Hessian by central differences of the
// gradient (2 nParams calls; a step of 0.01 straddles a capacity kink
// rather than reading its jump in slope as curvature), made positive
// definite by curvatureCovariance (dense) or clamped on its diagonal. The
// eigenvalues are kept at least 1 / (the largest prior variance of a grand
// mean), the least curvature those priors give, and at most 1e4. Returns
// the gradients spent; leaves the metric alone if the Hessian is unusable.
template <class Energy, class Gradient>
double curvatureMetric(const Energy &energyAt, const Gradient &gradientAt,
                       const Model &m, const double *start, int nRows,
                       bool limitedMemory, NutsMetric &metric) {
  const int n = metric.n;
  const void *vmax = vmaxget();
  double *x = (double *)R_alloc(4 * (size_t)n + 2 * (size_t)nRows + 1, sizeof(double));
  double *mode = x + n, *gp = mode + n, *gm = gp + n, *predicted = gm + n;
  std::memcpy(mode, start, (size_t)n * sizeof(double));
  int *mask = (int *)R_alloc(n, sizeof(int));
  for (int i = 0; i < n; ++i) mask[i] = 1;
  Objective<Energy, Gradient> objective{energyAt, gradientAt, predicted, 0.0};
  double fmin;
  int fnCount = 0, grCount = 0, failed = 0;
  if (!limitedMemory) {
    vmmin(n, mode, &fmin, Objective<Energy, Gradient>::value,
          Objective<Energy, Gradient>::slope, 1000, 0, mask, R_NegInf, 1e-10, 10,
          &objective, &fnCount, &grCount, &failed);
  } else {
    // BFGS keeps an n x n matrix; the limited-memory form does not.
    double *bounds = (double *)R_alloc(2 * (size_t)n, sizeof(double));
    for (int i = 0; i < 2 * n; ++i) bounds[i] = 0.0;
    int *nbd = mask;
    for (int i = 0; i < n; ++i) nbd[i] = 0;  // unbounded
    char message[60];
    lbfgsb(n, 10, mode, bounds, bounds + n, nbd, &fmin,
           Objective<Energy, Gradient>::value, Objective<Energy, Gradient>::slope,
           &failed, &objective, 1e7, 0.0, &fnCount, &grCount, 1000, message, 0, 10);
  }

  double lowest = 1.0 / (m.priorVarK > m.priorVarG ? m.priorVarK : m.priorVarG);
  if (m.useZ && 1.0 / m.priorVarZ < lowest) lowest = 1.0 / m.priorVarZ;
  if (!(lowest > 0.0) || !std::isfinite(lowest)) lowest = 1e-4;
  const double highest = 1e4, h = 0.01;
  if (metric.sparse) {
    // The arrowhead's pattern needs only a few gradient pairs.
    double *scratch = (double *)R_alloc(4 * (size_t)n, sizeof(double));
    const double spent =
        sparseCurvature(metric.sparse, gradientAt, m, mode, lowest, highest, scratch);
    sparseInverseDiagonal(*metric.sparse, metric.inverse);
    vmaxset(vmax);
    return objective.nGradients + spent;
  }
  double *H = metric.dense ? (double *)R_alloc((size_t)n * n, sizeof(double)) : nullptr;
  bool usable = true;
  std::memcpy(x, mode, (size_t)n * sizeof(double));
  for (int k = 0; k < n && usable; ++k) {
    centralDifferences(gradientAt, x, k, h, gp, gm);
    if (metric.dense) {
      for (int i = 0; i < n; ++i) H[i + (size_t)k * n] = centralCurvature(gp, gm, i, h);
    } else {
      const double c = std::fabs(centralCurvature(gp, gm, k, h));
      usable = std::isfinite(c);
      metric.factor[k] = 1.0 / (c < lowest ? lowest : (c > highest ? highest : c));
    }
  }
  if (metric.dense) {
    for (int j = 0; j < n; ++j)
      for (int i = j + 1; i < n; ++i) {
        const double a = 0.5 * (H[i + (size_t)j * n] + H[j + (size_t)i * n]);
        H[i + (size_t)j * n] = H[j + (size_t)i * n] = a;
      }
    // The factor's storage receives the candidate, so that a failure
    // leaves the metric as it was.
    usable = curvatureCovariance(H, n, lowest, highest, metric.factor);
  }
  if (usable) {
    std::memcpy(metric.inverse, metric.factor,
                (metric.dense ? (size_t)n * n : (size_t)n) * sizeof(double));
  }
  if (!factorMetric(&metric)) {
    // Cannot happen for clamped eigenvalues short of rounding; the identity
    // is always usable.
    const size_t size = metric.dense ? (size_t)n * n : (size_t)n;
    std::memset(metric.inverse, 0, size * sizeof(double));
    for (int i = 0; i < n; ++i) metric.inverse[metric.dense ? i + (size_t)i * n : i] = 1.0;
    factorMetric(&metric);
  }
  vmaxset(vmax);
  return objective.nGradients + 2.0 * n;
}

}  // namespace ressel

#endif

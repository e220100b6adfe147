// The energy's curvature by central differences of its gradient, for the
// starts of the warmups: the no-U-turn metric from the curvature at the
// mode (samplers/nuts/nuts_curvature.h) and the Metropolis proposal scales
// from the curvature at the start (R/tuning.R, through RCurvatureNoCov and
// RCurvatureWithCov).
#ifndef RESSEL_CURVATURE_H
#define RESSEL_CURVATURE_H

namespace ressel {

// The gradient at x + h e_k into gp and at x - h e_k into gm, x as it was
// afterwards: (gp - gm) / (2 h) is column k of the energy's Hessian.
template <class Gradient>
inline void centralDifferences(const Gradient &gradientAt, double *x, int k, double h,
                               double *gp, double *gm) {
  const double xk = x[k];
  x[k] = xk + h;
  gradientAt(x, gp);
  x[k] = xk - h;
  gradientAt(x, gm);
  x[k] = xk;
}

// Entry k of that column.
inline double centralCurvature(const double *gp, const double *gm, int i, double h) {
  return (gp[i] - gm[i]) / (2 * h);
}

}  // namespace ressel

#endif

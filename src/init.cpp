// Registration of the R-callable wrappers (entry_points.h) and of the raw
// entry points that other packages reach through
// R_GetCCallable("Ressel", name) (Ressel.h).
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "Ressel.h"
#include "entry_points.h"

namespace {

// The number of arguments of a wrapper, read off its declaration.
template <class... Args>
constexpr int arity(SEXP (*)(Args...)) {
  // The parameter pack is deduced from the function pointer's type, so the count follows the
  // declaration: RVectorMath, with three SEXP parameters, gives 3.
  return (int)sizeof...(Args);
}

}  // namespace

// The stringized name is what .Call looks up, so renaming a wrapper also renames it for the R
// code.
#define CALL(name) {#name, (DL_FUNC) & name, arity(&name)}

// The NULL row ends the table; R reads entries until it meets one.
static const R_CallMethodDef callMethods[] = {
    CALL(RLogLikelihood),
    CALL(RPredictedProbabilities),
    CALL(RLogPosteriorNoCov),
    CALL(RLogPosteriorWithCov),
    CALL(RgradLogPosteriorNoCov),
    CALL(RgradLogPosteriorWithCov),
    CALL(RConvergenceDiagnostics),
    CALL(QV2_GibbsSamplerNoCov),
    CALL(QV2_GibbsSampler),
    CALL(RNutsSampler),
    CALL(RCurvatureNoCov),
    CALL(RCurvatureWithCov),
    CALL(RWindowSchedule),
    CALL(RDualAveraging),
    CALL(RPooledMetric),
    CALL(QV2_rWishartR),
    CALL(QV2_rmvGaussianR),
    // Test-only.
    CALL(Ralloc3Darray),
    CALL(RgetListElement),
    CALL(RstdWishartFactor),
    CALL(RInvMatrixUpper),
    CALL(RQuadform),
    CALL(RLogisticForms),
    CALL(RVectorMath),
    CALL(REnergyGradientNoCov),
    CALL(REnergyGradientWithCov),
    CALL(RBoundaryTrajectory),
    CALL(RShiftMoves),
    {NULL, NULL, 0}};

// The cast to DL_FUNC drops the signature, so a caller in another package has to cast back to the
// exact type.
#define CCALLABLE(name) R_RegisterCCallable("Ressel", #name, (DL_FUNC) & name)

// R runs this when it loads the library and finds it by name, so the suffix must match the
// library's.
extern "C" void R_init_Ressel(DllInfo *dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  // With dynamic lookup off, a wrapper absent from callMethods can't be reached by its name as a
  // string.
  R_useDynamicSymbols(dll, FALSE);

  CCALLABLE(alloc3Darray);
  CCALLABLE(getListElement);
  CCALLABLE(LogLikelihood);
  CCALLABLE(QV2_rWishartC);
  CCALLABLE(std_rWishart_factor);
  CCALLABLE(QV2_rmvGaussianC);
  CCALLABLE(InvMatrixUpper);
  CCALLABLE(LogPosterior);
  CCALLABLE(gradLogPosterior);
  CCALLABLE(QV2_quadform);
  CCALLABLE(QV2_metrop);
  CCALLABLE(QV2_hybridMC);
}

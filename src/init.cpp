// Registration of the R-callable wrappers and of the raw entry points that
// other packages reach through R_GetCCallable("Ressel", name).
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "Ressel.h"

extern "C" {
SEXP RLogLikelihood(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                    SEXP, SEXP, SEXP);
SEXP RPredictedProbabilities(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP Ralloc3Darray(SEXP, SEXP, SEXP, SEXP);
SEXP RgetListElement(SEXP, SEXP);
SEXP QV2_rWishartR(SEXP, SEXP, SEXP);
SEXP QV2_rmvGaussianR(SEXP, SEXP);
SEXP RstdWishartFactor(SEXP, SEXP, SEXP);
SEXP RInvMatrixUpper(SEXP);
SEXP RLogPosteriorNoCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP RLogPosteriorWithCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP RgradLogPosteriorNoCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP RgradLogPosteriorWithCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP REnergyGradientNoCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP REnergyGradientWithCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP);
SEXP RQuadform(SEXP, SEXP, SEXP);
SEXP RLogisticForms(SEXP);
SEXP RVectorMath(SEXP, SEXP, SEXP);
SEXP QV2_GibbsSamplerNoCov(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QV2_GibbsSampler(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP RNutsSampler(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP);
// Internal, for the tests.
SEXP RBoundaryTrajectory(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
    SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// -- wrappers: declarations --
}

#define CALL(name, n) {#name, (DL_FUNC) & name, n}

static const R_CallMethodDef callMethods[] = {
    CALL(RLogLikelihood, 13),
    CALL(RPredictedProbabilities, 13),
    CALL(Ralloc3Darray, 4),
    CALL(RgetListElement, 2),
    CALL(QV2_rWishartR, 3),
    CALL(QV2_rmvGaussianR, 2),
    CALL(RstdWishartFactor, 3),
    CALL(RInvMatrixUpper, 1),
    CALL(RLogPosteriorNoCov, 27),
    CALL(RLogPosteriorWithCov, 32),
    CALL(RgradLogPosteriorNoCov, 27),
    CALL(RgradLogPosteriorWithCov, 32),
    CALL(REnergyGradientNoCov, 29),
    CALL(REnergyGradientWithCov, 34),
    CALL(RQuadform, 3),
    CALL(RLogisticForms, 1),
    CALL(RVectorMath, 3),
    CALL(QV2_GibbsSamplerNoCov, 39),
    CALL(QV2_GibbsSampler, 45),
    CALL(RNutsSampler, 39),
    CALL(RBoundaryTrajectory, 32),
    // -- wrappers: table --
    {NULL, NULL, 0}};

#define CCALLABLE(name) R_RegisterCCallable("Ressel", #name, (DL_FUNC) & name)

extern "C" void R_init_Ressel(DllInfo *dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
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
  // -- raw entry points --
}

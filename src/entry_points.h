// The R-callable wrappers (.Call), declared once for init.cpp, which
// registers them with the arities of these declarations, and for the files
// that define them, so that a definition that drifts from its declaration
// does not compile. Every wrapper checks its arguments, then calls the core
// on plain arrays; RESSEL_MODEL_SEXPS stands for the 26 R objects of the
// model arguments (model/model_host.h).
#ifndef RESSEL_ENTRY_POINTS_H
#define RESSEL_ENTRY_POINTS_H

#include <Rinternals.h>

#include "model/model_host.h"

extern "C" {

// Likelihood and predictions at a parameter vector (model/likelihood_host.cpp).
SEXP RLogLikelihood(SEXP params, SEXP hits, SEXP misses, SEXP falseAlarms,
                    SEXP correctRejections, SEXP setSize, SEXP levelIndex,
                    SEXP effectWeight, SEXP levelsK, SEXP levelsZ,
                    SEXP levelsG, SEXP useZ, SEXP modelType);
SEXP RPredictedProbabilities(SEXP params, SEXP hits, SEXP misses,
                             SEXP falseAlarms, SEXP correctRejections,
                             SEXP setSize, SEXP levelIndex, SEXP effectWeight,
                             SEXP levelsK, SEXP levelsZ, SEXP levelsG,
                             SEXP useZ, SEXP modelType);

// Energies and their gradients (posterior/posterior_host.cpp); the WithCov
// variants take the covariance blocks after the model arguments.
SEXP RLogPosteriorNoCov(SEXP params, RESSEL_MODEL_SEXPS);
SEXP RLogPosteriorWithCov(SEXP params, RESSEL_MODEL_SEXPS, SEXP blockPrecision,
                          SEXP blockMean, SEXP blockUnits, SEXP blockDims,
                          SEXP blockStart);
SEXP RgradLogPosteriorNoCov(SEXP params, RESSEL_MODEL_SEXPS);
SEXP RgradLogPosteriorWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                              SEXP blockPrecision, SEXP blockMean,
                              SEXP blockUnits, SEXP blockDims,
                              SEXP blockStart);

// Convergence diagnostics of kept draws (posterior/posterior_host.cpp).
SEXP RConvergenceDiagnostics(SEXP draws, SEXP strides, SEXP nVariables,
                             SEXP nIterations, SEXP nChains, SEXP quantityStart,
                             SEXP quantityParam, SEXP quantityCoef,
                             SEXP quantityTransform, SEXP tail);

// The samplers: whole chains (samplers/gibbs/sampler_nocov.cpp,
// samplers/gibbs/sampler_blocks.cpp, samplers/nuts/nuts_host.cpp).
SEXP QV2_GibbsSamplerNoCov(SEXP nIterations, SEXP startValues,
                           RESSEL_MODEL_SEXPS, SEXP stepSize,
                           SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
                           SEXP progressEvery, SEXP progressFun,
                           SEXP progressEnv, SEXP storePredicted,
                           SEXP useMetropolis, SEXP proposalSd, SEXP thin);
SEXP QV2_GibbsSampler(SEXP nIterations, SEXP startValues, SEXP nCovBlocks,
                      SEXP blockUnits, SEXP blockDims, SEXP blockStart,
                      SEXP blockMeanFree, RESSEL_MODEL_SEXPS, SEXP stepSize,
                      SEXP stepSizeRange, SEXP nLeapfrog, SEXP mass,
                      SEXP wishartDf, SEXP progressEvery, SEXP progressFun,
                      SEXP progressEnv, SEXP storePredicted,
                      SEXP useMetropolis, SEXP proposalSd, SEXP thin);
SEXP RNutsSampler(SEXP nWarmup, SEXP nIterations, SEXP startValues,
                  RESSEL_MODEL_SEXPS, SEXP nCovBlocks, SEXP blockUnits,
                  SEXP blockDims, SEXP blockStart, SEXP blockMeanFree,
                  SEXP wishartDf, SEXP settings, SEXP progressEvery,
                  SEXP progressFun, SEXP progressEnv);

// The diagonal of the energy's Hessian by central differences of the
// gradient (posterior/posterior_host.cpp).
SEXP RCurvatureNoCov(SEXP params, SEXP steps, RESSEL_MODEL_SEXPS);
SEXP RCurvatureWithCov(SEXP params, SEXP steps, RESSEL_MODEL_SEXPS, RESSEL_BLOCK_SEXPS);

// The warmup adaptation for R's warmups: the Metropolis kernel's schedule and
// dual averaging, the pooled warmup's metric
// (samplers/nuts/nuts_adapt_host.cpp).
SEXP RWindowSchedule(SEXP nWarmup, SEXP initBuffer, SEXP baseWindow, SEXP termBuffer);
SEXP RDualAveraging(SEXP state, SEXP acceptStat, SEXP start, SEXP factor, SEXP target);
SEXP RPooledMetric(SEXP draws, SEXP metrics);

// Random variates (variates/variates_host.cpp).
SEXP QV2_rWishartR(SEXP df, SEXP scal, SEXP inverse);
SEXP QV2_rmvGaussianR(SEXP mu, SEXP Sigma);

// Test-only: R access to internals that no R code of the package calls, for
// the tests and benchmarks (testing_host.cpp).
SEXP Ralloc3Darray(SEXP mode, SEXP nrow, SEXP ncol, SEXP nface);
SEXP RgetListElement(SEXP list, SEXP name);
SEXP RstdWishartFactor(SEXP nu, SEXP p, SEXP upper);
SEXP RInvMatrixUpper(SEXP A);
SEXP RQuadform(SEXP x, SEXP A, SEXP incx);
SEXP RLogisticForms(SEXP x);
SEXP RVectorMath(SEXP x, SEXP what, SEXP path);
SEXP REnergyGradientNoCov(SEXP params, RESSEL_MODEL_SEXPS, SEXP fused,
                          SEXP reps);
SEXP REnergyGradientWithCov(SEXP params, RESSEL_MODEL_SEXPS,
                            SEXP blockPrecision, SEXP blockMean,
                            SEXP blockUnits, SEXP blockDims, SEXP blockStart,
                            SEXP fused, SEXP reps);
SEXP RBoundaryTrajectory(SEXP x, SEXP p, RESSEL_MODEL_SEXPS,
                         SEXP inverseMetric, SEXP stepSize, SEXP nSteps,
                         SEXP boundaries);
SEXP RShiftMoves(SEXP x, RESSEL_MODEL_SEXPS, SEXP settings, SEXP nSweeps);
}

#endif

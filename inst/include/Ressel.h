/* Native interface of the Ressel package.
 *
 * Packages that link to Ressel (LinkingTo: Ressel) include this header and
 * fetch the entry points at run time, for example
 *
 *   typedef double (*LogLikelihood_t)(double *, int, int *, ...);
 *   LogLikelihood_t f = (LogLikelihood_t) R_GetCCallable("Ressel", "LogLikelihood");
 *
 * The model arguments run from hits to modelType (27 arguments; LogLikelihood
 * takes the 13 of them it reads) and, with covariance blocks, from
 * nCovBlocks to blockPrecision (6 more), always in the order spelled out
 * below.
 *
 * The raw entry points validate nothing: they rely on the layout of the
 * parameter vector and the invariants of the model arguments (level indices
 * within their blocks, set sizes of at least 1, block positions inside the
 * parameter vector). Matrices are column-major. The draws use R's generator
 * and leave GetRNGstate/PutRNGstate to the caller, except the two steps,
 * which bracket their own draws.
 */
#ifndef RESSEL_H
#define RESSEL_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host utilities: a 3-D result array and a list element by name, for native
 * code that builds or reads R results. */
SEXP alloc3Darray(SEXPTYPE mode, int nrow, int ncol, int nface);
SEXP getListElement(SEXP list, const char *name);

/* Likelihood: the binomial log likelihood of the condition table at a
 * parameter vector; writes every row's predicted hit and false-alarm
 * probabilities. */
double LogLikelihood(double *params, int nParams, int *hits, int *misses,
                     int *falseAlarms, int *correctRejections, int *setSize,
                     int *levelIndex, double *effectWeight, int *designDims,
                     int *levelsK, int *levelsZ, int *levelsG, int useZ,
                     int modelType, double *predicted);

/* Posterior with covariance blocks: the energy (minus the log posterior, up
 * to a constant) and its gradient, the potential of the samplers; and the
 * quadratic form of the block term. */
double LogPosterior(const double *params, int nParams, int *hits, int *misses,
                    int *falseAlarms, int *correctRejections, int *setSize,
                    int *levelIndex, double *effectWeight, int *designDims,
                    int *levelsK, int *centerK, int *fixedK, int *levelsZ,
                    int *centerZ, int *fixedZ, int *levelsG, int *centerG,
                    int *fixedG, double igShape, double igRate,
                    double priorMeanK, double priorVarK, double priorMeanZ,
                    double priorVarZ, double priorMeanG, double priorVarG,
                    int useZ, int modelType, int nCovBlocks, int *blockUnits,
                    int *blockDims, int *blockStart, double *blockMean,
                    double **blockPrecision, double *logLik, int maxBlockDim,
                    double *predicted);

void gradLogPosterior(const double *params, double *grad, int nParams,
                      int *hits, int *misses, int *falseAlarms,
                      int *correctRejections, int *setSize, int *levelIndex,
                      double *effectWeight, int *designDims, int *levelsK,
                      int *centerK, int *fixedK, int *levelsZ, int *centerZ,
                      int *fixedZ, int *levelsG, int *centerG, int *fixedG,
                      double igShape, double igRate, double priorMeanK,
                      double priorVarK, double priorMeanZ, double priorVarZ,
                      double priorMeanG, double priorVarG, int useZ,
                      int modelType, int nCovBlocks, int *blockUnits,
                      int *blockDims, int *blockStart, double *blockMean,
                      double **blockPrecision, int maxBlockDim);

double QV2_quadform(const double *x, const double *A, int n, int incx);

/* Steps with covariance blocks: one Metropolis or one hybrid Monte Carlo
 * transition of a chain's state, updated in place, for native samplers. */
void QV2_metrop(double *params, int nParams, int *hits, int *misses,
                int *falseAlarms, int *correctRejections, int *setSize,
                int *levelIndex, double *effectWeight, int *designDims,
                int *levelsK, int *centerK, int *fixedK, int *levelsZ,
                int *centerZ, int *fixedZ, int *levelsG, int *centerG,
                int *fixedG, double igShape, double igRate, double priorMeanK,
                double priorVarK, double priorMeanZ, double priorVarZ,
                double priorMeanG, double priorVarG, int useZ, int modelType,
                int nCovBlocks, int *blockUnits, int *blockDims,
                int *blockStart, double *blockMean, double **blockPrecision,
                double *logLik, int maxBlockDim, double *predicted,
                const double *proposalSd, double *energy);

void QV2_hybridMC(double *params, int nParams, double stepSize,
                  double stepSizeRange, int nLeapfrog, const double *mass,
                  int *hits, int *misses, int *falseAlarms,
                  int *correctRejections, int *setSize, int *levelIndex,
                  double *effectWeight, int *designDims, int *levelsK,
                  int *centerK, int *fixedK, int *levelsZ, int *centerZ,
                  int *fixedZ, int *levelsG, int *centerG, int *fixedG,
                  double igShape, double igRate, double priorMeanK,
                  double priorVarK, double priorMeanZ, double priorVarZ,
                  double priorMeanG, double priorVarG, int useZ, int modelType,
                  int nCovBlocks, int *blockUnits, int *blockDims,
                  int *blockStart, double *blockMean, double **blockPrecision,
                  double *logLik, int maxBlockDim, double *predicted,
                  double *energy);

/* Random variates and the matrix inverse: Wishart and multivariate-normal
 * draws and the inverse of a positive-definite matrix, for the block
 * updates of a sampler. */
void QV2_rWishartC(double df, double *scal, int n, int inverse);
double *std_rWishart_factor(double nu, int p, int upper, double *ans);
void QV2_rmvGaussianC(double *x, double *Sigma, int n);
int InvMatrixUpper(double *A, int n);

#ifdef __cplusplus
}
#endif

#endif /* RESSEL_H */

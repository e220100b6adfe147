/* Native interface of the Ressel package.
 *
 * Packages that link to Ressel (LinkingTo: Ressel) include this header and
 * fetch the entry points at run time, for example
 *
 *   typedef double (*LogLikelihood_t)(double *, int, int *, ...);
 *   LogLikelihood_t f = (LogLikelihood_t) R_GetCCallable("Ressel", "LogLikelihood");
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

/* Host utilities */
SEXP alloc3Darray(SEXPTYPE mode, int nrow, int ncol, int nface);
SEXP getListElement(SEXP list, const char *name);

/* Likelihood */
double LogLikelihood(double *params, int nParams, int *hits, int *misses,
                     int *falseAlarms, int *correctRejections, int *setSize,
                     int *levelIndex, double *effectWeight, int *designDims,
                     int *levelsK, int *levelsZ, int *levelsG, int useZ,
                     int modelType, double *predicted);

/* Posterior with covariance blocks */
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

/* Steps with covariance blocks */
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

/* Random variates and the matrix inverse */
void QV2_rWishartC(double df, double *scal, int n, int inverse);
double *std_rWishart_factor(double nu, int p, int upper, double *ans);
void QV2_rmvGaussianC(double *x, double *Sigma, int n);
int InvMatrixUpper(double *A, int n);

#ifdef __cplusplus
}
#endif

#endif /* RESSEL_H */

// Reading and checking the model arguments and the covariance blocks of the
// host wrappers.
#include "model/model_host.h"

#include <climits>

#include "host/check.h"
#include "host/frame.h"

namespace ressel {

// Reads levelIndex first, because its dim attribute gives nRows and nEffects, against which the
// lengths of the other vectors are checked. The plain view is filled next, then its values are
// checked, and a walk over the effects adds up the parameter positions into nParamsNeeded.
// checkParams compares the length of params with that total, so it must come after this function,
// and readBlocks needs the length of params in turn to place the blocks. readPosteriorArgs runs
// the three in this order.
void readModel(HostModel *out, const SEXP *a, bool withPriors) {
  using O = ModelObject;
  Model &m = out->m;
  // Clears every slot, so that without priors the centre and fixed pointers are null and the prior
  // values 0 instead of indeterminate.
  m = Model{};

  if (TYPEOF(a[O::levelIndex]) != INTSXP)
    fail("'levelIndex' must be an integer matrix, not of type %s",
         Rf_type2char(TYPEOF(a[O::levelIndex])));
  int nRows, nEffects;
  matrixDims(a[O::levelIndex], "levelIndex", &nRows, &nEffects);
  out->designDims[0] = nRows;
  out->designDims[1] = nEffects;
  // The view points into out itself, so out must outlive every use of m.
  m.designDims = out->designDims;
  m.levelIndex = INTEGER(a[O::levelIndex]);

  m.hits = countVector(a[O::hits], "hits", nRows);
  m.misses = countVector(a[O::misses], "misses", nRows);
  m.falseAlarms = countVector(a[O::falseAlarms], "falseAlarms", nRows);
  m.correctRejections =
      countVector(a[O::correctRejections], "correctRejections", nRows);
  m.setSize = intVector(a[O::setSize], "setSize", nRows);
  // The cast widens before multiplying: 50000 rows by 50000 effects is 2.5e9 elements, more than
  // an int holds.
  m.effectWeight = doubleVector(a[O::effectWeight], "effectWeight",
                                (R_xlen_t)nRows * nEffects);
  m.levelsK = intVector(a[O::levelsK], "levelsK", nEffects);
  m.levelsZ = intVector(a[O::levelsZ], "levelsZ", nEffects);
  m.levelsG = intVector(a[O::levelsG], "levelsG", nEffects);
  m.useZ = intScalar(a[O::useZ], "useZ");
  m.modelType = intScalar(a[O::modelType], "modelType");
  if (m.modelType < 0 || m.modelType > 2)
    fail("'modelType' must be 0, 1 or 2, not %d", m.modelType);

  if (withPriors) {
    m.centerK = flagVector(a[O::centerK], "centerK", nEffects);
    m.fixedK = flagVector(a[O::fixedK], "fixedK", nEffects);
    m.centerZ = flagVector(a[O::centerZ], "centerZ", nEffects);
    m.fixedZ = flagVector(a[O::fixedZ], "fixedZ", nEffects);
    m.centerG = flagVector(a[O::centerG], "centerG", nEffects);
    m.fixedG = flagVector(a[O::fixedG], "fixedG", nEffects);
    // A zero or negative scale gives an infinite or sign-flipped energy.
    m.igShape = positiveScalar(a[O::igShape], "igShape");
    m.igRate = positiveScalar(a[O::igRate], "igRate");
    m.priorMeanK = finiteScalar(a[O::priorMeanK], "priorMeanK");
    m.priorVarK = positiveScalar(a[O::priorVarK], "priorVarK");
    m.priorMeanZ = finiteScalar(a[O::priorMeanZ], "priorMeanZ");
    m.priorVarZ = positiveScalar(a[O::priorVarZ], "priorVarZ");
    m.priorMeanG = finiteScalar(a[O::priorMeanG], "priorMeanG");
    m.priorVarG = positiveScalar(a[O::priorVarG], "priorVarG");
  }

  for (int i = 0; i < nRows; ++i)
    if (m.setSize[i] < 1)
      fail("'setSize' must be at least 1 in every row (row %d has %d)", i + 1,
           m.setSize[i]);

  // Length of params: the likelihood walk skips Z blocks without useZ, the
  // prior walk steps over them anyway, so the prior walk can be longer.
  R_xlen_t likelihoodEnd = m.useZ ? 3 : 2, priorEnd = likelihoodEnd;
  // The order K, Z, G gives f its meaning below, where f == 1 is the Z family. Both totals already
  // count the grand means: three with useZ, otherwise two.
  const int *counts[3] = {m.levelsK, m.levelsZ, m.levelsG};
  const char *countNames[3] = {"levelsK", "levelsZ", "levelsG"};
  for (int j = 0; j < nEffects; ++j) {
    int bound = 0;  // smallest block the effect's level index must fit
    for (int f = 0; f < 3; ++f) {
      const int n = counts[f][j];
      if (n < 0)
        fail("'%s' must not be negative (effect %d has %d)", countNames[f],
             j + 1, n);
      // The prior walk steps over Z blocks even without attention, so with
      // priors a Z count under useZ 0 would shift every later block.
      if (withPriors && f == 1 && n > 0 && !m.useZ)
        fail("'levelsZ' must be 0 for every effect when 'useZ' is 0 (effect "
             "%d has %d)",
             j + 1, n);
      // Counted before the skip below. With useZ 0, no priors and one effect with counts 4, 3 and
      // 2, priorEnd reaches 11 but likelihoodEnd 8.
      priorEnd += n;
      if (n == 0 || (f == 1 && !m.useZ)) continue;
      likelihoodEnd += n;
      // One index column serves all the families of an effect, so its levels must fit the smallest
      // block: counts 4, 0 and 3 give a bound of 3.
      bound = (bound == 0 || n < bound) ? n : bound;
    }
    // An effect that enters no family has no block to index, so its levels may hold anything.
    if (bound == 0) continue;
    // The matrix is stored by column. An NA level is the smallest int and fails the lower bound.
    const int *level = m.levelIndex + (R_xlen_t)j * nRows;
    for (int i = 0; i < nRows; ++i)
      if (level[i] < 1 || level[i] > bound)
        fail("'levelIndex' must lie in 1..%d for effect %d (row %d has %d)",
             bound, j + 1, i + 1, level[i]);
  }
  out->nParamsNeeded = withPriors ? priorEnd : likelihoodEnd;
}

double *checkParams(SEXP params, const char *name, const HostModel &model) {
  double *p = doubleVectorAny(params, name);
  if (Rf_xlength(params) < model.nParamsNeeded)
    fail("'%s' has length %lld but the model layout needs %lld parameters",
         name, (long long)Rf_xlength(params), (long long)model.nParamsNeeded);
  // Callers keep the length as an int, as readModelAt does with its cast.
  if (Rf_xlength(params) > INT_MAX) fail("'%s' is too long", name);
  return p;
}

void readBlocks(HostBlocks *out, SEXP blockPrecision, SEXP blockMean,
                SEXP blockUnits, SEXP blockDims, SEXP blockStart,
                R_xlen_t nParams) {
  if (TYPEOF(blockPrecision) != VECSXP)
    fail("'blockPrecision' must be a list of precision matrices");
  const int B = Rf_length(blockPrecision);
  int *units = intVector(blockUnits, "blockUnits", B);
  int *dims = intVector(blockDims, "blockDims", B);
  int maxDim = 0;
  for (int b = 0; b < B; ++b) {
    if (units[b] < 0)
      fail("'blockUnits' must not be negative (block %d has %d)", b + 1,
           units[b]);
    // A block without units may have dimension 0.
    if (dims[b] < 0 || (units[b] > 0 && dims[b] < 1))
      fail("'blockDims' must be at least 1 for a block with units (block %d "
           "has %d)",
           b + 1, dims[b]);
    // Blocks without units count here too, so they can widen the matrices required below.
    if (dims[b] > maxDim) maxDim = dims[b];
  }

  int rows, cols;
  if (TYPEOF(blockMean) != REALSXP) fail("'blockMean' must be a double matrix");
  matrixDims(blockMean, "blockMean", &rows, &cols);
  if (rows != B || cols < maxDim)
    fail("'blockMean' must have %d rows and at least %d columns", B, maxDim);
  if (TYPEOF(blockStart) != INTSXP)
    fail("'blockStart' must be an integer matrix");
  matrixDims(blockStart, "blockStart", &rows, &cols);
  if (rows != B || cols < maxDim)
    fail("'blockStart' must have %d rows and at least %d columns", B, maxDim);

  const int *start = INTEGER(blockStart);
  for (int b = 0; b < B; ++b)
    for (int d = 0; d < dims[b] && units[b] > 0; ++d) {
      const int s = start[b + d * B];
      // Positions count from 0. With 10 parameters and 4 units, a start of 6 fills 6 to 9 and
      // passes, while 7 would end at 11 and fails. The sum is widened so that it cannot overflow
      // an int.
      if (s < 0 || (R_xlen_t)s + units[b] > nParams)
        fail("'blockStart' places component %d of block %d at %d, but its %d "
             "units must lie inside 'params' (positions 0..%lld)",
             d + 1, b + 1, s, units[b], (long long)nParams - 1);
    }

  // R reclaims this memory when the .Call ends, also after an error, so nothing frees it. The
  // matrices are not copied: the entries point into the R objects, which must stay alive while the
  // view is used.
  double **matrices = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  for (int b = 0; b < B; ++b) {
    SEXP P = VECTOR_ELT(blockPrecision, b);
    // No checked dimension is negative, so an element that is not a double matrix keeps -1 and
    // fails the comparison below.
    int r = -1, c = -1;
    if (TYPEOF(P) == REALSXP) {
      SEXP dim = Rf_getAttrib(P, R_DimSymbol);
      if (TYPEOF(dim) == INTSXP && Rf_length(dim) == 2) {
        r = INTEGER(dim)[0];
        c = INTEGER(dim)[1];
      }
    }
    if (r != dims[b] || c != dims[b])
      fail("'blockPrecision' element %d must be a %d x %d double matrix", b + 1,
           dims[b], dims[b]);
    matrices[b] = REAL(P);
  }

  // The initialiser follows the order of RESSEL_BLOCK_FIELDS, not the order in which R passes the
  // objects.
  out->b = Blocks{B, units, dims, start, REAL(blockMean), matrices};
  out->maxBlockDim = maxDim;
}

double *readModelAt(HostModel *out, const SEXP *args, SEXP x, const char *name, int *n) {
  readModel(out, args, true);
  double *p = checkParams(x, name, *out);
  *n = (int)Rf_xlength(x);
  return p;
}

void readPosteriorArgs(PosteriorArgs *out, SEXP params, const SEXP *modelArgs,
                       const SEXP *blockArgs) {
  out->params = readModelAt(&out->model, modelArgs, params, "params", &out->nParams);
  // Null blocks tell the caller that there is no covariance group; hostBlocks is then left unset
  // and must not be read.
  out->blocks = nullptr;
  if (!blockArgs) return;
  readBlocks(&out->hostBlocks, blockArgs[0], blockArgs[1], blockArgs[2],
             blockArgs[3], blockArgs[4], out->nParams);
  out->blocks = &out->hostBlocks.b;
}

}  // namespace ressel

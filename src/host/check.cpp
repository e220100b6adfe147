#include "host/check.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "host/frame.h"

namespace ressel {

void fail(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Rf_error("%s", buf);
}

static const char *typeName(SEXP x) { return Rf_type2char(TYPEOF(x)); }

int *intVectorAny(SEXP x, const char *name) {
  if (TYPEOF(x) != INTSXP)
    fail("'%s' must be an integer vector, not of type %s", name, typeName(x));
  return INTEGER(x);
}

double *doubleVectorAny(SEXP x, const char *name) {
  if (TYPEOF(x) != REALSXP)
    fail("'%s' must be a double vector, not of type %s", name, typeName(x));
  return REAL(x);
}

int *intVector(SEXP x, const char *name, R_xlen_t length) {
  int *p = intVectorAny(x, name);
  if (Rf_xlength(x) != length)
    fail("'%s' must have length %lld, not %lld", name, (long long)length,
         (long long)Rf_xlength(x));
  return p;
}

double *doubleVector(SEXP x, const char *name, R_xlen_t length) {
  double *p = doubleVectorAny(x, name);
  if (Rf_xlength(x) != length)
    fail("'%s' must have length %lld, not %lld", name, (long long)length,
         (long long)Rf_xlength(x));
  return p;
}

double doubleScalar(SEXP x, const char *name) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) < 1)
    fail("'%s' must be a double value", name);
  return REAL(x)[0];
}

// A double as R prints it, for messages: NA, NaN, Inf and -Inf by name.
static const char *describeDouble(double v, char *buf, size_t size) {
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  std::snprintf(buf, size, "%.15g", v);
  return buf;
}

int intScalar(SEXP x, const char *name) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP && TYPEOF(x) != LGLSXP) ||
      Rf_xlength(x) < 1)
    fail("'%s' must be a single number", name);
  // Coercion would turn these into NA with a warning that hides the cause.
  if (TYPEOF(x) == REALSXP) {
    const double d = REAL(x)[0];
    char buf[32];
    if (d > INT_MAX)
      fail("'%s' is too large (%s; the largest accepted value is %d)", name,
           describeDouble(d, buf, sizeof buf), INT_MAX);
    if (d < -INT_MAX)
      fail("'%s' is too small (%s; the smallest accepted value is %d)", name,
           describeDouble(d, buf, sizeof buf), -INT_MAX);
  }
  const int v = Rf_asInteger(x);
  if (v == NA_INTEGER) fail("'%s' must not be NA", name);
  return v;
}

int intScalarAtLeast(SEXP x, const char *name, int lowest) {
  const int v = intScalar(x, name);
  if (v < lowest) fail("'%s' must be at least %d, not %d", name, lowest, v);
  return v;
}

double finiteScalar(SEXP x, const char *name) {
  const double v = doubleScalar(x, name);
  char buf[32];
  if (!std::isfinite(v))
    fail("'%s' must be a finite number, not %s", name,
         describeDouble(v, buf, sizeof buf));
  return v;
}

double positiveScalar(SEXP x, const char *name) {
  const double v = doubleScalar(x, name);
  char buf[32];
  if (!(std::isfinite(v) && v > 0))
    fail("'%s' must be a finite positive number, not %s", name,
         describeDouble(v, buf, sizeof buf));
  return v;
}

void checkFinite(const double *x, R_xlen_t length, const char *name) {
  char buf[32];
  for (R_xlen_t i = 0; i < length; ++i)
    if (!std::isfinite(x[i]))
      fail("'%s' must be finite (element %lld is %s)", name,
           (long long)i + 1, describeDouble(x[i], buf, sizeof buf));
}

int *countVector(SEXP x, const char *name, R_xlen_t length) {
  intVectorAny(x, name);
  // A factor or another classed integer vector holds codes, not counts.
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (cls != R_NilValue)
    fail("'%s' must be a plain integer vector, not an object of class %s",
         name,
         TYPEOF(cls) == STRSXP && Rf_length(cls) > 0
             ? R_CHAR(STRING_ELT(cls, 0))
             : "unknown");
  int *p = intVector(x, name, length);
  for (R_xlen_t i = 0; i < length; ++i) {
    if (p[i] == NA_INTEGER)
      fail("'%s' must not be NA (row %lld)", name, (long long)i + 1);
    if (p[i] < 0)
      fail("'%s' must not be negative (row %lld has %d)", name,
           (long long)i + 1, p[i]);
  }
  return p;
}

int *flagVector(SEXP x, const char *name, R_xlen_t length) {
  int *p = intVector(x, name, length);
  for (R_xlen_t i = 0; i < length; ++i)
    if (p[i] != 0 && p[i] != 1) {
      if (p[i] == NA_INTEGER)
        fail("'%s' must be 0 or 1 for every effect (effect %lld has NA)",
             name, (long long)i + 1);
      fail("'%s' must be 0 or 1 for every effect (effect %lld has %d)", name,
           (long long)i + 1, p[i]);
    }
  return p;
}

void checkFunction(SEXP x, const char *name) {
  if (!Rf_isFunction(x)) fail("'%s' must be a function", name);
}

void checkEnvironment(SEXP x, const char *name) {
  if (!Rf_isEnvironment(x)) fail("'%s' must be an environment", name);
}

void matrixDims(SEXP x, const char *name, int *rows, int *cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_length(dim) != 2)
    fail("'%s' must be a matrix", name);
  *rows = INTEGER(dim)[0];
  *cols = INTEGER(dim)[1];
}

void readModel(HostModel *out, const SEXP *a, bool withPriors) {
  enum {
    HITS, MISSES, FALSE_ALARMS, CORRECT_REJECTIONS, SET_SIZE, LEVEL_INDEX,
    EFFECT_WEIGHT, LEVELS_K, CENTER_K, FIXED_K, LEVELS_Z, CENTER_Z, FIXED_Z,
    LEVELS_G, CENTER_G, FIXED_G, IG_SHAPE, IG_RATE, PRIOR_MEAN_K, PRIOR_VAR_K,
    PRIOR_MEAN_Z, PRIOR_VAR_Z, PRIOR_MEAN_G, PRIOR_VAR_G, USE_Z, MODEL_TYPE
  };
  Model &m = out->m;
  m = Model{};

  if (TYPEOF(a[LEVEL_INDEX]) != INTSXP)
    fail("'levelIndex' must be an integer matrix, not of type %s",
         typeName(a[LEVEL_INDEX]));
  int nRows, nEffects;
  matrixDims(a[LEVEL_INDEX], "levelIndex", &nRows, &nEffects);
  out->designDims[0] = nRows;
  out->designDims[1] = nEffects;
  m.designDims = out->designDims;
  m.levelIndex = INTEGER(a[LEVEL_INDEX]);

  m.hits = countVector(a[HITS], "hits", nRows);
  m.misses = countVector(a[MISSES], "misses", nRows);
  m.falseAlarms = countVector(a[FALSE_ALARMS], "falseAlarms", nRows);
  m.correctRejections =
      countVector(a[CORRECT_REJECTIONS], "correctRejections", nRows);
  m.setSize = intVector(a[SET_SIZE], "setSize", nRows);
  m.effectWeight = doubleVector(a[EFFECT_WEIGHT], "effectWeight",
                                (R_xlen_t)nRows * nEffects);
  m.levelsK = intVector(a[LEVELS_K], "levelsK", nEffects);
  m.levelsZ = intVector(a[LEVELS_Z], "levelsZ", nEffects);
  m.levelsG = intVector(a[LEVELS_G], "levelsG", nEffects);
  m.useZ = intScalar(a[USE_Z], "useZ");
  m.modelType = intScalar(a[MODEL_TYPE], "modelType");
  if (m.modelType < 0 || m.modelType > 2)
    fail("'modelType' must be 0, 1 or 2, not %d", m.modelType);

  if (withPriors) {
    m.centerK = flagVector(a[CENTER_K], "centerK", nEffects);
    m.fixedK = flagVector(a[FIXED_K], "fixedK", nEffects);
    m.centerZ = flagVector(a[CENTER_Z], "centerZ", nEffects);
    m.fixedZ = flagVector(a[FIXED_Z], "fixedZ", nEffects);
    m.centerG = flagVector(a[CENTER_G], "centerG", nEffects);
    m.fixedG = flagVector(a[FIXED_G], "fixedG", nEffects);
    // A zero or negative scale gives an infinite or sign-flipped energy.
    m.igShape = positiveScalar(a[IG_SHAPE], "igShape");
    m.igRate = positiveScalar(a[IG_RATE], "igRate");
    m.priorMeanK = finiteScalar(a[PRIOR_MEAN_K], "priorMeanK");
    m.priorVarK = positiveScalar(a[PRIOR_VAR_K], "priorVarK");
    m.priorMeanZ = finiteScalar(a[PRIOR_MEAN_Z], "priorMeanZ");
    m.priorVarZ = positiveScalar(a[PRIOR_VAR_Z], "priorVarZ");
    m.priorMeanG = finiteScalar(a[PRIOR_MEAN_G], "priorMeanG");
    m.priorVarG = positiveScalar(a[PRIOR_VAR_G], "priorVarG");
  }

  for (int i = 0; i < nRows; ++i)
    if (m.setSize[i] < 1)
      fail("'setSize' must be at least 1 in every row (row %d has %d)", i + 1,
           m.setSize[i]);

  // Length of params: the likelihood walk skips Z blocks without useZ, the
  // prior walk steps over them anyway, so the prior walk can be longer.
  R_xlen_t likelihoodEnd = m.useZ ? 3 : 2, priorEnd = likelihoodEnd;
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
      priorEnd += n;
      if (n == 0 || (f == 1 && !m.useZ)) continue;
      likelihoodEnd += n;
      bound = (bound == 0 || n < bound) ? n : bound;
    }
    if (bound == 0) continue;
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
    if (dims[b] < 0 || (units[b] > 0 && dims[b] < 1))
      fail("'blockDims' must be at least 1 for a block with units (block %d "
           "has %d)",
           b + 1, dims[b]);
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
      if (s < 0 || (R_xlen_t)s + units[b] > nParams)
        fail("'blockStart' places component %d of block %d at %d, but its %d "
             "units must lie inside 'params' (positions 0..%lld)",
             d + 1, b + 1, s, units[b], (long long)nParams - 1);
    }

  double **matrices = (double **)R_alloc(B > 0 ? B : 1, sizeof(double *));
  for (int b = 0; b < B; ++b) {
    SEXP P = VECTOR_ELT(blockPrecision, b);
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

  out->b = Blocks{B, units, dims, start, REAL(blockMean), matrices};
  out->maxBlockDim = maxDim;
}

}  // namespace ressel

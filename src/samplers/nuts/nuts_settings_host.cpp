// Reading and checking the no-U-turn sampler's settings list and the
// shift moves given there.
#include "samplers/nuts/nuts_settings_host.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Ressel.h"
#include "host/check.h"
#include "host/frame.h"
#include "model/layout.h"
#include "samplers/nuts/nuts_adapt.h"

namespace ressel {

namespace {

const char *const kSettingNames[] = {
    "stepSize",    "findStepSize",  "maxTreeDepth", "adaptDelta",
    "metric",      "inverseMetric", "adaptStepSize", "adaptMetric",
    "initBuffer",  "baseWindow",    "termBuffer",   "shrinkWeight",
    "shrinkTarget", "shrinkScale",  "divergenceThreshold", "thin",
    "gamma",       "t0",            "kappa",        "profile",
    "trajectory",  "nLeapfrog",     "stepSizeJitter", "boundaries",
    "threads", "exact", "gradientCap", "shiftMoves", "shiftOverrelax",
    "sparseMetric", "earlyTreeDepth", "earlyIterations", "localUpdates",
    "localJointCorrelation", "localState"};

// Without an inverseMetric setting the metric starts from the curvature at
// the mode: on the 320-row design that gave 2.2 times the minimum bulk ESS
// per second of the identity start (157 against 72 per second, 4 chains of
// 1000 draws, warmup and the mode search included), mostly through a
// warmup of a fifth of the gradients.
constexpr int kInitDefault = kInitCurvature;

struct SettingName {
  char text[96];
  explicit SettingName(const char *name) {
    std::snprintf(text, sizeof text, "settings$%s", name);
  }
};

SEXP entry(SEXP settings, const char *name) {
  return getListElement(settings, name);
}

double settingDouble(SEXP settings, const char *name, double byDefault) {
  SEXP x = entry(settings, name);
  if (x == R_NilValue) return byDefault;
  const SettingName label(name);
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || Rf_xlength(x) != 1)
    fail("'%s' must be a single number", label.text);
  const double v = Rf_asReal(x);
  if (!std::isfinite(v)) fail("'%s' must be a finite number", label.text);
  return v;
}

int settingInt(SEXP settings, const char *name, int byDefault, int lowest) {
  SEXP x = entry(settings, name);
  if (x == R_NilValue) return byDefault;
  const SettingName label(name);
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) ||
      Rf_xlength(x) != 1)
    fail("'%s' must be a single whole number", label.text);
  const double v = Rf_asReal(x);
  if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9)
    fail("'%s' must be a single whole number", label.text);
  if (v < lowest) fail("'%s' must be at least %d, not %d", label.text, lowest, (int)v);
  return (int)v;
}

int settingFlag(SEXP settings, const char *name, int byDefault) {
  const int v = settingInt(settings, name, byDefault, 0);
  if (v > 1) fail("'settings$%s' must be 0 or 1, not %d", name, v);
  return v;
}

// Index of the entry's string among choices.
int settingChoice(SEXP settings, const char *name, const char *const *choices,
                  int nChoices, int byDefault) {
  SEXP x = entry(settings, name);
  if (x == R_NilValue) return byDefault;
  if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 1 && STRING_ELT(x, 0) != NA_STRING) {
    const char *s = R_CHAR(STRING_ELT(x, 0));
    for (int k = 0; k < nChoices; ++k)
      if (std::strcmp(s, choices[k]) == 0) return k;
  }
  char list[128] = "";
  for (int k = 0; k < nChoices; ++k) {
    std::strncat(list, k == 0 ? "\"" : (k + 1 == nChoices ? " or \"" : ", \""),
                 sizeof list - std::strlen(list) - 1);
    std::strncat(list, choices[k], sizeof list - std::strlen(list) - 1);
    std::strncat(list, "\"", sizeof list - std::strlen(list) - 1);
  }
  fail("'settings$%s' must be %s", name, list);
}

}  // namespace

void readNutsSettings(NutsSettings *s, SEXP *inverseMetric, SEXP settings,
                      int nParams) {
  if (settings != R_NilValue) {
    if (TYPEOF(settings) != VECSXP) fail("'settings' must be a named list");
    const R_xlen_t len = Rf_xlength(settings);
    SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
    if (len > 0 && TYPEOF(names) != STRSXP) fail("'settings' must be a named list");
    for (R_xlen_t i = 0; i < len; ++i) {
      const char *nm = R_CHAR(STRING_ELT(names, i));
      bool known = false;
      for (const char *k : kSettingNames) known = known || std::strcmp(nm, k) == 0;
      if (!known) fail("'settings' has an unknown entry '%s'", nm);
      for (R_xlen_t j = 0; j < i; ++j)
        if (std::strcmp(nm, R_CHAR(STRING_ELT(names, j))) == 0)
          fail("'settings' has the entry '%s' more than once", nm);
    }
  }
  s->stepSize = settingDouble(settings, "stepSize", 0.1);
  if (!(s->stepSize > 0.0))
    fail("'settings$stepSize' must be positive, not %g", s->stepSize);
  s->findStepSize = settingFlag(settings, "findStepSize", 0);
  s->maxTreeDepth = settingInt(settings, "maxTreeDepth", 10, 1);
  if (s->maxTreeDepth > 30)
    fail("'settings$maxTreeDepth' must be at most 30, not %d", s->maxTreeDepth);
  s->earlyTreeDepth = settingInt(settings, "earlyTreeDepth", 0, 0);
  if (s->earlyTreeDepth > 30)
    fail("'settings$earlyTreeDepth' must be at most 30, not %d", s->earlyTreeDepth);
  s->earlyIterations = settingInt(settings, "earlyIterations", -1, -1);
  s->adaptDelta = settingDouble(settings, "adaptDelta", 0.8);
  if (!(s->adaptDelta > 0.0 && s->adaptDelta < 1.0))
    fail("'settings$adaptDelta' must lie strictly between 0 and 1, not %g",
         s->adaptDelta);
  *inverseMetric = entry(settings, "inverseMetric");
  // A full matrix given as the inverse metric asks for the dense metric.
  const bool givenFull = TYPEOF(*inverseMetric) == REALSXP &&
                         Rf_getAttrib(*inverseMetric, R_DimSymbol) != R_NilValue;
  // Fixed-length trajectories were tuned with the dense metric and keep it
  // where it is affordable; above that the sparse one replaces the diagonal.
  const char *trajectories[] = {"nuts", "static"};
  const bool fixedLength =
      settingChoice(settings, "trajectory", trajectories, 2, kTrajectoryNuts) ==
      kTrajectoryStatic;
  const char *metrics[] = {"diag", "dense", "sparse"};
  const int kind = settingChoice(
      settings, "metric", metrics, 3,
      givenFull || nParams <= kDenseDefaultParams ||
              (fixedLength && nParams <= kDenseMaxParams)
          ? 1
          : 2);
  s->dense = kind == 1;
  s->sparse = kind == 2;
  s->initMetric = kInitDefault;
  if (TYPEOF(*inverseMetric) == STRSXP) {
    const char *starts[] = {"identity", "curvature"};
    s->initMetric = settingChoice(settings, "inverseMetric", starts, 2, kInitDefault);
    *inverseMetric = R_NilValue;
  } else if (*inverseMetric != R_NilValue) {
    s->initMetric = kInitGiven;
  }
  // A sparse metric's whole state from an earlier run (the host reads it):
  // the metric starts as that run ended.
  if (entry(settings, "sparseMetric") != R_NilValue) {
    if (!s->sparse) fail("'settings$sparseMetric' needs the sparse metric");
    if (entry(settings, "inverseMetric") != R_NilValue)
      fail("'settings$sparseMetric' and 'settings$inverseMetric' cannot both be given");
    s->initMetric = kInitGiven;
  }
  s->adaptStepSize = settingFlag(settings, "adaptStepSize", 1);
  s->adaptMetric = settingFlag(settings, "adaptMetric", 1);
  // Window and shrinkage defaults, measured on the 320-row design. From a
  // supplied inverse metric (say the inverse Hessian at the mode) one slow
  // window of 200 draws shrunk toward that metric with the weight of
  // nParams draws gave the most ESS per second and per gradient; from the
  // identity, short early windows are needed to leave the costly deep trees
  // soon, and shrinking toward the estimate's own diagonal (instead of a
  // tiny multiple of I) keeps a window with fewer draws than parameters
  // from collapsing the step size.
  // The sparse metric's windows only rescale the marginal variances, which
  // 50 draws estimate well; at 485 parameters a first window of 50 instead
  // of 200 gave 1.4 times the ESS per second (the curvature at the mode
  // underestimates the spread of the attention levels about threefold, and
  // every iteration before the first rescale runs long trees).
  const bool given = s->initMetric != kInitIdentity;
  s->initBuffer = settingInt(settings, "initBuffer", 50, 0);
  s->baseWindow = settingInt(settings, "baseWindow", given && !s->sparse ? 200 : 50, 1);
  s->termBuffer = settingInt(settings, "termBuffer", 50, 0);
  const char *targets[] = {"identity", "diagonal", "previous"};
  s->shrinkTarget = settingChoice(settings, "shrinkTarget", targets, 3,
                                  given ? kShrinkPrevious
                                        : kShrinkDiagonal);
  s->shrinkWeight = settingDouble(settings, "shrinkWeight",
                                  given ? (double)nParams : 25.0);
  if (s->shrinkWeight < 0.0)
    fail("'settings$shrinkWeight' must not be negative, not %g", s->shrinkWeight);
  s->shrinkScale = settingDouble(settings, "shrinkScale", 1e-3);
  if (!(s->shrinkScale > 0.0))
    fail("'settings$shrinkScale' must be positive, not %g", s->shrinkScale);
  s->maxDeltaH = settingDouble(settings, "divergenceThreshold", 1000.0);
  if (!(s->maxDeltaH > 0.0))
    fail("'settings$divergenceThreshold' must be positive, not %g", s->maxDeltaH);
  s->thin = settingInt(settings, "thin", 1, 1);
  s->gamma = settingDouble(settings, "gamma", kDualGamma);
  s->t0 = settingDouble(settings, "t0", kDualT0);
  s->kappa = settingDouble(settings, "kappa", kDualKappa);
  if (!(s->gamma > 0.0)) fail("'settings$gamma' must be positive, not %g", s->gamma);
  if (!(s->t0 >= 0.0)) fail("'settings$t0' must not be negative, not %g", s->t0);
  if (!(s->kappa > 0.0 && s->kappa <= 1.0))
    fail("'settings$kappa' must lie in (0, 1], not %g", s->kappa);
  s->profile = settingFlag(settings, "profile", 0);
  s->trajectory = fixedLength ? kTrajectoryStatic : kTrajectoryNuts;
  s->nLeapfrog = settingInt(settings, "nLeapfrog", 10, 1);
  // R's control$jitter default, so that a direct call samples as a fit does
  s->jitter = settingDouble(settings, "stepSizeJitter", 0.4);
  if (!(s->jitter >= 0.0 && s->jitter < 1.0))
    fail("'settings$stepSizeJitter' must lie in [0, 1), not %g", s->jitter);
  s->boundaries = settingFlag(settings, "boundaries", 1);
  s->threads = settingInt(settings, "threads", 1, 1);
  if (s->threads > 1024)
    fail("'settings$threads' must be at most 1024, not %d", s->threads);
  s->exact = settingFlag(settings, "exact", 0);
  s->gradientCap = settingDouble(settings, "gradientCap", 0.0);
  if (!(s->gradientCap >= 0.0))
    fail("'settings$gradientCap' must not be negative, not %g", s->gradientCap);

  // The initial inverse metric: its shape is checked here, its definiteness
  // once it is in place.
  SEXP M = *inverseMetric;
  if (M != R_NilValue) {
    if (TYPEOF(M) != REALSXP)
      fail("'settings$inverseMetric' must be a double vector or matrix, "
           "\"identity\" or \"curvature\"");
    SEXP dim = Rf_getAttrib(M, R_DimSymbol);
    if (dim == R_NilValue) {
      if (Rf_xlength(M) != nParams)
        fail("'settings$inverseMetric' must have length %d, not %lld", nParams,
             (long long)Rf_xlength(M));
    } else if (Rf_length(dim) != 2 || INTEGER(dim)[0] != nParams ||
               INTEGER(dim)[1] != nParams) {
      fail("'settings$inverseMetric' must be a %d x %d matrix", nParams, nParams);
    }
  }
}

SEXP settingsIntMatrix(SEXP settings, const char *name, int cols, const char *columns,
                       int *rows) {
  SEXP x = settings == R_NilValue ? R_NilValue : getListElement(settings, name);
  if (x == R_NilValue) return x;
  char what[64];
  std::snprintf(what, sizeof what, "settings$%s", name);
  if (TYPEOF(x) != INTSXP) fail("'%s' must be an integer matrix", what);
  int n = 0;
  matrixDims(x, what, rows, &n);
  if (n != cols) fail("'%s' must have %d columns (%s), not %d", what, cols, columns, n);
  return x;
}

void readShiftMoves(ShiftMoves *out, SEXP settings, const Model &m, int nParams) {
  out->nDirections = 0;
  out->directions = nullptr;
  out->shape = m.igShape;
  out->rate = m.igRate;
  out->overrelax = 0;
  SEXP k = settings == R_NilValue ? R_NilValue : getListElement(settings, "shiftOverrelax");
  if (k != R_NilValue) {
    out->overrelax = intScalarAtLeast(k, "settings$shiftOverrelax", 0);
    if (out->overrelax > 63)
      fail("'settings$shiftOverrelax' must be at most 63, not %d", out->overrelax);
  }
  int rows = 0;
  SEXP x = settingsIntMatrix(settings, "shiftMoves", 4, "grand mean, start, count, kind",
                             &rows);
  if (x == R_NilValue) return;
  const int *v = INTEGER(x);
  const int first = firstLevelPosition(m.useZ), gG = grandMeanG(m.useZ);
  for (int r = 0; r < rows; ++r) {
    const int gm = v[r] - 1, start = v[rows + r] - 1, count = v[2 * rows + r],
              kind = v[3 * rows + r];
    if (!(gm == 0 || (m.useZ && gm == 1) || gm == gG))
      fail("'settings$shiftMoves' row %d: %d is not a grand mean's position", r + 1,
           v[r]);
    if (count < 1 || start < first || start > nParams - count)
      fail("'settings$shiftMoves' row %d: levels %d to %d lie outside %d..%d", r + 1,
           v[rows + r], v[rows + r] + count - 1, first + 1, nParams);
    if (kind < kShiftVariance || kind > kShiftFlat)
      fail("'settings$shiftMoves' row %d: kind must be 0, 1 or 2, not %d", r + 1, kind);
    // The levels must be one whole block of the grand mean's family; that
    // the likelihood is flat along the shift is the caller's to know.
    const int family = gm == 0 ? FamilyK : (gm == gG ? FamilyG : FamilyZ);
    bool block = false;
    forEachLevelBlock(m, [&](int f, int o, int nl, int, int) {
      block = block || (f == family && o == start && nl == count);
    });
    if (!block)
      fail("'settings$shiftMoves' row %d: levels %d to %d are not a level block "
           "of the family of the grand mean at %d", r + 1, start + 1, start + count,
           gm + 1);
  }
  ShiftDirection *d = (ShiftDirection *)R_alloc(rows > 0 ? rows : 1, sizeof(ShiftDirection));
  for (int r = 0; r < rows; ++r) {
    d[r].grandMean = v[r] - 1;
    d[r].start = v[rows + r] - 1;
    d[r].count = v[2 * rows + r];
    d[r].kind = v[3 * rows + r];
    d[r].priorMean = d[r].grandMean == 0 ? m.priorMeanK
                     : d[r].grandMean == gG ? m.priorMeanG : m.priorMeanZ;
    d[r].priorVar = d[r].grandMean == 0 ? m.priorVarK
                    : d[r].grandMean == gG ? m.priorVarG : m.priorVarZ;
  }
  out->nDirections = rows;
  out->directions = d;
}


}  // namespace ressel

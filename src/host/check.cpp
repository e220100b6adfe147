// Checks of plain R objects.
#include "host/check.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "host/frame.h"

namespace ressel {

static const char *typeName(SEXP x) { return Rf_type2char(TYPEOF(x)); }

// Only the type is tested, so a logical vector is refused, and NA elements and a length of 0 pass.
// The pointer leads into R's own storage, not a copy: writing through it changes the caller's
// object, and it is valid only while x is protected.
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

namespace {

// Lengths are cast to long long so that the arguments match %lld whatever the width of R_xlen_t.
void checkLength(SEXP x, const char *name, R_xlen_t length) {
  if (Rf_xlength(x) != length)
    fail("'%s' must have length %lld, not %lld", name, (long long)length,
         (long long)Rf_xlength(x));
}

}  // namespace

int *intVector(SEXP x, const char *name, R_xlen_t length) {
  int *p = intVectorAny(x, name);
  checkLength(x, name, length);
  return p;
}

double *doubleVector(SEXP x, const char *name, R_xlen_t length) {
  double *p = doubleVectorAny(x, name);
  checkLength(x, name, length);
  return p;
}

// A longer vector is accepted and its first element used. NA, NaN and infinities pass here;
// finiteScalar and positiveScalar refuse them.
double doubleScalar(SEXP x, const char *name) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) < 1)
    fail("'%s' must be a double value", name);
  return REAL(x)[0];
}

// A double as R prints it, for messages: NA, NaN, Inf and -Inf by name.
static const char *describeDouble(double v, char *buf, size_t size) {
  // R's NA is itself a NaN, so it must be tested before isnan or it would be reported as "NaN".
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  // The result may point into buf, so the caller's buffer must outlive the message.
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
    // NaN and NA compare false with both limits and fall through to the NA test below. A fraction
    // within the limits is truncated by the coercion: 2.7 gives 2.
    if (d > INT_MAX)
      fail("'%s' is too large (%s; the largest accepted value is %d)", name,
           describeDouble(d, buf, sizeof buf), INT_MAX);
    // The lower limit is -INT_MAX, that is -2147483647, because R reserves INT_MIN for NA_INTEGER.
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

// Stops at the first offending element and reports its position counted from 1, as R does; a
// length of 0 passes.
void checkFinite(const double *x, R_xlen_t length, const char *name) {
  char buf[32];
  for (R_xlen_t i = 0; i < length; ++i)
    if (!std::isfinite(x[i]))
      fail("'%s' must be finite (element %lld is %s)", name,
           (long long)i + 1, describeDouble(x[i], buf, sizeof buf));
}

int *countVector(SEXP x, const char *name, R_xlen_t length) {
  // The type comes first, so that a character vector, say, is reported by its type before its
  // class or length is looked at.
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
    // NA_INTEGER is the most negative int, so this test must precede the sign test, which would
    // otherwise report NA as -2147483648.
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
      // NA gets its own message, since %d would print it as a large negative number.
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
  // Without a dim attribute this is R_NilValue, which the type test refuses. The element type of x
  // is not checked here.
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_length(dim) != 2)
    fail("'%s' must be a matrix", name);
  *rows = INTEGER(dim)[0];
  *cols = INTEGER(dim)[1];
}

}  // namespace ressel

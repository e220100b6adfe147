// Raising an R error from C++ code (see frame.h for when that is safe).
#include "host/frame.h"

#include <cstdarg>
#include <cstdio>

namespace ressel {

void fail(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Rf_error("%s", buf);
}

}  // namespace ressel

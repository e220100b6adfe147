// The frame every host wrapper runs in.
//
// R raises errors and interrupts with longjmp, which skips C++ destructors.
// The rules that keep that safe:
//  - no object with a non-trivial destructor (std::vector, std::string, ...)
//    lives in a frame while an R call that can unwind runs (Rf_error,
//    R_CheckUserInterrupt, Rf_eval, any allocation);
//  - scratch is either automatic storage, R's transient allocator (R_alloc,
//    reclaimed by R when the .Call returns or unwinds, and released early
//    with vmaxset), or R_chk_calloc released before anything can unwind;
//  - C++ code that may throw runs inside hostCall(), which catches, copies the
//    message into a plain buffer, lets every C++ local die, and only then
//    raises the R error.
#ifndef RESSEL_FRAME_H
#define RESSEL_FRAME_H

#include <R.h>
#include <Rinternals.h>

#include <alloca.h>
#include <cstring>
#include <exception>
#include <new>

namespace ressel {

// Raise an R error. Only call where no C++ destructor is pending.
[[noreturn]] void fail(const char *fmt, ...);

template <class Body>
SEXP hostCall(Body &&body) {
  char message[1024];
  message[0] = '\0';
  SEXP result = R_NilValue;
  try {
    result = body();
  } catch (const std::bad_alloc &) {
    std::strcpy(message, "Ressel: out of memory");
  } catch (const std::exception &e) {
    std::strncpy(message, e.what(), sizeof message - 1);
    message[sizeof message - 1] = '\0';
  } catch (...) {
    std::strcpy(message, "Ressel: unknown C++ exception");
  }
  if (message[0] != '\0') fail("%s", message);
  return result;
}

// Small per-call buffers go on the stack (no heap traffic in the sampler
// loops); big ones come from R's transient allocator, which R reclaims even
// when an error or interrupt unwinds. A function that uses the R_alloc path
// inside a loop saves vmaxget() on entry and restores it with vmaxset().
constexpr size_t kStackScratchBytes = 64 * 1024;

}  // namespace ressel

#define RESSEL_SCRATCH(type, n)                                              \
  (((size_t)(n) * sizeof(type) <= ressel::kStackScratchBytes)                \
       ? static_cast<type *>(alloca(((size_t)(n) + 1) * sizeof(type)))       \
       : reinterpret_cast<type *>(R_alloc((size_t)(n), sizeof(type))))

#endif

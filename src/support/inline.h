// Inlining attributes, for every room of the core: RESSEL_INLINE for the
// inner loops that must be inlined, RESSEL_NOINLINE for code kept out of
// line (a rare path, or one whose stack should not grow its caller's
// frame), and RESSEL_LAMBDA_INLINE for lambdas of the vector code: a lambda
// is a function of its own, without the target attribute of the function
// it sits in, so it must be inlined into it to take that function's
// instruction set.
#ifndef RESSEL_INLINE_H
#define RESSEL_INLINE_H

#if defined(__GNUC__)
#define RESSEL_INLINE inline __attribute__((always_inline))
#define RESSEL_NOINLINE __attribute__((noinline))
#define RESSEL_LAMBDA_INLINE __attribute__((always_inline))
#else
#define RESSEL_INLINE inline
#define RESSEL_NOINLINE
#define RESSEL_LAMBDA_INLINE
#endif

// Around code on GCC's generic vectors: every function on them is inlined,
// so no vector crosses a call and GCC's notes on their calling convention
// do not apply. A source file opens the region for the rest of the file.
#if defined(__GNUC__) && !defined(__clang__)
#define RESSEL_VECTOR_CODE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wpsabi\"")
#define RESSEL_VECTOR_CODE_END _Pragma("GCC diagnostic pop")
#else
#define RESSEL_VECTOR_CODE_BEGIN
#define RESSEL_VECTOR_CODE_END
#endif

#endif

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

#endif

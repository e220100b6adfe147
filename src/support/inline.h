// Inlining attributes: RESSEL_INLINE for the inner loops that must be
// inlined, RESSEL_NOINLINE for code kept out of line (a rare path, or one
// whose stack should not grow its caller's frame).
#ifndef RESSEL_INLINE_H
#define RESSEL_INLINE_H

#if defined(__GNUC__)
#define RESSEL_INLINE inline __attribute__((always_inline))
#define RESSEL_NOINLINE __attribute__((noinline))
#else
#define RESSEL_INLINE inline
#define RESSEL_NOINLINE
#endif

#endif

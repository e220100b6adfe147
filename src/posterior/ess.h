// The effective sample size of chains as posterior's .ess() defines it, on
// the caller's scratch (no allocation, nothing with a destructor).
#ifndef RESSEL_ESS_H
#define RESSEL_ESS_H

#include <cstddef>

namespace ressel {

// M chains of h draws, chain m at y + start[m], and the scratch of their
// autocovariances.
struct EssWork {
  int h, M;
  const long *start;
  double *yc;    // h x M: the centred chains
  double *acov;  // h: the chains' mean autocovariance per lag
  double *rho;   // h
  double *means;  // M
  unsigned char *constant;  // M
  int P;  // FFT length: a power of two >= 2h
  double *re, *im, *cosT, *sinT;  // P, P, P / 2, P / 2
  bool twiddles;
};

// The work of M chains of h draws, its arrays laid out from p on (p null:
// only counted); the doubles they take in *size.
EssWork essLayOut(int h, int M, const long *start, double *p, std::size_t *size);

// The ESS of the chains in y, which are not all constant: NA for fewer
// than 3 draws per chain; capped below at M h / (1 / log10(M h)) as
// posterior caps it.
double chainsEss(EssWork &w, const double *y);

}  // namespace ressel

#endif

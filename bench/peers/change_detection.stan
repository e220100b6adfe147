// The change-detection model over Ressel's own parameter vector, so that
// NUTS samples exactly the posterior the package samples. The target is
// minus Ressel's energy: binomial likelihood of the four counts, normal
// priors on the grand means, and for every level block that is neither fixed
// nor empty the log density of its levels with their common variance
// integrated out against the inverse-gamma prior. Covariance blocks (all of
// one dimension D) add a multivariate normal term on their units with the
// block precision and the free block means as explicit parameters: a
// Wishart prior (identity scale) on the precision and a flat one on the free
// means, the conditionals Ressel's Gibbs sampler draws from.
// Written for rstan 2.21 (old array syntax).
functions {
  // -(shape + n/2) * log(rate + S/2) about zero, or about the block's own
  // mean with the shape lowered by one half.
  real level_block_lp(vector x, int centred, real shape, real rate) {
    int n = num_elements(x);
    if (centred) {
      real m = sum(x / n);
      return -(shape + 0.5 * n - 0.5) * log(rate + 0.5 * (dot_self(x) - n * square(m)));
    }
    return -(shape + 0.5 * n) * log(rate + 0.5 * dot_self(x));
  }

  int count_positive(int[] x) {
    int n = 0;
    for (i in 1:size(x)) n += x[i] > 0;
    return n;
  }

  int[] which_positive(int[] x) {
    int idx[count_positive(x)];
    int k = 1;
    for (i in 1:size(x)) {
      if (x[i] > 0) {
        idx[k] = i;
        k += 1;
      }
    }
    return idx;
  }
}
data {
  int<lower=0> nRows;
  int<lower=0> nEffects;
  int<lower=1> nParams;
  int<lower=0> hits[nRows];
  int<lower=0> misses[nRows];
  int<lower=0> falseAlarms[nRows];
  int<lower=0> correctRejections[nRows];
  int<lower=1> setSize[nRows];
  int<lower=1> levelIndex[nRows, nEffects];
  matrix[nRows, nEffects] effectWeight;
  int<lower=0> levelsK[nEffects];
  int centerK[nEffects];
  int fixedK[nEffects];
  int<lower=0> levelsZ[nEffects];
  int centerZ[nEffects];
  int fixedZ[nEffects];
  int<lower=0> levelsG[nEffects];
  int centerG[nEffects];
  int fixedG[nEffects];
  real<lower=0> igShape;
  real<lower=0> igRate;
  real priorMeanK;
  real<lower=0> priorVarK;
  real priorMeanZ;
  real<lower=0> priorVarZ;
  real priorMeanG;
  real<lower=0> priorVarG;
  int<lower=0, upper=1> useZ;
  int<lower=0, upper=2> modelType;
  // covariance blocks, 1-based positions into the parameter vector
  int<lower=0> nBlocks;
  int<lower=1> blockDim;
  int<lower=1> blockUnits[nBlocks];
  int<lower=1> blockStart[nBlocks, blockDim];
  int<lower=0, upper=1> blockMeanFree[nBlocks, blockDim];
  real<lower=0> wishartDf;
}
transformed data {
  // positions read by each row, one array per effect and family (0: unused)
  int posK[nEffects, nRows];
  int posZ[nEffects, nRows];
  int posG[nEffects, nRows];
  // first position of every block in the prior walk
  int startK[nEffects];
  int startZ[nEffects];
  int startG[nEffects];
  int gmG = useZ ? 3 : 2;
  int nFree = 0;
  vector[nRows] N = to_vector(setSize);
  vector[nRows] hitsV = to_vector(hits);
  vector[nRows] missesV = to_vector(misses);
  vector[nRows] falseAlarmsV = to_vector(falseAlarms);
  vector[nRows] correctRejectionsV = to_vector(correctRejections);
  int withHits[count_positive(hits)] = which_positive(hits);
  int withMisses[count_positive(misses)] = which_positive(misses);
  int withFalseAlarms[count_positive(falseAlarms)] = which_positive(falseAlarms);
  int withCorrectRejections[count_positive(correctRejections)] =
    which_positive(correctRejections);
  matrix[blockDim, blockDim] identity = diag_matrix(rep_vector(1, blockDim));
  {
    int s = useZ ? 4 : 3;
    for (j in 1:nEffects) {
      startK[j] = s;
      s += levelsK[j];
      startZ[j] = s;
      s += levelsZ[j];
      startG[j] = s;
      s += levelsG[j];
    }
    if (s != nParams + 1) reject("nParams does not match the level counts");
  }
  for (j in 1:nEffects) {
    for (i in 1:nRows) {
      posK[j, i] = levelsK[j] > 0 ? startK[j] + levelIndex[i, j] - 1 : 0;
      posZ[j, i] = (useZ && levelsZ[j] > 0) ? startZ[j] + levelIndex[i, j] - 1 : 0;
      posG[j, i] = levelsG[j] > 0 ? startG[j] + levelIndex[i, j] - 1 : 0;
    }
  }
  for (b in 1:nBlocks) nFree += sum(blockMeanFree[b]);
}
parameters {
  vector[nParams] theta;
  cov_matrix[blockDim] blockPrecision[nBlocks];
  vector[nFree] freeMean;
}
model {
  vector[nRows] K = rep_vector(theta[1], nRows);
  vector[nRows] Z = rep_vector(useZ ? theta[2] : 0, nRows);
  vector[nRows] G = rep_vector(theta[gmG], nRows);
  real lp = 0;
  for (j in 1:nEffects) {
    if (levelsK[j] > 0) K += col(effectWeight, j) .* theta[posK[j]];
    if (useZ && levelsZ[j] > 0) Z += col(effectWeight, j) .* theta[posZ[j]];
    if (levelsG[j] > 0) G += col(effectWeight, j) .* theta[posG[j]];
  }
  {
    vector[nRows] g = inv_logit(G);
    vector[nRows] a = useZ ? inv_logit(Z) : rep_vector(1, nRows);
    vector[nRows] d;
    vector[nRows] pd;  // probability that a change is detected when attending
    vector[nRows] F;
    vector[nRows] H;
    for (i in 1:nRows) {
      real Kc = K[i] < 0 ? 0 : (K[i] > N[i] ? N[i] : K[i]);
      d[i] = Kc / N[i];
      if (modelType == 2)
        pd[i] = Kc > N[i] - 1 ? 1 : 1 - (1 - Kc / N[i]) * (1 - Kc / (N[i] - 1));
      else
        pd[i] = d[i];
    }
    H = a .* pd + (1 - a) .* g + a .* (1 - pd) .* g;
    if (modelType == 1) {
      // above the set size an attended no-change trial is never guessed on
      vector[nRows] gt;
      for (i in 1:nRows) gt[i] = K[i] > N[i] ? 0 : g[i];
      F = (1 - a) .* g + a .* gt;
    } else {
      F = (1 - a) .* g + a .* (1 - d) .* g;
    }
    // zero counts are left out, so they contribute nothing even where the
    // probability is 0 or 1
    lp += dot_product(hitsV[withHits], log(H[withHits])) +
          dot_product(missesV[withMisses], log1m(H[withMisses])) +
          dot_product(falseAlarmsV[withFalseAlarms], log(F[withFalseAlarms])) +
          dot_product(correctRejectionsV[withCorrectRejections],
                      log1m(F[withCorrectRejections]));
  }

  lp += -square(theta[1] - priorMeanK) / (2 * priorVarK);
  if (useZ) lp += -square(theta[2] - priorMeanZ) / (2 * priorVarZ);
  lp += -square(theta[gmG] - priorMeanG) / (2 * priorVarG);
  for (j in 1:nEffects) {
    if (levelsK[j] > 0 && !fixedK[j])
      lp += level_block_lp(segment(theta, startK[j], levelsK[j]), centerK[j], igShape, igRate);
    if (useZ && levelsZ[j] > 0 && !fixedZ[j])
      lp += level_block_lp(segment(theta, startZ[j], levelsZ[j]), centerZ[j], igShape, igRate);
    if (levelsG[j] > 0 && !fixedG[j])
      lp += level_block_lp(segment(theta, startG[j], levelsG[j]), centerG[j], igShape, igRate);
  }

  {
    int f = 1;
    for (b in 1:nBlocks) {
      int U = blockUnits[b];
      vector[blockDim] mu;
      matrix[U, blockDim] X;
      for (k in 1:blockDim) {
        if (blockMeanFree[b, k]) {
          mu[k] = freeMean[f];
          f += 1;
        } else {
          mu[k] = 0;
        }
        X[, k] = segment(theta, blockStart[b, k], U) - mu[k];
      }
      // sum over units of (x_u - mu)' Lambda (x_u - mu), and the
      // normalising determinant that the precision's conditional needs
      lp += -0.5 * sum(columns_dot_product(X', blockPrecision[b] * X')) +
            0.5 * U * log_determinant(blockPrecision[b]);
      lp += wishart_lpdf(blockPrecision[b] | wishartDf, identity);
    }
  }
  target += lp;
}

// The change-detection model over Ressel's own parameter vector, written
// the way a Stan user after speed would write it: the same target as
// change_detection.stan (minus Ressel's energy up to a constant), with
//  - the linear predictors as one sparse product per family
//    (csr_matrix_times_vector) instead of one indexed vector per effect;
//  - the clamps of the capacity as vector arithmetic, min(x, y) =
//    (x + y - |x - y|) / 2, instead of a loop over rows;
//  - the hit and false-alarm probabilities in their shortest forms,
//    H = a q + g (1 - a q) and F = g (1 - a d) (type 1: g (1 - a [K > N])),
//    the same functions with a third of the vector operations.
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

  // The design of one family (1 K, 2 Z, 3 G) as a dense nRows x nParams
  // matrix: 1 at the family's grand mean, and every effect's weight at the
  // position of the level the row reads (positions as the core lays them
  // out: per effect the K, Z and G blocks in turn).
  matrix family_design(int[,] levelIndex, matrix effectWeight, int[] levelsK,
                       int[] levelsZ, int[] levelsG, int useZ, int family,
                       int nParams) {
    int nRows = dims(levelIndex)[1];
    int nEffects = dims(levelIndex)[2];
    matrix[nRows, nParams] X = rep_matrix(0, nRows, nParams);
    int s = useZ ? 4 : 3;
    if (family == 2 && !useZ) return X;
    for (i in 1:nRows) X[i, family == 3 ? (useZ ? 3 : 2) : family] = 1;
    for (j in 1:nEffects) {
      int start = family == 1 ? s : (family == 2 ? s + levelsK[j] : s + levelsK[j] + levelsZ[j]);
      int n = family == 1 ? levelsK[j] : (family == 2 ? levelsZ[j] : levelsG[j]);
      if (n > 0)
        for (i in 1:nRows)
          X[i, start + levelIndex[i, j] - 1] += effectWeight[i, j];
      s += levelsK[j] + levelsZ[j] + levelsG[j];
    }
    return X;
  }

  // min(x, y) lane by lane, as vector arithmetic.
  vector vmin(vector x, vector y) {
    return 0.5 * (x + y - fabs(x - y));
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
  matrix[nRows, nParams] XK = family_design(levelIndex, effectWeight, levelsK, levelsZ,
                                            levelsG, useZ, 1, nParams);
  matrix[nRows, nParams] XZ = family_design(levelIndex, effectWeight, levelsK, levelsZ,
                                            levelsG, useZ, 2, nParams);
  matrix[nRows, nParams] XG = family_design(levelIndex, effectWeight, levelsK, levelsZ,
                                            levelsG, useZ, 3, nParams);
  vector[num_elements(csr_extract_w(XK))] wK = csr_extract_w(XK);
  int vK[num_elements(csr_extract_w(XK))] = csr_extract_v(XK);
  int uK[nRows + 1] = csr_extract_u(XK);
  vector[num_elements(csr_extract_w(XZ))] wZ = csr_extract_w(XZ);
  int vZ[num_elements(csr_extract_w(XZ))] = csr_extract_v(XZ);
  int uZ[nRows + 1] = csr_extract_u(XZ);
  vector[num_elements(csr_extract_w(XG))] wG = csr_extract_w(XG);
  int vG[num_elements(csr_extract_w(XG))] = csr_extract_v(XG);
  int uG[nRows + 1] = csr_extract_u(XG);
  // N - 1, with 1 where N is 1 (type 2 reads it only where N > 1)
  vector[nRows] Nm1 = N - 1;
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
  for (i in 1:nRows) if (Nm1[i] < 1) Nm1[i] = 1;
}
parameters {
  vector[nParams] theta;
  cov_matrix[blockDim] blockPrecision[nBlocks];
  vector[nFree] freeMean;
}
model {
  vector[nRows] K = csr_matrix_times_vector(nRows, nParams, wK, vK, uK, theta);
  vector[nRows] G = csr_matrix_times_vector(nRows, nParams, wG, vG, uG, theta);
  real lp = 0;
  {
    vector[nRows] g = inv_logit(G);
    vector[nRows] a = useZ ? inv_logit(csr_matrix_times_vector(nRows, nParams, wZ, vZ, uZ, theta))
                           : rep_vector(1, nRows);
    // the clamped capacity max(0, min(K, N)) and d = Kc / N
    vector[nRows] m = vmin(K, N);
    vector[nRows] d = 0.5 * (m + fabs(m)) ./ N;
    vector[nRows] aq;  // a times the probability that a change is detected
    vector[nRows] H;
    vector[nRows] F;
    if (modelType == 2) {
      vector[nRows] c = vmin(d .* N, Nm1);
      aq = a .* (1 - (1 - c ./ N) .* (1 - c ./ Nm1));
    } else {
      aq = a .* d;
    }
    H = aq + g .* (1 - aq);
    if (modelType == 1) {
      // above the set size an attended no-change trial is never guessed on
      vector[nRows] above;
      for (i in 1:nRows) above[i] = K[i] > N[i];
      F = g .* (1 - a .* above);
    } else {
      F = g .* (1 - a .* d);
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

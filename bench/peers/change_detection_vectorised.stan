// The change-detection model over Ressel's own parameter vector, written
// the way a Stan user after speed would write it: the same target as
// change_detection.stan (minus Ressel's energy up to a constant), with as
// few autodiff nodes as the model allows, since under Stan Math 2.21 every
// scalar or elementwise operation on parameters is one node per element:
//  - the linear predictors once per distinct cell rather than per row
//    (rows reading the same levels with the same weights share a cell: in
//    the benchmark's designs 80 capacity cells and 40 attention / guessing
//    cells for 320 rows), by multi-indexing, one whole-vector expression per
//    effect, with the weight multiplied in only where it is not 1;
//  - inv_logit and the products of a and g once per cell;
//  - per row one loop of scalar operations, the clamp by branching:
//    H = g + d u and F = g - d a g with u = a (1 - g) and d = K / N, one
//    fused multiply-add node each (type 1: F = g, or g - a g above N;
//    type 2: d replaced by the two-item detection probability in H);
//  - the binomial likelihood as one vectorised call per count pair (one
//    node with analytic partials; `~` drops the binomial coefficients, a
//    constant, and rows with a zero count contribute only the other term);
//  - the covariance block's quadratic form as trace_quad_form and the
//    Wishart prior as its log-determinant and trace terms (its normaliser is
//    a constant).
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

  // The cell of every row: rows that read the same positions (pos[effect,
  // row], 0 where unused) with the same weights (w[row, effect]) share one.
  int[] row_cells(int[,] pos, matrix w) {
    int nE = dims(pos)[1];
    int n = rows(w);
    int cell[n];
    int first[n];
    int nCells = 0;
    for (i in 1:n) {
      int found = 0;
      int c = 1;
      while (found == 0 && c <= nCells) {
        int r = first[c];
        int same = 1;
        for (j in 1:nE)
          if (pos[j, i] != pos[j, r] || (pos[j, i] > 0 && w[i, j] != w[r, j])) same = 0;
        if (same) found = c;
        c += 1;
      }
      if (found == 0) {
        nCells += 1;
        first[nCells] = i;
        found = nCells;
      }
      cell[i] = found;
    }
    return cell;
  }

  // The first row of every cell.
  int[] first_rows(int[] cell) {
    int n = size(cell);
    int first[n > 0 ? max(cell) : 0];
    for (k in 1:n) first[cell[n + 1 - k]] = n + 1 - k;
    return first;
  }

  // First position of every effect's block of one family (1 K, 2 Z, 3 G),
  // as the core lays them out: per effect the K, Z and G blocks in turn.
  int[] block_starts(int[] levelsK, int[] levelsZ, int[] levelsG, int useZ, int family) {
    int nE = size(levelsK);
    int start[nE];
    int s = useZ ? 4 : 3;
    for (j in 1:nE) {
      start[j] = family == 1 ? s : (family == 2 ? s + levelsK[j] : s + levelsK[j] + levelsZ[j]);
      s += levelsK[j] + levelsZ[j] + levelsG[j];
    }
    return start;
  }

  // Position read by every row of one family, per effect (0: unused).
  int[,] row_positions(int[,] levelIndex, int[] levels, int[] start, int use) {
    int nR = size(levelIndex);
    int nE = size(levels);
    int pos[nE, nR];
    for (j in 1:nE)
      for (i in 1:nR)
        pos[j, i] = (use && levels[j] > 0) ? start[j] + levelIndex[i, j] - 1 : 0;
    return pos;
  }

  int[,] cell_positions(int[,] pos, int[] first) {
    int nE = size(pos);
    int out[nE, size(first)];
    for (j in 1:nE) out[j] = pos[j, first];
    return out;
  }

  vector[] cell_weights(matrix w, int[] first) {
    vector[size(first)] out[cols(w)];
    for (j in 1:cols(w)) out[j] = w[first, j];
    return out;
  }

  // 1 for the effects whose weight is 1 in every cell.
  int[] unit_weights(matrix w, int[] first) {
    int out[cols(w)];
    for (j in 1:cols(w)) {
      out[j] = 1;
      for (k in 1:size(first)) if (w[first[k], j] != 1) out[j] = 0;
    }
    return out;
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
  int gmG = useZ ? 3 : 2;
  int startK[nEffects] = block_starts(levelsK, levelsZ, levelsG, useZ, 1);
  int startZ[nEffects] = block_starts(levelsK, levelsZ, levelsG, useZ, 2);
  int startG[nEffects] = block_starts(levelsK, levelsZ, levelsG, useZ, 3);
  int posK[nEffects, nRows] = row_positions(levelIndex, levelsK, startK, 1);
  int posZ[nEffects, nRows] = row_positions(levelIndex, levelsZ, startZ, useZ);
  int posG[nEffects, nRows] = row_positions(levelIndex, levelsG, startG, 1);
  // capacity cells, and attention-and-guessing cells (one key over Z and G)
  int cellK[nRows] = row_cells(posK, effectWeight);
  int cellZG[nRows] = row_cells(append_array(posZ, posG), append_col(effectWeight, effectWeight));
  int nCellK = nRows > 0 ? max(cellK) : 0;
  int nCellZG = nRows > 0 ? max(cellZG) : 0;
  int firstK[nCellK] = first_rows(cellK);
  int firstZG[nCellZG] = first_rows(cellZG);
  int cposK[nEffects, nCellK] = cell_positions(posK, firstK);
  int cposZ[nEffects, nCellZG] = cell_positions(posZ, firstZG);
  int cposG[nEffects, nCellZG] = cell_positions(posG, firstZG);
  vector[nCellK] cwK[nEffects] = cell_weights(effectWeight, firstK);
  vector[nCellZG] cwZG[nEffects] = cell_weights(effectWeight, firstZG);
  int unitK[nEffects] = unit_weights(effectWeight, firstK);
  int unitZG[nEffects] = unit_weights(effectWeight, firstZG);
  int nFree = 0;
  int nChange[nRows];
  int nSame[nRows];
  vector[nRows] N = to_vector(setSize);
  vector[nRows] invN = inv(N);
  // type 2: the two-item detection probability, K (1/N + 1/(N-1)) - K^2 / (N (N-1))
  vector[nRows] twoLinear;
  vector[nRows] twoSquare;
  {
    int s = useZ ? 4 : 3;
    for (j in 1:nEffects) s += levelsK[j] + levelsZ[j] + levelsG[j];
    if (s != nParams + 1) reject("nParams does not match the level counts");
  }
  for (b in 1:nBlocks) nFree += sum(blockMeanFree[b]);
  for (i in 1:nRows) {
    nChange[i] = hits[i] + misses[i];
    nSame[i] = falseAlarms[i] + correctRejections[i];
    twoLinear[i] = setSize[i] > 1 ? 1.0 / N[i] + 1.0 / (N[i] - 1) : 0;
    twoSquare[i] = setSize[i] > 1 ? 1.0 / (N[i] * (N[i] - 1)) : 0;
  }
}
parameters {
  vector[nParams] theta;
  cov_matrix[blockDim] blockPrecision[nBlocks];
  vector[nFree] freeMean;
}
model {
  vector[nCellK] K = rep_vector(theta[1], nCellK);
  vector[nCellZG] G = rep_vector(theta[gmG], nCellZG);
  vector[nCellZG] g;
  vector[nCellZG] u;   // a (1 - g)
  vector[nCellZG] nag; // -a g
  vector[nRows] H;
  vector[nRows] F;
  for (j in 1:nEffects) {
    if (levelsK[j] > 0) {
      if (unitK[j]) K += theta[cposK[j]];
      else K += cwK[j] .* theta[cposK[j]];
    }
    if (levelsG[j] > 0) {
      if (unitZG[j]) G += theta[cposG[j]];
      else G += cwZG[j] .* theta[cposG[j]];
    }
  }
  g = inv_logit(G);
  if (useZ) {
    vector[nCellZG] Z = rep_vector(theta[2], nCellZG);
    vector[nCellZG] a;
    vector[nCellZG] ag;
    for (j in 1:nEffects) {
      if (levelsZ[j] > 0) {
        if (unitZG[j]) Z += theta[cposZ[j]];
        else Z += cwZG[j] .* theta[cposZ[j]];
      }
    }
    a = inv_logit(Z);
    ag = a .* g;
    u = a - ag;
    nag = -ag;
  } else {
    u = 1 - g;
    nag = -g;
  }

  for (i in 1:nRows) {
    real k = K[cellK[i]];
    int c = cellZG[i];
    if (k < 0) {
      // nothing held: every answer is a guess
      H[i] = g[c];
      F[i] = g[c];
    } else if (k > N[i]) {
      // every item held (the same in all three types)
      H[i] = g[c] + u[c];
      F[i] = g[c] + nag[c];
    } else {
      real d = k * invN[i];
      if (modelType == 2) {
        if (k > N[i] - 1) H[i] = g[c] + u[c];
        else H[i] = fma(k * (twoLinear[i] - twoSquare[i] * k), u[c], g[c]);
      } else {
        H[i] = fma(d, u[c], g[c]);
      }
      // type 1: at or below the set size an attended no-change trial is
      // guessed on as an unattended one
      F[i] = modelType == 1 ? g[c] : fma(d, nag[c], g[c]);
    }
  }
  hits ~ binomial(nChange, H);
  falseAlarms ~ binomial(nSame, F);

  target += -square(theta[1] - priorMeanK) / (2 * priorVarK);
  if (useZ) target += -square(theta[2] - priorMeanZ) / (2 * priorVarZ);
  target += -square(theta[gmG] - priorMeanG) / (2 * priorVarG);
  for (j in 1:nEffects) {
    if (levelsK[j] > 0 && !fixedK[j])
      target += level_block_lp(segment(theta, startK[j], levelsK[j]), centerK[j], igShape, igRate);
    if (useZ && levelsZ[j] > 0 && !fixedZ[j])
      target += level_block_lp(segment(theta, startZ[j], levelsZ[j]), centerZ[j], igShape, igRate);
    if (levelsG[j] > 0 && !fixedG[j])
      target += level_block_lp(segment(theta, startG[j], levelsG[j]), centerG[j], igShape, igRate);
  }

  {
    int f = 1;
    for (b in 1:nBlocks) {
      int U = blockUnits[b];
      matrix[blockDim, U] Xt;  // the units' values about the block means, one column each
      for (k in 1:blockDim) {
        if (blockMeanFree[b, k]) {
          Xt[k] = (segment(theta, blockStart[b, k], U) - freeMean[f])';
          f += 1;
        } else {
          Xt[k] = segment(theta, blockStart[b, k], U)';
        }
      }
      // sum over units of (x_u - mu)' Lambda (x_u - mu); the determinant the
      // precision's conditional needs; the Wishart prior with identity scale
      target += -0.5 * trace_quad_form(blockPrecision[b], Xt) +
                0.5 * (U + wishartDf - blockDim - 1) * log_determinant(blockPrecision[b]) -
                0.5 * trace(blockPrecision[b]);
    }
  }
}

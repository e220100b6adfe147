# Simulated studies for the individual-differences tests: counts of
# participants whose capacities are known, drawn by the package's
# simulate() at a given parameter vector.
simulate_participants <- function(n, trials, K, set_sizes = c(2, 4, 6, 8), seed = 1) {
  grid <- expand.grid(setSize = set_sizes, participant = sprintf("q%02d", seq_len(n)),
                      stringsAsFactors = FALSE)
  grid$hits <- trials %/% 2
  grid$misses <- 0L
  grid$falseAlarms <- 0L
  grid$correctRejections <- trials - trials %/% 2
  m <- ressel_model(grid, K ~ participant, G ~ participant)
  p <- c(K = mean(K), G = -0.5,
         stats::setNames(K - mean(K), sprintf("K[participant:%s]", unique(grid$participant))),
         stats::setNames(rep(0, n), sprintf("G[participant:%s]", unique(grid$participant))))
  simulate(m, params = p, seed = seed)
}

# Fits of these tests are short: their convergence notes and divergence
# retries are expected, not what the tests check.
quiet <- function(expr) suppressMessages(suppressWarnings(expr))

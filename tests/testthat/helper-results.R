# Small fits for the results and plot tests, and count data simulated from a
# model at given parameters.

quick_fit <- function(model, chains = 2L, iter = 600L, warmup = 300L, seed = 1) {
  # short chains need not pass the convergence check; the tests compare
  # results with the draws, whatever they are
  suppressWarnings(ressel(model, chains = chains, iter = iter, warmup = warmup,
                          seed = seed))
}

simulated_counts <- function(design, formulas, params, trials = 30L,
                             type = "single_probe", seed = 1) {
  design$hits <- trials
  design$misses <- trials
  design$falseAlarms <- trials
  design$correctRejections <- trials
  m <- do.call(ressel_model, c(list(design), formulas, list(type = type)))
  sim <- simulate(m, seed = seed, params = params)
  do.call(ressel_model, c(list(sim), formulas, list(type = type)))
}

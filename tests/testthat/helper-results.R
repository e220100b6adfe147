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

# Fixtures of the results tests: a design with a participant factor and a numeric slope on K, and
# one with a factor x factor term, as count data simulated from the model.

slope_model <- function() {
  d <- expand.grid(participant = factor(c("a", "b", "c")), x = c(-1, 0, 2),
                   setSize = c(3L, 6L))
  d <- d[-(1:2), ]  # unbalanced: participant a lacks x = -1 at set size 3
  simulated_counts(d, list(K ~ participant + x, Z ~ 1, G ~ participant),
    c(K = 3, Z = 2, G = -0.3, "K[participant:a]" = 0.4, "K[participant:b]" = 0,
      "K[participant:c]" = -0.4, "G[participant:a]" = 0, "G[participant:b]" = 0.3,
      "G[participant:c]" = -0.3, "K[x]" = 0.4), seed = 2)
}

factor_model <- function() {
  d <- expand.grid(a = factor(c("a1", "a2")), b = factor(c("b1", "b2", "b3")),
                   setSize = c(2L, 4L, 6L))
  p <- c(K = 3, Z = 2.5, G = 0, "K[a:a1]" = 0.3, "K[a:a2]" = -0.3,
         "K[b:b1]" = -0.5, "K[b:b2]" = 0, "K[b:b3]" = 0.5)
  inter <- outer(c("a1", "a2"), c("b1", "b2", "b3"), paste, sep = ":")
  p[sprintf("K[a:b:%s]", inter)] <- c(0.2, -0.2, 0, 0, -0.2, 0.2)
  simulated_counts(d, list(K ~ a * b, Z ~ 1, G ~ 1), p, seed = 3)
}

# Stacked draws of one named parameter.
draw_of <- function(fit, name) as.vector(fit$draws[, , name])

# The fits of the two fixtures, made once and shared by the results tests.
results_fits <- new.env()
results_fit <- function(name) {
  if (is.null(results_fits[[name]]))
    results_fits[[name]] <- quick_fit(switch(name, slope = slope_model(),
                                             factor = factor_model()))
  results_fits[[name]]
}

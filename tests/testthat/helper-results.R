# Small fits for the results and plot tests. Until the fit function is part
# of the package, chains are run through the native sampler with a short
# hand-tuned hybrid Monte Carlo warmup and assembled as the fit object.

quick_fit <- function(model, chains = 2L, iter = 600L, warmup = 300L, seed = 1) {
  if (exists("ressel", asNamespace("Ressel"), inherits = FALSE))
    return(suppressWarnings(Ressel::ressel(model, chains = chains, iter = iter,
                                           warmup = warmup, seed = seed)))
  hand_fit(model, chains, iter - warmup, warmup, seed)
}

hmc_run <- function(model, n, start, eps, L, mass) {
  np <- length(start)
  if (is.null(model$blocks))
    return(Ressel:::core_call(model, "QV2_GibbsSamplerNoCov",
      before = list(as.integer(n), start),
      after = list(eps, 0.2 * eps, as.integer(L), mass, 0L, NULL, globalenv(),
                   0L, 0L, rep(0.1, np), 1L)))
  b <- model$blocks
  Ressel:::core_call(model, "QV2_GibbsSampler",
    before = list(as.integer(n), start, b$nCovBlocks, b$blockUnits, b$blockDims,
                  b$blockStart, b$blockMeanFree),
    after = list(eps, 0.2 * eps, as.integer(L), mass, b$wishartDf, 0L, NULL,
                 globalenv(), 0L, 0L, rep(0.1, np), 1L))
}

hand_fit <- function(model, chains, n_kept, warmup, seed) {
  withr::local_seed(seed)
  starts <- start_values(model, chains = chains)
  np <- model$n_params
  out <- lapply(seq_len(chains), function(c) {
    x <- unname(starts[[c]])
    mass <- rep(1, np)
    eps <- 0.02
    for (stage in 1:4) {
      r <- hmc_run(model, warmup %/% 4, x, eps, 20L, mass)
      x <- r[[1]][, ncol(r[[1]])]
      half <- r[[1]][, -seq_len(ncol(r[[1]]) %/% 2), drop = FALSE]
      acc <- mean(diff(r[[2]]) != 0)
      if (stage == 1L) {
        mass <- 1 / pmax(apply(half, 1, var), 1e-6)
        eps <- 0.2
      } else if (acc < 0.6) eps <- eps / 2
    }
    r <- hmc_run(model, n_kept, x, eps, 15L, mass)
    list(draws = t(r[[1]]), log_lik = r[[2]],
         accept = mean(diff(c(NA, r[[2]])) != 0, na.rm = TRUE))
  })
  names_p <- model$parameters$name
  draws <- array(NA_real_, c(n_kept, chains, np),
                 dimnames = list(iteration = NULL, chain = NULL, variable = names_p))
  log_lik <- matrix(NA_real_, n_kept, chains,
                    dimnames = list(iteration = NULL, chain = NULL))
  for (c in seq_len(chains)) {
    draws[, c, ] <- out[[c]]$draws
    log_lik[, c] <- out[[c]]$log_lik
  }
  structure(list(
    model = model, draws = draws, log_lik = log_lik, block_draws = NULL,
    diagnostics = lapply(seq_len(chains), function(c)
      data.frame(accept_stat = rep(out[[c]]$accept, n_kept))),
    tuning = lapply(seq_len(chains), function(c) list()),
    acceptance = vapply(out, `[[`, 0, "accept"),
    kernel = "hmc", chains = chains, iter = warmup + n_kept, warmup = warmup,
    thin = 1L, seed = seed,
    time = matrix(0, chains, 2, dimnames = list(NULL, c("warmup", "sampling"))),
    call = quote(hand_fit())),
    class = "ressel_fit")
}

# Count data simulated from a model at given parameters.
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

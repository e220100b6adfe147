# ressel() end to end on models whose posterior is known independently.

# Draws of one parameter over all chains against a known mean and sd,
# within four Monte Carlo standard errors from posterior.
expectMoments <- function(x, mean, sd, label) {
  x <- posterior::as_draws_array(x)
  expect_lt(abs(base::mean(x) - mean), 4 * posterior::mcse_mean(x), label = label)
  expect_lt(abs(stats::sd(x) - sd), 4 * posterior::mcse_sd(x), label = label)
}

test_that("both kernels with default settings reproduce a posterior integrated on a grid", {
  set.seed(42)
  d <- twoParamDesign(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3, nTrials = 30L)
  exact <- gridMoments(d)
  m <- handModel(d)
  for (kernel in c("hmc", "metropolis")) {
    fit <- ressel(m, kernel = kernel, seed = 3, iter = if (kernel == "hmc") 2000 else 6000)
    expect_s3_class(fit, "ressel_fit")
    for (j in 1:2)
      expectMoments(fit$draws[, , j, drop = FALSE], exact$mean[j], exact$sd[j],
                    sprintf("%s, %s", kernel, c("K", "G")[j]))
  }
})

# A covariance model whose block levels do not enter the likelihood (weight
# 0): their posterior is the prior, a multivariate t with df - d + 1 degrees
# of freedom and covariance I / (df - d - 1) under a Wishart(df, I)
# precision; the grand means keep the grid posterior of the data.
covarianceModel <- function(d, units = 3L, df = 10) {
  n <- length(d$setSize)
  d$levelIndex <- matrix(rep_len(seq_len(units), n), n, 1)
  d$effectWeight <- matrix(0, n, 1)
  d$levelsK <- d$levelsG <- units; d$levelsZ <- 0L
  d$fixedK <- d$fixedG <- 1L; d$fixedZ <- d$centerK <- d$centerZ <- d$centerG <- 0L
  blocks <- list(nCovBlocks = 1L, blockUnits = units, blockDims = 2L,
                 blockStart = matrix(c(2L, 2L + units), 1), blockMeanFree = matrix(0L, 1, 2),
                 wishartDf = df)
  names <- c("K", "G", sprintf("K[u:%d]", seq_len(units)), sprintf("G[u:%d]", seq_len(units)))
  m <- handModel(d, names = names, blocks = blocks,
                 covariance = list(term = "u", families = c("K", "G"), units = units,
                                   mean = "zero", df = df))
  m$parameters$family <- rep(c("K", "G", "K", "G"), c(1, 1, units, units))
  m
}

test_that("a covariance model samples its known posterior and reports the block draws", {
  set.seed(42)
  d <- twoParamDesign(setSizes = c(2L, 4L, 6L, 8L), K = 3, G = -0.3, nTrials = 30L)
  exact <- gridMoments(d)
  m <- covarianceModel(d, units = 3L, df = 10)
  fit <- ressel(m, seed = 5, iter = 3000)
  v <- 1 / (10 - 2 - 1)
  expectMoments(fit$draws[, , "K", drop = FALSE], exact$mean[1], exact$sd[1], "K")
  expectMoments(fit$draws[, , "G", drop = FALSE], exact$mean[2], exact$sd[2], "G")
  for (p in c("K[u:1]", "G[u:3]"))
    expectMoments(fit$draws[, , p, drop = FALSE], 0, sqrt(v), p)
  b <- fit$block_draws
  expect_identical(dimnames(b)$variable,
                   c("mean[u:K]", "mean[u:G]", "sd[u:K]", "sd[u:G]", "cov[u:K,K]",
                     "cov[u:K,G]", "cov[u:G,G]", "cor[u:K,G]"))
  # the block covariance keeps its prior mean, I / (df - d - 1)
  for (p in c("cov[u:K,K]", "cov[u:G,G]", "cov[u:K,G]")) {
    x <- posterior::as_draws_array(b[, , p, drop = FALSE])
    target <- if (p == "cov[u:K,G]") 0 else v
    expect_lt(abs(mean(x) - target), 4 * posterior::mcse_mean(x), label = p)
  }
  expect_true(all(b[, , "mean[u:K]"] == 0))
  expect_equal(b[, , "sd[u:K]"]^2, b[, , "cov[u:K,K]"])
  expect_equal(b[, , "cor[u:K,G]"], b[, , "cov[u:K,G]"] / (b[, , "sd[u:K]"] * b[, , "sd[u:G]"]))
  a <- posterior::as_draws_array(fit)
  expect_identical(posterior::variables(a), c(m$parameters$name, dimnames(b)$variable))
})

test_that("the fit keeps named draws, their log likelihood and its settings", {
  set.seed(43)
  d <- exampleDesign(nParticipants = 2L, nTrials = 40L)
  n <- layoutLength(d)
  m <- handModel(d)
  # too short to converge; the warning is tested below
  fit <- suppressWarnings(ressel(m, chains = 2, iter = 300, thin = 3, seed = 2))
  expect_identical(dim(fit$draws), c(50L, 2L, n))
  expect_identical(dimnames(fit$draws)$variable, m$parameters$name)
  expect_identical(names(dimnames(fit$draws)), c("iteration", "chain", "variable"))
  # the stored log likelihood is that of the kept draws, by the plain-R model
  for (k in c(1, 50)) for (ch in 1:2)
    expect_equal(fit$log_lik[k, ch], refLogLik(fit$draws[k, ch, ], d), tolerance = 1e-10)
  expect_identical(dim(fit$log_lik), c(50L, 2L))
  expect_identical(nrow(fit$diagnostics[[2]]), 50L)
  expect_true(all(fit$diagnostics[[1]]$accept_stat %in% c(0, 1)))
  expect_identical(dim(fit$time), c(2L, 2L))
  expect_true(all(fit$time > 0))
  expect_identical(names(fit$tuning[[1]])[1:4], c("step_size", "step_size_range", "n_leapfrog", "mass"))
  expect_identical(c(fit$chains, fit$iter, fit$warmup, fit$thin, fit$seed), c(2L, 300L, 150L, 3L, 2L))
  expect_output(print(fit), "hybrid Monte Carlo, 2 chains x 50 kept draws")
  expect_identical(posterior::niterations(posterior::as_draws_array(fit)), 50L)
})

test_that("a seed reproduces the draws under any plan; another seed does not", {
  skip_on_cran()
  set.seed(44)
  d <- exampleDesign(nParticipants = 2L, nTrials = 40L)
  m <- handModel(d)
  fit <- function(seed, ...) suppressWarnings(ressel(m, chains = 2, iter = 200, seed = seed, ...))$draws
  before <- .Random.seed
  sequential <- fit(7)
  expect_identical(.Random.seed, before)
  expect_identical(fit(7, progress = TRUE), sequential)
  expect_false(identical(fit(8), sequential))
  # the caller's stream does not enter a seeded fit
  expect_identical(fit(7, kernel = "metropolis"), withr::with_seed(1, fit(7, kernel = "metropolis")))
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(fit(7), sequential)
})

test_that("the convergence warning fires on a too short fit and not on a healthy one", {
  set.seed(42)
  m <- handModel(twoParamDesign())
  expect_warning(ressel(m, chains = 2, iter = 30, seed = 1),
                 "may not have converged.*effective sample size.*Hint: run longer")
  expect_no_warning(ressel(m, chains = 2, seed = 1))
})

test_that("bad arguments are errors naming them, before any sampling", {
  set.seed(42)
  m <- handModel(twoParamDesign())
  cases <- list(
    list(list(chains = 0), "'chains' must be a whole number of at least 1"),
    list(list(chains = 1.5), "'chains' must be a whole number"),
    list(list(iter = 100, warmup = 100), "'iter' (100) must be larger than 'warmup' (100)"),
    list(list(iter = 10, warmup = 20), "'iter' (10) must be larger than 'warmup'"),
    list(list(warmup = -1), "'warmup' must be a whole number of at least 0"),
    list(list(thin = 0), "'thin' must be a whole number of at least 1"),
    list(list(iter = 20, warmup = 10, thin = 11), "'thin' (11) is larger than the 10 sampling"),
    list(list(seed = "a"), "'seed' must be a whole number"),
    list(list(progress = NA), "'progress' must be TRUE or FALSE"),
    list(list(kernel = "gibbs"), "'arg' should be one of"),
    list(list(init = c(1, 2, 3)), "'init' has 3 values; the model has 2 parameters"),
    list(list(init = c(K = 3, g = 0)), "'init' has unknown parameter names: g"),
    list(list(init = list(c(3, 0), c(3, 0))), "'init' must be NULL, one numeric vector, or a list of 4"),
    list(list(chains = 2, init = list(c(3, 0), c(K = 3))), "'init[[2]]' lacks parameters: G"),
    list(list(control = list(stepsize = 0.1)), "'control' has unknown entry for kernel \"hmc\": stepsize"),
    list(list(control = list(0.1)), "'control' must be a named list"),
    list(list(control = list(mass = c(1, -1))), "'control$mass' must be 2 positive"),
    list(list(control = list(mass = 1)), "'control$mass' must be 2 positive"),
    list(list(control = list(step_size_range = -0.1)), "'control$step_size_range' must be a single non-negative"),
    list(list(control = list(n_leapfrog = 0)), "'control$n_leapfrog' must be a single positive whole"),
    list(list(control = list(step_size = Inf)), "'control$step_size' must be a single positive"),
    list(list(control = list(target_accept = 1)), "'control$target_accept' must be a number between 0 and 1"),
    list(list(kernel = "metropolis", control = list(proposal_sd = c(0.1, 0))),
         "'control$proposal_sd' must be 2 positive"),
    list(list(kernel = "metropolis", control = list(mass = c(1, 1))),
         "'control' has unknown entry for kernel \"metropolis\": mass"),
    list(list(init = c(K = 3, G = 800)), "chain 1 cannot start: the log posterior is not finite at its start point (at fault: K, G)"),
    list(list(chains = 2, init = list(c(3, 0), c(3, 800))), "chain 2 cannot start"))
  for (cs in cases) {
    expect_error(do.call(ressel, c(list(m), cs[[1]])), cs[[2]], fixed = TRUE,
                 label = deparse(cs[[1]]))
  }
  expect_error(ressel(m, K ~ 1), "unused argument", fixed = TRUE)
})

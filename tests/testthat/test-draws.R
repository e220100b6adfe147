# The draws of a fit in the formats of posterior and coda.

slope_fit <- results_fit("slope")

test_that("draws come out with their chains, names and block quantities", {
  fit <- slope_fit
  dims <- dim(fit$draws)
  a <- posterior::as_draws_array(fit)
  expect_equal(dim(a), dims)
  expect_equal(posterior::variables(a), fit$model$parameters$name)
  expect_equal(unname(unclass(a)[, 2, "K[x]"]), fit$draws[, 2, "K[x]"])
  df <- posterior::as_draws_df(fit)
  expect_equal(df$.chain, rep(seq_len(dims[2]), each = dims[1]))
  expect_equal(df$G, as.vector(fit$draws[, , "G"]))
  m <- posterior::as_draws_matrix(fit)
  expect_equal(posterior::nchains(m), dims[2])
  expect_equal(posterior::as_draws_array(posterior::as_draws(fit)), a)

  # a covariance fit carries its block quantities as named draws
  blk <- c("mean[participant:K]", "sd[participant:K]", "cov[participant:K,G]",
           "cor[participant:K,G]")
  fit$block_draws <- array(rnorm(prod(dims[1:2]) * 4), c(dims[1:2], 4),
                           dimnames = list(iteration = NULL, chain = NULL,
                                           variable = blk))
  fit$model$covariance <- list(term = "participant", families = c("K", "G"))
  expect_equal(posterior::variables(posterior::as_draws_array(fit)),
               c(fit$model$parameters$name, blk))
  expect_equal(posterior::as_draws_df(fit)[["cor[participant:K,G]"]],
               as.vector(fit$block_draws[, , 4]))
  expect_equal(posterior::variables(posterior::as_draws_matrix(fit, blocks = FALSE)),
               fit$model$parameters$name)
  expect_equal(summary(fit, families = "K", terms = "participant")$table$variable,
               c(sprintf("K[participant:%s]", c("a", "b", "c")), blk[1:2]))

  skip_if_not_installed("coda")
  mc <- coda::as.mcmc.list(fit, blocks = FALSE)
  expect_equal(coda::nchain(mc), dims[2])
  expect_equal(coda::niter(mc), dims[1])
  expect_equal(coda::varnames(mc), fit$model$parameters$name)
  expect_equal(as.vector(mc[[2]][, "K"]), fit$draws[, 2, "K"])
  expect_equal(stats::start(mc), fit$warmup + 1)
})

# Counts of two conditions x four set sizes drawn from the single-probe
# model at capacity K and guessing logit G, the same in both conditions;
# `x` codes the condition as a slope of -1/2 and 1/2.
marginalData <- function(K = 3, G = -0.3, n = 30L, seed = 4L) {
  withr::with_seed(seed, {
    d <- expand.grid(setSize = c(2L, 4L, 6L, 8L), condition = c("a", "b"),
                     stringsAsFactors = FALSE)
    k <- pmin(K, d$setSize) / d$setSize
    g <- plogis(G)
    d$hits <- rbinom(nrow(d), n, k + (1 - k) * g)
    d$misses <- n - d$hits
    d$falseAlarms <- rbinom(nrow(d), n, (1 - k) * g)
    d$correctRejections <- n - d$falseAlarms
    d$x <- ifelse(d$condition == "a", -0.5, 0.5)
    d
  })
}

# log of the integral of exp(f) over a regular grid.
gridLogIntegral <- function(f, xs, ys) {
  L <- outer(xs, ys, Vectorize(function(a, b) f(c(a, b))))
  m <- max(L[is.finite(L)])
  m + log(sum(exp(L - m)) * diff(xs[1:2]) * diff(ys[1:2]))
}

test_that("the normalised prior of shrunk blocks integrates to one in every family", {
  d <- marginalData()
  m <- ressel_model(d, K ~ x, Z ~ condition, G ~ 1)
  prior <- Ressel:::normalised_prior(m)
  gm <- c(K = 2.5, Z = 1.5, G = 0.2)
  base <- sum(dnorm(gm, c(3, 2, 0), sqrt(c(4, 3, 3)), log = TRUE))
  # the prior is a product over blocks, so integrating out one block leaves
  # the others' density times one: each block's density integrates to one
  b0 <- 0.4
  z <- c(0.1, -0.3)
  dK <- integrate(function(v) vapply(v, function(b)
    exp(prior(c(gm, b, z)) - base), 0), -Inf, Inf)$value
  dZ <- integrate(function(z1) vapply(z1, function(a) integrate(function(z2)
    vapply(z2, function(b) exp(prior(c(gm, b0, a, b)) - base), 0),
    -Inf, Inf)$value, 0), -Inf, Inf)$value
  expect_equal(dK * dZ, exp(prior(c(gm, b0, z)) - base), tolerance = 1e-4)
})

test_that("the covariance block's prior is the Wishart mixture of normals", {
  d <- marginalData()
  d$participant <- rep(c("p1", "p2", "p3"), length.out = nrow(d))
  m <- ressel_model(d, K ~ participant, G ~ participant, covariance = "participant",
                    covariance_df = 3)
  p <- c(3, -0.2, 0.4, -0.3, 0.1, 0.2, 0.5, -0.6)
  names(p) <- parameter_table(m)$name
  base <- dnorm(p[["K"]], 3, 2, log = TRUE) + dnorm(p[["G"]], 0, sqrt(3), log = TRUE)
  got <- Ressel:::normalised_prior(m)(p) - base
  # Monte Carlo over precision matrices from the Wishart(3, I) prior
  X <- cbind(p[c("K[participant:p1]", "K[participant:p2]", "K[participant:p3]")],
             p[c("G[participant:p1]", "G[participant:p2]", "G[participant:p3]")])
  W <- withr::with_seed(1, stats::rWishart(1e6, 3, diag(2)))
  a <- W[1, 1, ]
  b <- W[1, 2, ]
  c <- W[2, 2, ]
  q <- a * sum(X[, 1]^2) + 2 * b * sum(X[, 1] * X[, 2]) + c * sum(X[, 2]^2)
  # three units of two components: (2 pi)^-3 |L|^(3/2) exp(-q/2)
  lw <- 1.5 * log(a * c - b^2) - 3 * log(2 * pi) - q / 2
  expect_equal(got, max(lw) + log(mean(exp(lw - max(lw)))), tolerance = 0.005)
})

test_that("marginal likelihoods match quadrature and the Savage-Dickey ratio", {
  d <- marginalData()
  m0 <- ressel_model(d, K ~ 1, G ~ 1)
  m1 <- ressel_model(d, K ~ x, G ~ 1)
  f0 <- ressel(m0, chains = 4, iter = 2000, seed = 1, control = list(adapt_delta = 0.95))
  # Without attention a capacity at a set size whose rows have misses has
  # likelihood 0, a wall a rare trajectory runs into (counted as divergent);
  # the draws stay exact, and this test is about the marginal likelihood.
  f1 <- suppressWarnings(suppressMessages(
    ressel(m1, chains = 4, iter = 2000, seed = 2, control = list(adapt_delta = 0.95))))
  quad <- gridLogIntegral(Ressel:::normalised_density(m0),
                          seq(0, 8, length.out = 121), seq(-3, 2, length.out = 101))
  b0 <- bridgesampling::bridge_sampler(f0)
  b1 <- bridgesampling::bridge_sampler(f1)
  expect_equal(b0$logml, quad, tolerance = 0.05 / abs(quad))
  # Savage-Dickey: BF01 = posterior over prior density of the slope at 0;
  # the slope's prior is Student-t with 2 shape degrees of freedom and
  # scale sqrt(rate / shape)
  slope <- as.matrix(f1)[, "K[x]"]
  post0 <- approx(density(slope, adjust = 1.5), xout = 0)$y
  prior0 <- dt(0, df = 4) / sqrt(1 / 2)
  expect_equal(b0$logml - b1$logml, log(post0 / prior0), tolerance = 0.15,
               ignore_attr = TRUE)
  bf <- bayes_factor(f0, f1)
  expect_equal(log(bf$bf), b0$logml - b1$logml, tolerance = 0.1)
  pp <- post_prob(f0, f1)
  expect_equal(sum(pp), 1)
  expect_named(pp, c("f0", "f1"))
  expect_equal(unname(log(pp[1] / pp[2])), log(bf$bf), tolerance = 0.1)
  other <- ressel(ressel_model(marginalData(seed = 9), K ~ 1, G ~ 1),
                  chains = 1, iter = 400, seed = 1)
  expect_error(bayes_factor(f0, other), "different data")
  expect_warning(log_marginal_likelihood(other), "kept draws")
})

test_that("models with improper priors have no marginal likelihood", {
  d <- marginalData()
  d$participant <- rep(c("p1", "p2", "p3"), length.out = nrow(d))
  cases <- list(
    list(K ~ condition, G ~ 1, fixed = list(K = "condition"), why = "fixed"),
    list(K ~ 1, G ~ participant, center = list(G = "participant"), why = "centred"),
    list(K ~ participant, G ~ participant, covariance = "participant",
         covariance_mean = "free", why = "free means"))
  for (cs in cases) {
    m <- do.call(ressel_model, c(list(d), cs[names(cs) != "why"]))
    p <- start_values(m, chains = 1, seed = 1)[[1]]
    expect_error(log_density(m, p), cs$why)
  }
})

test_that("the marginal likelihood's error covers the spread between fits", {
  skip_if_not_installed("bridgesampling")
  withr::local_seed(1)
  m <- ressel_model(droplevels(subset(change_detection, participant == "p01")),
                    K ~ 1, G ~ 1)
  # autocorrelated chains: random-walk Metropolis
  est <- t(vapply(1:10, function(s) {
    f <- suppressWarnings(ressel(m, chains = 2, iter = 2000, warmup = 1000,
                                 kernel = "metropolis", seed = s))
    b <- suppressWarnings(bridgesampling::bridge_sampler(f))
    c(b$logml, b$mcse_logml, bridgesampling::error_measures(b)$cv,
      utils::getS3method("error_measures", "bridge", envir = asNamespace("bridgesampling"))(b)$cv)
  }, numeric(4)))
  spread <- sd(est[, 1])
  # bridgesampling's own measure falls short of the sd over independent
  # fits; the scaled one matches it
  expect_lt(mean(est[, 4]), spread / 1.5)
  expect_gt(mean(est[, 2]), spread / 1.5)
  expect_lt(mean(est[, 2]), spread * 2)
  expect_equal(est[, 3], est[, 2])
})

trials <- trial_fixture()

# Hit and false-alarm probabilities from capacity, attention (logit) and
# guessing (logit) per trial, written out per model type.
trial_probabilities <- function(K, Z, G, N, type) {
  a <- if (is.null(Z)) 1 else plogis(Z)
  g <- plogis(G)
  k <- pmin(pmax(K, 0), N)
  d <- k / N
  q <- ifelse(k > N - 1, 1, 1 - (1 - k / N) * (1 - k / (N - 1)))
  hitHeld <- if (type == 2) q else d
  H <- a * hitHeld + (1 - a) * g + a * (1 - hitHeld) * g
  F <- if (type == 1) (1 - a) * g + a * ifelse(K > N, 0, g) else
    (1 - a) * g + a * (1 - d) * g
  list(H = H, F = F)
}

# Log likelihood of the raw trials: each trial's Bernoulli probability of its
# response, with the parameters looked up by name from the trial's values.
trial_log_lik <- function(p, d, K, Z, G, type) {
  get <- function(names) unname(p[names])
  pr <- trial_probabilities(K(get, d), if (!is.null(Z)) Z(get, d), G(get, d),
                           d$setSize, type)
  prob <- ifelse(d$change, ifelse(d$response, pr$H, 1 - pr$H),
                 ifelse(d$response, pr$F, 1 - pr$F))
  sum(log(prob))
}

test_that("the log likelihood equals a per-trial computation by parameter name", {
  cases <- list(
    list(formulas = list(K ~ condition + participant, Z ~ participant, G ~ participant),
         type = 0,
         K = function(p, d) p("K") + p(paste0("K[condition:", d$condition, "]")) +
           p(paste0("K[participant:", d$participant, "]")),
         Z = function(p, d) p("Z") + p(paste0("Z[participant:", d$participant, "]")),
         G = function(p, d) p("G") + p(paste0("G[participant:", d$participant, "]"))),
    list(formulas = list(K ~ x + condition, G ~ participant:x), type = 1,
         K = function(p, d) p("K") + d$x * p("K[x]") +
           p(paste0("K[condition:", d$condition, "]")),
         Z = NULL,
         G = function(p, d) p("G") + d$x * p(paste0("G[participant:x:", d$participant, "]"))),
    list(formulas = list(K ~ condition:participant, Z ~ 1, G ~ condition), type = 2,
         K = function(p, d) p("K") +
           p(paste0("K[condition:participant:", d$condition, ":", d$participant, "]")),
         Z = function(p, d) p("Z"),
         G = function(p, d) p("G") + p(paste0("G[condition:", d$condition, "]"))))
  withr::local_seed(3)
  for (case in cases) {
    m <- do.call(ressel_model, c(list(trials), case$formulas, type = case$type))
    for (rep in 1:3) {
      p <- setNames(rnorm(m$n_params, 0, 0.4), parameter_table(m)$name)
      p["K"] <- runif(1, 1, 4)
      expect_equal(log_likelihood(m, p),
                   trial_log_lik(p, trials, case$K, case$Z, case$G, case$type),
                   tolerance = 1e-10)
      # named in any order or unnamed in layout order: the same value
      expect_identical(log_likelihood(m, rev(p)), log_likelihood(m, unname(p)))
    }
    # predicted rates per condition row, against the trial computation
    get <- function(names) unname(p[names])
    t <- m$data
    ref <- trial_probabilities(case$K(get, t), if (!is.null(case$Z)) case$Z(get, t),
                              case$G(get, t), t$setSize, case$type)
    pred <- predicted(m, p)
    expect_identical(names(pred), c(setdiff(names(t), c("hits", "misses",
      "falseAlarms", "correctRejections")), "hit", "false_alarm"))
    expect_equal(pred$hit, ref$H, tolerance = 1e-12)
    expect_equal(pred$false_alarm, ref$F, tolerance = 1e-12)
  }
})

test_that("the log posterior adds the priors to the likelihood", {
  pr <- ressel_prior(mean_K = 2.5, var_K = 2, mean_Z = 1, var_Z = 1.5,
                     mean_G = -0.5, var_G = 2.5, shape = 2.5, rate = 0.7)
  m <- ressel_model(trials, K ~ condition + participant, Z ~ participant,
                    G ~ participant, prior = pr, fixed = list(K = "condition"),
                    center = list(G = "participant"))
  withr::local_seed(4)
  p <- setNames(rnorm(m$n_params, 0, 0.5), parameter_table(m)$name)
  p["K"] <- 2.7
  lev <- function(prefix) p[startsWith(names(p), prefix)]
  ig <- function(x, centred) {
    n <- length(x)
    ss <- if (centred) sum((x - mean(x))^2) else sum(x^2)
    -(pr$shape + n / 2 - centred / 2) * log(pr$rate + ss / 2)
  }
  ref <- log_likelihood(m, p) -
    (p[["K"]] - 2.5)^2 / 4 - (p[["Z"]] - 1)^2 / 3 - (p[["G"]] + 0.5)^2 / 5 +
    ig(lev("K[participant"), FALSE) + ig(lev("Z[participant"), FALSE) +
    ig(lev("G[participant"), TRUE)
  expect_equal(log_posterior(m, p), ref, tolerance = 1e-10)
})

test_that("the gradient matches finite differences of the log posterior", {
  withr::local_seed(5)
  models <- list(
    ressel_model(trials, K ~ condition + participant, Z ~ participant,
                 G ~ x, type = "whole_display"),
    ressel_model(trials, K ~ participant, Z ~ participant, G ~ participant,
                 covariance = "participant"))
  for (m in models) {
    p <- setNames(rnorm(m$n_params, 0, 0.3), parameter_table(m)$name)
    p["K"] <- 2.2
    prec <- if (!is.null(m$blocks)) crossprod(matrix(rnorm(9), 3)) + diag(3)
    mu <- if (!is.null(m$blocks)) c(0.1, -0.2, 0.3)
    g <- log_posterior_gradient(m, p, prec, mu)
    expect_identical(names(g), names(p))
    h <- 1e-5
    fd <- vapply(seq_along(p), function(i) {
      e <- replace(numeric(length(p)), i, h)
      (log_posterior(m, p + e, prec, mu) - log_posterior(m, p - e, prec, mu)) / (2 * h)
    }, 0)
    expect_equal(unname(g), fd, tolerance = 1e-6)
  }
})

test_that("a covariance block adds its normal term at the given precision and mean", {
  m <- ressel_model(trials, K ~ participant, G ~ participant,
                    covariance = "participant")
  withr::local_seed(6)
  p <- setNames(rnorm(m$n_params, 0, 0.5), parameter_table(m)$name)
  p["K"] <- 2
  x <- cbind(p[paste0("K[participant:p", 1:3, "]")],
             p[paste0("G[participant:p", 1:3, "]")])
  prec <- matrix(c(2, 0.5, 0.5, 1), 2)
  mu <- c(0.2, -0.1)
  quad <- function(P, m) sum(apply(x, 1, function(v) t(v - m) %*% P %*% (v - m)))
  # fixed level blocks: no variance term, so only the block term changes
  expect_equal(log_posterior(m, p, prec, mu) - log_posterior(m, p),
               -quad(prec, mu) / 2 + quad(diag(2), 0) / 2, tolerance = 1e-10)
  expect_error(log_posterior(m, p, diag(3)), "'block_precision' must be a finite 2 x 2")
  expect_error(log_posterior(m, p, block_mean = 1), "'block_mean' must be 2 finite")
})

test_that("parameter vectors are checked by name and length", {
  m <- ressel_model(trials, K ~ condition)
  p <- c(K = 2, G = 0, "K[condition:a]" = 0.1, "K[condition:b]" = -0.1)
  cases <- list(
    list(p[-1], "lacks 1 parameter: K"),
    list(c(p, Z = 1), "unknown parameter name: Z"),
    list(unname(p[-1]), "has 3 values; the model has 4 parameters"),
    list(replace(p, 2, NA), "must be finite \\(G is not\\)"),
    list(c(p[1:3], K = 1), "unique names"),
    list(as.character(p), "numeric vector"),
    list(matrix(1, 2, 4), "numeric vector"))
  for (case in cases)
    expect_error(log_likelihood(m, case[[1]]), case[[2]])
  expect_error(predicted(list(), p), "'model' must be a ressel_model")
})

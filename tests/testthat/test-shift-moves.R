# The likelihood-flat shifts: the 1-D update alone against a plain-R
# quadrature of its density, and a fit with them against a long run
# without them.

# A model of K by a two-level condition (and G), counts simulated at two
# capacities.
two_condition_model <- function() {
  set.seed(11)
  frames <- lapply(c(a = 2.5, b = 3.5), function(K)
    two_param_design(K = K, G = -0.3, nTrials = 30L))
  ressel_model(rbind(counts_frame(frames$a, condition = "a"),
                     counts_frame(frames$b, condition = "b")),
               K ~ condition, G ~ 1)
}

# Mean, sd and the 5% and 95% quantiles of x against their targets, within
# 4 Monte Carlo standard errors of x (posterior's; negatively correlated
# draws have their ESS capped, with a warning) and of the reference.
expect_draws_like <- function(x, mean, sd, q, label, ref = NULL) {
  mcse <- function(f, ...) function(y) suppressWarnings(f(y, ...))
  se <- function(f) if (is.null(ref)) 0 else f(ref)
  se_mean <- mcse(posterior::mcse_mean)
  se_sd <- mcse(posterior::mcse_sd)
  expect_lt(abs(base::mean(x) - mean), 4 * sqrt(se_mean(x)^2 + se(se_mean)^2), label = label)
  expect_lt(abs(stats::sd(x) - sd), 4 * sqrt(se_sd(x)^2 + se(se_sd)^2), label = label)
  for (p in c(0.05, 0.95)) {
    seq <- mcse(posterior::mcse_quantile, probs = p)
    expect_lt(abs(stats::quantile(x, p, names = FALSE) - q[[as.character(p)]]),
              4 * sqrt(seq(x)^2 + se(seq)^2), label = sprintf("%s, %g quantile", label, p))
  }
}

test_that("a shift update preserves the prior density along its direction", {
  # the condition's K levels with the integrated variance about 0, centred,
  # and fixed (kinds 0, 1, 2)
  data <- small_model(nParticipants = 3L)$data
  set.seed(5)
  for (kind in 0:2) {
    m <- ressel_model(data, K ~ condition + participant, Z ~ participant,
                      G ~ participant,
                      center = if (kind == 1) list(K = "condition") else list(),
                      fixed = if (kind == 2) list(K = "condition") else list())
    d <- Ressel:::shift_directions(m$run)[1, , drop = FALSE]
    expect_identical(d[, "kind"], c(kind = kind))
    lv <- d[, "start"] + 0:1
    # levels away from 0, so that the integrated-variance term and the grand
    # mean's prior pull c toward different places
    x <- unname(start_values(m, chains = 1, seed = 2)[[1]])
    x[lv] <- c(1.4, 0.2)
    x[1] <- 1
    # the target by quadrature: the grand mean's normal prior, times the
    # integrated-variance term for kind 0 (the centred one is shift
    # invariant, the fixed block has none)
    pr <- m$prior
    grid <- seq(-12, 12, length.out = 20001)
    logp <- -(x[1] + grid - pr$mean_K)^2 / (2 * pr$var_K)
    if (kind == 0) {
      S <- vapply(grid, function(cc) sum((x[lv] - cc)^2), 0)
      logp <- logp - (pr$shape + 1) * log(pr$rate + S / 2)
    }
    w <- exp(logp - max(logp)); w <- w / sum(w)
    mu <- sum(w * grid)
    cdf <- cumsum(w)
    q <- list(`0.05` = grid[which(cdf >= 0.05)[1]], `0.95` = grid[which(cdf >= 0.95)[1]])
    # a plain draw, and ordered overrelaxation from 5 draws, whose
    # successive values are negatively correlated
    for (overrelax in c(0L, 5L)) {
      label <- sprintf("kind %d, overrelaxation %d", kind, overrelax)
      res <- Ressel:::core_call(m, "RShiftMoves", x = x, nSweeps = 6000L,
                                settings = list(shiftMoves = d, shiftOverrelax = overrelax))
      c <- res$draws[1, ] - x[1]
      expect_draws_like(c, mu, sqrt(sum(w * (grid - mu)^2)), q, label = label)
      lag1 <- stats::acf(c, lag.max = 1, plot = FALSE)$acf[2]
      if (overrelax == 0L) expect_lt(abs(lag1), 0.1, label = label)
      else expect_lt(lag1, -0.3, label = label)
      # the shift leaves the grand mean plus each level as it was
      expect_equal(res$draws[1, ] + res$draws[lv[2], ], rep(x[1] + x[lv[2]], 6000),
                   tolerance = 1e-12)
      # the carried energy and gradient are those of the final point
      end <- res$draws[, 6000]
      expect_equal(res$energy, Ressel:::.energy(m, end), tolerance = 1e-10)
      expect_equal(res$gradient, Ressel:::.gradient(m, end), tolerance = 1e-8)
    }
  }
})

test_that("a fit with shift moves matches a long run without them on a two-level factor", {
  m <- two_condition_model()
  expect_identical(nrow(Ressel:::model_shift_moves(m)), 1L)
  fit <- suppressMessages(ressel(m, chains = 2, iter = 3000, warmup = 500, seed = 3,
                                 control = list(shift_moves = TRUE)))
  off <- suppressWarnings(ressel(m, chains = 1, iter = 600, warmup = 500, seed = 3))
  expect_false(identical(unclass(fit$draws)[1:100, 1, ], unclass(off$draws)[1:100, 1, ]))
  draws <- posterior::as_draws_matrix(fit$draws)
  start <- unname(colMeans(draws))
  set.seed(4)
  ref <- Ressel:::nuts_call(m, 1000L, 60000L, start, list(findStepSize = 1L))$draws
  for (j in seq_len(nrow(ref))) {
    r <- ref[j, ]
    expect_draws_like(draws[, j], mean(r), sd(r),
                      list(`0.05` = quantile(r, 0.05, names = FALSE),
                           `0.95` = quantile(r, 0.95, names = FALSE)),
                      label = colnames(draws)[j], ref = r)
  }
})

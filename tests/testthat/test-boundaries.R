# The drift across the energy's jumps of the whole-display type: sampling
# against a posterior integrated on a grid, the Hamiltonian and the
# reversibility of single trajectories, and the run's records.

# Leapfrog steps of the kernel from (x, p) under the inverse metric Minv.
run_trajectory <- function(d, x, p, Minv, stepSize, nSteps, boundaries = 1L) {
  Ressel:::native_call("RBoundaryTrajectory", c(list(
    position = x, momentum = p, inverseMetric = Minv, stepSize = stepSize,
    nSteps = as.integer(nSteps), boundaries = as.integer(boundaries)), d))
}

# The K and G grand means of a whole-display design without attention, from
# a table of rows (set size, hits, misses, false alarms, correct rejections).
# The rows of set size 3 and 2 never false-alarm, so K may pass them: the
# energy drops by 6 and by 1 there, and the posterior puts about half its
# mass above 3. Above 5 false alarms have probability 0 (density 0).
whole_display_design <- function() {
  rows <- rbind(c(2, 10, 0, 0, 5), c(3, 3, 0, 0, 30), c(5, 8, 12, 6, 14),
                c(6, 7, 13, 6, 14), c(8, 5, 15, 6, 14))
  d <- one_row(modelType = 1L)
  n <- nrow(rows)
  d$setSize <- as.integer(rows[, 1])
  d$levelIndex <- matrix(integer(0), n, 0)
  d$effectWeight <- matrix(0, n, 0)
  d$hits <- as.integer(rows[, 2]); d$misses <- as.integer(rows[, 3])
  d$falseAlarms <- as.integer(rows[, 4]); d$correctRejections <- as.integer(rows[, 5])
  d
}

# Posterior moments of K and G and P(K > N) for each set size, on a grid
# whose K cells end at the integers, so that no cell straddles a jump
# (midpoint rule on every smooth piece).
whole_display_grid <- function(d, h = 0.02, G = c(-4, 3)) {
  K <- seq(h / 2, 8 - h / 2, by = h)
  G <- seq(G[1], G[2], length.out = 200)
  e <- outer(K, G, Vectorize(function(k, g) energy_no_cov(c(k, g), d)))
  w <- exp(min(e) - e)
  w <- w / sum(w)
  stopifnot(max(w[c(1, length(K)), ], w[, c(1, length(G))]) < 1e-8 * max(w))
  wK <- rowSums(w); wG <- colSums(w)
  mean <- c(sum(wK * K), sum(wG * G))
  list(mean = mean, sd = sqrt(c(sum(wK * (K - mean[1])^2), sum(wG * (G - mean[2])^2))),
       above = vapply(d$setSize, function(N) sum(wK[K > N]), 0))
}

test_that("both trajectories sample the grid-integrated posterior across the jumps", {
  d <- whole_display_design()
  ref <- whole_display_grid(d)
  # The fixture shows what it should: set sizes on both sides of K, and
  # two with a fair share of the mass above them.
  expect_true(all(ref$above[1:2] > 0.3 & ref$above[1:2] < 0.95))
  expect_true(all(ref$above[3:5] < 1e-6))
  settings <- list(nuts = list(), static = list(trajectory = "static", nLeapfrog = 20L))
  for (kernel in names(settings)) {
    set.seed(1)
    res <- run_nuts(d, c(3, -1.2), 600L, 4000L, settings[[kernel]])
    for (j in 1:2)
      expect_moments(res$draws[j, ], ref$mean[j], ref$sd[j],
                    label = sprintf("%s, parameter %d", kernel, j))
    K <- res$draws[1, ]
    for (j in 1:2) {
      above <- K > d$setSize[j]
      expect_lt(abs(mean(above) - ref$above[j]), 4 * batch_se(above),
                label = sprintf("%s, P(K > %d)", kernel, d$setSize[j]))
    }
    # No draw passes the wall where the density vanishes.
    expect_true(all(K < 5), label = kernel)
    expect_gt(mean(res$nReflections), 0.1)
    expect_gt(mean(res$nRefractions), 0.1)
  }
})

test_that("without attention the drift reflects at the walls of zero density and stays exact", {
  # The single-probe type's likelihood vanishes from capacity 4 on (the rows
  # of set size 4 have a miss and false alarms), the two-item type's above 3
  # (H reaches 1 at N - 1), with a third and all of the mass within half an
  # item below the wall. A reflection at a wrong capacity would cut mass
  # off; the plain leapfrog steps over the wall and diverges.
  rows <- list(`0` = rbind(c(2, 30, 0, 0, 20), c(4, 29, 1, 2, 18), c(6, 22, 8, 4, 16)),
               `2` = rbind(c(2, 30, 0, 0, 20), c(4, 29, 1, 2, 18), c(6, 26, 4, 4, 16)))
  for (type in names(rows)) {
    d <- whole_display_design()
    r <- rows[[type]]
    d$modelType <- as.integer(type)
    d$levelIndex <- matrix(integer(0), nrow(r), 0)
    d$effectWeight <- matrix(0, nrow(r), 0)
    d$setSize <- as.integer(r[, 1]); d$hits <- as.integer(r[, 2]); d$misses <- as.integer(r[, 3])
    d$falseAlarms <- as.integer(r[, 4]); d$correctRejections <- as.integer(r[, 5])
    ref <- whole_display_grid(d, G = c(-7, 4))
    set.seed(2)
    res <- run_nuts(d, c(2.5, -1.2), 600L, 6000L)
    for (j in 1:2)
      expect_moments(res$draws[j, ], ref$mean[j], ref$sd[j],
                     label = sprintf("type %s, parameter %d", type, j))
    expect_gt(mean(res$nReflections), 0.02)
    set.seed(2)
    plain <- run_nuts(d, c(2.5, -1.2), 600L, 6000L, list(boundaries = 0L))
    expect_equal(sum(plain$nReflections), 0)
    expect_lt(sum(res$divergent), sum(plain$divergent), label = sprintf("type %s", type))
  }
})

test_that("the drift keeps the Hamiltonian across the jumps and reverses exactly", {
  # A design with K, Z and G effects, attention and weights (rows share
  # planes), under a dense metric far from the identity, so that the normal
  # and its kinetic energy depend on the metric; and the two-parameter
  # design, where a slow approach from above the plane at 3 is reflected
  # and a fast one refracted there and again at 2.
  set.seed(4)
  big <- random_design(nRows = 16L, levelsK = c(3L, 2L), levelsZ = c(0L, 2L),
                      levelsG = c(3L, 0L), modelType = 1L, setSizes = c(2L, 3L, 4L))
  n <- layout_length(big)
  x <- random_params(big, 0.2); x[1] <- 2.5
  A <- matrix(rnorm(n * n), n)
  dense <- crossprod(A) / n + 0.1 * diag(n)
  p <- rnorm(n)
  small <- whole_display_design()
  cases <- list(
    list(label = "many planes, dense metric", d = big, x = x, p = p, Minv = dense,
         reflections = 2L, refractions = 8L),
    list(label = "refraction", d = small, x = c(3.3, -0.8), p = c(-10, 0),
         Minv = c(0.2, 0.1), reflections = 0L, refractions = 2L),
    list(label = "reflection", d = small, x = c(3.3, -0.8), p = c(-1, 0.5),
         Minv = c(0.2, 0.1), reflections = 1L, refractions = 0L))
  eps <- 0.001
  for (cs in cases) {
    nSteps <- 1000L
    start <- run_trajectory(cs$d, cs$x, cs$p, cs$Minv, eps, 0L)
    H0 <- start$energy + start$kinetic
    expect_equal(start$energy, energy_no_cov(cs$x, cs$d))
    fwd <- run_trajectory(cs$d, cs$x, cs$p, cs$Minv, eps, nSteps)
    expect_identical(c(fwd$nReflections, fwd$nRefractions), c(cs$reflections, cs$refractions),
                     label = cs$label)
    expect_equal(fwd$energy, energy_no_cov(fwd$q, cs$d))
    # Only the leapfrog's error remains; the plain drift carries the jumps.
    expect_lt(abs(fwd$energy + fwd$kinetic - H0), 0.05, label = cs$label)
    plain <- run_trajectory(cs$d, cs$x, cs$p, cs$Minv, eps, nSteps, boundaries = 0L)
    expect_gt(abs(plain$energy + plain$kinetic - H0), 1, label = cs$label)
    # Back with the negated momentum, through the same events; and with the
    # negated step, as the no-U-turn kernel extends a tree backward.
    back <- run_trajectory(cs$d, fwd$q, -fwd$p, cs$Minv, eps, nSteps)
    expect_lt(max(abs(back$q - cs$x)), 1e-10, label = cs$label)
    expect_lt(max(abs(back$p + cs$p)), 1e-10, label = cs$label)
    expect_identical(c(back$nReflections, back$nRefractions), c(cs$reflections, cs$refractions))
    undo <- run_trajectory(cs$d, fwd$q, fwd$p, cs$Minv, -eps, nSteps)
    expect_lt(max(abs(undo$q - cs$x)), 1e-10, label = cs$label)
    expect_lt(max(abs(undo$p - cs$p)), 1e-10, label = cs$label)
  }
})

test_that("the scheme runs for the whole-display type only and the records count its events", {
  set.seed(21)
  d <- random_design(nRows = 10L, levelsK = 2L, levelsZ = 2L, levelsG = 0L, modelType = 1L,
                    setSizes = c(2L, 3L))
  p <- random_params(d, sdLevels = 0.2)
  p[1] <- 2.5
  run <- function(d, ...) {
    set.seed(22)
    res <- run_nuts(d, p, 30L, 20L, list(...))
    res[names(res) != "timing"]
  }
  on <- run(d)
  expect_identical(lengths(on[c("nReflections", "nRefractions")]),
                   c(nReflections = 50L, nRefractions = 50L))
  expect_gt(sum(on$nRefractions), 0)
  off <- run(d, boundaries = 0L)
  expect_true(all(off$nReflections == 0L & off$nRefractions == 0L))
  expect_false(identical(on$draws, off$draws))
  static <- run(d, trajectory = "static", nLeapfrog = 7L)
  expect_true(all(static$nLeapfrog[!static$divergent] == 7L))
  expect_true(all(static$treeDepth == 0L))
  expect_gt(sum(static$nRefractions), 0)
  # Other types: the setting changes nothing and nothing is counted.
  for (type in c(0L, 2L)) {
    d$modelType <- type
    a <- run(d)
    expect_identical(a, run(d, boundaries = 0L))
    expect_true(all(a$nReflections == 0L & a$nRefractions == 0L))
  }
})

test_that("whole-display fits converge with capacities at the set sizes and record the events", {
  # Four participants whose capacities lie between and on the set sizes.
  set.seed(1)
  grid <- expand.grid(setSize = 2:6, participant = 1:4)
  K <- c(2.5, 3.5, 4.5, 3)[grid$participant]
  d <- pmin(K / grid$setSize, 1)
  a <- 0.9; g <- 0.3; n <- 30L
  hits <- rbinom(nrow(grid), n, a * d + (1 - a) * g + a * (1 - d) * g)
  falseAlarms <- rbinom(nrow(grid), n, (1 - a) * g + a * ifelse(K > grid$setSize, 0, g))
  data <- data.frame(participant = sprintf("p%d", grid$participant), setSize = grid$setSize,
                     hits = hits, misses = n - hits, falseAlarms = falseAlarms,
                     correctRejections = n - falseAlarms)
  m <- ressel_model(data, K ~ participant, Z ~ 1, G ~ 1, type = "whole_display")
  # hmc's R-hat over 4 x 500 draws lies between 1.004 and 1.011 over seeds
  # (with either evaluation): it gets twice the draws
  iter <- c(nuts = 1000L, hmc = 2000L)
  fits <- list(nuts = expect_silent(ressel(m, seed = 1, iter = iter[["nuts"]])),
               hmc = expect_silent(ressel(m, seed = 1, iter = iter[["hmc"]], kernel = "hmc")))
  expect_identical(fits$nuts$kernel, "nuts")
  for (k in names(fits)) {
    fit <- fits[[k]]
    expect_lt(max(apply(fit$draws, 3, posterior::rhat)), 1.01, label = k)
    d <- do.call(rbind, fit$diagnostics)
    expect_true(all(c("n_reflections", "n_refractions") %in% names(d)), label = k)
    expect_identical(nrow(d), 2L * iter[[k]])
    expect_gt(mean(d$n_reflections), 0.5, label = k)
  }
  expect_true(all(do.call(rbind, fits$hmc$diagnostics)$n_leapfrog == 20L))
  # The two kernels sample the same posterior.
  for (j in dimnames(fits$nuts$draws)$variable) {
    x <- as.vector(fits$nuts$draws[, , j]); y <- as.vector(fits$hmc$draws[, , j])
    expect_lt(abs(mean(x) - mean(y)),
              4 * sqrt(sd(x)^2 / posterior::ess_mean(fits$nuts$draws[, , j]) +
                         sd(y)^2 / posterior::ess_mean(fits$hmc$draws[, , j])), label = j)
  }
  # hmc's own settings: a mass fixes a diagonal metric, n_leapfrog the
  # trajectory; an integration time is not one of its settings.
  mass <- seq(1, 7)
  fixed <- suppressWarnings(ressel(m, seed = 1, chains = 1, iter = 200, kernel = "hmc",
                                   control = list(mass = mass, n_leapfrog = 7L)))
  expect_identical(fixed$tuning[[1]]$inverse_metric, 1 / mass)
  expect_true(all(fixed$diagnostics[[1]]$n_leapfrog == 7L))
  expect_error(ressel(m, seed = 1, kernel = "hmc", control = list(integration_time = 2)),
               "'control' has unknown entry for kernel \"hmc\": integration_time", fixed = TRUE)
})

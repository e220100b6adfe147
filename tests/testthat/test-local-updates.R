# The slice updates of single levels between no-U-turn transitions: the
# known posterior of a small design with a participant at the capacity's
# kink (and, in the whole-display type, at its jump and its wall), the
# random stream, and the settings' checks.

# Two participants (capacity levels about a grand mean, no attention), set
# sizes 2 and 4. Participant 1 has 30 hits, no misses and no false alarms
# at set size 2, so its likelihood bends at capacity 2 (and in the
# whole-display type jumps there), while participant 2's misses and false
# alarms at set size 2 put a wall of zero density at capacity 2.
kink_design <- function(modelType) {
  rows <- rbind(c(2, 30, 0, 0, 5),
                c(4, 12, 18, 5, 25),
                c(2, 24, 6, 5, 25),
                c(4, 14, 16, 4, 26))
  d <- one_row(modelType = modelType)
  d$setSize <- as.integer(rows[, 1])
  d$hits <- as.integer(rows[, 2]); d$misses <- as.integer(rows[, 3])
  d$falseAlarms <- as.integer(rows[, 4]); d$correctRejections <- as.integer(rows[, 5])
  d$levelIndex <- matrix(c(1L, 1L, 2L, 2L), 4, 1)
  d$effectWeight <- matrix(1, 4, 1)
  d$levelsK <- 2L; d$centerK <- 0L; d$fixedK <- 0L
  d$levelsZ <- 0L; d$centerZ <- 0L; d$fixedZ <- 0L
  d$levelsG <- 0L; d$centerG <- 0L; d$fixedG <- 0L
  d
}

# Moments of the capacities c_p = K + k_p, of G and P(c_1 > 2) by
# integration on a grid, written from the model's definition: with the
# grand mean integrated out numerically, the prior of (c_1, c_2) is a
# function on the (c_1, c_2) grid, and the likelihood factorises into one
# (c, G) table per participant. The capacity cells end at the integers, so
# no cell straddles a kink or a jump.
kink_grid <- function(d, h = 0.02) {
  cap <- seq(-1 + h / 2, 7 - h / 2, by = h)
  G <- seq(-5, 2, length.out = 141)
  term <- function(n, p) if (n == 0) 0 * p else n * log(p)
  rowLL <- function(i) outer(cap, G, function(k, g) {
    N <- d$setSize[i]
    dd <- pmin(pmax(k, 0), N) / N
    gg <- plogis(g)
    H <- dd + (1 - dd) * gg
    F <- if (d$modelType == 1L) ifelse(k > N, 0, gg) else (1 - dd) * gg
    term(d$hits[i], H) + term(d$misses[i], 1 - H) +
      term(d$falseAlarms[i], F) + term(d$correctRejections[i], 1 - F)
  })
  L1 <- rowLL(1) + rowLL(2); L2 <- rowLL(3) + rowLL(4)
  top <- max(L1) + max(L2)
  L1 <- exp(L1 - max(L1)); L2 <- exp(L2 - max(L2))
  piG <- dnorm(G, d$priorMeanG, sqrt(d$priorVarG))
  gm <- seq(d$priorMeanK - 8 * sqrt(d$priorVarK), d$priorMeanK + 8 * sqrt(d$priorVarK),
            length.out = 801)
  M <- matrix(0, length(cap), length(cap))
  for (m in gm)
    M <- M + dnorm(m, d$priorMeanK, sqrt(d$priorVarK)) *
      (d$igRate + outer((cap - m)^2, (cap - m)^2, "+") / 2)^-(d$igShape + 1)
  W <- M * (L1 %*% (piG * t(L2)))
  W <- W / sum(W)
  wG <- colSums(L1 * (M %*% L2)) * piG
  wG <- wG / sum(wG)
  stopifnot(max(W[c(1, nrow(W)), ], W[, c(1, ncol(W))]) < 1e-8 * max(W),
            max(wG[c(1, length(wG))]) < 1e-6 * max(wG))
  moments <- function(x, w) c(sum(w * x), sqrt(sum(w * (x - sum(w * x))^2)))
  list(c1 = moments(cap, rowSums(W)), c2 = moments(cap, colSums(W)),
       G = moments(G, wG), above = sum(rowSums(W)[cap > 2]))
}

test_that("with level updates the sampler matches the grid-integrated posterior at a kink, a jump and a wall", {
  for (type in c(0L, 1L)) {
    d <- kink_design(type)
    ref <- kink_grid(d)
    # The fixture shows what it should: participant 1's capacity straddles 2.
    expect_true(ref$above > 0.2 && ref$above < 0.8, label = sprintf("type %d", type))
    set.seed(10 + type)
    # Trees of at most three steps leave most of the levels' moves to the
    # updates, so that a wrong conditional shows (with the prior term's
    # exponent halved, the capacities' means moved by 4 to 6 standard errors).
    res <- run_nuts(d, c(2, -1, 0.2, -0.6), 500L, 10000L,
                    list(localUpdates = matrix(c(1L, 1L), 1), maxTreeDepth = 2L))
    x <- res$draws
    draws <- list(c1 = x[1, ] + x[3, ], c2 = x[1, ] + x[4, ], G = x[2, ])
    for (nm in names(draws))
      expect_moments(draws[[nm]], ref[[nm]][1], ref[[nm]][2],
                     label = sprintf("type %d, %s", type, nm))
    above <- draws$c1 > 2
    expect_lt(abs(mean(above) - ref$above), 4 * batch_se(above),
              label = sprintf("type %d, P(c1 > 2)", type))
    # no draw passes participant 2's wall
    expect_true(all(draws$c2 <= 2))
  }
})

# The kink design with attention: one K and one Z level per participant.
# Above capacity 2 participant 1's set-size-2 rows pin its attention, below
# it only attention times capacity counts, so its capacity and attention
# are correlated.
kink_design_z <- function(modelType) {
  d <- kink_design(modelType)
  d$useZ <- 1L
  d$levelsZ <- 2L
  # lighter tails of the levels' prior, so that the grid holds the mass of
  # attention near 1
  d$igShape <- 6; d$igRate <- 3; d$priorVarZ <- 1
  d
}

# Moments of c_p = K + k_p, of z_p = Z + l_p (attention on the logit
# scale), of G, P(c_1 > 2) and the correlation of c_1 and z_1, on a grid,
# from the model's definition: the grand means integrated out numerically
# give the priors of (c_1, c_2) and (z_1, z_2); the likelihood is one
# (c, z, G) table per participant.
kink_grid_z <- function(d, h = 0.04, hz = 0.2) {
  cap <- seq(-1 + h / 2, 7 - h / 2, by = h)
  z <- seq(-5 + hz / 2, 10 - hz / 2, by = hz)
  G <- seq(-5, 2, length.out = 71)
  pts <- expand.grid(k = cap, z = z, g = G)
  term <- function(n, p) if (n == 0) 0 * p else n * log(p)
  rowLL <- function(i) {
    N <- d$setSize[i]
    dd <- pmin(pmax(pts$k, 0), N) / N
    a <- plogis(pts$z); g <- plogis(pts$g)
    H <- a * dd + (1 - a) * g + a * (1 - dd) * g
    F <- (1 - a) * g + a * (if (d$modelType == 1L) ifelse(pts$k > N, 0, g) else (1 - dd) * g)
    term(d$hits[i], H) + term(d$misses[i], 1 - H) +
      term(d$falseAlarms[i], F) + term(d$correctRejections[i], 1 - F)
  }
  table <- function(ll) array(exp(ll - max(ll)), c(length(cap), length(z), length(G)))
  L1 <- table(rowLL(1) + rowLL(2)); L2 <- table(rowLL(3) + rowLL(4))
  pairPrior <- function(x, mean, var) {
    gm <- seq(mean - 8 * sqrt(var), mean + 8 * sqrt(var), length.out = 801)
    M <- 0
    for (m in gm)
      M <- M + dnorm(m, mean, sqrt(var)) *
        (d$igRate + outer((x - m)^2, (x - m)^2, "+") / 2)^-(d$igShape + 1)
    M
  }
  MK <- pairPrior(cap, d$priorMeanK, d$priorVarK)
  MZ <- pairPrior(z, d$priorMeanZ, d$priorVarZ)
  piG <- dnorm(G, d$priorMeanG, sqrt(d$priorVarG))
  J1 <- J2 <- 0; wG <- numeric(length(G))
  for (i in seq_along(G)) {
    A <- L1[, , i]; B <- L2[, , i]
    P1 <- piG[i] * A * (MK %*% B %*% MZ)
    J1 <- J1 + P1
    J2 <- J2 + piG[i] * B * (t(MK) %*% A %*% MZ)
    wG[i] <- sum(P1)
  }
  J1 <- J1 / sum(J1); J2 <- J2 / sum(J2); wG <- wG / sum(wG)
  edge <- function(J) max(J[c(1, nrow(J)), ], J[, c(1, ncol(J))]) / max(J)
  stopifnot(edge(J1) < 5e-5, edge(J2) < 5e-5, max(wG[c(1, length(wG))]) < 1e-6 * max(wG))
  moments <- function(x, w) c(sum(w * x), sqrt(sum(w * (x - sum(w * x))^2)))
  c1 <- moments(cap, rowSums(J1)); z1 <- moments(z, colSums(J1))
  list(c1 = c1, c2 = moments(cap, rowSums(J2)), z1 = z1, z2 = moments(z, colSums(J2)),
       G = moments(G, wG), above = sum(rowSums(J1)[cap > 2]),
       rho = (sum(J1 * outer(cap, z)) - c1[1] * z1[1]) / (c1[2] * z1[2]))
}

test_that("joint updates of capacity and attention levels match the grid-integrated posterior at a kink and a jump", {
  # every pair jointly in both types; and the default, where pairs of low
  # warmup correlation move along K alone
  cases <- data.frame(type = c(0L, 1L, 0L), joint = c(0, 0, NA))
  refs <- lapply(0:1, function(type) kink_grid_z(kink_design_z(type)))
  for (i in seq_len(nrow(cases))) {
    type <- cases$type[i]
    d <- kink_design_z(type)
    ref <- refs[[type + 1L]]
    label <- sprintf("type %d, joint from %s", type, cases$joint[i])
    # participant 1 straddles the kink, its capacity and attention correlated
    expect_true(ref$above > 0.2 && ref$above < 0.9 && ref$rho < -0.1, label = label)
    set.seed(30 + i)
    # short trees leave most of the levels' moves to the updates
    settings <- list(localUpdates = matrix(c(1L, 4L), 1), maxTreeDepth = 2L)
    if (!is.na(cases$joint[i])) settings$localJointCorrelation <- cases$joint[i]
    res <- run_nuts(d, c(2, 1, -1, 0.2, -0.6, 0, 0), 500L, 10000L, settings)
    x <- res$draws
    draws <- list(c1 = x[1, ] + x[4, ], c2 = x[1, ] + x[5, ], z1 = x[2, ] + x[6, ],
                  z2 = x[2, ] + x[7, ], G = x[3, ])
    for (nm in names(draws))
      expect_moments(draws[[nm]], ref[[nm]][1], ref[[nm]][2], label = paste(label, nm))
    above <- draws$c1 > 2
    expect_lt(abs(mean(above) - ref$above), 4 * batch_se(above), label = paste(label, "P(c1 > 2)"))
  }
})

test_that("fits with level updates repeat under a seed, across plans and threads, and skip covariance blocks", {
  m <- small_model(nParticipants = 3L)
  fit <- function(...) suppressWarnings(ressel(m, chains = 2, iter = 200, seed = 3, ...))$draws
  with_updates <- fit(control = list(local_updates = c("K", "G")))
  expect_false(identical(with_updates, fit()))
  expect_identical(fit(control = list(local_updates = c("K", "G"), threads = 2L)), with_updates)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(fit(control = list(local_updates = c("K", "G"))), with_updates)
  future::plan(oplan)
  # the levels of a covariance block and of a two-level condition are left
  # to the trajectories
  mc <- ressel_model(m$data, K ~ condition + participant, Z ~ participant,
                     G ~ participant, covariance = "participant")
  expect_null(Ressel:::model_local_updates(mc, c("K", "Z", "G")))
  expect_identical(Ressel:::model_local_updates(m, c("K", "G")), matrix(c(2L, 2L, 1L, 3L), 2))
  # "KZ": the participant's K and Z levels together, the condition's K alone
  expect_identical(Ressel:::model_local_updates(m, c("KZ", "G")), matrix(c(2L, 2L, 4L, 3L), 2))
  expect_identical(fit(control = list(local_updates = "KZ", threads = 2L)),
                   fit(control = list(local_updates = "KZ")))
})

test_that("bad level-update settings are errors naming them", {
  for (bad in list("X", c("KZ", "K")))
    expect_error(ressel(two_param_model(), control = list(local_updates = bad)),
                 "'control$local_updates' must be TRUE, FALSE or some of \"K\", \"Z\" and \"G\" (or \"KZ\" for K and Z together)",
                 fixed = TRUE)
  d <- kink_design(0L)
  start <- c(2, -1, 0.2, -0.6)
  cases <- list(
    list(matrix(1, 1, 2), "must be an integer matrix"),
    list(matrix(1L, 1, 3), "must have 2 columns"),
    list(matrix(c(2L, 1L), 1), "effect 2 is not one of 1..1"),
    list(matrix(c(1L, 2L), 1), "family 2 is not one of the model's"),
    list(matrix(c(1L, 4L), 1), "family 4 is not one of the model's"),
    list(matrix(c(1L, 5L), 1), "family 5 is not one of the model's"),
    list(matrix(c(1L, 3L), 1), "effect 1 has no levels in that family"),
    list(matrix(1L, 2, 2), "row 2 repeats row 1"))
  for (cs in cases)
    expect_error(run_nuts(d, start, 0L, 1L, list(localUpdates = cs[[1]])), cs[[2]],
                 fixed = TRUE)
  spec <- list(nCovBlocks = 1L, units = 2L, dims = 1L, start = matrix(2L, 1, 1),
               free = matrix(0L, 1, 1))
  expect_error(run_nuts(d, start, 0L, 1L, list(localUpdates = matrix(1L, 1, 2)), spec = spec),
               "the levels lie in covariance block 1", fixed = TRUE)
  # a carried state must be one these updates returned
  one <- list(localUpdates = matrix(1L, 1, 2))
  state <- run_nuts(d, start, 5L, 0L, one)$localState
  for (cs in list(
    list(state[-1], sprintf("'settings$localState' must be the %d numbers a run of these level updates returned", length(state))),
    list(replace(state, 1, -1), "'settings$localState' holds a width that is not positive"),
    list(replace(state, 1, Inf), "'settings$localState' must not hold infinite values"),
    list(replace(state, length(state), NaN), "'settings$localState' holds a variance that is not a number")))
    expect_error(run_nuts(d, start, 0L, 1L, c(one, list(localState = cs[[1]]))), cs[[2]],
                 fixed = TRUE, label = cs[[2]])
})

test_that("a run that goes on from the state another ended with continues it exactly", {
  # one run of warmup and 80 draws, against the same run stopped after 40
  # and a second run from its last draw, step size, metric and level-update
  # state; R's stream carries over between the two
  d <- kink_design(0L)
  start <- c(2, -1, 0.2, -0.6)
  s <- list(localUpdates = matrix(1L, 1, 2))
  set.seed(5)
  whole <- run_nuts(d, start, 60L, 80L, s)
  again <- function(carry) {
    set.seed(5)
    first <- run_nuts(d, start, 60L, 40L, s)
    go_on <- c(s, list(stepSize = first$stepSize, adaptStepSize = 0L, findStepSize = 0L,
                       adaptMetric = 0L, inverseMetric = first$inverseMetric),
               if (carry) list(localState = first$localState))
    run_nuts(d, first$draws[, 40], 0L, 40L, go_on)
  }
  carried <- again(TRUE)
  expect_identical(carried$draws, whole$draws[, 41:80])
  expect_identical(carried$localState, whole$localState)
  # without the state the intervals start afresh
  expect_false(identical(again(FALSE)$draws, whole$draws[, 41:80]))
})

test_that("updates of weighted, centred and flat blocks of every family keep the sampler's posterior", {
  # Twenty parameters are too many for a grid: the oracle is a long run of
  # the trajectories alone, which other tests check against grids. Two-item
  # type with attention and random weights, a centred guessing block and
  # one without prior, every block updated; trees of at most three steps
  # leave most of the levels' moves to the updates (with the weights
  # ignored in the conditional, means moved by up to 14 standard errors).
  set.seed(21)
  d <- random_design(nRows = 24L, levelsK = c(3L, 4L), levelsZ = c(0L, 4L),
                     levelsG = c(3L, 3L), modelType = 2L, setSizes = c(3L, 4L, 6L))
  d$centerG[2] <- 1L
  d$fixedG[1] <- 1L
  start <- random_params(d, 0.2)
  blocks <- matrix(c(1L, 2L, 2L, 1L, 2L, 1L, 1L, 2L, 3L, 3L), 5)
  set.seed(22)
  with <- run_nuts(d, start, 500L, 8000L, list(localUpdates = blocks, maxTreeDepth = 2L))$draws
  set.seed(23)
  alone <- run_nuts(d, start, 500L, 16000L)$draws
  for (j in seq_len(nrow(with))) {
    se <- sqrt(batch_se(with[j, ])^2 + batch_se(alone[j, ])^2)
    expect_lt(abs(mean(with[j, ]) - mean(alone[j, ])), 4 * se, label = sprintf("parameter %d", j))
  }
})

# Three participants' whole-display rows at set sizes 4 and 6, with
# attention; participant 1's capacity lies below the set sizes with high
# attention or above them with low attention and more guessing (two modes),
# which the mode jumps of the capacity updates cross.
mode_design <- function() {
  rows <- rbind(c(4, 4, 2, 2, 4), c(6, 4, 2, 1, 5), c(4, 6, 0, 4, 2), c(6, 4, 2, 2, 4),
                c(4, 5, 1, 1, 5), c(6, 4, 2, 1, 5), c(4, 6, 0, 0, 6), c(6, 5, 1, 0, 6))
  d <- one_row(modelType = 1L, useZ = 1L)
  d$setSize <- as.integer(rows[, 1])
  d$hits <- as.integer(rows[, 2]); d$misses <- as.integer(rows[, 3])
  d$falseAlarms <- as.integer(rows[, 4]); d$correctRejections <- as.integer(rows[, 5])
  d$levelIndex <- matrix(c(1L, 1L, 1L, 1L, 2L, 2L, 3L, 3L), 8, 1)
  d$effectWeight <- matrix(1, 8, 1)
  d$levelsK <- 3L; d$levelsZ <- 3L; d$levelsG <- 0L
  d$centerK <- d$fixedK <- d$centerZ <- d$fixedZ <- d$centerG <- d$fixedG <- 0L
  d$priorMeanK <- 4.5; d$priorMeanZ <- 1.5
  d
}

test_that("the whole-display mode jumps keep the posterior, with data and under the prior alone", {
  d <- mode_design()
  start <- c(4.5, 1.5, -0.5, rep(0, 6))
  updates <- list(localUpdates = matrix(c(1L, 1L), 1), maxTreeDepth = 2L)
  # With data the oracle is a long run of the trajectories alone (other tests
  # check them against grids); short trees leave the moves between the
  # modes to the updates. (With the jumps' prior terms left out, the means
  # moved by up to 35 standard errors.)
  set.seed(41)
  alone <- run_nuts(d, start, 1000L, 100000L)$draws
  with <- run_nuts(d, start, 500L, 40000L, updates)$draws
  above <- function(x) as.numeric(x[1, ] + x[4, ] > 5)
  # the fixture shows what it should: participant 1 in both modes
  expect_true(mean(above(alone)) > 0.1 && mean(above(alone)) < 0.9)
  for (j in seq_len(nrow(with))) {
    se <- sqrt(batch_se(with[j, ])^2 + batch_se(alone[j, ])^2)
    expect_lt(abs(mean(with[j, ]) - mean(alone[j, ])), 4 * se, label = sprintf("parameter %d", j))
  }
  se <- sqrt(batch_se(above(with))^2 + batch_se(above(alone))^2)
  expect_lt(abs(mean(above(with)) - mean(above(alone))), 4 * se)
  # Without counts the posterior is the prior: normal grand means and
  # levels whose integrated variance makes them t with 2 * shape degrees
  # of freedom and scale sqrt(rate / shape); nearly every jump is accepted.
  # (A reflection that stretched attention by 1.25 put P(|level| < scale)
  # 45 standard errors off.)
  d$hits[] <- 0L; d$misses[] <- 0L; d$falseAlarms[] <- 0L; d$correctRejections[] <- 0L
  set.seed(42)
  x <- run_nuts(d, start, 500L, 40000L, updates)$draws
  grand <- c(d$priorMeanK, d$priorMeanZ, d$priorMeanG)
  for (j in 1:3)
    expect_lt(abs(mean(x[j, ]) - grand[j]), 4 * batch_se(x[j, ]), label = sprintf("grand mean %d", j))
  scale <- sqrt(d$igRate / d$igShape)
  inside <- 2 * pt(1, 2 * d$igShape) - 1
  for (j in 4:9) {
    b <- as.numeric(abs(x[j, ]) < scale)
    expect_lt(abs(mean(b) - inside), 4 * batch_se(b), label = sprintf("level %d", j - 3))
  }
})

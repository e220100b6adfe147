trials <- trial_fixture()

test_that("simulated data keep the input's shape and trial totals", {
  mt <- ressel_model(trials, K ~ participant, Z ~ 1, G ~ condition)
  p <- start_values(mt, chains = 1, seed = 1)[[1]]
  st <- simulate(mt, seed = 2, params = p)
  expect_identical(names(st), names(mt$trials))
  expect_identical(st[names(st) != "response"],
                   trials[names(st)][names(st) != "response"])
  expect_type(st$response, "logical")
  expect_identical(attr(st, "params"), p)
  # the simulated trials describe a model of the same layout
  expect_identical(ressel_model(st, K ~ participant, Z ~ 1, G ~ condition)$parameters,
                   mt$parameters)

  counts <- counts_of(trials)
  cnt <- c(hits = "H", misses = "M", falseAlarms = "FA", correctRejections = "CR")
  mc <- ressel_model(counts, K ~ participant, Z ~ 1, G ~ condition, counts = cnt)
  sc <- simulate(mc, seed = 2, params = p)
  expect_identical(names(sc), c("participant", "condition", "setSize", "H", "M", "FA", "CR"))
  expect_identical(sc$H + sc$M, mc$data$hits + mc$data$misses)
  expect_identical(sc$FA + sc$CR, mc$data$falseAlarms + mc$data$correctRejections)

  # a response coded 0/1 or as a factor stays so
  coded <- transform(trials, response = factor(ifelse(response, "yes", "no")))
  m2 <- ressel_model(coded, K ~ participant)
  s2 <- simulate(m2, seed = 1, params = start_values(m2, 1, seed = 1)[[1]])
  expect_identical(levels(s2$response), c("no", "yes"))
  coded$response <- as.integer(trials$response)
  m3 <- ressel_model(coded, K ~ participant)
  expect_type(simulate(m3, seed = 1, params = start_values(m3, 1, seed = 1)[[1]])$response,
              "integer")
})

test_that("simulated counts match the predicted rates within binomial error", {
  counts <- counts_of(trials)
  counts[c("H", "M", "FA", "CR")] <- 40L
  cnt <- c(hits = "H", misses = "M", falseAlarms = "FA", correctRejections = "CR")
  m <- ressel_model(counts, K ~ participant, Z ~ participant, G ~ condition,
                    counts = cnt)
  p <- start_values(m, chains = 1, seed = 3)[[1]]
  pr <- predicted(m, p)
  nsim <- 200
  s <- simulate(m, nsim = nsim, seed = 4, params = p)
  expect_identical(unique(s$.sim), seq_len(nsim))
  n <- 80
  zscore <- function(count, prob) {
    mean_rate <- tapply(count, rep(seq_len(nrow(pr)), nsim), mean) / n
    (mean_rate - prob) / sqrt(prob * (1 - prob) / (n * nsim))
  }
  # 24 rates per kind; |z| > 4 has probability about 1e-3 among them
  expect_lt(max(abs(zscore(s$H, pr$hit))), 4)
  expect_lt(max(abs(zscore(s$FA, pr$false_alarm))), 4)
  # trials: the response rates on change and no-change trials
  mt <- ressel_model(trials, K ~ participant, Z ~ participant, G ~ condition)
  pt <- predicted(mt, p)
  row <- mt$trial_row
  sims <- replicate(300, simulate(mt, params = p)$response)
  rate <- rowMeans(sims)
  expected <- ifelse(trials$change, pt$hit[row], pt$false_alarm[row])
  z <- (tapply(rate, row, mean) - tapply(expected, row, mean)) /
    sqrt(tapply(expected, row, mean) * (1 - tapply(expected, row, mean)) /
           (300 * 6))
  expect_lt(max(abs(z)), 4.5)
})

test_that("simulation is reproducible and draws from the prior without params", {
  m <- ressel_model(trials, K ~ condition + participant, G ~ participant,
                    fixed = list(K = "condition"))
  set.seed(5)
  a <- simulate(m)
  set.seed(5)
  expect_identical(simulate(m), a)
  expect_identical(simulate(m, seed = 9), simulate(m, seed = 9))
  p <- attr(simulate(m, nsim = 3, seed = 1), "params")
  expect_identical(dim(p), c(3L, m$n_params))
  expect_true(all(p[, c("K[condition:a]", "K[condition:b]")] == 0))
  expect_true(all(apply(p[, grep("participant", colnames(p))], 2, sd) > 0))
  mc <- ressel_model(trials, K ~ participant, G ~ participant,
                     covariance = "participant")
  pc <- attr(simulate(mc, seed = 1), "params")
  expect_true(all(is.finite(pc)) && all(pc[-(1:2)] != 0))
  expect_error(simulate(m, nsim = 0), "'nsim'")
  expect_error(simulate(m, params = 1:2), "'params' has 2 values")
})

test_that("a prior predictive simulation varies as the prior-only fit predicts", {
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
  m <- ressel_model(d, K ~ participant, G ~ 1)
  sims <- simulate(m, nsim = 400, seed = 1)
  # the grand means come from their priors too
  p <- attr(sims, "params")
  expect_equal(sd(p[, "K"]), sqrt(m$prior$var_K), tolerance = 0.15)
  expect_equal(sd(p[, "G"]), sqrt(m$prior$var_G), tolerance = 0.15)
  total <- tapply(sims$response & sims$change, sims$.sim, sum)
  fit <- suppressWarnings(ressel(m, prior_only = TRUE, chains = 2, iter = 1000, seed = 1))
  pp <- rstantools::posterior_predict(fit, seed = 2)
  # both about 138; with the grand means held at their prior means, about half
  expect_equal(sd(total), sd(rowSums(pp[, startsWith(colnames(pp), "hits")])),
               tolerance = 0.2)
})

trials <- trial_fixture()

test_that("start values are deterministic under a seed and leave the stream alone", {
  m <- ressel_model(trials, K ~ condition + participant, Z ~ participant,
                    G ~ participant)
  set.seed(10)
  before <- .Random.seed
  a <- start_values(m, chains = 3, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(a, start_values(m, chains = 3, seed = 7))
  expect_false(identical(a, start_values(m, chains = 3, seed = 8)))
  expect_length(a, 3L)
  for (s in a) expect_identical(names(s), parameter_table(m)$name)
  # chains are dispersed: every parameter differs between chains
  spread <- apply(do.call(rbind, a), 2, sd)
  expect_true(all(spread > 0))
  # without a seed the current stream is used and advances
  set.seed(11)
  b1 <- start_values(m, chains = 1)
  set.seed(11)
  expect_identical(start_values(m, chains = 1), b1)
  expect_error(start_values(m, chains = 0), "'chains' must be a whole number of at least 1")
  expect_error(start_values(m, seed = "a"), "'seed'")
})

test_that("start values have a finite posterior and avoid the capacity kinks", {
  # perfect and floor rows push the closed-form estimates to the edges;
  # without attention a capacity at a row's set size would predict no misses
  d <- trials
  d$response[d$participant == "p1"] <- d$change[d$participant == "p1"]
  d$response[d$participant == "p3"] <- !d$change[d$participant == "p3"]
  d2 <- transform(d, setSize = ifelse(setSize == 3L, 2L, setSize))
  d3 <- transform(d, setSize = ifelse(setSize == 3L, 1L, 6L))
  models <- list(
    ressel_model(d, K ~ condition + participant + x, type = "single_probe"),
    ressel_model(d, K ~ participant:x, Z ~ participant, type = "whole_display"),
    ressel_model(d2, K ~ condition:participant, G ~ participant, type = "two_item"),
    ressel_model(d3, K ~ participant, type = "whole_display"))
  for (m in models) {
    kinks <- c(0, m$run$setSize, if (m$type == 2L) m$run$setSize - 1)
    for (s in start_values(m, chains = 20, seed = 1)) {
      k <- Ressel:::row_capacity(m, s)
      expect_gt(min(abs(outer(k, kinks, `-`))), 1e-6)
      expect_true(is.finite(log_posterior(m, s)))
      expect_true(all(is.finite(log_posterior_gradient(m, s))))
    }
  }
})

test_that("start values follow the data", {
  m <- ressel_model(change_detection, K ~ participant, Z ~ 1, G ~ participant)
  s <- start_values(m, chains = 1, seed = 1)[[1]]
  truth <- attr(change_detection, "truth")
  lev <- paste0("K[participant:", levels(change_detection$participant), "]")
  expect_gt(cor(s[lev], truth[lev]), 0.5)
  expect_gt(s[["K"]], 2)
  expect_lt(s[["K"]], 4)
})

test_that("a 2,000-participant model builds, starts and evaluates in memory linear in its rows", {
  # 16,000 condition rows and 6,005 parameters: a rows x rows or rows x
  # parameters matrix alone would take 2 GB or 770 MB.
  P <- 2000L
  d <- example_design(nParticipants = P)
  grid <- expand.grid(setSize = c(2L, 4L, 6L, 8L), condition = 1:2,
                      participant = seq_len(P))
  data <- counts_frame(d, participant = sprintf("p%d", grid$participant),
                       condition = sprintf("c%d", grid$condition))
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  m <- ressel_model(data, K ~ condition + participant, Z ~ participant,
                    G ~ participant)
  s <- start_values(m, chains = 4, seed = 1)
  expect_true(is.finite(log_posterior(m, s[[1]])))
  expect_true(all(is.finite(log_posterior_gradient(m, s[[4]]))))
  expect_lt(sum(gc()[, 6]) - before, 200)
})

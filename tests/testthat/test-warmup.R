# Warmup and sampling that lengthens itself while the convergence check
# fails, on the pooled warmup and on the single native one.

test_that("sampling continues each chain where it stood, up to the cap, on both warmups", {
  d1 <- droplevels(subset(change_detection, participant == "p01"))
  small <- ressel_model(d1, K ~ condition, G ~ 1)
  large <- ressel_model(change_detection, K ~ condition * participant,
                        Z ~ participant, G ~ participant)
  expect_gt(large$n_params, 100)
  for (case in list(list(model = small, iter = 160, metric = "dense"),
                    list(model = large, iter = 100, metric = "sparse"))) {
    once <- suppressWarnings(ressel(case$model, chains = 2, iter = case$iter, seed = 3))
    expect_message(
      longer <- suppressWarnings(ressel(case$model, chains = 2, iter = case$iter,
                                        seed = 3, control = list(extend = 4))),
      "sampling went on to")
    n <- dim(once$draws)[1]
    expect_equal(dim(longer$draws)[1], 4 * n)
    expect_equal(longer$iter - longer$warmup, 4 * n)
    expect_identical(unname(longer$tuning[[1]]$metric), case$metric)
    # the first draws are those of the fit without the extension: the
    # chains went on from their last draw
    expect_identical(longer$draws[seq_len(n), , ], once$draws)
    again <- suppressMessages(suppressWarnings(
      ressel(case$model, chains = 2, iter = case$iter, seed = 3, control = list(extend = 4))))
    expect_identical(again$draws, longer$draws)
    # under the very tuning they ended with (the sparse metric's and the
    # level updates' native states too), as one longer run would have
    whole <- suppressWarnings(ressel(case$model, chains = 2, iter = longer$iter,
                                     warmup = longer$warmup, seed = 3))
    expect_identical(whole$draws, longer$draws)
    # a continuation is not a replay of the chain's first stretch
    expect_false(isTRUE(all.equal(longer$draws[seq_len(n), , ],
                                  longer$draws[n + seq_len(n), , ])))
  }
})

test_that("sampling that diverged adapts a smaller step under the chains' metric and samples again, on both warmups", {
  d1 <- droplevels(subset(change_detection, participant == "p01"))
  small <- ressel_model(d1, K ~ condition, G ~ 1)
  large <- ressel_model(change_detection, K ~ condition * participant,
                        Z ~ participant, G ~ participant)
  # A tiny divergence threshold makes every long trajectory divergent.
  stiff <- list(divergence_threshold = 0.5)
  # warmup: the first warmup (pooled for the small model), the first
  # sampling, and the retry's buffer
  for (case in list(list(model = small, iter = 400, metric = "dense", warmup = 200 + 200 + 62),
                    list(model = large, iter = 100, metric = "sparse", warmup = 50 + 50 + 200))) {
    expect_message(
      fit <- suppressWarnings(ressel(case$model, chains = 2, iter = case$iter, seed = 3,
                                     control = stiff)),
      "sampling transitions diverged at adapt_delta 0.8; the chains adapted toward 0.95")
    expect_identical(fit$warmup, as.integer(case$warmup))
    expect_identical(dim(fit$draws)[1], as.integer(case$iter / 2))
    for (tu in fit$tuning) {
      expect_identical(tu$adapt_delta, 0.95)
      expect_identical(unname(tu$diverged_at[["adapt_delta"]]), 0.8)
      expect_identical(unname(tu$metric), case$metric)
    }
  }
  expect_no_message(suppressWarnings(ressel(large, chains = 2, iter = 100, seed = 3,
                                            control = c(stiff, list(adapt_delta_retry = NULL)))))
})

# The pooled metric is computed natively; the formula in plain R (each
# chain centred on its own mean, the within-chain covariance over m - K
# draws, shrunk toward the chains' mean metric with keep = m / (m + n)) is
# the oracle, dense and diagonal, to the bit: the pooled warmup's draws
# rest on it.
test_that("the pooled metric is the shrunk within-chain covariance of the chains' draws", {
  oracle <- function(draws, metrics) {
    n <- nrow(draws[[1]])
    m <- sum(vapply(draws, ncol, 0L))
    previous <- Reduce(`+`, metrics) / length(metrics)
    centred <- do.call(cbind, lapply(draws, function(x) x - rowMeans(x)))
    keep <- m / (m + n)
    if (!is.matrix(previous))
      return(keep * rowSums(centred^2) / (m - length(draws)) + (1 - keep) * previous)
    out <- keep * (tcrossprod(centred) / (m - length(draws))) + (1 - keep) * previous
    (out + t(out)) / 2
  }
  set.seed(3)
  for (shape in list(c(n = 1, K = 1), c(n = 5, K = 3), c(n = 12, K = 4))) {
    n <- shape[["n"]]
    draws <- lapply(seq_len(shape[["K"]]), function(k) matrix(rnorm(n * (5 + 7 * k), 3, 2), n))
    dense <- lapply(draws, function(x) crossprod(matrix(rnorm(n * n), n)) + diag(n))
    diagonal <- lapply(draws, function(x) runif(n))
    for (metrics in list(dense, diagonal))
      expect_identical(Ressel:::pooled_metric(draws, metrics), oracle(draws, metrics))
  }
  expect_error(Ressel:::pooled_metric(list(matrix(1, 2, 1)), list(c(1, 1))), "more draws than chains")
})

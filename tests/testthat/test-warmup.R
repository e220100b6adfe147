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
    # under the very tuning they ended with, as one longer run would have
    # (the sparse metric adapts again from the chain's last draw)
    if (case$metric == "dense") {
      whole <- suppressWarnings(ressel(case$model, chains = 2, iter = longer$iter,
                                       warmup = longer$warmup, seed = 3))
      expect_identical(whole$draws, longer$draws)
    }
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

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
    # a continuation is not a replay of the chain's first stretch
    expect_false(isTRUE(all.equal(longer$draws[seq_len(n), , ],
                                  longer$draws[n + seq_len(n), , ])))
  }
})

test_that("a fit given no warmup sizes it by kernel, chains and parameters", {
  sched <- list(init_buffer = 20L)
  cases <- list(
    # kernel, chains, parameters, control, iter: warmup, sparse schedule
    list("nuts", 4L, 65L, list(), 2000L, 650L, FALSE),
    list("nuts", 4L, 65L, list(), 600L, 300L, FALSE),
    list("nuts", 1L, 65L, list(), 2000L, 1000L, FALSE),
    list("nuts", 4L, 65L, sched, 2000L, 1000L, FALSE),
    list("nuts", 4L, 125L, list(), 2000L, 750L, TRUE),
    list("nuts", 1L, 125L, list(), 2000L, 750L, TRUE),
    list("nuts", 4L, 125L, list(), 1000L, 500L, TRUE),
    list("nuts", 4L, 125L, list(metric = "diag"), 2000L, 1000L, FALSE),
    list("nuts", 4L, 125L, sched, 2000L, 1000L, FALSE),
    list("hmc", 4L, 125L, list(), 2000L, 1000L, FALSE),
    list("metropolis", 4L, 65L, list(), 2000L, 1000L, FALSE))
  for (k in cases) {
    got <- Ressel:::default_warmup(k[[1]], k[[2]], k[[3]], k[[4]], k[[5]])
    expect_identical(got, list(warmup = k[[6]], sparse = k[[7]]), info = paste(k[1:3], collapse = " "))
  }
  # the sparse default reaches the chains with its schedule: a default fit
  # is the fit given that warmup and schedule, and not the one given the
  # warmup alone (the native schedule)
  m <- small_model(nParticipants = 40L, nTrials = 20L)
  expect_gt(m$n_params, 100)
  fit <- function(...) suppressWarnings(ressel(m, chains = 1, seed = 4, ...))
  own <- fit(iter = 300)
  expect_identical(own$warmup, 150L)
  expect_identical(own$draws, fit(iter = 300, warmup = 150,
                                  control = Ressel:::sparse_schedule)$draws)
  expect_false(identical(own$draws, fit(iter = 300, warmup = 150)$draws))
})

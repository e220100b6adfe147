# The background fits: the draws of a fit in this process, progress by
# phase with the time left, cancelling with the workers, errors as
# messages, and the cores chosen from the model's size.

ns <- asNamespace("Ressel")

test_that("a background fit has the draws of the same call run here, and its progress", {
  skip_without_app()
  m <- tinyModel()
  fc <- ns$app_fit_call(2L, 300L, NA, 5L)
  job <- ns$app_job_start(m, fc)
  seen <- list()
  res <- settle(ns$app_job_promise(job, function(x) seen[[length(seen) + 1L]] <<- x,
                                   interval = 0.05))
  expect_null(res$error)
  here <- suppressWarnings(ns$app_eval(fc, list(model = m)))
  expect_identical(res$value$fit$draws, here$draws)
  steps <- vapply(seen, `[[`, 0, "steps")
  expect_true(all(diff(steps) >= 0))
  # the steps the fit announces are the ones its plan counts
  plan <- ns$app_fit_plan(m, fc)
  announced <- vapply(seen, `[[`, 0, "max")
  expect_equal(unique(announced[announced > 0]), plan$chains * (plan$warmup + plan$sampling))
  expect_equal(ns$app_job_state(job)$phase, "verdict")
  expect_equal(ns$app_job_progress(job), 1)
})

test_that("cancelling kills the fit and its workers; a failing fit is a message", {
  skip_without_app()
  m <- tinyModel()
  job <- ns$app_job_start(m, ns$app_fit_call(2L, 200000L, NA, 1L), cores = 2L)
  expect_true(appWait(function() ns$app_job_progress(job) > 0, timeout = 60))
  p <- ns$app_job_promise(job, interval = 0.05)
  killed <- job$process$kill_tree()
  job$cancelled <- TRUE
  # the fit process and its two chain workers
  expect_gte(length(killed), 3)
  res <- settle(p)
  expect_equal(res$error, "The fit was cancelled.")
  expect_false(job$process$is_alive())
  job <- ns$app_job_start(m, ns$app_fit_call(2L, 300L, NA, 1L, kernel = "slice"))
  res <- settle(ns$app_job_promise(job, interval = 0.05))
  expect_match(res$error, "^The fit failed: 'kernel' must be")
})

test_that("progress names the phase, the share done and the time left", {
  # 2 chains of 650 warmup (pooled: 450 in round 1) and 1000 sampling iterations
  plan <- list(chains = 2L, warmup = 650L, sampling = 1000L, pooled = TRUE)
  max <- 2 * 1650
  cases <- list(
    list(0, "start", "^Starting", 0),
    list(2 * 200, "run", "^Warmup, round 1 of 2", 400 / max),
    list(2 * 500, "run", "^Warmup, round 2 of 2", 1000 / max),
    list(2 * 1150, "run", "^Sampling$", 2300 / max),
    list(max, "run", "^Checks: testing convergence", 1),
    list(max + 2 * 250, "run", "^Sampling again", 0.25),
    list(max, "verdict", "^Checks: summarising", 1))
  for (cs in cases) {
    r <- ns$app_progress_report(list(steps = cs[[1]], max = max, phase = cs[[2]]), plan, 10)
    expect_match(r$phase, cs[[3]])
    expect_equal(r$share, cs[[4]])
  }
  # a constant rate: a quarter done in 10 s leaves 30 s
  r <- ns$app_progress_report(list(steps = max / 4, max = max, phase = "run"), plan, 10)
  expect_equal(r$seconds_left, 30)
  expect_match(ns$app_progress_report(list(steps = 100, max = max, phase = "run"),
                                      utils::modifyList(plan, list(pooled = FALSE)))$phase,
               "^Warmup: the chains tune themselves")
  # one chain, or a small model, runs on one core; a large one on several
  small <- list(n_params = 95L)
  large <- list(n_params = 365L)
  expect_equal(c(ns$app_plan_cores(small, 4L, 4L), ns$app_plan_cores(large, 4L, 4L),
                 ns$app_plan_cores(large, 2L, 4L), ns$app_plan_cores(large, 1L, 4L),
                 ns$app_plan_cores(large, 4L, 3L)), c(1L, 4L, 2L, 1L, 3L))
})

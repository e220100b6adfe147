# The fit step: background fits give the draws of a fit in this process,
# report progress, can be cancelled with their workers, and turn errors into
# messages; the verdict follows the summary's convergence rule.

ns <- asNamespace("Ressel")

skip_without_app <- function() {
  for (p in c("shiny", "promises", "later", "callr")) skip_if_not_installed(p)
}

tinyModel <- function() {
  ressel_model(appData(c("p01", "p02")), K ~ condition + participant, G ~ participant)
}

settle <- function(p) {
  out <- new.env()
  promises::then(p, function(x) out$value <- x, function(e) out$error <- conditionMessage(e))
  appWait(function() !is.null(out$value) || !is.null(out$error), timeout = 60)
  out
}

test_that("a background fit has the draws of the same call run here, and its progress", {
  skip_without_app()
  m <- tinyModel()
  fc <- ns$app_fit_call(2L, 300L, NA, 5L)
  job <- ns$app_job_start(m, fc)
  seen <- numeric()
  res <- settle(ns$app_job_promise(job, function(x) seen <<- c(seen, x), interval = 0.05))
  expect_null(res$error)
  here <- suppressWarnings(ns$app_eval(fc, list(model = m)))
  expect_identical(res$value$fit$draws, here$draws)
  expect_true(all(diff(seen) >= 0))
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

test_that("sampler settings are checked in words", {
  cases <- list(list(0, 100, NA, 1, "Chains"), list(2, 1.5, NA, 1, "Iterations"),
                list(2, 100, 100, 1, "smaller than the iterations"),
                list(2, 100, NA, -3, "seed"), list(2, 100, NA, NA, "seed"))
  for (cs in cases)
    expect_match(ns$app_fit_problems(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]])
  expect_length(ns$app_fit_problems(4, 2000, NA, 12), 0)
  # as few iterations as ressel() takes
  expect_match(ns$app_fit_problems(2, 0, NA, 1), "at least 1")
  expect_length(ns$app_fit_problems(2, 1, NA, 1), 0)
  expect_equal(ns$app_deparse(ns$app_fit_call(4, 2000, 500, 3, "hmc")),
               "ressel(model, chains = 4L, iter = 2000L, warmup = 500L, kernel = \"hmc\", seed = 3L)")
  # a typed warmup of half the iterations is not the default's 650
  expect_equal(eval(ns$app_fit_call(4, 2000, 1000, 3)[["warmup"]]), 1000L)
  expect_null(ns$app_fit_call(4, 2000, NA, 3)[["warmup"]])
})

test_that("the verdict follows the summary's convergence rule and gives its numbers", {
  m <- tinyModel()
  short <- suppressWarnings(ressel(m, chains = 2, iter = 60, seed = 1))
  v <- ns$app_verdict(short)
  s <- summary(short)
  expect_false(v$ok)
  expect_match(v$advice, "more iterations")
  expect_match(v$numbers, sprintf("Largest R-hat %.3f", max(s$all$rhat[seq_len(m$n_params)])),
               fixed = TRUE)
  long <- ressel(ressel_model(appData("p01"), K ~ condition, G ~ 1), chains = 2,
                 iter = 2000, seed = 1)
  expect_true(is.null(summary(long)$convergence))
  expect_true(ns$app_verdict(long)$ok)
})

test_that("the fit server runs fits one at a time, keeps them, and cancels on request", {
  skip_without_app()
  m <- tinyModel()
  chosen <- shiny::reactiveVal(list(ok = TRUE, model = m, call = quote(ressel_model(data)),
                                  dataset = list(name = "x.csv", sep = ",", roles = appRoles())))
  # (outputs are read only between fits: the test session waits for the
  # fit's promise before it returns an output; the browser test shows the
  # page updating during a fit)
  shiny::testServer(ns$app_fit_server, args = list(chosen = chosen), {
    session$setInputs(chains = 2, iter = 300, seed = 3, warmup = NA, kernel = "nuts", cores = 1)
    session$setInputs(run = 1)
    session$setInputs(run = 2)
    expect_match(status(), "A fit is running")
    fits <- session$getReturned()
    expect_true(appWait(function() length(fits()) == 1, session))
    e <- fits()[[1]]
    expect_equal(e$fit$seed, 3L)
    expect_match(e$label, "^Fit 1: single probe; K ~ condition \\+ participant")
    expect_match(output$verdict$html, "R-hat")
    expect_match(output$fits, "Fit 1: single probe")
    session$setInputs(iter = 200000, run = 3)
    expect_true(appWait(function() share() > 0, session))
    session$setInputs(cancel = 1)
    expect_true(appWait(function() is.null(job()), session))
    expect_equal(status(), "Fit 2: The fit was cancelled.")
    expect_length(fits(), 1)
    session$setInputs(iter = 100, warmup = 100, run = 4)
    expect_match(output$progress$html, "Warmup must be smaller")
    chosen(list(ok = FALSE, message = "The data check found problems."))
    session$setInputs(warmup = NA, run = 5)
    expect_match(output$progress$html, "data check found problems")
  })
})

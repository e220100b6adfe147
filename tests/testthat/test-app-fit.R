# The fit step: background fits give the draws of a fit in this process,
# report progress, can be cancelled with their workers, and turn errors into
# messages; the verdict follows the summary's convergence rule.

ns <- asNamespace("Ressel")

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

test_that("the verdict follows the summary's convergence rule, says when it cannot judge, and when the format may be wrong", {
  m <- tinyModel()
  fits <- lapply(c(5, 12, 80), function(it)
    suppressMessages(suppressWarnings(ressel(m, chains = 2, iter = it, seed = 2))))
  v <- lapply(fits, ns$app_verdict)
  # three draws per chain: no R-hat, no verdict, no impossible figures
  expect_false(v[[1]]$ok)
  expect_match(v[[1]]$headline, "too short for a convergence verdict")
  expect_no_match(v[[1]]$numbers, "Inf|NA")
  # R-hat far above 1 (1.55 here): more iterations are not the advice
  expect_true(v[[2]]$badly)
  expect_match(v[[2]]$advice, "task format may not match the data \\(this fit assumes the single probe format\\)")
  expect_no_match(v[[2]]$advice, "fit again with more iterations")
  expect_match(as.character(ns$app_verdict_ui(v[[2]], compare = "fit-compare_formats")),
               "Fit the other task formats and compare")
  s <- summary(fits[[3]])
  expect_false(v[[3]]$ok || v[[3]]$badly)
  expect_match(v[[3]]$advice, "more iterations")
  expect_match(v[[3]]$numbers, sprintf("Largest R-hat %.3f", max(s$all$rhat[seq_len(m$n_params)])),
               fixed = TRUE)
  long <- ressel(ressel_model(appData("p01"), K ~ condition, G ~ 1), chains = 2,
                 iter = 2000, seed = 1)
  expect_true(is.null(summary(long)$convergence))
  expect_true(ns$app_verdict(long)$ok)
})

test_that("the fit server runs fits one at a time, answers a second click, cancels, and opens saved fits", {
  skip_without_app()
  m <- tinyModel()
  chosen <- shiny::reactiveVal(list(ok = TRUE, model = m, call = quote(ressel_model(data)),
                                  dataset = list(name = "x.csv", sep = ",", roles = appRoles())))
  saved <- withr::local_tempfile(fileext = ".rds")
  # (outputs are read only between fits: the test session waits for the
  # fit's promise before it returns an output; the browser test shows the
  # page during a fit)
  shiny::testServer(ns$app_fit_server, args = list(chosen = chosen), {
    session$setInputs(chains = 2, iter = 300, seed = 3, warmup = NA, kernel = "nuts", cores = "auto")
    session$setInputs(run = 1)
    session$setInputs(run = 2)
    expect_match(notice(), "^Fit 1 is still running .*press Cancel")
    expect_match(status(), "^Fit 1 is running on 1 core")
    fits <- session$getReturned()
    expect_true(appWait(function() length(fits()) == 1, session))
    expect_null(notice())
    e <- fits()[[1]]
    expect_equal(e$fit$seed, 3L)
    expect_match(e$label, "^Fit 1: single probe; K ~ condition \\+ participant")
    expect_match(output$verdict$html, "R-hat")
    expect_match(output$fits, "Fit 1: single probe")
    session$setInputs(iter = 200000, run = 3)
    expect_true(appWait(function() isTRUE(state()$steps > 0), session))
    session$setInputs(cancel = 1)
    expect_true(appWait(function() is.null(job()), session))
    expect_equal(status(), "Fit 2: The fit was cancelled.")
    expect_length(fits(), 1)
    session$setInputs(iter = 100, warmup = 100, run = 4)
    expect_match(output$progress$html, "Warmup must be smaller")
    chosen(list(ok = FALSE, message = "The data check found problems."))
    session$setInputs(warmup = NA, run = 5)
    expect_match(output$progress$html, "data check found problems")
    # a fit saved from step 5 comes back as a fit of its own
    saveRDS(e$fit, saved)
    session$setInputs(open = data.frame(name = "ressel-fit.rds", size = 1, type = "",
                                        datapath = saved))
    expect_length(fits(), 2)
    back <- fits()[[2]]
    expect_match(back$label, "^Fit 3 \\(opened from ressel-fit.rds\\): single probe")
    expect_identical(back$fit$draws, e$fit$draws)
    expect_equal(back$roles, list(participant = "participant", conditions = "condition"))
    saveRDS(list(a = 1), saved)
    session$setInputs(open = data.frame(name = "other.rds", size = 1, type = "",
                                        datapath = saved))
    expect_match(status(), "'other.rds' is not a fit")
    expect_length(fits(), 2)
  })
})

test_that("the other task formats are fitted and compared on request", {
  skip_without_app()
  skip_if_not_installed("loo")
  d <- appData(c("p01", "p02"))
  cl <- quote(ressel_model(data, K ~ condition + participant, G ~ participant))
  chosen <- shiny::reactiveVal(list(ok = TRUE, model = eval(cl, list(data = d), asNamespace("Ressel")),
                                    call = cl, dataset = list(name = "x.csv", sep = ",",
                                                              roles = appRoles(), data = d)))
  shiny::testServer(ns$app_fit_server, args = list(chosen = chosen), {
    session$setInputs(chains = 2, iter = 300, seed = 3, warmup = NA, kernel = "nuts", cores = "1")
    session$setInputs(run = 1)
    fits <- session$getReturned()
    expect_true(appWait(function() length(fits()) == 1, session))
    session$setInputs(compare_formats = 1)
    expect_true(appWait(function() !is.null(formats()$table), session, timeout = 90))
    expect_equal(vapply(fits(), function(e) e$fit$model$type_name, ""),
                 c("single_probe", "whole_display", "two_item"))
    expect_identical(fits()[[2]]$fit$seed, 3L)
    html <- output$formats$html
    for (f in c("Fit 1 \\(single probe\\)", "Fit 2 \\(whole display\\)", "Fit 3 \\(two item\\)"))
      expect_match(html, f)
    expect_setequal(formats()$table$table$fit, c("Fit 1 (single probe)", "Fit 2 (whole display)",
                                                 "Fit 3 (two item)"))
  })
})

# Settings of the kernels, used as given and checked natively.

test_that("settings given in control are used as given, and tuning adapts the rest", {
  set.seed(42)
  m <- two_param_model()
  # short chains: only the settings matter here
  quiet <- function(...) suppressWarnings(ressel(...))
  fixed <- list(mass = c(10, 20), step_size = 0.3, step_size_range = 0, n_leapfrog = 4L)
  fit <- quiet(m, chains = 1, iter = 400, seed = 1, kernel = "hmc", control = fixed)
  expect_identical(fit$tuning[[1]][c("step_size", "n_leapfrog", "inverse_metric")],
                   list(step_size = 0.3, n_leapfrog = 4L, inverse_metric = 1 / c(10, 20)))
  part <- quiet(m, chains = 1, iter = 400, seed = 1, kernel = "hmc", control = list(mass = c(10, 20)))
  expect_identical(part$tuning[[1]]$inverse_metric, 1 / c(10, 20))
  expect_false(part$tuning[[1]]$step_size == 0.3)
  sd <- c(0.2, 0.3)
  metropolis <- quiet(m, chains = 1, iter = 2000, seed = 1, kernel = "metropolis",
                       control = list(proposal_sd = sd))
  expect_identical(metropolis$tuning[[1]]$proposal_sd, sd)
  # the no-U-turn fit's gradient cap reaches its sampling: a cap that always
  # binds changes the draws, none leaves them as a cap that never binds
  nuts <- function(cap) quiet(m, chains = 2, iter = 300, seed = 1,
                              control = list(gradient_cap = cap))$draws
  expect_identical(nuts(NULL), nuts(1e6))
  expect_false(identical(nuts(0.01), nuts(NULL)))
})

# Three schedule settings near the integer range must not wrap when summed
# natively: their sum exceeds any warmup, so the 15% / 75% / 10% fallback
# runs, exactly as when it is given by hand.
test_that("a native warmup schedule too long for the warmup falls back without overflow", {
  m <- ressel_model(droplevels(subset(change_detection, participant %in% c("p01", "p02"))),
                    K ~ participant, G ~ 1)
  start <- start_values(m, chains = 1, seed = 1)[[1]]
  run <- function(init, window, term) {
    withr::local_seed(3)
    Ressel:::nuts_call(m, 100L, 20L, start, list(
      initBuffer = as.integer(init), baseWindow = as.integer(window),
      termBuffer = as.integer(term)))
  }
  huge <- run(1e9, 1e9, 1e9)
  fallback <- run(15, 75, 10)
  expect_identical(huge$draws, fallback$draws)
  expect_identical(huge$inverseMetric, fallback$inverseMetric)
  expect_false(identical(run(90, 5, 5)$draws, fallback$draws))
})

# Every setting of the table that goes to the core must reach it under a
# name the core reads: a misspelt core name would be refused there, a
# misspelt R name would silently leave the native default, so a value
# other than the default must change the draws.
test_that("each kernel's settings reach the native chain", {
  m <- two_param_model()
  draws <- function(kernel, control)
    suppressMessages(suppressWarnings(ressel(m, chains = 1, iter = 200, seed = 2,
                                             kernel = kernel, control = control)))$draws
  cases <- list(
    list("hmc", list(jitter = 0)), list("hmc", list(n_leapfrog = 3L)),
    list("nuts", list(max_treedepth = 2L)), list("nuts", list(adapt_delta = 0.6)),
    list("nuts", list(divergence_threshold = 1e-3)), list("nuts", list(init_buffer = 10L, window = 40L, term_buffer = 10L)),
    list("nuts", list(early_treedepth = 1L)), list("nuts", list(inverse_metric = "identity")))
  base <- list(hmc = draws("hmc", list()), nuts = draws("nuts", list()))
  for (case in cases)
    expect_false(identical(draws(case[[1]], case[[2]]), base[[case[[1]]]]),
                 label = sprintf("%s: %s", case[[1]], paste(names(case[[2]]), collapse = ", ")))
})

test_that("a setting with a value the core needs refuses NULL, naming it", {
  m <- two_param_model()
  cases <- list(
    list("nuts", list(adapt_delta = NULL), "'control$adapt_delta' must be a number between 0 and 1"),
    list("nuts", list(max_treedepth = NULL), "'control$max_treedepth' must be a whole number from 1 to 30"),
    list("hmc", list(target_accept = NULL), "'control$target_accept' must be a number between 0 and 1"),
    list("hmc", list(jitter = 1), "'control$jitter' must be a number in [0, 1)"),
    list("metropolis", list(chunk = NULL), "'control$chunk' must be a single positive whole number"))
  for (case in cases)
    expect_error(ressel(m, chains = 1, iter = 100, seed = 1, kernel = case[[1]],
                        control = case[[2]]), case[[3]], fixed = TRUE)
})

# The help page's lists are generated from the table when the docs are
# built; a table changed without rebuilding them leaves the page wrong.
test_that("the help page lists every setting with the table's default", {
  rd <- tools::Rd_db("Ressel")[["ressel_control.Rd"]]
  text <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))),
                collapse = " ")
  text <- gsub("[[:space:]]+", " ", text)
  for (kernel in c("nuts", "hmc", "metropolis"))
    for (r in Filter(function(r) kernel %in% r$kernels, Ressel:::control_table)) {
      shown <- if (is.null(r$default)) "NULL" else format(r$default)
      expect_match(text, sprintf("'%s' Default '%s';", r$name, shown), fixed = TRUE,
                   label = sprintf("%s: %s", kernel, r$name))
    }
})

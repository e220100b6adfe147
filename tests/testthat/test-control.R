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

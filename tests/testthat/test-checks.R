# The shared validators: every function that takes a seed or a count checks
# it by the same rule and names the argument.

# Every function that takes a seed, as a function of the seed.
seeded_calls <- function(m, fit) {
  force(m)
  force(fit)
  list(ressel = function(s) suppressWarnings(ressel(m, chains = 2, iter = 200, seed = s))$draws,
       start_values = function(s) start_values(m, seed = s),
       simulate_model = function(s) simulate(m, seed = s),
       simulate_fit = function(s) simulate(fit, seed = s),
       predict = function(s) predict(fit, seed = s),
       posterior_predict = function(s)
         Ressel:::posterior_predict.ressel_fit(fit, ndraws = 5, seed = s))
}

test_that("seeds and counts are refused alike by every function that takes them", {
  set.seed(42)
  m <- two_param_model()
  fit <- results_fit("slope")
  seeded <- seeded_calls(m, fit)
  for (f in names(seeded)) for (bad in list("a", 1.5, NA, c(1, 2), 2^31))
    expect_error(seeded[[f]](bad), "'seed' must be NULL or a whole number",
                 fixed = TRUE, label = f)
  counted <- list(list(function(x) ressel(m, chains = x), "chains"),
                  list(function(x) start_values(m, chains = x), "chains"),
                  list(function(x) simulate(m, nsim = x), "nsim"),
                  list(function(x) simulate(fit, nsim = x), "nsim"))
  for (cs in counted) for (bad in list(0, 2.5, "a", Inf, c(2, 3)))
    expect_error(cs[[1]](bad), sprintf("'%s' must be a whole number of at least 1", cs[[2]]),
                 fixed = TRUE)
  # a whole-number seed given as a double is the same seed
  expect_identical(start_values(m, chains = 2, seed = 7),
                   start_values(m, chains = 2, seed = 7L))
})

# One seed rule for every function that draws: a given seed repeats the
# result and leaves the caller's stream as it was (also when there was none
# yet); without a seed the draws come from, and advance, the caller's stream.
test_that("a seeded call repeats and keeps the caller's stream; an unseeded one advances it", {
  set.seed(42)
  seeded <- seeded_calls(two_param_model(), results_fit("slope"))
  for (f in names(seeded)) {
    set.seed(1)
    before <- .Random.seed
    a <- seeded[[f]](3)
    expect_identical(.Random.seed, before, label = f)
    expect_identical(seeded[[f]](3), a, label = f)
    seeded[[f]](NULL)
    expect_false(identical(.Random.seed, before), label = f)
    withr::with_preserve_seed({
      rm(".Random.seed", envir = globalenv())
      seeded[[f]](3)
      expect_false(exists(".Random.seed", globalenv(), inherits = FALSE), label = f)
    })
  }
})

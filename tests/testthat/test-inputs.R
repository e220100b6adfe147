# Malformed and unusual calls across the R interface, one table: each call
# is an R error (or a message) naming the argument or column and the fix,
# never a silent wrong answer or an error from deep inside.

trials <- change_detection
one <- droplevels(subset(trials, participant == "p01"))
counts <- function(...) {
  do.call(data.frame, utils::modifyList(
    list(setSize = 4L, hits = 10, misses = 5, falseAlarms = 3,
         correctRejections = 12), list(...)))
}
with_col <- function(d, name, value) {
  d[[name]] <- value
  d
}
m_cond <- ressel_model(one, K ~ condition, G ~ 1)
p_cond <- start_values(m_cond, chains = 1, seed = 1)[[1]]
m_cov <- ressel_model(droplevels(subset(trials, participant %in% c("p01", "p02", "p03"))),
                      K ~ participant, G ~ participant, covariance = "participant")
p_cov <- start_values(m_cov, chains = 1, seed = 1)[[1]]
fit <- quick_fit(m_cond)
fit_1 <- suppressWarnings(ressel(m_cond, chains = 2, iter = 2, warmup = 1, seed = 1))
perfect <- with_col(one, "response", one$response | one$change &
                      one$condition == "cued")
binary_counts <- function(d) {
  m <- ressel_model(d, K ~ condition, G ~ 1)
  unlist(m$data[c("hits", "misses", "falseAlarms", "correctRejections")])
}

input_cases <- list(
  # counts
  list(quote(ressel_model(counts(hits = c(1.5e9, 1.5e9)), K ~ 1)),
       "counts are too large: column 'hits' adds up to 3e\\+09"),
  list(quote(ressel_model(counts(hits = 2e9, misses = 2e9), K ~ 1)),
       "counts are too large: condition row 1 has 4e\\+09 change trials"),
  list(quote(ressel_model(counts(hits = 0, misses = 0, falseAlarms = 0,
                                 correctRejections = 0), K ~ 1)),
       "'data' has no trials: every count is 0"),
  # columns: names taken by the results, one column in two roles
  list(quote(ressel_model(with_col(trials, "misses", trials$participant), K ~ misses)),
       "column 'misses' of 'data' is used by the model.*rename it"),
  list(quote(ressel_model(with_col(trials, "hit", trials$condition), K ~ hit)),
       "column 'hit' of 'data' is used by the model"),
  list(quote(ressel_model(with_col(trials, "hit_rate", trials$condition), K ~ hit_rate)),
       "column 'hit_rate' of 'data'"),
  list(quote(ressel_model(ressel_model(trials, K ~ 1)$data, K ~ 1,
                          counts = c(hits = "hits", misses = "hits",
                                     falseAlarms = "falseAlarms",
                                     correctRejections = "correctRejections"))),
       "column 'hits' is named by both 'counts\\[\"hits\"\\]' and 'counts\\[\"misses\"\\]'"),
  list(quote(ressel_model(trials, K ~ 1, change = "response")),
       "column 'response' is named by both 'change' and 'response'"),
  list(quote(ressel_model(trials, K ~ 1, set_size = "change")),
       "column 'change' is named by both 'set_size' and 'change'"),
  # change and response labels whose order says nothing
  list(quote(ressel_model(with_col(trials, "change", ifelse(trials$change, "B", "A")), K ~ 1)),
       "column 'change'.*\"A\" and \"B\" do not say which one means yes"),
  # terms without information or with an improper posterior
  list(quote(ressel_model(with_col(trials, "x", 0), K ~ x)),
       "term 'x': column 'x' is 0 in every condition row, so its slope has no information"),
  list(quote(ressel_model(with_col(trials, "x", 2.5), K ~ x)),
       "column 'x' is 2.5 in every condition row, so its slope only repeats the grand mean"),
  list(quote(ressel_model(perfect, K ~ condition, G ~ 1, fixed = list(K = "condition"))),
       "fixed term 'condition' of K: level 'cued' has no misses.*improper.*leave the term out of 'fixed'"),
  list(quote(ressel_model(with_col(one, "response", one$response & one$change),
                          K ~ 1, G ~ condition, fixed = list(G = "condition"))),
       "fixed term 'condition' of G: level '[a-z]+' has no false alarms"),
  list(quote(ressel_model(trials, K ~ 1, covariance_mean = "mean")),
       "'covariance_mean' must be one of \"zero\", \"free\", not \"mean\""),
  # priors and starts
  list(quote(ressel_prior(var_K = 1e-300)), "'var_K' must lie between 0.0001 and 10000, not 1e-300"),
  list(quote(ressel_prior(mean_K = 1e200)), "'mean_K' must lie between -1000 and 1000"),
  list(quote(ressel_prior(rate = 1e-9)), "'rate' must lie between 0.001 and 1000"),
  list(quote(ressel(m_cond, init = replace(p_cond, "K", 1e8))),
       "'init' puts K at 1e\\+08 in condition row [0-9]+; start within -80 and 80"),
  list(quote(ressel(m_cond, init = replace(p_cond, "K", -1e300))),
       "'init' puts K at -1e\\+300"),
  list(quote(ressel(m_cond, chains = 2, init = list(p_cond, replace(p_cond, "G", 60)))),
       "'init\\[\\[2\\]\\]' puts G at 60 in condition row [0-9]+; start within -50 and 50"),
  # block state
  list(quote(log_posterior(m_cond, p_cond, block_precision = diag(2))),
       "'block_precision' is given, but the model has no covariance block"),
  list(quote(log_posterior_gradient(m_cond, p_cond, block_mean = 0)),
       "'block_mean' is given, but the model has no covariance block"),
  list(quote(log_posterior(m_cov, p_cov, block_precision = -diag(2))),
       "'block_precision' must be positive definite"),
  list(quote(log_posterior(m_cov, p_cov, block_precision = matrix(0, 2, 2))),
       "'block_precision' must be positive definite"),
  list(quote(log_posterior(m_cov, p_cov, block_precision = matrix(c(1, 2, 2, 1), 2))),
       "'block_precision' must be positive definite"),
  list(quote(log_posterior(m_cov, p_cov, block_precision = matrix(c(1, 0.5, 0, 1), 2))),
       "'block_precision' must be symmetric"),
  # fit settings
  list(quote(ressel(m_cond, control = list(window = 0))),
       "'control\\$window' must be a whole number of at least 1"),
  list(quote(ressel(m_cond, control = list(init_buffer = 1e9, window = 1e9, term_buffer = 1e9))),
       "'control\\$init_buffer' \\+ 'control\\$window' \\+ 'control\\$term_buffer' \\(3e\\+09 in all\\) exceed the 1000 warmup iterations"),
  list(quote(ressel(m_cond, kernel = "hmc", control = list(window = 900, term_buffer = 200))),
       "'control\\$window' \\+ 'control\\$term_buffer' \\(1100 in all\\) exceed the 1000 warmup"),
  list(quote(ressel(m_cond, kernel = "metropolis", control = list(window = 5e9))),
       "'control\\$window' \\(5e\\+09\\) is larger than any warmup can be"),
  list(quote(ressel(m_cond, iter = 1e9)),
       "'iter' \\(1,000,000,000\\) is too large: 4 chains of 500,000,000 kept draws"),
  # arguments of the results
  list(quote(simulate(m_cond, nsims = 10)), "unused argument: nsims = 10"),
  list(quote(plot(fit, type = "fit", grp = ~ condition)), "unused argument: grp = ~condition"),
  list(quote(plot(fit, type = "fitt")),
       "'type' must be one of \"both\", \"trace\", \"dens\", \"fit\", \"capacity\", \"roc\", not \"fitt\""),
  list(quote(log_lik(fit, 1)), "unused argument: 1 \\(this function takes no further unnamed arguments"),
  list(quote(print(fit, digits = "a")), "'digits' must be a whole number from 1 to 22, not \"a\""),
  list(quote(print(summary(fit), digits = 0)), "'digits' must be a whole number from 1 to 22"),
  list(quote(capacity(fit, by = ~ log(condition))),
       "'by' must name variables only.*applies 'log'"),
  list(quote(summary(fit, families = "Z")),
       "'families': the model has no Z family.*attention needs a Z formula"),
  list(quote(loo::loo(fit, cores = "a")), "'cores' must be a whole number of at least 1"),
  list(quote(loo::loo(fit_1)), "loo\\(\\) needs at least 2 kept draws per chain, and the fit has 1"),
  list(quote(loo::kfold(fit, group = c("participant", "condition"))),
       "'group' must name a single variable"),
  list(quote(summary(fit, parameters = c("raw", "cells"))), "'parameters' must be \"cells\" or \"raw\""),
  list(quote(print(summary(fit), n = 0)), "'n' must be a whole number of at least 1 \\(Inf for every row\\), not 0"),
  list(quote(print(summary(fit), n = -1)), "'n' must be a whole number of at least 1"),
  list(quote(print(summary(fit), n = NA)), "'n' must be a whole number of at least 1"),
  list(quote(print(summary(fit), n = "a")), "'n' must be a whole number of at least 1.*not \"a\""),
  list(quote(print(capacity(fit), digits = 0)), "'digits' must be a whole number from 1 to 22"),
  list(quote(update(fit, evaluate = NA)), "'evaluate' must be TRUE or FALSE"),
  list(quote(cell_contrasts(fit, "K", by = ~ condition, weights = "row")), "'weights' must be \"levels\""),
  # marginal likelihoods
  list(quote(bayes_factor(fit, fit, log = NA)), "'log' must be TRUE or FALSE"),
  list(quote(post_prob(fit, fit, model_names = "a")), "'model_names' must be 2 names, one per fit"),
  list(quote(log_marginal_likelihood(fit, repetitions = 0)), "'repetitions' must be a whole number of at least 1"),
  list(quote(log_marginal_likelihood(fit, repetitions = 2.5)), "'repetitions' must be a whole number"),
  list(quote(log_marginal_likelihood(fit_1)),
       "'x' has 2 kept draws; bridge sampling needs at least 12 for its 4 parameters"),
  list(quote(bridgesampling::bridge_sampler(fit_1)), "'samples' has 2 kept draws")
)

test_that("every malformed call is an error naming its argument or column and the fix", {
  skip_if_not_installed("loo")
  skip_if_not_installed("bridgesampling")
  for (cs in input_cases)
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]], width.cutoff = 500L)[1])
})

test_that("unusual but meaningful calls give the right answer", {
  # labels read by what they say, whatever their sort order
  words <- with_col(with_col(one, "change", ifelse(one$change, "change", "same")),
                    "response", ifelse(one$response, "change", "same"))
  expect_identical(binary_counts(words), binary_counts(one))
  as_factor <- with_col(words, "response", factor(words$response, c("same", "change")))
  expect_identical(binary_counts(as_factor), binary_counts(one))
  # a numeric id becomes one slope, and says so
  numeric_id <- with_col(trials, "participant", as.integer(trials$participant))
  expect_message(m <- ressel_model(numeric_id, K ~ participant),
                 "Column 'participant' is numeric, so it enters as one slope.*factor")
  expect_identical(m$effects$kind, "slope")
  # the tightest prior allowed: the grand mean stays at its prior mean
  # (sd 0.01; the data, worth an sd of about 0.04, move it by about 0.015)
  tight <- ressel_model(one, K ~ 1, G ~ 1, prior = ressel_prior(mean_K = 1.5, var_K = 1e-4))
  k <- as.vector(posterior::as_draws_matrix(quick_fit(tight, iter = 1000))[, "K"])
  expect_lt(abs(mean(k) - 1.5), 0.03)
  expect_lt(sd(k), 0.012)
  expect_gt(sd(k), 0.007)
  # a valid block precision changes the value; the identity is the default
  expect_equal(log_posterior(m_cov, p_cov, block_precision = diag(2)),
               log_posterior(m_cov, p_cov))
  # a term label with a space is chosen as written in the data
  spaced <- quick_fit(ressel_model(with_col(one, "my cond", one$condition),
                                   K ~ `my cond`, G ~ 1))
  expect_setequal(summary(spaced, terms = "my cond")$table$variable,
                  c("K[`my cond`:cued]", "K[`my cond`:uncued]"))
  # a model without design variables has no conditional effects
  plain <- quick_fit(ressel_model(one, K ~ 1, G ~ 1))
  expect_message(ce <- conditional_effects(plain), "no design variables")
  expect_length(ce, 0L)
  expect_output(print(ce), "No conditional effects")
})

test_that("summaries pass posterior the functions, whatever the user's objects are called", {
  expected <- summary(fit)$table
  withr::defer(rm(list = c("rhat", "ess_bulk", "ess_tail", "mean", "sd"), envir = globalenv()))
  for (nm in c("rhat", "ess_bulk", "ess_tail", "mean", "sd")) assign(nm, 1, envir = globalenv())
  expect_identical(summary(fit)$table, expected)
  expect_no_error(capacity(fit))
  expect_no_error(fitted(fit))
})

test_that("start-point errors say where the start came from", {
  m <- ressel_model(counts(setSize = 2L, hits = 5, misses = 5), K ~ 1, G ~ 1)
  expect_error(ressel(m, init = c(K = 3, G = 0)),
               "cannot start.*from 'init'")
})

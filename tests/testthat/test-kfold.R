test_that("k-fold cross-validation scores each left-out participant's data jointly", {
  fit <- questionFit()
  # the caller's generator: no .Random.seed yet, so its kind must come back
  # on its own
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  kind <- RNGkind()
  kf <- loo::kfold(fit, K = 3, iter = 600, chains = 1)
  expect_identical(RNGkind(), kind)
  expect_false(exists(".Random.seed", globalenv()))
  # one participant per fold, one pointwise row per participant
  part <- fit$model$data$participant
  expect_equal(attr(kf, "folds"), 1:3, ignore_attr = TRUE)
  expect_s3_class(kf, c("kfold", "loo"))
  expect_equal(nrow(kf$pointwise), 3L)
  expect_equal(kf$estimates["elpd_kfold", "Estimate"], sum(kf$pointwise[, "elpd_kfold"]))
  expect_equal(kf$estimates["elpd_kfold", "SE"], sqrt(3 * var(kf$pointwise[, "elpd_kfold"])))
  # elpd + p_kfold is the full fit's joint density of each participant's
  # rows: log mean over draws of the product over rows, in plain R
  ll <- log_lik(fit)
  joint <- vapply(levels(part), function(p)
    log(mean(exp(rowSums(ll[, part == p])))), 0)
  expect_equal(unname(kf$pointwise[, "elpd_kfold"] + kf$pointwise[, "p_kfold"]),
               unname(joint))
  # predicting new participants is harder than fitting them
  expect_true(all(kf$pointwise[, "p_kfold"] > 0))
  expect_gt(kf$mcse_elpd_kfold, 0)
  expect_output(print(kf), "Monte Carlo SE of elpd_kfold: [0-9.]+ \\(elpd: joint")
  cmp <- suppressWarnings(loo::loo_compare(kf, kf))
  expect_equal(unname(cmp[, "elpd_diff"]), c(0, 0))
  # the same call gives the same values and leaves a set stream where it was
  set.seed(3)
  stream <- .Random.seed
  again <- loo::kfold(fit, K = 3, iter = 600, chains = 1)
  expect_identical(.Random.seed, stream)
  expect_identical(again$pointwise, kf$pointwise)
})

test_that("k-fold refuses groups that a fixed term cannot predict", {
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
  m <- ressel_model(d, K ~ participant, G ~ 1, fixed = list(K = "participant"))
  fit <- suppressWarnings(ressel(m, chains = 1, iter = 200, seed = 1))
  expect_error(loo::kfold(fit, K = 2), "fixed in K")
  expect_error(loo::kfold(questionFit(), K = 4), "exceeds the 3 groups")
  expect_error(loo::kfold(questionFit(), folds = 1:3), "'folds' must give")
  expect_error(loo::kfold(questionFit(), folds = rep(2, nrow(questionFit()$model$data))),
               "at least 2 different folds")
})

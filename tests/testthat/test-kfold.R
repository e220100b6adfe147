test_that("k-fold cross-validation leaves out whole participants", {
  fit <- questionFit()
  kf <- suppressWarnings(loo::kfold(fit, K = 3, iter = 600, chains = 1))
  folds <- attr(kf, "folds")
  part <- fit$model$data$participant
  # every participant in one fold, one participant per fold
  expect_true(all(tapply(folds, part, function(f) length(unique(f))) == 1))
  expect_equal(sort(unique(folds)), 1:3)
  expect_s3_class(kf, c("kfold", "loo"))
  expect_equal(nrow(kf$pointwise), nrow(fit$model$data))
  expect_equal(kf$estimates["elpd_kfold", "Estimate"], sum(kf$pointwise[, "elpd_kfold"]))
  # predicting new participants is harder than fitting them
  expect_gt(kf$estimates["p_kfold", "Estimate"], 0)
  cmp <- suppressWarnings(loo::loo_compare(kf, kf))
  expect_equal(unname(cmp[, "elpd_diff"]), c(0, 0))
  again <- suppressWarnings(loo::kfold(fit, K = 3, iter = 600, chains = 1))
  expect_identical(again$pointwise, kf$pointwise)
})

test_that("k-fold refuses groups that a fixed term cannot predict", {
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
  m <- ressel_model(d, K ~ participant, G ~ 1, fixed = list(K = "participant"))
  fit <- suppressWarnings(ressel(m, chains = 1, iter = 200, seed = 1))
  expect_error(loo::kfold(fit, K = 2), "fixed in K")
  expect_error(loo::kfold(questionFit(), K = 4), "exceeds the 3 groups")
  expect_error(loo::kfold(questionFit(), folds = 1:3), "'folds' must give")
})

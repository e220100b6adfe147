test_that("the standard generics describe the fit", {
  fit <- questionFit()
  d <- fit$model$data
  expect_equal(nobs(fit), sum(d$hits, d$misses, d$falseAlarms, d$correctRejections))
  expect_equal(formula(fit), formula(fit$model))
  m <- as.matrix(fit)
  expect_equal(m[, "K[condition:cued]"], as.vector(fit$draws[, , "K[condition:cued]"]))
  df <- as.data.frame(fit)
  expect_equal(nrow(df), nrow(m))
  expect_equal(df$.chain, rep(1:2, each = dim(fit$draws)[1]))
  expect_equal(df$K, m[, "K"])
  cf <- coef(fit)
  expect_named(cf, c("K", "Z", "G"))
  expect_equal(cf$K, capacity(fit, by = ~ participant))
  ll <- logLik(fit)
  at <- colMeans(m)
  expect_equal(as.numeric(ll), log_likelihood(fit$model, at) +
                 sum(lchoose(d$hits + d$misses, d$hits)) +
                 sum(lchoose(d$falseAlarms + d$correctRejections, d$falseAlarms)))
  expect_equal(attr(ll, "df"), ncol(m))
})

test_that("update rebuilds the model with changed formulas and arguments", {
  fit <- questionFit()
  m0 <- update(fit, K ~ . - condition, evaluate = FALSE)
  expect_equal(deparse(formula(m0)$K), "K ~ participant")
  expect_equal(formula(m0)$G, formula(fit)$G)
  expect_equal(nobs(m0), nobs(fit))
  m2 <- update(fit, type = "two_item", fixed = list(K = "condition"), evaluate = FALSE)
  expect_equal(m2$type, 2L)
  expect_true(m2$effects$fixed_K[m2$effects$term == "condition"])
  f2 <- suppressWarnings(update(fit, G ~ 1, iter = 400, chains = 1))
  expect_equal(dim(f2$draws)[1:2], c(200L, 1L))
  expect_false("G[participant:p01]" %in% colnames(as.matrix(f2)))
  expect_error(update(fit, "K"), "must be formulas")
  expect_error(update(fit, colour = 2), "unknown argument 'colour'")
})

test_that("update keeps the fit's settings and reads new data by its column names", {
  d <- droplevels(subset(change_detection, participant == "p01"))
  names(d)[match(c("setSize", "change"), names(d))] <- c("N", "ch")
  fit <- suppressWarnings(ressel(d, K ~ 1, G ~ 1, set_size = "N", change = "ch",
                                 chains = 1, iter = 300, seed = 1, prior_only = TRUE,
                                 control = list(max_treedepth = 5)))
  again <- suppressWarnings(update(fit, iter = 200))
  expect_true(again$prior_only)
  expect_equal(again$tuning[[1]]$max_treedepth, 5)
  m <- update(fit, data = d[1:300, ], evaluate = FALSE)
  expect_equal(nobs(m), 300L)
  expect_identical(m$columns[c("setSize", "change")], list(setSize = "N", change = "ch"))
})

test_that("the package's functions work through the generics other packages attach", {
  reg <- parseNamespaceFile("Ressel", dirname(system.file(package = "Ressel")))$S3methods
  delayed <- reg[!is.na(reg[, 4]), , drop = FALSE]
  ns <- asNamespace("Ressel")
  # every registration names a method that exists
  for (i in seq_len(nrow(delayed)))
    expect_true(exists(paste(delayed[i, 1], delayed[i, 2], sep = "."), envir = ns,
                       inherits = FALSE), label = paste(delayed[i, ], collapse = " "))
  # a name that an installed package exports too masks ours once that
  # package is attached: its generic must have our method
  ours <- getNamespaceExports("Ressel")
  for (pkg in c("bayesplot", "rstantools", "bridgesampling", "loo", "posterior")) {
    if (!requireNamespace(pkg, quietly = TRUE)) next
    for (nm in intersect(getNamespaceExports(pkg), ours))
      expect_true(any(delayed[, 1] == nm & delayed[, 4] == pkg), label = paste0(pkg, "::", nm))
  }
  skip_if_not_installed("bayesplot")
  # the documented call, through bayesplot's generic (which brms re-exports)
  m <- ressel_model(droplevels(subset(change_detection, participant == "p01")),
                    K ~ condition, G ~ 1)
  p <- start_values(m, chains = 1, seed = 1)[[1]]
  expect_equal(bayesplot::log_posterior(m, p), log_posterior(m, p))
  expect_error(bayesplot::log_posterior(m, p, colour = 1), "unused argument")
})

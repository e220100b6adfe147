# The methods text carries the fit's own numbers: counts, priors, sampler
# settings, convergence figures, versions and the contrasts' sentences.

test_that("report() numbers equal the fit's summaries", {
  fit <- questionFit()
  r <- report(fit, results = TRUE)
  txt <- paste(r, collapse = " ")
  s <- summary(fit)
  all <- s$all[seq_len(fit$model$n_params), ]
  expect_match(txt, sprintf("largest R-hat was %.3f", max(all$rhat)), fixed = TRUE)
  expect_match(txt, sprintf("smallest bulk effective sample size %.0f", min(all$ess_bulk)), fixed = TRUE)
  expect_match(txt, sprintf("to %s trials of 3 participants", format(nobs(fit), big.mark = ",")), fixed = TRUE)
  expect_match(txt, sprintf("%d chains of %d iterations", fit$chains, fit$iter), fixed = TRUE)
  expect_match(txt, "K grand mean, normal(mean 3, variance 4)", fixed = TRUE)
  expect_identical(fit$versions[["Ressel"]], as.character(utils::packageVersion("Ressel")))
  expect_match(txt, sprintf("Ressel %s in R %s.%s", fit$versions[["Ressel"]],
                            R.version$major, R.version$minor), fixed = TRUE)
  # by default the conditions of capacity; guessing by participant on request
  f3 <- function(x) formatC(x, digits = 3, format = "fg", flag = "#")
  g <- report(fit, results = TRUE, contrasts = list(G = ~ participant))[["results"]]
  for (fam in c("K", "G")) {
    d <- cell_contrasts(fit, fam, by = if (fam == "K") ~ condition else ~ participant)
    for (i in seq_len(nrow(d))) {
      up <- d$mean[i] >= 0
      lo <- if (up) d$q5[i] else -d$q95[i]
      hi <- if (up) d$q95[i] else -d$q5[i]
      expect_match(if (fam == "K") r[["results"]] else g,
                   sprintf("%s in %s than in %s, by %s%s, 90%% interval %s to %s",
                           if (up) "higher" else "lower", sub(" - .*", "", d$contrast[i]),
                           sub(".* - ", "", d$contrast[i]), f3(abs(d$mean[i])),
                           if (fam == "K") " items" else " (probability scale)",
                           f3(lo), f3(hi)), fixed = TRUE)
    }
  }
  expect_match(r[["results"]], "^Capacity was higher in cued than in uncued")
  expect_named(report(fit), c("model", "priors", "sampler", "convergence", "software"))
  expect_output(print(r), "posterior probability")
  expect_error(report(fit, results = TRUE, contrasts = list(X = ~ condition)), "'contrasts'")
  # differences the model fixes at zero are said to be so, not reported as findings
  z <- expect_silent(report(fit, results = TRUE, contrasts = list(Z = ~ condition)))
  expect_identical(z[["results"]], "Attention has no term with condition in this model, so it is the same in every cell of condition by construction.")
  ks <- report(fit, results = TRUE, contrasts = list(K = ~ condition + setSize))[["results"]]
  expect_match(ks, "Capacity did not differ between uncued:3 and uncued:2 by construction", fixed = TRUE)
  expect_match(ks, "Capacity was higher in cued:2 than in uncued:2", fixed = TRUE)
})

test_that("report() gives no convergence figures from too few draws, names only the families fitted, and says when only the prior was sampled", {
  d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
  fit <- suppressWarnings(ressel(d, K ~ participant, G ~ participant, chains = 2,
                                 iter = 10, seed = 1))
  r <- expect_silent(report(fit))
  expect_match(r[["convergence"]], "^Too few draws to judge convergence: 5 kept draws per chain")
  expect_no_match(r[["convergence"]], "R-hat was|Inf")
  expect_match(r[["model"]], "Capacity K (in items), guessing G (on the logistic scale) were",
               fixed = TRUE)
  prior <- suppressWarnings(update(fit, prior_only = TRUE, iter = 300))
  expect_match(report(prior)[["model"]],
               "^We sampled the prior alone \\(no likelihood\\) of .* for the design of 1,344 trials")
})

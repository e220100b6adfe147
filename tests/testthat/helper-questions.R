# One small fit of three participants of the bundled experiment (which
# was simulated from this model), shared by the tests of the results that
# answer questions about a fit; fitted once per test run.
questionFit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      d <- droplevels(subset(change_detection, participant %in% c("p01", "p02", "p03")))
      fit <<- ressel(d, K ~ condition + participant, Z ~ participant,
                     G ~ participant, chains = 2, iter = 3000, seed = 1)
    }
    fit
  }
})

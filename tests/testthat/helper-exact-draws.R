# Seeded fits of the no-U-turn and the fixed-length kernels on a small
# design, fingerprinted as in the bit-identity fixture: recorded in
# fixtures/exact-draws.rds from the build before the fast evaluation
# (fixtures/make-exact-draws.R), and repeated with control$exact = TRUE by
# test-fast-evaluation.R.
exact_draws <- function(control = list()) {
  m <- small_model(nParticipants = 3L)
  out <- list()
  for (kernel in c("nuts", "hmc")) {
    # the no-U-turn fit keeps the single native warmup of the build that
    # recorded the fixture: its metric given as that build's default, so
    # that the pooled warmup does not run, and without the shift moves and
    # level updates that came later
    given <- if (kernel == "nuts")
      utils::modifyList(list(metric = "dense", shift_moves = FALSE,
                             local_updates = FALSE), control)
    else control
    fit <- suppressWarnings(ressel(m, chains = 2, iter = 300, warmup = 150, seed = 7,
                                   kernel = kernel, control = given))
    out[[kernel]] <- bit_fingerprint(list(draws = unclass(fit$draws),
                                          log_lik = unclass(fit$log_lik)))
  }
  out
}

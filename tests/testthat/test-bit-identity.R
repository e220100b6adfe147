# Every output of the core is the same, bit for bit, as that of the build
# before the row-loop rewrite (fixture made by fixtures/make-bit-identity.R): energies,
# gradients, likelihoods, predictions and seeded chains of both samplers.
test_that("energies, gradients, likelihoods, predictions and chains are bit-identical to the fixture", {
  # The reference bits were recorded on x86-64 Linux (GCC 12, -O2, glibc's
  # libm): other platforms have other exp and log, or contract a * b + c.
  skip_if_not(R.version$arch == "x86_64" && grepl("linux", R.version$os),
              "the fixture's bits are those of x86-64 Linux")
  fixture <- readRDS(bitIdentityFixture())
  expect_gt(length(fixture), 50L)
  for (cs in fixture) {
    now <- bitIdentityOutputs(cs)
    for (k in seq_along(cs$outputs$evals)) for (nm in names(cs$outputs$evals[[k]]))
      expect_true(identical(now$evals[[k]][[nm]], cs$outputs$evals[[k]][[nm]],
                            num.eq = FALSE),
                  label = sprintf("%s, point %d, %s", cs$label, k, nm))
    expect_true(identical(now$chains, cs$outputs$chains, num.eq = FALSE),
                label = paste(cs$label, "chains"))
  }
})

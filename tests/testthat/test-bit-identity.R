# Every output of the core is the same, bit for bit, as that of the build
# before the row-loop rewrite (fixture made by fixtures/make-bit-identity.R): energies,
# gradients, likelihoods, predictions and seeded chains of both samplers.
test_that("energies, gradients, likelihoods, predictions and chains are bit-identical to the fixture", {
  # The reference bits were recorded on x86-64 Linux (GCC 12, -O2, glibc's
  # libm): other platforms have other exp and log, or contract a * b + c.
  skip_if_not(R.version$arch == "x86_64" && grepl("linux", R.version$os),
              "the fixture's bits are those of x86-64 Linux")
  skip_if_not(same_libm(), "this machine's exp and log round differently from the fixture's")
  fixture <- readRDS(bit_identity_fixture())
  expect_gt(length(fixture), 50L)
  for (cs in fixture) {
    now <- bit_identity_outputs(cs)
    for (k in seq_along(cs$outputs$evals)) for (nm in names(cs$outputs$evals[[k]]))
      expect_true(identical(now$evals[[k]][[nm]], cs$outputs$evals[[k]][[nm]],
                            num.eq = FALSE),
                  label = sprintf("%s, point %d, %s", cs$label, k, nm))
    expect_true(identical(now$chains, cs$outputs$chains, num.eq = FALSE),
                label = paste(cs$label, "chains"))
  }
})

# The no-U-turn kernel takes the energy and the gradient from one fused pass
# over the rows; it must give the bits of the two separate evaluations on
# every case of the table, without blocks and with them.
test_that("the fused energy and gradient are bit-identical to the separate evaluations", {
  fused <- function(p, d, blocks, how) {
    args <- c(list(params = p, fused = how, reps = 1L), d)
    if (is.null(blocks))
      Ressel:::native_call("REnergyGradientNoCov", args)
    else
      Ressel:::native_call("REnergyGradientWithCov", c(block_args(blocks), args))
  }
  same <- function(x, y) identical(x, y, num.eq = FALSE)
  for (cs in readRDS(bit_identity_fixture())) {
    blockSets <- c(list(NULL), if (!is.null(cs$blocks)) list(cs$blocks, list()))
    for (k in seq_along(cs$params)) for (bl in blockSets) {
      p <- cs$params[[k]]
      label <- sprintf("%s, point %d, %s", cs$label, k,
                       if (is.null(bl)) "no blocks" else sprintf("%d blocks", length(bl)))
      one <- fused(p, cs$d, bl, 1L)
      separate <- list(energy = call_energy(p, cs$d, bl), logLik = call_log_lik(p, cs$d),
                       predicted = call_predicted(p, cs$d), gradient = call_grad(p, cs$d, bl))
      expect_true(same(one, separate) && same(one, fused(p, cs$d, bl, 0L)), label = label)
    }
  }
})

# A checked build may produce NaN with the other sign bit; that is no change
# in the results, while any other bit still is.
test_that("fingerprints read NaN as NaN whatever its sign, and NA as NA", {
  x <- c(1, NaN, 2, NaN, 3, 4, 5, 6, 7)
  flipped <- x
  flipped[c(2, 4)] <- -flipped[c(2, 4)]
  expect_false(identical(writeBin(x, raw()), writeBin(flipped, raw())))
  expect_identical(bit_fingerprint(flipped), bit_fingerprint(x))
  short <- c(NaN, 1)
  expect_true(identical(bit_fingerprint(c(-NaN, 1)), bit_fingerprint(short),
                        num.eq = FALSE))
  expect_false(identical(bit_fingerprint(replace(x, 2, NA)), bit_fingerprint(x)))
  expect_false(identical(bit_fingerprint(replace(x, 9, 7 + 1e-15)), bit_fingerprint(x)))
})

alloc3 <- function(mode, nrow, ncol, nface)
  .Call("Ralloc3Darray", mode, nrow, ncol, nface, PACKAGE = "Ressel")
REALSXP <- 14L
INTSXP <- 13L

test_that("alloc3Darray allocates arrays with three extents", {
  a <- alloc3(REALSXP, 2L, 3L, 4L)
  expect_type(a, "double")
  expect_identical(dim(a), c(2L, 3L, 4L))
  expect_identical(dim(alloc3(INTSXP, 0L, 3L, 0L)), c(0L, 3L, 0L))
  expect_type(alloc3(INTSXP, 1L, 1L, 1L), "integer")
})

test_that("alloc3Darray refuses negative extents before sizes", {
  expect_error(alloc3(REALSXP, -1L, 3L, 4L), "negative extents to 3D array", fixed = TRUE)
  expect_error(alloc3(REALSXP, 65536L, 65536L, -1L), "negative extents to 3D array", fixed = TRUE)
  # 2^31 elements is one too many; the product is formed without overflow
  expect_error(alloc3(REALSXP, 65536L, 32768L, 1L),
               "alloc3Darray: too many elements specified", fixed = TRUE)
  expect_error(alloc3(REALSXP, 2147483647L, 2L, 2147483647L),
               "alloc3Darray: too many elements specified", fixed = TRUE)
})

test_that("getListElement returns the first element of that name", {
  get <- function(l, n) .Call("RgetListElement", l, n, PACKAGE = "Ressel")
  l <- list(a = 1, b = "x", a = 2)
  expect_identical(get(l, "a"), 1)
  expect_identical(get(l, "b"), "x")
  expect_null(get(l, "A"))
  expect_null(get(l, "c"))
  expect_null(get(list(), "a"))
  expect_null(get(list(1, 2), "a"))
})

# Reading the experiment's file: every failure is a sentence, not an error,
# and nothing is misread without a word.

ns <- asNamespace("Ressel")

test_that("unreadable files give a message naming the file and what to do", {
  dir <- withr::local_tempdir()
  write_file <- function(name, lines) {
    p <- file.path(dir, name)
    writeLines(lines, p)
    p
  }
  empty <- file.path(dir, "empty.csv")
  file.create(empty)
  binary <- file.path(dir, "photo.csv")
  writeBin(as.raw(c(0x89, 0x50, 0x4e, 0x47, 0, 0, 1, 2)), binary)
  semi <- write_file("semi.csv", c("participant;condition;setSize;change;response",
                                   "p1;a;4;TRUE;FALSE"))
  cases <- list(
    list(empty, "auto", "'empty.csv' is empty"),
    list(binary, "auto", "not a text table"),
    list(semi, ",", "read as 1 column with the comma delimiter"),
    list(write_file("head.csv", "a,b,c"), "auto", "column names but no rows"),
    list(write_file("blank.csv", c("", "1,2,3")), "auto", "first line .* is empty"),
    list(write_file("tick.csv", c("a`b,c,d", "1,2,3")), "auto", "backtick"),
    list(write_file("quote.csv", c("a,b,c", "\"1,2,3")), "auto", "could not be read|no rows|1 column"),
    list(file.path(dir, "gone.csv"), "auto", "could not be opened"))
  for (cs in cases) {
    res <- ns$app_read_file(cs[[1]], basename(cs[[1]]), cs[[2]])
    expect_null(res$data)
    expect_match(res$error, cs[[3]], label = basename(cs[[1]]))
  }
  # the guessed delimiter reads the same file
  res <- ns$app_read_file(semi)
  expect_equal(res$sep, ";")
  expect_equal(dim(res$data), c(1L, 5L))
  tsv <- file.path(dir, "trials.tsv")
  utils::write.table(appData(), tsv, sep = "\t", row.names = FALSE)
  res <- ns$app_read_file(tsv)
  expect_equal(res$sep, "\t")
  expect_equal(res$data, appData(), ignore_attr = TRUE)
})

test_that("files Excel writes are read with their encoding, and misread tables are refused", {
  dir <- withr::local_tempdir()
  # Latin-1 (Windows' code page): "Bedingung" with an umlaut in a column name
  # and a value; the same file in UTF-8 with the byte-order mark Excel adds
  lines <- c("participant,setSize,change,response,\xdcbung", "p1,4,1,0,ja", "p1,6,0,0,n\xe4")
  latin <- file.path(dir, "latin.csv")
  writeBin(charToRaw(paste0(paste(lines, collapse = "\r\n"), "\r\n")), latin)
  bom <- file.path(dir, "bom.csv")
  utf8 <- iconv(lines, "latin1", "UTF-8")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(paste0(paste(utf8, collapse = "\n"), "\n"))), bom)
  for (path in c(latin, bom)) {
    res <- ns$app_read_file(path)
    expect_null(res$error)
    expect_identical(names(res$data), c("participant", "setSize", "change", "response", "\u00dcbung"))
    expect_identical(res$data[["\u00dcbung"]], c("ja", "n\u00e4"))
    expect_identical(ns$app_guess_roles(res$data)$participant, "participant")
    # the script's call reads the same table
    expect_identical(eval(ns$app_read_call(path, res$sep, res$encoding)), res$data)
  }
  write_file <- function(name, lines) {
    p <- file.path(dir, name)
    writeLines(lines, p)
    p
  }
  cases <- list(
    # read.csv would wrap the long line into a second row
    list(c("a,b,c", "1,2,3", "4,5,6", "7,8,9", "1,2,3", "4,5,6", "7,8,9,10,11"),
         "1 line whose number of fields differs from the 3 column names.*line 7 has 5"),
    list(c("a,b,c", "1,2", "1,2,3", "4"), "2 lines .*line 2 has 2, line 4 has 1"),
    list(c("cond,setSize,cond", "a,4,b"), "two columns named 'cond'"))
  for (cs in cases) {
    res <- ns$app_read_file(write_file("bad.csv", cs[[1]]), "bad.csv")
    expect_null(res$data)
    expect_match(res$error, cs[[2]])
  }
  # quoted delimiters and blank lines are no ragged lines; empty fields are
  # missing values, which the data check can then name by row
  res <- ns$app_read_file(write_file("ok.csv", c("a,b,c", "\"x, y\",2,3", "", "z,,3")))
  expect_null(res$error)
  expect_identical(res$data$a, c("x, y", "z"))
  expect_identical(res$data$b, c(2L, NA))
})

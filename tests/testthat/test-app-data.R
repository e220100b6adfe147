# The data step: reading files (every failure is a sentence, not an error),
# guessing roles, the mapping check, and the module's server.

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

test_that("roles are guessed from common column names of both data shapes", {
  g <- ns$app_guess_roles(change_detection)
  expect_equal(g[c("participant", "set_size", "change", "response", "shape")],
               list(participant = "participant", set_size = "setSize",
                    change = "change", response = "response", shape = "trials"))
  expect_equal(g$conditions, "condition")
  counts <- data.frame(Subject = "s1", Load = 2, Group = c("x", "y"), Hits = 3, Misses = 1,
                       FA = 1, CR = 3, `Set Size` = 4, check.names = FALSE)
  g <- ns$app_guess_roles(counts)
  expect_equal(unlist(g[c("participant", "set_size", "hits", "misses", "falseAlarms",
                          "correctRejections", "shape")]),
               c(participant = "Subject", set_size = "Load", hits = "Hits",
                 misses = "Misses", falseAlarms = "FA", correctRejections = "CR",
                 shape = "counts"))
  expect_equal(g$conditions, "Group")
})

test_that("a column mapped twice or a role left empty stops the check before any fit", {
  p <- ns$app_mapping_problems(appRoles(response = "change"))
  expect_match(p, "'change' is chosen twice", all = FALSE)
  p <- ns$app_mapping_problems(appRoles(conditions = c("condition", "participant"), set_size = ""))
  expect_match(p, "Choose the column that holds the set size", all = FALSE)
  expect_match(p, "'participant' is chosen twice \\(as participant and a condition\\)", all = FALSE)
  expect_length(ns$app_mapping_problems(appRoles()), 0)
  chk <- ns$app_check(appData(), appRoles(response = "change"))
  expect_equal(unique(chk$level), "error")
  # what only the model's own checks see still reaches the page
  d <- appData()
  d$dose <- ifelse(d$trial == 5, Inf, 1)
  chk <- ns$app_check(d, appRoles(conditions = c("condition", "dose")))
  expect_equal(chk$problem[chk$level == "error"], "column 'dose' has non-finite values")
})

test_that("the data server reads an upload, takes the mapping and reports the check", {
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(appData(), path, row.names = FALSE)
  shiny::testServer(ns$app_data_server, {
    session$setInputs(sep = "auto",
                      file = data.frame(name = "mine.csv", size = file.size(path),
                                        type = "text/csv", datapath = path))
    expect_match(output$dims, "mine.csv: 2016 rows, 6 columns")
    session$setInputs(shape = "trials", participant = "participant", set_size = "setSize",
                      change = "change", response = "response", conditions = "condition",
                      hits = "", misses = "", falseAlarms = "", correctRejections = "")
    d <- session$getReturned()()
    expect_true(d$ok)
    expect_equal(d$data, appData(), ignore_attr = TRUE)
    expect_match(output$check$html, "perfect")
    session$setInputs(response = "change")
    expect_false(session$getReturned()()$ok)
    expect_match(output$check$html, "chosen twice")
    session$setInputs(response = "response", set_size = "")
    expect_match(output$check$html, "Choose the column that holds the set size")
    # a bad file afterwards: a message, and no data
    bad <- withr::local_tempfile(fileext = ".csv")
    writeLines("just words", bad)
    session$setInputs(file = data.frame(name = "words.csv", size = 10, type = "text/csv",
                                        datapath = bad))
    expect_match(output$read_error, "words.csv")
    expect_null(session$getReturned()())
  })
})

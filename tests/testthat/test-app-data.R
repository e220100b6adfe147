# The data step: guessing roles, the mapping check with every problem at
# once, leaving out trials with missing values, and the module's server.

ns <- asNamespace("Ressel")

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

test_that("every problem is reported at once with rows, and trials with missing values can be left out", {
  d <- appData()
  d$response[c(3, 10, 50)] <- NA
  d$setSize[7] <- NA
  chk <- ns$app_check(d, appRoles(conditions = c("condition", "participant")))
  expect_match(chk$problem, "'participant' is chosen twice", all = FALSE)
  expect_true("Row 7 has no set size (column 'setSize')." %in% chk$problem)
  expect_true("Rows 3, 10, 50 have no value in column 'response'." %in% chk$problem)
  expect_equal(ns$app_missing_rows(d, appRoles()), c(3L, 7L, 10L, 50L))

  path <- withr::local_tempfile(fileext = ".csv")
  # as a spreadsheet writes it: missing values are empty fields
  utils::write.csv(d, path, row.names = FALSE, na = "")
  shiny::testServer(ns$app_data_server, {
    session$setInputs(sep = "auto", file = data.frame(name = "mine.csv", size = 1,
                                                      type = "text/csv", datapath = path))
    session$setInputs(shape = "trials", participant = "participant", set_size = "setSize",
                      change = "change", response = "response", conditions = "condition")
    expect_false(session$getReturned()()$ok)
    expect_match(output$check$html, "Rows 3, 10, 50 have no value in column 'response'")
    expect_match(output$check$html, "Row 1 is the first line below the column names")
    expect_match(output$drop_ui$html, "Leave out the 4 trials with a missing value in the chosen columns \\(rows 3, 7, 10, 50\\)")
    session$setInputs(drop_missing = TRUE)
    got <- session$getReturned()()
    expect_true(got$ok)
    expect_equal(got$data, d[-c(3, 7, 10, 50), ], ignore_attr = TRUE)
    expect_equal(got$drop, c("participant", "setSize", "change", "response", "condition"))
    expect_match(output$check$html, "4 trials with a missing value are left out")
  })
})

test_that("a file uploaded again keeps the column mapping where its columns are still there", {
  d <- appData()
  names(d) <- c("pp_code", "cond", "load_n", "trial", "change", "response")
  first <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, first, row.names = FALSE)
  second <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d[d$pp_code != "p03", ], second, row.names = FALSE)
  third <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(stats::setNames(d, c("pp_code", "cond", "n_shown", "trial", "change", "response")),
                   third, row.names = FALSE)
  upload <- function(session, path)
    session$setInputs(file = data.frame(name = basename(path), size = 1, type = "text/csv",
                                        datapath = path))
  shiny::testServer(ns$app_data_server, {
    session$setInputs(sep = "auto")
    upload(session, first)
    # names the guess does not know: the user maps them
    expect_match(output$roles$html, "<option value=\"\" selected>\\(choose\\)</option>")
    session$setInputs(shape = "trials", participant = "pp_code", set_size = "load_n",
                      change = "change", response = "response", conditions = "cond")
    upload(session, second)
    html <- output$roles$html
    for (col in c("pp_code", "load_n"))
      expect_match(html, sprintf("<option value=\"%s\" selected>", col))
    expect_match(html, "value=\"cond\" checked=\"checked\"")
    upload(session, third)
    html <- output$roles$html
    expect_match(html, "<option value=\"pp_code\" selected>")
    expect_no_match(html, "<option value=\"n_shown\" selected>")
  })
})

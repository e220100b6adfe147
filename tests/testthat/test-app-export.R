# Taking the results home: the downloaded script, run with Rscript next to
# the data file, gives the app's numbers; tables, figures and the fit
# download as files.

ns <- asNamespace("Ressel")

test_that("the script repeats the analysis with the same numbers", {
  skip_if_not_installed("callr")
  # a file as Excel on Windows writes it, with trials the app left out
  d <- appData()
  d[["\u00dcbung"]] <- "ja"
  d$response[c(3, 10)] <- NA
  cols <- c("participant", "setSize", "change", "response", "condition")
  e <- appEntry(seed = 9L, iter = 200L, data = d[-c(3, 10), ])
  e$encoding <- "CP1252"
  e$drop <- cols
  dir <- withr::local_tempdir()
  utils::write.csv(d, file.path(dir, e$data_name), row.names = FALSE, na = "",
                   fileEncoding = "CP1252")
  writeLines(ns$app_script(e), file.path(dir, "ressel-analysis.R"))
  callr::rscript(file.path(dir, "ressel-analysis.R"), wd = dir, libpath = .libPaths(),
                 show = FALSE, fail_on_status = TRUE)
  cells <- utils::read.csv(file.path(dir, "ressel-cells.csv"))
  app <- ns$app_cells(e)
  expect_equal(cells[-(1:3)], app[-(1:3)], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(cells$participant, as.character(app$participant))
  fit <- readRDS(file.path(dir, "ressel-fit.rds"))
  expect_identical(fit$draws, e$fit$draws)
  for (f in c("capacity.png", "capacity.pdf", "chains.png", "observed_predicted.pdf"))
    expect_gt(file.size(file.path(dir, paste0("ressel-", f))), 1000)
})

test_that("the download handlers give the cell table, the fit, the script and each figure", {
  skip_if_not_installed("shiny")
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(appData(), path, row.names = FALSE)
  e <- appEntry(iter = 200L, data_path = path)
  shiny::testServer(ns$app_export_server, args = list(entry = shiny::reactive(e)), {
    expect_equal(readLines(output$data_file), readLines(path))
    cells <- utils::read.csv(output$cells)
    expect_equal(cells$mean, ns$app_cells(e)$mean)
    expect_equal(unique(cells$family), c("K", "Z", "G"))
    expect_identical(readRDS(output$fit_rds)$draws, e$fit$draws)
    expect_match(readLines(output$script), "^fit <- ressel\\(model, chains = 2L, iter = 200L, seed = 1L\\)$",
                 all = FALSE)
    # a 7-inch figure at 300 dpi: the width in the PNG's header
    png <- readBin(output$fig_capacity_png, "raw", 24)
    expect_equal(png[2:4], charToRaw("PNG"))
    expect_equal(sum(as.integer(png[17:20]) * 256^(3:0)), 7 * 300)
    expect_equal(readChar(output$fig_chains_pdf, 5), "%PDF-")
    expect_match(output$figures$html, "Capacity by condition")
  })
})

test_that("the script of a fit opened from a file reads that file", {
  skip_if_not_installed("callr")
  e <- appEntry(iter = 200L)
  opened <- ns$app_opened_entry(2L, e$fit, "my fit.rds")
  dir <- withr::local_tempdir()
  saveRDS(e$fit, file.path(dir, "my fit.rds"))
  writeLines(ns$app_script(opened), file.path(dir, "ressel-analysis.R"))
  callr::rscript(file.path(dir, "ressel-analysis.R"), wd = dir, libpath = .libPaths(),
                 show = FALSE, fail_on_status = TRUE)
  cells <- utils::read.csv(file.path(dir, "ressel-cells.csv"))
  expect_equal(cells$mean, ns$app_cells(opened)$mean, tolerance = 1e-12)
})

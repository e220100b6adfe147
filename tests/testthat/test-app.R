# The app's entry point: argument checks, and the app object with its five
# steps wired together.

test_that("ressel_app() checks its arguments before starting", {
  skip_if_not_installed("shiny")
  expect_error(ressel_app(host = 1), "'host'")
  expect_error(ressel_app(max_upload_mb = -1), "'max_upload_mb'")
  app <- ressel_app_object(max_upload_mb = 5)
  expect_s3_class(app, "shiny.appobj")
  expect_equal(getOption("shiny.maxRequestSize"), 5 * 1024^2)
  html <- as.character(asNamespace("Ressel")$app_ui())
  for (id in c("data-file", "model-type", "fit-run", "fit-cancel", "results-fit",
               "export-script", "export-cells"))
    expect_match(html, sprintf("id=\"%s\"", id), fixed = TRUE)
})

test_that("the steps hand on the data, the model and the fits", {
  skip_if_not_installed("shiny")
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(appData(), path, row.names = FALSE)
  shiny::testServer(asNamespace("Ressel")$app_server, {
    session$setInputs(`data-sep` = "auto",
                      `data-file` = data.frame(name = "e.csv", size = 1, type = "text/csv",
                                               datapath = path))
    session$setInputs(`data-shape` = "trials", `data-participant` = "participant",
                      `data-set_size` = "setSize", `data-change` = "change",
                      `data-response` = "response", `data-conditions` = "condition",
                      `model-type` = "single_probe", `model-attention` = FALSE,
                      `model-terms_K` = "condition", `model-terms_G` = "participant")
    expect_equal(chosen()$model$run,
                 ressel_model(appData(), K ~ condition, G ~ participant)$run)
    expect_length(fits(), 0)
  })
})

# The individual-differences step: its tables and text are the package's
# results for the chosen fit, each shown with the call that reproduces it.

ns <- asNamespace("Ressel")

test_that("reliability, an uploaded score's correlation and the methods text match their calls", {
  skip_if_not_installed("shiny")
  e <- appEntry(1L)
  sc <- data.frame(participant = c("p01", "p02", "p03", "p04"), span = c(4, 6, 5, 2),
                       label = "x")
  path <- tempfile(fileext = ".csv")
  utils::write.csv(sc, path, row.names = FALSE)
  shiny::testServer(ns$app_questions_server, args = list(entry = shiny::reactive(e)), {
    session$setInputs(family = "G")
    r <- reliability(e$fit, "G", by = "condition")
    expect_match(output$reliability, sprintf("%.3f", r$reliability[1]), fixed = TRUE)
    expect_match(output$reliability_call, 'reliability(fit, family = "G", by = "condition", participant = "participant")',
                 fixed = TRUE)
    # a score for a participant the fit does not have is named
    session$setInputs(scores = data.frame(name = "scores.csv", size = 1, type = "text/csv",
                                          datapath = path, stringsAsFactors = FALSE))
    session$setInputs(score = "span")
    expect_match(output$correlation_note$html, "participant 'p04' is not in the fit", fixed = TRUE)
    utils::write.csv(sc[1:3, ], path, row.names = FALSE)
    session$setInputs(scores = data.frame(name = "scores.csv", size = 1, type = "text/csv",
                                          datapath = path, stringsAsFactors = FALSE))
    expect_match(output$correlation_note$html, "at least 4 participants")
    expect_match(output$correlation_call, 'correlations(fit, with = scores[c("participant", "span")]',
                 fixed = TRUE)
    txt <- paste(as.character(report(e$fit, results = TRUE)), collapse = "\n\n")
    expect_match(output$methods$html, "Capacity was", fixed = TRUE)
    expect_match(output$methods$html, substr(txt, 1, 60), fixed = TRUE)
    expect_match(output$methods_call, "report(fit, results = TRUE", fixed = TRUE)
  })
})

test_that("the correlation table shows the package's numbers", {
  skip_if_not_installed("shiny")
  e <- appEntry(1L, data = appData(c("p01", "p02", "p03", "p04", "p05")))
  s <- data.frame(participant = c("p01", "p02", "p03", "p04", "p05"), span = c(4, 6, 5, 2, 3))
  path <- tempfile(fileext = ".csv")
  utils::write.csv(s, path, row.names = FALSE)
  shiny::testServer(ns$app_questions_server, args = list(entry = shiny::reactive(e)), {
    session$setInputs(family = "K", scores = data.frame(name = "s.csv", size = 1, type = "text/csv",
                                                         datapath = path, stringsAsFactors = FALSE),
                      score = "span")
    cr <- correlations(e$fit, s, by = "condition", families = FALSE, seed = 1)
    for (v in sprintf("%.3f", cr$mean)) expect_match(output$correlation, v, fixed = TRUE)
  })
})

# The results step: the tables and figures are the package's own results
# for the chosen fit; contrasts and comparisons appear when possible.

ns <- asNamespace("Ressel")

test_that("tables show the package's cell values and the figures are its plots", {
  skip_if_not_installed("shiny")
  e1 <- appEntry(1L)
  e2 <- appEntry(2L, attention = FALSE, seed = 2L)
  fits <- shiny::reactiveVal(list(e1, e2))
  shiny::testServer(ns$app_results_server, args = list(fits = fits), {
    session$setInputs(fit = "1", by = "condition")
    k <- capacity(e1$fit, by = "condition")
    html <- output$capacity
    for (v in sprintf("%.3f", k$mean)) expect_match(html, v, fixed = TRUE)
    kp <- capacity(e1$fit, by = "participant")
    for (v in sprintf("%.3f", kp$q95)) expect_match(output$capacity_participant, v, fixed = TRUE)
    z <- attention(e1$fit, by = "condition")
    expect_match(output$attention, sprintf("%.3f", z$mean[1]), fixed = TRUE)
    expect_match(output$verdict$html, "R-hat")
    if (ns$app_has("cell_contrasts")) {
      session$setInputs(contrast_family = "K")
      d <- cell_contrasts(e1$fit, "K", by = ~ condition)
      expect_match(output$contrast_table, d$contrast[1], fixed = TRUE)
      expect_match(output$contrast_table, sprintf("%.3f", d$prob_positive[1]), fixed = TRUE)
    } else expect_match(output$contrasts$html, "cell_contrasts\\(\\)")
    session$setInputs(fit = "2", contrast_family = "Z")
    expect_match(output$attention, "no attention parameter")
    expect_equal(session$getReturned()()$id, 2L)
    if (ns$app_has("cell_contrasts"))
      expect_match(output$contrasts$html, "no attention parameter")
    session$setInputs(fit_a = "1", fit_b = "2", compare = 1)
    expect_match(output$comparison$html, "elpd_diff")
    expect_match(output$comparison_table, "Fit 1")
    expect_match(output$comparison_table, "Fit 2")
    # loo's notes on these short chains are shown, not raised
    expect_match(output$comparison$html, "Notes from loo: .*Pareto k")
    expect_match(output$bayes_factor$html,
                 if (ns$app_has("bayes_factor")) "fit_1 over fit_2|fit_2 over fit_1" else
                   "bayes_factor\\(\\)")
    session$setInputs(fit_b = "1", compare = 2)
    expect_match(output$comparison$html, "two different fits")
  })
  figs <- ns$app_figures(e1)
  expect_named(figs, c("capacity", "capacity_cells", "observed_predicted", "chains"))
  for (f in figs) expect_s3_class(ns$app_eval(f$call, list(fit = e1$fit)), "ggplot")
  expect_equal(ns$app_eval(figs$capacity$call, list(fit = e1$fit))$data,
               plot_capacity(e1$fit, by = "condition")$data)
})

test_that("fits of different data are not compared", {
  skip_if_not_installed("shiny")
  e1 <- appEntry(1L, iter = 200L)
  e2 <- appEntry(2L, data = appData(c("p01", "p02")), data_name = "other.csv", iter = 200L)
  shiny::testServer(ns$app_results_server, args = list(fits = shiny::reactiveVal(list(e1, e2))), {
    session$setInputs(fit = "1", fit_a = "1", fit_b = "2", compare = 1)
    expect_match(output$comparison$html, "different data")
  })
})

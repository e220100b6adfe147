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
    # contrasts against the reference, by default the condition that comes
    # first in the data ("uncued"), not the alphabet's first
    session$setInputs(contrast_family = "K")
    expect_match(output$reference_ui$html, "<option value=\"uncued\" selected>")
    k <- capacity(e1$fit, by = "condition")
    effect <- k$mean[k$condition == "cued"] - k$mean[k$condition == "uncued"]
    tab <- contrasts()$table
    expect_equal(tab$contrast, "cued - uncued")
    expect_equal(tab$mean, effect, tolerance = 1e-10)
    expect_match(output$contrast_table, sprintf("%.3f", tab$prob_positive), fixed = TRUE)
    session$setInputs(reference = "cued")
    expect_equal(contrasts()$table$contrast, "uncued - cued")
    expect_equal(contrasts()$table$mean, -effect, tolerance = 1e-10)
    # attention has no condition term: its difference is the model's zero,
    # said so beside the number, with no evidence ratio
    session$setInputs(contrast_family = "Z")
    expect_match(output$contrasts$html, "no term that lets attention differ between these conditions")
    expect_match(output$contrast_table, "fixed at 0 by the model")
    expect_true(is.na(contrasts()$table$evidence_ratio))
    session$setInputs(fit = "2", contrast_family = "Z")
    expect_match(output$attention, "no attention parameter")
    expect_equal(session$getReturned()()$id, 2L)
    expect_match(output$contrasts$html, "no attention parameter")
    session$setInputs(fit_a = "1", fit_b = "2", compare = 1)
    expect_match(output$comparison$html, "elpd_diff")
    expect_match(output$comparison_table, "Fit 1")
    expect_match(output$comparison_table, "Fit 2")
    # loo's notes on these short chains are said in the app's words
    expect_match(output$comparison$html, "leave-one-out estimate is unreliable \\(Pareto k above 0.7\\)")
    expect_no_match(output$comparison$html, "help\\(")
    expect_match(output$bayes_factor$html,
                 "log Bayes factor of Fit 1 over Fit 2: -?[0-9]+\\.[0-9]{2} \\(Bayes factor [0-9]\\.[0-9]{2}e[-+][0-9]{2}\\)")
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

test_that("Bayes factors read as logs, in scientific notation, with the strength in words", {
  cases <- list(
    list(log(499910328697787566905341509632), "Fit 1 over Fit 2: 68.38 \\(Bayes factor 5.00e\\+29\\)",
         "5.00e\\+29 times as probable under Fit 1 as under Fit 2: very strong evidence for Fit 1"),
    list(-2, "-2.00 \\(Bayes factor 1.35e-01\\)", "7.4 times as probable under Fit 2 as under Fit 1: positive evidence for Fit 2"),
    list(0.5, "0.50", "hardly worth mentioning"),
    list(-1500, "Bayes factor 3.62e-652", "very strong evidence for Fit 2"))
  for (cs in cases) {
    x <- ns$app_bayes_factor_text(cs[[1]], "Fit 1", "Fit 2")
    expect_match(x$figure, cs[[2]])
    expect_match(x$reading, cs[[3]])
  }
  expect_equal(as.numeric(sub("e.*", "", ns$app_exp_text(log(12345)))) *
                 10^as.numeric(sub(".*e", "", ns$app_exp_text(log(12345)))), 12300)
})

test_that("the figures' text on the page is about the size of the page's text", {
  skip_if_not_installed("shiny")
  e <- appEntry(iter = 200L)
  # the page's text is 14 px; tick labels below 12 px were too small to read
  for (f in ns$app_figures(e)) {
    g <- ns$app_eval(f$call, list(fit = e$fit)) + ns$app_page_theme()
    theme <- ggplot2::ggplot_build(g)$plot$theme
    for (el in c("axis.text.x.bottom", "axis.text.y.left", "axis.title.x.bottom")) {
      px <- ggplot2::calc_element(el, theme)$size * ns$app_plot_res / 72
      expect_gte(px, 12)
      expect_lte(px, 18)
    }
  }
})

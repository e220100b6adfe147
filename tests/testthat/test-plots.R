plot_fit_fixture <- function() {
  d <- expand.grid(participant = factor(c("p1", "p2")), condition = factor(c("u", "c")),
                   setSize = c(2L, 4L, 6L))
  m <- simulated_counts(d, list(K ~ participant + condition, Z ~ 1, G ~ 1),
    c(K = 3, Z = 2, G = 0, "K[participant:p1]" = 0.3, "K[participant:p2]" = -0.3,
      "K[condition:u]" = -0.2, "K[condition:c]" = 0.2), seed = 4)
  quick_fit(m, iter = 300L, warmup = 150L)
}
fit <- plot_fit_fixture()

geoms <- function(g) vapply(g$layers, function(l) class(l$geom)[1], "")

test_that("chain plots draw traces and densities of the chosen parameters", {
  g <- plot(fit)
  expect_s3_class(g, "ggplot")
  expect_equal(geoms(g), c("GeomLine", "GeomDensity"))
  b <- ggplot2::ggplot_build(g)
  expect_equal(nrow(b$layout$layout), 2L * 3L)  # K, Z, G x trace, density
  expect_equal(length(unique(b$data[[1]]$colour)), 2L)  # one colour per chain
  g <- plot(fit, type = "trace", pars = c("K", "K[condition:c]"))
  expect_equal(geoms(g), "GeomLine")
  b <- ggplot2::ggplot_build(g)
  expect_equal(nrow(b$data[[1]]), 2L * prod(dim(fit$draws)[1:2]))
  expect_equal(geoms(plot(fit, type = "dens", pars = "G")), "GeomDensity")
  expect_error(plot(fit, pars = "K[nothing]"), "'pars'.*K\\[nothing\\]")
})

test_that("the fit plot pools rows per panel and set size", {
  g <- plot(fit, type = "fit", group = ~ condition)
  expect_equal(geoms(g), c("GeomRibbon", "GeomLine", "GeomPoint"))
  b <- ggplot2::ggplot_build(g)
  expect_equal(nrow(b$layout$layout), 2L)
  pts <- b$data[[3]]
  expect_equal(nrow(pts), 2L * 2L * 3L)  # panel x rate x set size
  d <- fit$model$data
  sel <- d$condition == "c" & d$setSize == 4L
  want <- sum(d$hits[sel]) / sum(d$hits[sel] + d$misses[sel])
  pd <- g$data
  got <- pd$observed[pd$panel == "c" & pd$set_size == 4 & pd$rate == "hit"]
  expect_equal(got, want)
  expect_true(all(pd$lower <= pd$predicted & pd$predicted <= pd$upper))
  expect_equal(nrow(ggplot2::ggplot_build(plot(fit, type = "fit"))$layout$layout), 1L)
  expect_error(plot(fit, type = "fit", group = ~ nothing), "'group'.*'nothing'")
})

test_that("the capacity plot shows every cell with its interval", {
  g <- plot(fit, type = "capacity")
  expect_equal(geoms(g), "GeomPointrange")
  b <- ggplot2::ggplot_build(g)
  expect_equal(nrow(b$data[[1]]), 4L)
  k <- capacity(fit)
  expect_equal(sort(b$data[[1]]$x), sort(k$mean))
  expect_equal(sort(b$data[[1]]$xmin), sort(k$q5))
  g <- plot_capacity(fit, by = ~ condition, prob = 0.5)
  expect_equal(nrow(ggplot2::ggplot_build(g)$data[[1]]), 2L)
})

test_that("the fit plot's bands are predictive intervals of the observed rates", {
  qf <- questionFit()
  g <- plot(qf, type = "fit", group = ~ participant + condition, seed = 1)
  pd <- g$data
  # the data were simulated from the model: about 90% inside, not half
  expect_gt(mean(pd$observed >= pd$lower & pd$observed <= pd$upper), 0.8)
  expect_equal(geoms(plot(qf, type = "fit", probability = FALSE, seed = 1)),
               c("GeomRibbon", "GeomPoint"))
  expect_match(g$labels$caption, "predictive intervals of the observed rates")
})

test_that("chain and capacity plots name their axes and scales", {
  g <- plot(fit, type = "trace", pars = c("K", "G"))
  expect_equal(g$labels$x, "iteration")
  expect_equal(levels(g$layers[[1]]$data$parameter), c("K (items)", "G (logistic scale)"))
  qf <- questionFit()
  g <- plot(qf, type = "capacity", by = ~ participant + condition, sort = TRUE)
  expect_equal(g$labels$y, "participant")
  k <- capacity(qf, by = ~ participant)
  # lowest capacity at the bottom of the axis
  expect_equal(levels(g$data$participant), as.character(k$participant[order(k$mean)]))
  built <- ggplot2::ggplot_build(g)
  b <- built$data[[1]]
  # within a participant, the legend's first condition sits on top
  first <- built$plot$scales$get_scales("colour")$map("uncued")
  one <- b[b$y > 2.5 & b$y < 3.5, ]
  expect_equal(one$colour[which.max(one$y)], first)
})

test_that("the ROC plot shows observed rates and straight lines of slope 1", {
  fit <- questionFit()
  # with capacity and attention held, hits and false alarms move together
  # as guessing goes from 0 to 1: H - F = a d at every guessing rate
  e <- asNamespace("Ressel")$roc_ends(fit, 20)
  expect_equal(e$h1 - e$f1, e$h0 - e$f0, tolerance = 1e-8)
  expect_equal(e$h1, matrix(1, nrow(e$h1), ncol(e$h1)), tolerance = 1e-8)
  g <- plot(fit, type = "roc", group = ~ participant, ndraws = 20)
  d <- fit$model$data
  pts <- g$layers[[4]]$data
  expect_equal(sort(pts$hit), sort(d$hits / (d$hits + d$misses)))
  expect_equal(nlevels(g$data$panel), 3L)
  expect_error(plot(fit, type = "roc", ndraws = 0), "'ndraws'")
})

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

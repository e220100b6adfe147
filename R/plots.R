# Plots of a fit: chains, observed against predicted rates, and capacity
# per cell. Each returns its ggplot object.

#' Plot a fit
#'
#' Trace and density plots of the chains, observed against predicted hit and
#' false-alarm rates, or capacity per cell, as a \pkg{ggplot2} plot.
#'
#' \describe{
#'   \item{`"trace"`, `"dens"`, `"both"`}{For every parameter in `pars`, the
#'     kept draws of each chain against the iteration (`"trace"`), the
#'     posterior density estimated per chain (`"dens"`), or both side by side
#'     (`"both"`, the default), one row of panels per parameter.}
#'   \item{`"fit"`}{Observed hit and false-alarm rates (points) against
#'     set size, with the central `prob` interval of the posterior
#'     predictive distribution of the observed rate as a band, one panel per
#'     cell of `group`. Within a panel the condition rows of each set size
#'     are pooled: the observed rate is their total hits (or false alarms)
#'     over their total change (or no-change) trials, and in every draw the
#'     rows' counts are drawn from their binomials and pooled the same way.
#'     So the band holds the binomial noise of the trials as well as the
#'     posterior uncertainty, and an observed rate of a model that fits
#'     falls inside it at about the rate `prob`. With `probability = TRUE`
#'     a line shows the mean predicted probability (the rows' probabilities
#'     weighted by their trials).}
#'   \item{`"capacity"`}{Posterior mean and central `prob` interval of
#'     capacity per cell of `by` ([capacity()]): the variable of `by` with
#'     the most levels on the vertical axis (in its level order, or by
#'     capacity with `sort = TRUE`), the one with the fewest as colour
#'     (dodged in the order of the legend), any further ones as panels.}
#'   \item{`"roc"`}{Receiver operating characteristics: each condition
#'     row's observed hit rate against its false-alarm rate (points, coloured
#'     by set size), one panel per cell of `group`, with the model's
#'     predicted line for every set size and its central `prob` band. Along a
#'     line only the guessing rate changes (as with a manipulation of the
#'     change probability or of the payoffs) while capacity and attention
#'     stay as the fit has them in the panel's rows: the hit and false-alarm
#'     probabilities are both linear in the guessing rate, so a
#'     discrete-capacity model predicts straight lines (of slope 1 for the
#'     single-probe and two-item types), where a signal-detection model
#'     would predict curves. The band comes from `ndraws` posterior draws.}
#' }
#' Trace and density plots label each parameter with its scale: capacity
#' parameters in items, attention and guessing parameters on the logistic
#' scale (the cell values of [attention()] and [guessing()] are their
#' logistic transforms).
#'
#' @param x A `ressel_fit` from [ressel()].
#' @param type `"both"`, `"trace"`, `"dens"`, `"fit"`, `"capacity"` or
#'   `"roc"`.
#' @param pars Parameters to show in trace and density plots: names as in
#'   [parameter_table()] or of the covariance block's quantities (see
#'   [ressel_draws]); default the grand means.
#' @param group For `type = "fit"` and `type = "roc"`: variables whose cells get one panel each
#'   (a one-sided formula such as `~ condition`, or names); `NULL` (default)
#'   pools all condition rows into one panel.
#' @param by For `type = "capacity"`: the cells, as in [capacity()];
#'   default every variable of the model.
#' @param prob Probability of the intervals (default 0.9).
#' @param probability For `type = "fit"`: draw the mean predicted
#'   probability as a line.
#' @param seed For `type = "fit"`: `NULL` or a number that makes the
#'   predictive bands reproducible.
#' @param sort For `type = "capacity"`: order the vertical axis by
#'   capacity (lowest at the bottom) instead of by level.
#' @param ndraws For `type = "roc"`: the number of posterior draws behind
#'   the bands (default 200).
#' @param ... Not used; any argument here (a misspelled `group`, say) is an
#'   error.
#' @return A `ggplot` object; print it to draw it.
#' @examples
#' d <- droplevels(subset(change_detection, participant %in% c("p01", "p02", "p03")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ 1, G ~ participant,
#'               chains = 2, iter = 3000, seed = 1)
#' plot(fit)
#' plot(fit, type = "trace", pars = c("K", "K[condition:cued]"))
#' plot(fit, type = "fit", group = ~ condition)
#' plot(fit, type = "capacity")
#' plot(fit, type = "roc", group = ~ participant)
#' @export
plot.ressel_fit <- function(x, type = c("both", "trace", "dens", "fit", "capacity", "roc"),
                            pars = NULL, group = NULL, by = NULL, prob = 0.9,
                            probability = TRUE, seed = NULL, sort = FALSE,
                            ndraws = 200, ...) {
  check_fit(x, "x")
  no_dots(...)
  type <- check_choice(type, c("both", "trace", "dens", "fit", "capacity", "roc"), "type")
  switch(type,
         fit = plot_fit(x, group, prob, check_flag(probability, "probability"), seed),
         capacity = plot_capacity(x, by, prob, sort = sort),
         roc = plot_roc(x, group, prob, ndraws),
         plot_chains(x, type, pars))
}

# Facet label of a parameter: its name and the scale it lives on.
scale_label <- function(fit, pars) {
  p <- fit$model$parameters
  fam <- p$family[match(pars, p$name)]
  unit <- ifelse(fam == "K", "items", "logistic scale")
  ifelse(is.na(fam), pars, sprintf("%s (%s)", pars, unit))
}

plot_chains <- function(fit, type, pars) {
  a <- fit_array(fit, blocks = TRUE)
  all <- dimnames(a)[[3]]
  if (is.null(pars)) pars <- intersect(family_names, all)
  if (!is.character(pars) || !length(pars) || anyNA(pars))
    stop_arg("'pars' must be parameter names, e.g. c(\"K\", \"G\")")
  bad <- setdiff(pars, all)
  if (length(bad))
    stop_arg("'pars': unknown parameter '%s' (see parameter_table())", bad[1])
  n_it <- dim(a)[1]
  n_ch <- dim(a)[2]
  labels <- scale_label(fit, pars)
  long <- data.frame(
    parameter = factor(rep(labels, each = n_it * n_ch), levels = labels),
    chain = factor(rep(rep(seq_len(n_ch), each = n_it), length(pars))),
    iteration = rep(fit$warmup + fit$thin * seq_len(n_it), n_ch * length(pars)),
    value = as.vector(a[, , pars, drop = FALSE]))
  panels <- switch(type, both = c("trace", "density"), trace = "trace",
                   dens = "density")
  with_panel <- function(p) {
    long$panel <- factor(p, levels = c("trace", "density"))
    long
  }
  axes <- switch(type,
    both = list(x = "iteration (trace), value (density)",
                y = "value (trace), density (density)"),
    trace = list(x = "iteration", y = "value"),
    dens = list(x = "value", y = "density"))
  g <- ggplot2::ggplot() +
    ggplot2::labs(colour = "chain", x = axes$x, y = axes$y) +
    ggplot2::theme_bw()
  if ("trace" %in% panels)
    g <- g + ggplot2::geom_line(
      data = with_panel("trace"),
      ggplot2::aes(x = .data$iteration, y = .data$value, colour = .data$chain),
      linewidth = 0.3, alpha = 0.8)
  if ("density" %in% panels)
    g <- g + ggplot2::geom_density(
      data = with_panel("density"),
      ggplot2::aes(x = .data$value, colour = .data$chain), linewidth = 0.5)
  if (length(panels) == 2L) {
    g + ggplot2::facet_wrap(ggplot2::vars(.data$parameter, .data$panel),
                            ncol = 2, scales = "free",
                            labeller = ggplot2::label_wrap_gen(multi_line = FALSE))
  } else {
    g + ggplot2::facet_wrap(ggplot2::vars(.data$parameter), scales = "free",
                            ncol = if (length(pars) > 3) 2 else 1)
  }
}

plot_fit <- function(fit, group, prob, probability = TRUE, seed = NULL) {
  prob <- check_prob(prob)
  pd <- predictive_rates(fit, group, prob, seed)
  what <- if (isTRUE(fit$prior_only)) "prior" else "posterior"
  g <- ggplot2::ggplot(pd, ggplot2::aes(x = .data$set_size,
                                        colour = .data$rate, fill = .data$rate)) +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$lower, ymax = .data$upper),
                         alpha = 0.25, colour = NA)
  if (probability)
    g <- g + ggplot2::geom_line(ggplot2::aes(y = .data$predicted))
  g <- g + ggplot2::geom_point(ggplot2::aes(y = .data$observed), size = 1.8) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::scale_x_continuous(breaks = sort(unique(pd$set_size))) +
    ggplot2::labs(x = "set size", y = "rate", colour = NULL, fill = NULL,
                  caption = sprintf("points: observed rates; bands: %g%% %s predictive intervals of the observed rates%s",
                                    100 * prob, what,
                                    if (probability) "\nlines: predicted probability" else "")) +
    ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "top")
  if (nlevels(pd$panel) > 1L) g <- g + ggplot2::facet_wrap(ggplot2::vars(.data$panel))
  g
}

# Every condition row's ROC line in each of the chosen draws: its hit and
# false-alarm probabilities with guessing pushed to 0 and to 1 (both are
# linear in the guessing rate), as arrays [draw, row].
roc_ends <- function(fit, ndraws) {
  model <- fit$model
  S <- stack_draws(fit$draws)[pick_draws(fit, ndraws), , drop = FALSE]
  n <- n_rows(model)
  ends <- lapply(c(-40, 40), function(shift) {
    out <- list(hit = matrix(NA_real_, nrow(S), n), fa = matrix(NA_real_, nrow(S), n))
    for (s in seq_len(nrow(S))) {
      p <- S[s, ]
      p[["G"]] <- p[["G"]] + shift
      pr <- .predicted(model, p)
      out$hit[s, ] <- pr[, 1]
      out$fa[s, ] <- pr[, 2]
    }
    out
  })
  list(h0 = ends[[1]]$hit, f0 = ends[[1]]$fa, h1 = ends[[2]]$hit, f1 = ends[[2]]$fa)
}

plot_roc <- function(fit, group, prob, ndraws) {
  prob <- check_prob(prob)
  model <- fit$model
  d <- model$data
  size <- model$columns$setSize
  group <- if (is.null(group)) character() else resolve_by(model, group, "group")
  cd <- cell_design(model, group)
  labels <- if (length(group))
    do.call(paste, c(lapply(cd$cells, as.character), sep = ", ")) else "all rows"
  panel <- factor(labels[cd$cell], levels = unique(labels))
  line <- interaction(panel, d[[size]], drop = TRUE, lex.order = TRUE)
  e <- roc_ends(fit, ndraws)
  # the mean line of a panel's rows of one set size, per draw
  avg <- function(m) t(rowsum(t(m), line, reorder = TRUE)) /
    rep(tabulate(line, nlevels(line)), each = nrow(m))
  h0 <- avg(e$h0); f0 <- avg(e$f0); h1 <- avg(e$h1); f1 <- avg(e$f1)
  grid <- seq(0, 1, length.out = 101)
  q <- interval_probs(prob)
  key <- match(levels(line), as.character(line))
  bands <- do.call(rbind, lapply(seq_len(nlevels(line)), function(j) {
    h <- vapply(grid, function(f) {
      t <- (f - f0[, j]) / (f1[, j] - f0[, j])
      v <- ifelse(t >= 0 & t <= 1, h0[, j] + t * (h1[, j] - h0[, j]), NA)
      if (mean(is.na(v)) > 0.5) return(c(NA, NA, NA))
      c(mean(v, na.rm = TRUE), stats::quantile(v, q, na.rm = TRUE, names = FALSE))
    }, c(0, 0, 0))
    data.frame(panel = panel[key[j]], set_size = d[[size]][key[j]], fa = grid,
               hit = h[1, ], lower = h[2, ], upper = h[3, ])
  }))
  bands <- bands[!is.na(bands$hit), , drop = FALSE]
  n <- trials_vector(model)
  k <- n_rows(model)
  obs <- data.frame(panel = panel, set_size = d[[size]],
                    fa = ifelse(n[k + seq_len(k)] > 0, d$falseAlarms / n[k + seq_len(k)], NA),
                    hit = ifelse(n[seq_len(k)] > 0, d$hits / n[seq_len(k)], NA))
  obs <- obs[is.finite(obs$fa) & is.finite(obs$hit), , drop = FALSE]
  bands$set_size <- factor(bands$set_size)
  obs$set_size <- factor(obs$set_size, levels(bands$set_size))
  g <- ggplot2::ggplot(bands, ggplot2::aes(x = .data$fa, colour = .data$set_size,
                                           fill = .data$set_size)) +
    ggplot2::geom_abline(slope = 1, intercept = 0, colour = "grey70", linetype = 2) +
    ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$lower, ymax = .data$upper,
                                      group = .data$set_size), alpha = 0.2, colour = NA) +
    ggplot2::geom_line(ggplot2::aes(y = .data$hit, group = .data$set_size)) +
    ggplot2::geom_point(data = obs, ggplot2::aes(y = .data$hit), size = 1.8) +
    ggplot2::scale_x_continuous(breaks = c(0, 0.5, 1)) +
    ggplot2::scale_y_continuous(breaks = c(0, 0.5, 1)) +
    ggplot2::coord_equal(xlim = c(0, 1), ylim = c(0, 1)) +
    ggplot2::labs(x = "false-alarm rate", y = "hit rate", colour = "set size",
                  fill = "set size",
                  caption = sprintf("points: observed rates; lines: predicted as guessing varies (%g%% bands)", 100 * prob)) +
    ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "top")
  if (nlevels(panel) > 1L) g <- g + ggplot2::facet_wrap(ggplot2::vars(.data$panel))
  g
}

#' @rdname plot.ressel_fit
#' @param fit A `ressel_fit` (for `plot_capacity()`).
#' @export
plot_capacity <- function(fit, by = NULL, prob = 0.9, sort = FALSE) {
  check_fit(fit, "fit")
  prob <- check_prob(prob)
  sort <- check_flag(sort, "sort")
  k <- capacity(fit, by = by, prob = prob)
  by <- resolve_by(fit$model, by)
  if (!length(by)) {
    k$cell <- "all rows"
    by <- "cell"
  }
  q <- interval_names(prob)
  for (v in by) if (!is.factor(k[[v]])) k[[v]] <- factor(k[[v]], unique(k[[v]]))
  # the variable with most levels on the axis, the one with fewest as colour
  n_lev <- vapply(by, function(v) nlevels(k[[v]]), 0L)
  by <- by[order(-n_lev)]
  if (length(by) > 2L) by <- c(by[1], by[length(by)], by[2:(length(by) - 1L)])
  first <- by[1]
  # first level at the top, as in a table; sorted, the lowest at the bottom
  lev <- if (sort) {
    m <- tapply(k$mean, k[[first]], mean)
    names(m)[order(m)]
  } else rev(levels(k[[first]]))
  k[[first]] <- factor(k[[first]], lev)
  aes_main <- ggplot2::aes(x = .data$mean, y = .data[[first]],
                           xmin = .data[[q[1]]], xmax = .data[[q[2]]])
  dodge <- ggplot2::position_dodge(width = if (length(by) > 1) 0.6 else 0)
  g <- ggplot2::ggplot(k, aes_main)
  g <- if (length(by) > 1) {
    # dodged from the top down in the legend's order
    g + ggplot2::geom_pointrange(
      ggplot2::aes(colour = .data[[by[2]]],
                   group = factor(.data[[by[2]]], rev(levels(.data[[by[2]]])))),
      position = dodge, size = 0.25)
  } else {
    g + ggplot2::geom_pointrange(size = 0.25)
  }
  g <- g + ggplot2::labs(x = sprintf("capacity K (items), mean and %g%% interval",
                                     100 * prob), y = first) +
    ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "top")
  if (length(by) > 2)
    g <- g + ggplot2::facet_wrap(by[-(1:2)])
  g
}

#' @importFrom ggplot2 .data
NULL

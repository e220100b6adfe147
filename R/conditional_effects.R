#' Conditional effects of the design variables
#'
#' The view of a fit that brms users know from its `conditional_effects()`:
#' for each chosen design variable (or interaction of two), the cell mean of
#' capacity, attention or guessing at each of its levels, averaged over the
#' other variables as [capacity()] averages them (every level alike), with
#' its posterior interval. A model without design variables (set sizes
#' only) has no conditional effects: the result is empty, with a message. `plot()` draws one panel per effect. The method is
#' also registered for brms's generic, so it works when brms is attached.
#'
#' @param x A fit from [ressel()].
#' @param effects Character vector of design variables of the model, each a
#'   variable name or two joined by `":"` (default: every variable of the
#'   model, one at a time).
#' @param family `"K"` (capacity, items), `"Z"` (attention) or `"G"`
#'   (guessing), the last two as probabilities.
#' @param prob Probability mass of the interval (default 0.9).
#' @param ... Not used; an error if given.
#' @return A `ressel_conditional_effects` object: a named list with one data
#'   frame per effect (the effect's variables, then `mean`, `sd` and the
#'   interval bounds), with attributes `family` and `prob`.
#' @seealso [capacity()] for cells of any variables, [cell_contrasts()] for
#'   their differences.
#' @examples
#' d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
#' fit <- ressel(d, K ~ condition + participant, Z ~ 1, G ~ participant,
#'               chains = 2, iter = 600, seed = 1)
#' ce <- conditional_effects(fit, effects = "condition")
#' ce$condition
#' plot(ce)
#' @export
conditional_effects <- function(x, ...) UseMethod("conditional_effects")

#' @rdname conditional_effects
#' @rawNamespace S3method(brms::conditional_effects, ressel_fit)
#' @export
conditional_effects.ressel_fit <- function(x, effects = NULL, family = "K",
                                           prob = 0.9, ...) {
  no_dots(...)
  check_fit(x, "x")
  if (!is.character(family) || length(family) != 1L ||
      !family %in% family_names)
    stop_arg("'family' must be \"K\", \"Z\" or \"G\"")
  if (family == "Z" && !uses_attention(x$model))
    stop_arg("'family' is \"Z\" but the model has no attention parameter")
  prob <- check_prob(prob)
  if (is.null(effects)) {
    effects <- model_variables(x$model)
    if (!length(effects)) {
      message("The model has no design variables (only set sizes), so there are no conditional effects; capacity(fit, by = ~ 1) gives the average over all condition rows.")
      return(structure(list(), names = character(), family = family, prob = prob,
                       class = "ressel_conditional_effects"))
    }
  }
  if (!is.character(effects) || !length(effects) || anyNA(effects))
    stop_arg("'effects' must be variable names of the model, such as \"condition\" or \"condition:participant\"")
  cells <- switch(family, K = capacity, Z = attention, G = guessing)
  out <- lapply(effects, function(e) {
    vars <- strsplit(e, ":", fixed = TRUE)[[1]]
    if (length(vars) > 2L)
      stop_arg("'effects': '%s' joins more than two variables", e)
    cells(x, by = vars, prob = prob)
  })
  names(out) <- effects
  structure(out, family = family, prob = prob,
            class = "ressel_conditional_effects")
}

#' @export
print.ressel_conditional_effects <- function(x, digits = 3, ...) {
  if (!length(x)) cat("No conditional effects: the model has no design variables.\n")
  for (e in names(x)) {
    cat(sprintf("%s of %s:\n", family_titles[[attr(x, "family")]], e))
    print(x[[e]], digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname conditional_effects
#' @param ask Unused; kept for brms's signature of the plot method.
#' @return `plot()` returns the list of ggplot objects, one per effect,
#'   invisibly, after printing them.
#' @export
plot.ressel_conditional_effects <- function(x, ask = FALSE, ...) {
  no_dots(...)
  bounds <- interval_names(attr(x, "prob"))
  plots <- lapply(names(x), function(e) {
    d <- x[[e]]
    vars <- strsplit(e, ":", fixed = TRUE)[[1]]
    d$.x <- factor(as.character(d[[vars[1]]]), levels = unique(as.character(d[[vars[1]]])))
    colour <- if (length(vars) == 2L) factor(d[[vars[2]]])
    d$.lo <- d[[bounds[1]]]
    d$.hi <- d[[bounds[2]]]
    aes <- if (is.null(colour)) ggplot2::aes(.data$.x, .data$mean)
      else ggplot2::aes(.data$.x, .data$mean, colour = colour)
    dodge <- ggplot2::position_dodge(width = 0.4)
    ggplot2::ggplot(d, aes) +
      ggplot2::geom_pointrange(ggplot2::aes(ymin = .data$.lo, ymax = .data$.hi),
                               position = dodge) +
      ggplot2::labs(x = vars[1], y = family_titles[[attr(x, "family")]],
                    colour = if (length(vars) == 2L) vars[2])
  })
  names(plots) <- names(x)
  for (p in plots) print(p)
  invisible(plots)
}

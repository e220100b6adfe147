# Correlations of participants' cell values with outside scores and
# between families, per posterior draw.

# Outside scores as a data frame of numeric columns with one row per
# participant of the fit, in the fit's participant order.
check_scores <- function(with, ids, participant) {
  if (is.numeric(with) && !is.null(names(with)) && is.null(dim(with))) {
    with <- stats::setNames(data.frame(names(with), unname(with), stringsAsFactors = FALSE),
                            c(participant, "score"))
  }
  if (!is.data.frame(with))
    stop_arg("'with' must be a data frame with a '%s' column and numeric score columns, or a numeric vector named by participant",
             participant)
  if (!participant %in% names(with))
    stop_arg("'with' has no '%s' column naming the participants", participant)
  who <- as.character(with[[participant]])
  if (anyNA(who)) stop_arg("'with': column '%s' has a missing participant", participant)
  if (anyDuplicated(who))
    stop_arg("'with': participant '%s' has more than one row", who[anyDuplicated(who)])
  unknown <- setdiff(who, ids)
  if (length(unknown))
    stop_arg("'with': participant%s %s %s not in the fit",
             if (length(unknown) > 1) "s" else "",
             paste0("'", utils::head(unknown, 3), "'", collapse = ", "),
             if (length(unknown) > 1) "are" else "is")
  lacking <- setdiff(ids, who)
  if (length(lacking))
    stop_arg("'with' has no score for participant%s %s of the fit",
             if (length(lacking) > 1) "s" else "",
             paste0("'", utils::head(lacking, 3), "'", collapse = ", "))
  vars <- setdiff(names(with), participant)
  vars <- vars[vapply(with[vars], is.numeric, TRUE)]
  if (!length(vars)) stop_arg("'with' has no numeric score column")
  s <- with[match(ids, who), vars, drop = FALSE]
  for (v in vars) {
    bad <- which(!is.finite(s[[v]]))
    if (length(bad))
      stop_arg("'with': score '%s' is missing or not finite for participant '%s'",
               v, ids[bad[1]])
    if (stats::sd(s[[v]]) == 0) stop_arg("'with': score '%s' has the same value for every participant", v)
  }
  s
}

# Correlations per draw with the sampling error of r added on Fisher's z
# scale: the posterior of the correlation in the population the
# participants come from, not only among them.
draw_correlation <- function(r, n) {
  r <- pmin(pmax(r, -1 + 1e-12), 1 - 1e-12)
  tanh(atanh(r) + stats::rnorm(length(r)) / sqrt(max(1, n - 3)))
}

correlation_row <- function(x, y, rho, n, prob, point, source) {
  b <- stats::quantile(rho, interval_probs(prob), names = FALSE)
  out <- data.frame(x = x, y = y, participants = n, mean = mean(rho),
                    sd = stats::sd(rho), lower = b[1], upper = b[2],
                    prob_positive = mean(rho > 0), r_means = point,
                    source = source, stringsAsFactors = FALSE)
  names(out)[6:7] <- interval_names(prob)
  out
}

#' Correlations of participants' values with scores and between families
#'
#' The posterior of the correlation between the participants' cell values
#' (capacity, attention or guessing, per cell of `by`) and outside scores of
#' the same participants, and of the correlations between the families (K
#' with Z, K with G, Z with G) across participants.
#'
#' In every posterior draw the correlation across participants of their
#' values in that draw is computed; the sampling error of a correlation of
#' that many participants is then added on Fisher's z scale, so the result
#' is the posterior of the correlation in the population. A Pearson
#' correlation of point estimates (given as `r_means`) is pulled towards
#' zero by their uncertainty and by shrinkage; the draws carry that
#' uncertainty instead. With little data per participant the draws'
#' correlation still leans towards zero, since the model does not know the
#' score: to estimate the relation itself, put the score into the model as
#' a participant-level slope (`K ~ score + participant`, see
#' [ressel_model()]).
#'
#' @section Scores inside the model:
#' A numeric participant-level score in a formula is a slope: `K ~ score +
#' participant` gives capacity a grand mean, a slope on the score (items per
#' unit of score, `K[score]`) and participant levels that are shrunk
#' towards the line. The slope's posterior is the relation itself, free of
#' the attenuation of a correlation of estimates; the second example
#' simulates participants whose capacity rises by 0.5 items per unit of
#' score and recovers that slope.
#'
#' Where the model has a covariance block over the participants, the
#' correlations between its families are the block's own correlation draws
#' (`cor[participant:K,G]`, see [ressel_draws]) instead.
#'
#' @param fit A `ressel_fit` from [ressel()].
#' @param with Outside scores: a data frame with a column named as
#'   `participant` and one or more numeric score columns (one row per
#'   participant of the fit), or a numeric vector named by participant.
#'   `NULL` gives only the correlations between families.
#' @param by Variables whose cells get correlations of their own, as in
#'   [capacity()]; `NULL` averages each participant over all their rows.
#' @param family The families correlated with the scores (default `"K"`).
#' @param families Also give the correlations between the model's families.
#' @param participant The variable whose levels are the participants.
#' @param prob Probability of the intervals (default 0.9).
#' @param seed A whole number for the sampling-error draws, which then
#'   leaves your own random stream as it was; `NULL` (default) draws from
#'   your stream (reproducible after [set.seed()]).
#' @return A data frame of class `ressel_correlations`: the `by` columns,
#'   `x` and `y` (the family, and the score or the other family),
#'   `participants`, `mean`, `sd` and the interval bounds of the
#'   correlation, `prob_positive`, `r_means` (Pearson r of the posterior
#'   means, for comparison) and `source` (`"draws"` or `"covariance
#'   block"`).
#' @seealso [reliability()], [ressel_model()] for scores inside the model.
#' @examples
#' d <- droplevels(subset(change_detection,
#'                        participant %in% sprintf("p%02d", 1:8)))
#' fit <- ressel(d, K ~ condition + participant, Z ~ participant,
#'               G ~ participant, chains = 2, iter = 1000, seed = 1)
#' scores <- data.frame(participant = sprintf("p%02d", 1:8),
#'                      span = c(4, 6, 5, 7, 3, 6, 5, 4))
#' correlations(fit, with = scores, seed = 1)
#'
#' # the score inside the model: 20 simulated participants whose capacity
#' # rises by 0.5 items per unit of score
#' set.seed(2)
#' ids <- sprintf("s%02d", 1:20)
#' score <- round(rnorm(20), 2)
#' d <- expand.grid(setSize = c(2, 4, 6, 8), participant = ids,
#'                  stringsAsFactors = FALSE)
#' d$score <- score[match(d$participant, ids)]
#' d[c("hits", "misses", "falseAlarms", "correctRejections")] <- 30L
#' m <- ressel_model(d, K ~ score + participant, G ~ participant)
#' truth <- setNames(numeric(m$n_params), m$parameters$name)
#' truth[c("K", "K[score]", "G")] <- c(3, 0.5, -0.5)
#' truth[paste0("K[participant:", ids, "]")] <- rnorm(20, 0, 0.4)
#' truth[paste0("G[participant:", ids, "]")] <- rnorm(20, 0, 0.5)
#' sim <- simulate(m, params = truth, seed = 2)
#' fit_score <- ressel(sim, K ~ score + participant, G ~ participant,
#'                     chains = 2, iter = 1000, seed = 1)
#' summary(fit_score, parameters = "raw", terms = ~ score)
#' @export
correlations <- function(fit, with = NULL, by = NULL, family = "K",
                         families = TRUE, participant = "participant",
                         prob = 0.9, seed = NULL) {
  check_fit(fit, "fit")
  model <- fit$model
  for (f in family) check_family(f, model)
  participant <- check_participant(model, participant)
  prob <- check_prob(prob)
  families <- check_flag(families, "families")
  if (is.null(with) && !families)
    stop_arg("'with' is NULL and families = FALSE: there is nothing to correlate")
  local_seed(check_seed(seed))
  have <- model_families(model)
  need <- unique(c(family, if (families) have))
  pcs <- stats::setNames(lapply(need, participant_cells, fit = fit,
                                participant = participant, by = by), need)
  first <- pcs[[1]]
  ids <- unique(unlist(lapply(first$draws, colnames)))
  scores <- if (!is.null(with)) check_scores(with, ids, participant)
  block <- block_correlations(fit, participant)
  rows <- list()
  for (g in seq_along(first$draws)) {
    one <- list()
    for (f in family) {
      x <- pcs[[f]]$draws[[g]]
      n <- ncol(x)
      if (n < 4L) stop_arg("'participant': correlations need at least 4 participants per cell")
      for (v in names(scores)) {
        s <- scores[match(colnames(x), ids), v]
        r <- as.vector(stats::cor(t(x), s))
        one[[length(one) + 1L]] <- correlation_row(
          f, v, draw_correlation(r, n), n, prob, stats::cor(colMeans(x), s), "draws")
      }
    }
    if (families && length(have) > 1L) {
      for (pair in utils::combn(have, 2L, simplify = FALSE)) {
        a <- pcs[[pair[1]]]$draws[[g]]
        b <- pcs[[pair[2]]]$draws[[g]]
        n <- ncol(a)
        key <- sprintf("cor[%s:%s,%s]", participant, pair[1], pair[2])
        point <- stats::cor(colMeans(a), colMeans(b))
        one[[length(one) + 1L]] <- if (!is.null(block) && key %in% colnames(block)) {
          correlation_row(pair[1], pair[2], block[, key], n, prob, point, "covariance block")
        } else {
          r <- vapply(seq_len(nrow(a)), function(s) stats::cor(a[s, ], b[s, ]), 0)
          correlation_row(pair[1], pair[2], draw_correlation(r, n), n, prob, point, "draws")
        }
      }
    }
    tab <- do.call(rbind, one)
    rows[[g]] <- cbind(first$cells[rep(g, nrow(tab)), , drop = FALSE], tab)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(out, class = c("ressel_correlations", "data.frame"), prob = prob)
}

# The covariance block's correlation draws when its term is the
# participants, else NULL.
block_correlations <- function(fit, participant) {
  cv <- fit$model$covariance
  if (is.null(cv) || is.null(fit$block_draws) || !identical(cv$term, participant)) return(NULL)
  stack_draws(fit$block_draws)
}

#' @export
print.ressel_correlations <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(tab, "prob") <- NULL
  one_source <- length(unique(tab$source)) == 1L
  cat(sprintf("Correlations across participants%s (%g%% intervals):\n",
              if (one_source) sprintf(", from the %s", tab$source[1]) else "",
              100 * attr(x, "prob")))
  if (one_source) tab$source <- NULL
  tab <- format_columns(tab, digits)
  names(tab)[names(tab) == "participants"] <- "n"
  print(tab, row.names = FALSE, right = TRUE)
  invisible(x)
}

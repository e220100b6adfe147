#' Starting values for chains
#'
#' Dispersed, data-based starting points, one per chain.
#'
#' Every condition row gives a closed-form capacity estimate from its hit and
#' false-alarm rates (each shrunk by adding half a trial to both outcomes):
#' \eqn{N (H - F)} for the single-probe and two-item types,
#' \eqn{N (H - F) / (1 - F)} for the whole-display type. The grand mean of
#' `K` starts at the largest of their means per set size (small set sizes
#' cap the estimate at the set size); the level of a factor term starts at half the
#' mean deviation of its rows from that mean (slopes start at 0). The
#' guessing grand mean starts at the logit of the mean guessing rate implied
#' by the false alarms, levels likewise; attention starts at its prior mean.
#' Each chain then adds its own jitter: the `K` grand mean is scaled by a
#' uniform factor between 0.8 and 1.2, the `Z` and `G` grand means get a
#' normal jitter with sd 0.3, every level one with sd 0.1 (for `K`, 0.1 times
#' the `K` grand mean).
#'
#' The `K` grand mean starts between 20% of the smallest set size and 80%
#' of the largest (minus one in the two-item type). Where a start has no
#' finite log posterior or gradient (without attention, a row whose capacity
#' reaches its set size predicts no misses), capacity is moved step by step
#' towards half the smallest set size and its levels towards zero until it
#' has. Finally no row's capacity lies within \eqn{10^{-6}} of a kink of
#' the model (0, the set size, and the set size minus one in the two-item
#' type), where the gradient jumps.
#'
#' @param model A [ressel_model()].
#' @param chains Number of starting points.
#' @param seed `NULL` to draw from the current random stream (which then
#'   advances), or an integer: the values are then a function of the seed
#'   alone and the caller's random stream is left as it was.
#' @return A list of `chains` named numeric vectors in layout order (names as
#'   in [parameter_table()]).
#' @examples
#' m <- ressel_model(change_detection, K ~ condition + participant,
#'                   G ~ participant)
#' s <- start_values(m, chains = 2, seed = 1)
#' s[[1]][1:5]
#' @export
start_values <- function(model, chains = 4, seed = NULL) {
  check_model(model)
  chains <- check_whole_number(chains, "chains", 1L)
  local_seed(check_seed(seed))
  base <- start_centre(model)
  lapply(seq_len(chains), function(i) jitter_start(model, base))
}

# Largest capacity below every row's upper kink.
capacity_limit <- function(model) {
  min(row_set_size(model)) - if (model$type == 2L) 1L else 0L
}

start_centre <- function(model) {
  n <- row_set_size(model)
  y <- row_counts(model)
  h <- (y$hits + 0.5) / (y$hits + y$misses + 1)
  f <- (y$falseAlarms + 0.5) / (y$falseAlarms + y$correctRejections + 1)
  k <- if (model$type == 1L) n * (h - f) / (1 - f) else n * (h - f)
  d <- pmin(pmax(k / n, 0), 0.9)
  g <- if (model$type == 1L) f else pmin(f / (1 - d), 0.95)
  g <- pmin(pmax(g, 0.05), 0.95)
  limit <- capacity_limit(model)
  p <- stats::setNames(numeric(model$n_params), model$parameters$name)
  # Small set sizes cap the estimates at N, so capacity is read from the set
  # size where it is largest.
  top <- max(n) - if (model$type == 2L) 1L else 0L
  p["K"] <- min(max(max(tapply(k, n, mean)), 0.2 * limit), 0.8 * top)
  p["G"] <- stats::qlogis(mean(g))
  if (uses_attention(model)) p["Z"] <- min(max(model$prior$mean_Z, 0.5), 3)
  starts <- model_block_starts(model)
  fam_row <- list(K = k, G = stats::qlogis(g))
  for (j in seq_len(nrow(model$effects))) {
    if (!model$effects$kind[j] %in% c("factor", "factor:factor")) next
    idx <- model_level_index(model)[, j]
    for (fam in c("K", "G")) {
      s <- starts[fam, j]
      if (is.na(s)) next
      x <- fam_row[[fam]]
      dev <- tapply(x, factor(idx, seq_len(model$effects$n_levels[j])), mean) -
        mean(x)
      dev[is.na(dev)] <- 0
      p[s + seq_along(dev) - 1L] <- 0.5 * dev
    }
  }
  p
}

jitter_start <- function(model, base) {
  limit <- capacity_limit(model)
  fam <- model$parameters$family
  grand <- is.na(model$parameters$term)
  k_level <- !grand & fam == "K"
  p <- base
  lev_sd <- ifelse(fam == "K", 0.1 * base[["K"]], 0.1)
  p[!grand] <- p[!grand] + stats::rnorm(sum(!grand), 0, lev_sd[!grand])
  p["K"] <- p["K"] * (1 + stats::runif(1, -0.2, 0.2))
  p["G"] <- p["G"] + stats::rnorm(1, 0, 0.3)
  if (uses_attention(model)) p["Z"] <- p["Z"] + stats::rnorm(1, 0, 0.3)
  # Without attention a row whose capacity reaches its set size predicts no
  # misses; if that makes the posterior vanish, move capacity towards the
  # middle of the range every row can take.
  safe <- 0.5 * limit
  for (i in 1:80) {
    if (is.finite(.energy(model, p)) && all(is.finite(.gradient(model, p))))
      break
    p["K"] <- safe + 0.8 * (p[["K"]] - safe)
    p[k_level] <- 0.8 * p[k_level]
    if (i == 80) {
      p["K"] <- safe
      p[k_level] <- 0
    }
  }
  size <- row_set_size(model)
  kinks <- unique(c(0, size, if (model$type == 2L) size - 1))
  while (any(abs(outer(row_capacity(model, p), kinks, `-`)) < 1e-6))
    p["K"] <- p[["K"]] + 1e-4
  p
}

# Capacity (the K linear predictor) of every condition row.
row_capacity <- function(model, p) {
  unname(family_predictor(model, "K", p))
}

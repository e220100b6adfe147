#' Starting values for chains
#'
#' Dispersed, data-based starting points, one per chain.
#'
#' Every condition row gives a closed-form capacity estimate from its hit and
#' false-alarm rates (each shrunk by adding half a trial to both outcomes):
#' \eqn{N (H - F)} for the single-probe and two-item types,
#' \eqn{N (H - F) / (1 - F)} for the whole-display type. The grand mean of
#' `K` starts at their mean; the level of a factor term starts at half the
#' mean deviation of its rows from that mean (slopes start at 0). The
#' guessing grand mean starts at the logit of the mean guessing rate implied
#' by the false alarms, levels likewise; attention starts at its prior mean.
#' Each chain then adds its own jitter: uniform over 30\% of the admissible
#' capacity range to the `K` grand mean, normal with sd 0.3 to the `Z` and
#' `G` grand means and with sd 0.1 (times the capacity range for `K`) to
#' every level.
#'
#' Capacity is kept where the likelihood is informative and smooth: the `K`
#' grand mean is clamped to 20\%..80\% of the smallest admissible capacity
#' (the smallest set size, minus one in the two-item type) before the jitter;
#' if a row's capacity falls outside \eqn{(0, N)} (below \eqn{N - 1} in the
#' two-item type), the chain's levels are shrunk towards zero until none
#' does; and no row's capacity lies within \eqn{10^{-6}} of a kink of the
#' model (0, the set size, and the set size minus one in the two-item type),
#' where the gradient jumps.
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
  if (!is.numeric(chains) || length(chains) != 1L || !is.finite(chains) ||
      chains < 1 || chains != round(chains))
    stop_arg("'chains' must be a positive whole number")
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
      stop_arg("'seed' must be NULL or a single number")
    restore <- local_seed(seed)
    on.exit(restore())
  }
  base <- start_centre(model)
  lapply(seq_len(chains), function(i) jitter_start(model, base))
}

# Sets the seed and returns a function that puts the caller's stream back.
local_seed <- function(seed) {
  genv <- globalenv()
  old <- if (exists(".Random.seed", genv, inherits = FALSE))
    get(".Random.seed", genv, inherits = FALSE)
  set.seed(seed)
  function() {
    if (is.null(old)) rm(".Random.seed", envir = genv) else
      assign(".Random.seed", old, envir = genv)
  }
}

# Largest capacity below every row's upper kink.
capacity_limit <- function(model) {
  min(model$run$setSize) - if (model$type == 2L) 1L else 0L
}

start_centre <- function(model) {
  run <- model$run
  n <- run$setSize
  h <- (run$hits + 0.5) / (run$hits + run$misses + 1)
  f <- (run$falseAlarms + 0.5) / (run$falseAlarms + run$correctRejections + 1)
  k <- if (model$type == 1L) n * (h - f) / (1 - f) else n * (h - f)
  d <- pmin(pmax(k / n, 0), 0.9)
  g <- if (model$type == 1L) f else pmin(f / (1 - d), 0.95)
  g <- pmin(pmax(g, 0.05), 0.95)
  limit <- capacity_limit(model)
  p <- stats::setNames(numeric(model$n_params), model$parameters$name)
  p["K"] <- min(max(mean(k), 0.2 * limit), 0.8 * limit)
  p["G"] <- stats::qlogis(mean(g))
  if (run$useZ) p["Z"] <- min(max(model$prior$mean_Z, 0.5), 3)
  starts <- block_starts(run)
  fam_row <- list(K = k, G = stats::qlogis(g))
  for (j in seq_len(nrow(model$effects))) {
    if (!model$effects$kind[j] %in% c("factor", "factor:factor")) next
    idx <- run$levelIndex[, j]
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
  run <- model$run
  limit <- capacity_limit(model)
  fam <- model$parameters$family
  grand <- is.na(model$parameters$term)
  p <- base
  lev_sd <- ifelse(fam == "K", 0.1 * limit, 0.1)
  p[!grand] <- p[!grand] + stats::rnorm(sum(!grand), 0, lev_sd[!grand])
  p["K"] <- p["K"] + stats::runif(1, -0.15, 0.15) * limit
  p["G"] <- p["G"] + stats::rnorm(1, 0, 0.3)
  if (run$useZ) p["Z"] <- p["Z"] + stats::rnorm(1, 0, 0.3)
  upper <- run$setSize - if (model$type == 2L) 1 else 0
  # Shrink the levels until every row's capacity lies inside the open range.
  for (i in 1:60) {
    k <- row_capacity(model, p)
    if (all(k > 0 & k < upper)) break
    p[!grand & fam == "K"] <- p[!grand & fam == "K"] * 0.8
    if (i == 60) p[!grand & fam == "K"] <- 0
  }
  kinks <- c(0, run$setSize, if (model$type == 2L) run$setSize - 1)
  while (any(abs(outer(row_capacity(model, p), kinks, `-`)) < 1e-6))
    p["K"] <- p["K"] + 1e-4
  p
}

# Capacity (the K linear predictor) of every condition row.
row_capacity <- function(model, p) {
  run <- model$run
  starts <- block_starts(run)
  k <- rep(p[[1]], length(run$setSize))
  for (j in seq_len(ncol(run$levelIndex))) {
    s <- starts["K", j]
    if (is.na(s)) next
    k <- k + run$effectWeight[, j] * p[s + run$levelIndex[, j] - 1L]
  }
  unname(k)
}

# Model objects built by hand from a design in the native layout, with the
# fields a fit reads: the argument run, the parameter table, the blocks.
handModel <- function(d, names = NULL, blocks = NULL, covariance = NULL) {
  n <- layoutLength(d)
  if (is.null(names)) names <- c("K", if (d$useZ) "Z", "G",
                                 if (n > 2 + d$useZ) sprintf("x%d", seq_len(n - 2 - d$useZ)))
  grand <- names %in% c("K", "Z", "G")
  parameters <- data.frame(
    name = names, family = ifelse(grand, names, "K"),
    term = ifelse(grand, NA_character_, "x"),
    level = ifelse(grand, NA_character_, names), position = seq_len(n),
    stringsAsFactors = FALSE)
  structure(list(run = d[modelArgNames], blocks = blocks, covariance = covariance,
                 parameters = parameters, n_params = n, type = d$modelType),
            class = "ressel_model")
}

# Moments of the K and G grand means of a two-parameter design by quadrature
# on a grid placed over the posterior's mass.
gridMoments <- function(d) {
  m <- handModel(d)
  density <- function(K, G) {
    e <- outer(K, G, Vectorize(function(k, g) Ressel:::.energy(m, c(k, g))))
    w <- exp(min(e) - e)
    w / sum(w)
  }
  K <- seq(0, 8, length.out = 41); G <- seq(-4, 3, length.out = 41)
  w <- density(K, G)
  inK <- range(K[rowSums(w) > 1e-9]); inG <- range(G[colSums(w) > 1e-9])
  K <- seq(inK[1] - 0.4, inK[2] + 0.4, length.out = 121)
  G <- seq(inG[1] - 0.4, inG[2] + 0.4, length.out = 121)
  w <- density(K, G)
  mean <- c(sum(rowSums(w) * K), sum(colSums(w) * G))
  sd <- sqrt(c(sum(rowSums(w) * (K - mean[1])^2), sum(colSums(w) * (G - mean[2])^2)))
  list(mean = mean, sd = sd)
}

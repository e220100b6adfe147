# Dispersed starting points for several chains, reproducible under `seed`:
# the prior means of the grand means and small effect levels, jittered.
start_values <- function(model, chains = 4, seed = NULL) {
  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
            else assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
  }
  p <- model$parameters
  run <- model$run
  centre <- c(K = run$priorMeanK, Z = run$priorMeanZ, G = run$priorMeanG)
  lapply(seq_len(chains), function(i) {
    x <- ifelse(is.na(p$term), centre[p$family], 0) +
      stats::runif(nrow(p), -0.3, 0.3)
    stats::setNames(x, p$name)
  })
}

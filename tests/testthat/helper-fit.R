# Models for the fit tests, built through ressel_model() from data frames of
# counts simulated with the test fixtures' designs.

counts_frame <- function(d, ...) {
  data.frame(..., setSize = d$setSize, hits = d$hits, misses = d$misses,
             falseAlarms = d$falseAlarms, correctRejections = d$correctRejections)
}

# K and G grand means only, counts simulated at K and G over four set sizes.
two_param_model <- function(K = 3, G = -0.3, nTrials = 30L) {
  d <- two_param_design(setSizes = c(2L, 4L, 6L, 8L), K = K, G = G, nTrials = nTrials)
  ressel_model(counts_frame(d), K ~ 1, G ~ 1)
}

# Participants x conditions x set sizes with K, Z and G per participant and K
# per condition.
small_model <- function(nParticipants = 2L, nTrials = 40L) {
  d <- example_design(nParticipants = nParticipants, nTrials = nTrials)
  grid <- expand.grid(setSize = c(2L, 4L, 6L, 8L), condition = 1:2,
                      participant = seq_len(nParticipants))
  data <- counts_frame(d, participant = sprintf("p%d", grid$participant),
                      condition = sprintf("c%d", grid$condition))
  ressel_model(data, K ~ condition + participant, Z ~ participant, G ~ participant)
}

# Moments of the K and G grand means of a two-parameter model by quadrature
# on a grid placed over the posterior's mass.
model_grid_moments <- function(m) {
  grid_posterior(function(k, g) log_posterior(m, c(K = k, G = g)))[c("mean", "sd")]
}

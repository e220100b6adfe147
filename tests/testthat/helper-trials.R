# A small trial-level experiment for the R interface tests: three
# participants with a numeric covariate x, two conditions, two set sizes.
trial_fixture <- function(nPerCell = 6L, setSizes = c(3L, 5L), seed = 1L) {
  withr::with_seed(seed, {
    d <- expand.grid(rep = seq_len(nPerCell), change = c(TRUE, FALSE),
                     setSize = as.integer(setSizes),
                     condition = c("b", "a"), participant = c("p2", "p1", "p3"),
                     stringsAsFactors = FALSE)
    d$rep <- NULL
    d$x <- c(p1 = 0.5, p2 = 1.25, p3 = -0.75)[d$participant]
    d$response <- runif(nrow(d)) < ifelse(d$change, 0.7, 0.25)
    d[sample.int(nrow(d)), ]
  })
}

# The same experiment as counts, one row per participant, condition and set
# size, in an arbitrary row order and with count columns of other names.
counts_of <- function(trials) {
  key <- unique(trials[c("participant", "condition", "setSize", "x")])
  key <- key[rev(seq_len(nrow(key))), ]
  n <- function(ch, re) mapply(function(p, cond, s)
    sum(trials$participant == p & trials$condition == cond &
          trials$setSize == s & trials$change == ch & trials$response == re),
    key$participant, key$condition, key$setSize)
  data.frame(key, H = n(TRUE, TRUE), M = n(TRUE, FALSE), FA = n(FALSE, TRUE),
             CR = n(FALSE, FALSE))
}

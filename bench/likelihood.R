# Time per likelihood evaluation on a 320-row design (40 participants x set
# sizes 2, 4, 6, 8 x 2 conditions; participant effect on K, Z and G, condition
# effect on K), native against a vectorised plain-R version in the same run.
#   R CMD INSTALL . && Rscript bench/likelihood.R [smoke=1]
library(Ressel)

source(file.path("bench", "design.R"))  # run from the package root
d <- benchDesign(nParticipants = 40L)
p <- d$params
nRows <- length(d$hits)
stopifnot(nRows == 320L)

args <- list(p, d$hits, d$misses, d$falseAlarms, d$correctRejections, d$setSize,
             d$levelIndex, d$effectWeight, d$levelsK, d$levelsZ, d$levelsG,
             d$useZ, d$modelType)

# Vectorised plain R, specialised to this design's layout.
plainR <- function(p) {
  np <- 40L
  K <- p[1] + p[3 + d$levelIndex[, 1]] + p[3 + 3 * np + d$levelIndex[, 3]]
  a <- plogis(p[2] + p[3 + np + d$levelIndex[, 1]])
  g <- plogis(p[3] + p[3 + 2 * np + d$levelIndex[, 2]])
  N <- d$setSize
  dd <- pmin(pmax(K, 0), N) / N
  H <- a * dd + (1 - a) * g + a * (1 - dd) * g
  F <- (1 - a) * g + a * (1 - dd) * g
  sum(d$hits * log(H) + d$misses * log(1 - H) + d$falseAlarms * log(F) +
        d$correctRejections * log(1 - F))
}
stopifnot(isTRUE(all.equal(plainR(p), do.call(.Call, c("RLogLikelihood", args, PACKAGE = "Ressel")))))

timePer <- function(f, n) {
  f(); gc()
  t <- system.time(for (i in seq_len(n)) f())[["elapsed"]]
  t / n
}
n <- smallest(20000L, 200L)
native <- timePer(function() .Call("RLogLikelihood", args[[1]], args[[2]], args[[3]],
                                   args[[4]], args[[5]], args[[6]], args[[7]], args[[8]],
                                   args[[9]], args[[10]], args[[11]], args[[12]],
                                   args[[13]], PACKAGE = "Ressel"), n)
baseline <- timePer(function() plainR(p), n %/% 10L)

cat(sprintf("likelihood, %d rows\n", nRows))
cat(sprintf("  native:  %8.2f us per evaluation, %6.2f ns per row\n", native * 1e6, native * 1e9 / nRows))
cat(sprintf("  plain R: %8.2f us per evaluation\n", baseline * 1e6))
cat(sprintf("  speed-up (plain R / native): %.1f\n", baseline / native))

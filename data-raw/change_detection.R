# Builds data/change_detection.rda: a simulated trial-level experiment with
# its true parameter values. Run from the package root with the package
# installed: Rscript data-raw/change_detection.R
library(Ressel)

set.seed(20261222)
n_part <- 30L
sizes <- 2:8
n_each <- 24L  # change and no-change trials per participant, size, condition
participant <- sprintf("p%02d", seq_len(n_part))
cells <- expand.grid(change = c(TRUE, FALSE), rep = seq_len(n_each),
                     condition = c("uncued", "cued"), setSize = sizes,
                     participant = participant, stringsAsFactors = FALSE)
# trials in a random order within each participant
cells <- do.call(rbind, lapply(split(cells, cells$participant), function(d)
  d[sample.int(nrow(d)), ]))
trials <- data.frame(
  participant = factor(cells$participant, participant),
  condition = factor(cells$condition, c("uncued", "cued")),
  setSize = as.integer(cells$setSize),
  trial = as.integer(ave(seq_len(nrow(cells)), cells$participant,
                         FUN = seq_along)),
  change = cells$change,
  response = FALSE)

model <- ressel_model(trials, K ~ condition + participant, Z ~ participant,
                      G ~ participant)
tab <- parameter_table(model)
truth <- setNames(numeric(nrow(tab)), tab$name)
truth["K"] <- 3
truth["Z"] <- 2.5
truth["G"] <- -0.4
truth[c("K[condition:uncued]", "K[condition:cued]")] <- c(-0.35, 0.35)
by_part <- function(family, sd) {
  x <- rnorm(n_part, 0, sd)
  truth[paste0(family, "[participant:", participant, "]")] <<- x - mean(x)
}
by_part("K", 0.8)
by_part("Z", 0.6)
by_part("G", 0.5)

change_detection <- trials
change_detection$response <- simulate(model, params = truth)$response
rownames(change_detection) <- NULL
attr(change_detection, "truth") <- truth
save(change_detection, file = "data/change_detection.rda", compress = "xz")

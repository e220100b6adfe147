# Default whole-display fits of data the model generated: how many fail the
# convergence check (the fit's own warning after its lengthening), with the
# level updates (control$local_updates, the default) and without, each data
# set's two fits in one process.
#
# Data sets: 8 participants x 2 conditions x set sizes 4 and 6, 12 change and
# 12 no-change trials per cell, K ~ condition + participant, Z ~ participant,
# G ~ participant; per data set s the truth is drawn under seed s: K grand
# mean uniform on 2.5 to 6.5 (capacities on both sides of the set sizes),
# participant capacity levels sd 1, condition levels sd 0.3, Z grand mean
# uniform on 1 to 3.5 with levels sd 0.5, G grand mean uniform on -1.5 to
# 0.5 with levels sd 0.5; counts by simulate() under seed s.
#
#   Rscript bench/whole_display_modes.R [sets=1:200] [cores=2] [variants=on,off]
suppressPackageStartupMessages(library(Ressel))
source(file.path("bench", "design.R"))
args <- commandArgs(TRUE)
value <- benchValue
sets <- eval(parse(text = value("sets", smallest("1:200", "1:2"))))
cores <- as.integer(value("cores", smallest("2", "1")))
variants <- c(on = TRUE, off = FALSE)[strsplit(value("variants", "on,off"), ",")[[1]]]
future::plan(future::sequential)

g <- expand.grid(setSize = c(4L, 6L), condition = c("c1", "c2"),
                 participant = sprintf("p%d", 1:8), stringsAsFactors = FALSE)
g$hits <- 12L; g$misses <- 0L; g$falseAlarms <- 0L; g$correctRejections <- 12L
forms <- list(K ~ condition + participant, Z ~ participant, G ~ participant)
template <- do.call(ressel_model, c(list(g), forms, list(type = "whole_display")))

one_set <- function(s) {
  set.seed(s)
  tab <- template$parameters
  p <- stats::setNames(numeric(nrow(tab)), tab$name)
  p[["K"]] <- stats::runif(1, 2.5, 6.5); p[["Z"]] <- stats::runif(1, 1, 3.5)
  p[["G"]] <- stats::runif(1, -1.5, 0.5)
  lv <- function(fam, term, sd) {
    at <- which(tab$family == fam & tab$term == term)
    p[at] <<- stats::rnorm(length(at), 0, sd)
  }
  lv("K", "condition", 0.3); lv("K", "participant", 1)
  lv("Z", "participant", 0.5); lv("G", "participant", 0.5)
  d <- simulate(template, seed = s, params = p)
  m <- do.call(ressel_model, c(list(d), forms, list(type = "whole_display")))
  do.call(rbind, lapply(variants, function(lu) {
    warned <- FALSE
    t <- system.time(fit <- withCallingHandlers(
      ressel(m, seed = 1, control = list(local_updates = lu)),
      warning = function(w) {
        if (grepl("may not have converged", conditionMessage(w))) warned <<- TRUE
        invokeRestart("muffleWarning")
      }))[["elapsed"]]
    rhat <- max(apply(fit$draws, 3, posterior::rhat))
    data.frame(set = s, local_updates = lu, failed = warned, rhat = rhat,
               draws = dim(fit$draws)[1], seconds = t)
  }))
}
rows <- do.call(rbind, parallel::mclapply(sets, one_set, mc.cores = cores,
                                          mc.preschedule = FALSE))
saveRDS(rows, benchValue("save", file.path(tempdir(), "whole_display_modes.rds")))
for (lu in variants) {
  r <- rows[rows$local_updates == lu, ]
  cat(sprintf("local_updates %-5s: %d of %d data sets fail the check (%.1f%%), R-hat above 1.01 in %d, draws per chain median %g (max %g), seconds %.0f\n",
              lu, sum(r$failed), nrow(r), 100 * mean(r$failed), sum(r$rhat > 1.01),
              stats::median(r$draws), max(r$draws), sum(r$seconds)))
}
if (length(variants) == 2L) {
  both <- merge(rows[rows$local_updates, ], rows[!rows$local_updates, ], by = "set",
                suffixes = c("_on", "_off"))
  cat("failed with updates only:", both$set[both$failed_on & !both$failed_off],
      "; without only:", both$set[!both$failed_on & both$failed_off], "\n")
}
cat("failed:", rows$set[rows$failed], "\n")

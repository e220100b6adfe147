# How long a 100-replicate study plan takes: 100 simulated studies of 20
# participants x 2 conditions x 4 set sizes x 40 trials per cell, each
# fitted with the default fit (4 chains, 2000 iterations), on 4 workers.
# The baseline is one default fit of the same design in this process.
# Rscript bench/plan.R   (with Ressel installed)
library(Ressel)
source(file.path("bench", "design.R"))
workers <- as.integer(Sys.getenv("RESSEL_BENCH_WORKERS", smallest("4", "1")))
replicates <- smallest(100L, 2L)
args <- list(participants = smallest(20, 4), trials = smallest(40, 10), set_sizes = c(2, 4, 6, 8),
             conditions = c("uncued", "cued"), effect = 0.5, seed = 1, progress = FALSE)

one <- system.time(do.call(plan_study, c(args, list(replicates = 1))))[["elapsed"]]
future::plan(future::multisession, workers = workers)
invisible(do.call(plan_study, c(args, list(replicates = workers))))   # start the workers
all <- system.time(plan <- do.call(plan_study, c(args, list(replicates = replicates))))[["elapsed"]]
future::plan(future::sequential)
print(plan)
cat(sprintf("one replicate, sequential: %.1f s\n", one))
cat(sprintf("%d replicates on %d workers: %.1f s (%.1f min); ratio to one replicate: %.1f\n",
            replicates, workers, all, all / 60, all / one))

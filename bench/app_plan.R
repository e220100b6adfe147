# The app's choice of cores: a background fit as the app starts it
# (app_job_start(), a fresh R process; the default 4 chains x 2000
# iterations), of the bundled experiment and of copies of it with more
# participants, on one core (the baseline) and on four. Prints seconds and
# the ratio four cores / one core: below 1 the workers pay off. The app
# runs models of more than app_parallel_above parameters on several cores.
#
#   R CMD INSTALL -l /tmp/lib . && R_LIBS=/tmp/lib Rscript bench/app_plan.R

suppressPackageStartupMessages(library(Ressel))
source(file.path("bench", "design.R"))
ns <- asNamespace("Ressel")
copies <- as.integer(strsplit(Sys.getenv("RESSEL_BENCH_COPIES", smallest("1,2,4", "1")), ",")[[1]])
iterations <- smallest(2000L, 200L)

grow <- function(k) {
  do.call(rbind, lapply(seq_len(k), function(i) {
    d <- change_detection
    d$participant <- paste0(d$participant, "_", i)
    d
  }))
}

fit_seconds <- function(model, cores) {
  t0 <- Sys.time()
  job <- ns$app_job_start(model, ns$app_fit_call(4L, iterations, NA, 11L), cores)
  while (job$process$is_alive()) Sys.sleep(0.05)
  job$process$get_result()
  as.numeric(difftime(Sys.time(), t0, units = "secs"))
}

cat(sprintf("the app runs models of more than %d parameters on several cores\n",
            ns$app_parallel_above))
cat(sprintf("%-14s %6s %10s %9s %9s %7s %s\n", "participants", "rows", "parameters",
            "1 core s", "4 cores s", "4 / 1", "app's choice"))
for (k in copies) {
  m <- ressel_model(grow(k), K ~ participant + condition, Z ~ participant, G ~ participant)
  one <- fit_seconds(m, 1L)
  four <- fit_seconds(m, 4L)
  cat(sprintf("%-14d %6d %10d %9.2f %9.2f %7.2f %d core(s)\n", 30L * k, nrow(m$data),
              m$n_params, one, four, four / one, ns$app_plan_cores(m, 4L, 4L)))
}

# Every benchmark once on its smallest setting (smoke=1), each in its own
# R process, so that none of them rots unnoticed; no figure of these runs
# means anything and no time is asserted. Fails when any script fails.
# kink.R reads a fit that scale.R saves, stress_divergences.R the fits that
# stress.R keeps; the Stan and JAGS parts of peers.R say they are skipped
# when rstan or rjags is missing.
#   R_LIBS=<lib> Rscript bench/smoke.R [script.R ...]   (from the package root)
out <- tempfile("bench-smoke")
dir.create(out)
runs <- list(
  likelihood = "likelihood.R",
  posterior = "posterior.R",
  sampler = "sampler.R",
  sampler_blocks = "sampler_blocks.R",
  nuts = "nuts.R",
  fit = "fit.R",
  boundaries = "boundaries.R",
  scale = c("scale.R", paste0("save=", out)),
  scale_functions = c("scale.R", "functions"),
  kink = c("kink.R", paste0("fit=", file.path(out, "fit-standard-8-seed1.rds"))),
  stress = c("stress.R", "all", "keep=1", paste0("out=", out)),
  stress_divergences = c("stress_divergences.R", paste0("out=", out)),
  peers = "peers.R",
  app_plan = "app_plan.R",
  local_updates = "local_updates.R",
  overhead = "overhead.R",
  plan = "plan.R",
  whole_display_modes = "whole_display_modes.R")
only <- commandArgs(TRUE)
if (length(only)) runs <- runs[vapply(runs, function(r) r[1] %in% only, TRUE)]
# every script's own files present: a script added to bench/ is listed here
scripts <- setdiff(list.files("bench", "\\.R$"), c("smoke.R", "design.R"))
missing <- setdiff(scripts, vapply(runs, `[`, "", 1))
if (!length(only) && length(missing))
  stop("bench/smoke.R does not run: ", paste(missing, collapse = ", "))

rscript <- file.path(R.home("bin"), "Rscript")
status <- vapply(names(runs), function(name) {
  r <- runs[[name]]
  log <- file.path(out, paste0(name, ".log"))
  t <- system.time(code <- system2(rscript, c(file.path("bench", r[1]), "smoke=1", r[-1]),
                                   stdout = log, stderr = log))[["elapsed"]]
  skipped <- grep("skipping|not installed", readLines(log), value = TRUE)
  cat(sprintf("%-20s %s %6.1f s%s\n", name, if (code == 0) "ok    " else "FAILED", t,
              if (length(skipped)) paste0("  (", paste(unique(skipped), collapse = "; "), ")") else ""))
  if (code != 0) {
    cat(sprintf("---- last lines of %s:\n", log))
    writeLines(utils::tail(readLines(log), 30))
  }
  code == 0
}, TRUE)
if (!all(status))
  stop("benchmark smoke runs failed: ", paste(names(runs)[!status], collapse = ", "))
cat(sprintf("all %d smoke runs passed\n", length(runs)))

# The app's background fits: a fit runs in its own R process (callr), so
# the page stays responsive and killing that process (with its workers)
# cancels the fit; progress arrives through a small file that the process
# rewrites, the result through a promise.

# Runs in the background process: the fit with a progress file holding
# "steps max phase". The handler counts every progress signal itself: the
# fit's lengthening goes on past the steps announced at the start, where a
# progressr bar stops at its end.
app_job_run <- function(model, fit_call, progress_file, cores) {
  steps <- 0
  max_steps <- 0
  last <- -Inf
  write_progress <- function(phase) {
    tmp <- paste0(progress_file, ".tmp")
    writeLines(sprintf("%.0f %.0f %s", steps, max_steps, phase), tmp)
    file.rename(tmp, progress_file)
  }
  write_progress("start")
  if (cores > 1L) {
    future::plan(future::multisession, workers = cores)
    on.exit(future::plan(future::sequential), add = TRUE)
  }
  counter <- structure(function(p) {
    if (identical(p$type, "initiate")) max_steps <<- p$steps
    if (identical(p$type, "update")) {
      steps <<- steps + p$amount
      now <- proc.time()[[3]]
      if (now - last >= 0.2) {
        last <<- now
        write_progress("run")
      }
    }
    FALSE
  }, class = c("progression_handler", "function"))
  progressr::handlers(counter)
  options(progressr.enable_after = 0)
  fit_call$progress <- TRUE
  warnings <- character()
  fit <- withCallingHandlers(
    eval(fit_call, list(model = model), asNamespace("Ressel")),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  write_progress("verdict")
  # the verdict's summary of long chains takes seconds: here, not in the app
  list(fit = fit, warnings = warnings, verdict = app_verdict(fit))
}

# Starts a fit; the job is an environment so that cancelling marks it.
app_job_start <- function(model, fit_call, cores = 1L) {
  job <- new.env()
  job$progress_file <- tempfile("ressel-progress-")
  job$started <- Sys.time()
  job$cancelled <- FALSE
  job$plan <- app_fit_plan(model, fit_call)
  job$process <- callr::r_bg(app_job_run,
                             args = list(model = model, fit_call = fit_call,
                                         progress_file = job$progress_file,
                                         cores = as.integer(cores)),
                             package = "Ressel", supervise = TRUE)
  job
}

# The state of the fit from the progress file: steps done, steps announced
# and the phase the process wrote ("" before it wrote one).
app_job_state <- function(job) {
  none <- list(steps = 0, max = 0, phase = "")
  # (a connection that fails to open stays allocated: test for the file first)
  if (!file.exists(job$progress_file)) return(none)
  txt <- tryCatch(readChar(job$progress_file, 100L, useBytes = TRUE),
                  error = function(e) "")
  x <- strsplit(trimws(txt), " ", fixed = TRUE)[[1]]
  n <- suppressWarnings(as.numeric(x[1:2]))
  if (length(x) != 3L || anyNA(n)) return(none)
  list(steps = n[1], max = n[2], phase = x[3])
}

# Share of the fit's announced steps done (0 before the first write).
app_job_progress <- function(job) {
  st <- app_job_state(job)
  # a finished fit is done, whatever its chains last announced
  if (st$phase == "verdict") return(1)
  if (st$max <= 0) return(0)
  min(1, st$steps / st$max)
}

# How a fit will run, as ressel() lays it out: chains, warmup and sampling
# iterations per chain, and whether the warmup is pooled in two rounds.
app_fit_plan <- function(model, fit_call) {
  chains <- fit_call$chains %||% 4L
  iter <- fit_call$iter %||% 2000L
  kernel <- fit_call$kernel %||% "nuts"
  pools <- pools_warmup(kernel, chains, model$n_params, eval(fit_call$control) %||% list())
  warmup <- fit_call$warmup %||% default_warmup(iter, pools)
  list(chains = chains, warmup = warmup, sampling = iter - warmup,
       pooled = pools && long_enough_to_pool(warmup))
}

# The phase in words, the share of it done and the time left, from the
# job's state and the seconds since the first progress was seen.
app_progress_report <- function(state, plan, running_for = NA) {
  per_chain <- state$steps / plan$chains
  w <- plan$warmup
  n <- plan$sampling
  left <- function(share) {
    if (is.na(running_for) || share <= 0.02 || running_for < 1) return(NA_real_)
    running_for * (1 - share) / share
  }
  if (state$phase %in% c("", "start"))
    return(list(phase = "Starting (loading the model, starting the chains)",
                share = 0, seconds_left = NA_real_))
  if (state$phase == "verdict")
    return(list(phase = "Checks: summarising the draws for the convergence verdict",
                share = 1, seconds_left = NA_real_))
  share <- if (state$max > 0) min(1, state$steps / state$max) else 0
  phase <- if (per_chain < w) {
    if (plan$pooled) {
      r1 <- sum(pooled_split(w)[c("own", "collect")])
      if (per_chain < r1) "Warmup, round 1 of 2: each chain tunes itself" else
        "Warmup, round 2 of 2: the chains share their tuning"
    } else "Warmup: the chains tune themselves"
  } else if (state$steps < state$max) "Sampling" else if (state$steps == state$max)
    "Checks: testing convergence" else
      "Sampling again: the first draws were not good enough (divergent transitions or no convergence yet)"
  if (state$steps > state$max) {
    # a new round of sampling, of about the first one's length
    extra <- (state$steps - state$max) / plan$chains
    return(list(phase = phase, share = (extra %% n) / n, seconds_left = NA_real_))
  }
  list(phase = phase, share = share, seconds_left = left(share))
}

app_job_cancel <- function(job) {
  job$cancelled <- TRUE
  if (job$process$is_alive()) job$process$kill_tree()
  invisible(job)
}

# The reason a background fit failed, as the fit's own error message.
app_job_error <- function(e) {
  while (!is.null(e$parent)) e <- e$parent
  msg <- conditionMessage(e)
  if (!nzchar(msg)) msg <- "the background R process stopped"
  paste("The fit failed:", msg)
}

# A promise of the job's result (list(fit, warnings, verdict)); while the
# process runs, `on_progress` gets its state (app_job_state()) every
# `interval` seconds.
app_job_promise <- function(job, on_progress = function(state) NULL, interval = 0.25) {
  promises::promise(function(resolve, reject) {
    poll <- function() {
      if (job$process$is_alive()) {
        state <- app_job_state(job)
        # the time left runs from the first step: starting the process and
        # its workers says nothing about the rate of the chains
        if (is.null(job$first_step) && state$steps > 0) job$first_step <- Sys.time()
        on_progress(state)
        later::later(poll, interval)
        return(invisible())
      }
      if (isTRUE(job$cancelled))
        return(reject(simpleError("The fit was cancelled.")))
      res <- tryCatch(job$process$get_result(), error = function(e) e)
      if (inherits(res, "error")) reject(simpleError(app_job_error(res)))
      else resolve(res)
    }
    poll()
  })
}


# Cores for a fit's chains, from the design's size: below a few hundred
# parameters, starting worker processes and sending them the model costs more
# than running the chains one after another saves (the bundled experiment,
# 95 parameters, fitted in 2.9 s on one core against 6.2 s on four; 365
# parameters: 13.8 against 10.1 s; bench/app_plan.R).
app_parallel_above <- 200L
app_plan_cores <- function(model, chains, available = app_default_cores()) {
  if (chains < 2L || model$n_params <= app_parallel_above) return(1L)
  as.integer(max(1L, min(chains, available)))
}

# One core per chain up to four, leaving one core free for the page.
app_default_cores <- function() {
  as.integer(max(1L, min(4L, future::availableCores() - 1L)))
}

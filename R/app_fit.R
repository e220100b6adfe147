# The app's third step: fit in the background. A fit runs in its own R
# process (callr), so the page stays responsive and killing that process
# (with its workers) cancels the fit; progress arrives through a small file
# that the process rewrites, the result through a promise.

# The call of ressel() for the chosen settings; the reproducing script holds
# the same call.
app_fit_call <- function(chains, iter, warmup, seed, kernel = "nuts") {
  args <- list(quote(model), chains = as.integer(chains), iter = as.integer(iter))
  # a typed warmup is run as typed: ressel()'s own default (empty) is not
  # always half the iterations
  if (!is.na(warmup)) args$warmup <- as.integer(warmup)
  if (kernel != "nuts") args$kernel <- kernel
  args$seed <- as.integer(seed)
  as.call(c(list(as.name("ressel")), args))
}

# Problems with the sampler settings, in words.
app_fit_problems <- function(chains, iter, warmup, seed) {
  whole <- function(x, min) is.numeric(x) && length(x) == 1L && !is.na(x) &&
    x == round(x) && x >= min
  c(if (!whole(chains, 1)) "Chains must be a whole number of at least 1.",
    if (!whole(iter, 1)) "Iterations must be a whole number of at least 1.",
    if (!is.na(warmup) && !whole(warmup, 0)) "Warmup must be a whole number (or empty for the fit's default).",
    if (whole(iter, 1) && !is.na(warmup) && whole(warmup, 0) && warmup >= iter)
      "Warmup must be smaller than the iterations (which include it).",
    if (!whole(seed, 0) || isTRUE(seed > .Machine$integer.max))
      "The seed must be a whole number.")
}

# Runs in the background process: the fit with a progress file.
app_job_run <- function(model, fit_call, progress_file, cores) {
  if (cores > 1L) {
    future::plan(future::multisession, workers = cores)
    on.exit(future::plan(future::sequential), add = TRUE)
  }
  last <- -Inf
  write_progress <- function(step, max_steps) {
    tmp <- paste0(progress_file, ".tmp")
    writeLines(sprintf("%.0f %.0f", step, max_steps), tmp)
    file.rename(tmp, progress_file)
  }
  file_handler <- function(...) {
    progressr::make_progression_handler("ressel_app", list(
      update = function(config, state, progression, ...) {
        now <- proc.time()[[3]]
        if (now - last >= 0.2) {
          last <<- now
          write_progress(state$step, config$max_steps)
        }
      },
      finish = function(config, state, progression, ...)
        write_progress(config$max_steps, config$max_steps)), enable = TRUE, enable_after = 0, interval = 0, ...)
  }
  progressr::handlers(file_handler)
  options(progressr.enable_after = 0)
  fit_call$progress <- TRUE
  warnings <- character()
  fit <- withCallingHandlers(
    eval(fit_call, list(model = model), asNamespace("Ressel")),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  # the verdict's summary of long chains takes seconds: here, not in the app
  list(fit = fit, warnings = warnings, verdict = app_verdict(fit))
}

# Starts a fit; the job is an environment so that cancelling marks it.
app_job_start <- function(model, fit_call, cores = 1L) {
  job <- new.env()
  job$progress_file <- tempfile("ressel-progress-")
  job$started <- Sys.time()
  job$cancelled <- FALSE
  job$process <- callr::r_bg(app_job_run,
                             args = list(model = model, fit_call = fit_call,
                                         progress_file = job$progress_file,
                                         cores = as.integer(cores)),
                             package = "Ressel", supervise = TRUE)
  job
}

# Share of the fit done, from the progress file (0 before the first write).
app_job_progress <- function(job) {
  # (a connection that fails to open stays allocated: test for the file first)
  if (!file.exists(job$progress_file)) return(0)
  txt <- tryCatch(readChar(job$progress_file, 100L, useBytes = TRUE),
                  error = function(e) "")
  x <- suppressWarnings(as.numeric(strsplit(trimws(txt), " ", fixed = TRUE)[[1]]))
  if (length(x) != 2L || anyNA(x) || x[2] <= 0) return(0)
  min(1, x[1] / x[2])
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

# A promise of the job's result (list(fit, warnings)); while the process
# runs, `on_progress` gets the share done every `interval` seconds.
app_job_promise <- function(job, on_progress = function(p) NULL, interval = 0.25) {
  promises::promise(function(resolve, reject) {
    poll <- function() {
      if (job$process$is_alive()) {
        on_progress(app_job_progress(job))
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

# A plain-language convergence verdict with the numbers behind it, from the
# fit's summary (whose convergence rule it follows).
app_verdict <- function(fit) {
  s <- summary(fit)
  tab <- s$all[seq_len(fit$model$n_params), , drop = FALSE]
  rhat <- suppressWarnings(max(tab$rhat, na.rm = TRUE))
  ess <- suppressWarnings(min(tab$ess_bulk, na.rm = TRUE))
  div <- s$diagnostics$divergent
  ok <- is.null(s$convergence)
  numbers <- sprintf(
    "Largest R-hat %.3f (at most 1.01 is good); smallest bulk effective sample size %.0f (at least %d, 100 per chain, is good)%s.",
    rhat, ess, 100L * fit$chains,
    if (is.null(div)) "" else sprintf("; %d divergent transition%s (0 is good)", div,
                                      if (div == 1L) "" else "s"))
  list(ok = ok,
       headline = if (ok) "Converged: the chains agree and the results can be used." else
         "Not converged yet: do not report these results.",
       numbers = numbers,
       advice = if (!ok) paste(c(
         "What to do: fit again with more iterations (for example twice as many);",
         if (!is.null(div) && div > 0)
           "divergent transitions usually mean the model is too rich for the data, so drop a term (for instance an interaction) or try the hybrid Monte Carlo kernel;",
         "if it still fails, simplify the model."), collapse = " "),
       detail = s$convergence)
}

app_verdict_ui <- function(v, id = NULL) {
  shiny::div(id = id, class = if (v$ok) "alert alert-success" else "alert alert-warning",
             shiny::strong(v$headline), shiny::p(v$numbers),
             if (!v$ok) shiny::p(v$advice))
}

app_fit_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::fluidRow(
    shiny::column(4,
      shiny::h4("Sampler"),
      shiny::numericInput(ns("chains"), "Chains", 4, min = 1, step = 1),
      shiny::numericInput(ns("iter"), "Iterations per chain (warmup included)",
                          2000, min = 1, step = 100),
      shiny::numericInput(ns("seed"), "Seed (the same seed gives the same numbers)",
                          sample.int(99999L, 1L), min = 0, step = 1),
      shiny::tags$details(
        shiny::tags$summary("Advanced settings (defaults shown)"),
        shiny::numericInput(ns("warmup"), "Warmup iterations (empty: the fit's default, sized to need)", NA,
                            min = 0, step = 100),
        shiny::selectInput(ns("kernel"), "Kernel",
                           c("no-U-turn (nuts)" = "nuts",
                             "hybrid Monte Carlo (hmc)" = "hmc",
                             "Metropolis" = "metropolis"), selectize = FALSE),
        shiny::numericInput(ns("cores"), "Cores for the chains",
                            app_default_cores(), min = 1, max = 4, step = 1)),
      shiny::actionButton(ns("run"), "Fit the model", class = "btn-primary"),
      shiny::actionButton(ns("cancel"), "Cancel")),
    shiny::column(8,
      shiny::h4("Progress"),
      shiny::uiOutput(ns("progress")),
      shiny::uiOutput(ns("verdict")),
      shiny::h4("Fits so far"),
      shiny::tableOutput(ns("fits"))))
}

# One core per chain up to four, leaving one core free for the page.
app_default_cores <- function() {
  as.integer(max(1L, min(4L, future::availableCores() - 1L)))
}

# Returns a reactive list of finished fits, each a list with id, label, fit,
# warnings, the model and fit calls and the data they came from.
app_fit_server <- function(id, chosen) {
  shiny::moduleServer(id, function(input, output, session) {
    fits <- shiny::reactiveVal(list())
    job <- shiny::reactiveVal(NULL)
    share <- shiny::reactiveVal(0)
    status <- shiny::reactiveVal("No fit yet.")
    counter <- 0L

    session$onSessionEnded(function() {
      j <- shiny::isolate(job())
      if (!is.null(j)) app_job_cancel(j)
    })

    shiny::observeEvent(input$run, {
      if (!is.null(job())) {
        status("A fit is running; wait for it or cancel it first.")
        return()
      }
      # (a step that is not ready stops its reactive quietly; here that is
      # the same as no model)
      s <- tryCatch(chosen(), error = function(e) NULL)
      if (is.null(s) || !s$ok) {
        status(if (is.null(s)) "Load data and choose a model first." else s$message)
        return()
      }
      warmup <- if (is.numeric(input$warmup)) input$warmup else NA
      problems <- app_fit_problems(input$chains, input$iter, warmup, input$seed)
      if (length(problems)) {
        status(paste(problems, collapse = " "))
        return()
      }
      cores <- max(1L, min(4L, as.integer(input$cores %||% 1L), na.rm = TRUE))
      fc <- app_fit_call(input$chains, input$iter, warmup, input$seed, input$kernel)
      counter <<- counter + 1L
      n <- counter
      j <- tryCatch(app_job_start(s$model, fc, cores), error = function(e) e)
      if (inherits(j, "error")) {
        status(paste("The fit could not start:", conditionMessage(j)))
        return()
      }
      job(j)
      share(0)
      status(sprintf("Fit %d is running.", n))
      p <- app_job_promise(j, on_progress = function(x) {
        share(x)
        secs <- floor(as.numeric(difftime(Sys.time(), j$started, units = "secs")))
        status(sprintf("Fit %d is running (%d s); the page stays usable meanwhile.", n, secs))
      })
      promises::then(p, onFulfilled = function(res) {
        job(NULL)
        elapsed <- as.numeric(difftime(Sys.time(), j$started, units = "secs"))
        entry <- tryCatch(
          list(id = n, label = app_fit_label(n, s$call, res$fit),
               fit = res$fit, warnings = res$warnings,
               model_call = s$call, fit_call = fc, cores = cores,
               data_name = s$dataset$name, sep = s$dataset$sep,
               data_path = s$dataset$path,
               roles = s$dataset$roles, elapsed = elapsed,
               verdict = res$verdict),
          error = function(e) e)
        if (inherits(entry, "error")) {
          share(0)
          status(sprintf("Fit %d finished but its results could not be read: %s", n,
                         conditionMessage(entry)))
          return()
        }
        fits(c(fits(), list(entry)))
        share(1)
        status(sprintf("Fit %d done in %.1f s.", n, elapsed))
      }, onRejected = function(e) {
        job(NULL)
        share(0)
        status(sprintf("Fit %d: %s", n, conditionMessage(e)))
      })
      NULL
    })

    shiny::observeEvent(input$cancel, {
      j <- job()
      if (is.null(j)) status("No fit is running.") else app_job_cancel(j)
    })

    output$progress <- shiny::renderUI({
      pct <- round(100 * share())
      shiny::tagList(
        if (!is.null(job()))
          shiny::div(class = "progress",
                     shiny::div(class = "progress-bar", role = "progressbar",
                                style = sprintf("width: %d%%;", pct),
                                sprintf("%d%%", pct))),
        shiny::p(id = session$ns("status"), status()))
    })
    output$verdict <- shiny::renderUI({
      f <- fits()
      if (!length(f)) return(NULL)
      last <- f[[length(f)]]
      shiny::tagList(shiny::p(shiny::strong(last$label)),
                     app_verdict_ui(last$verdict, session$ns("verdict_box")))
    })
    output$fits <- shiny::renderTable({
      f <- fits()
      if (!length(f)) return(NULL)
      data.frame(fit = vapply(f, `[[`, "", "label"),
                 seconds = vapply(f, function(e) round(e$elapsed, 1), 0),
                 converged = vapply(f, function(e)
                   if (e$verdict$ok) "yes" else "no", ""),
                 check.names = FALSE)
    })
    fits
  })
}

app_fit_label <- function(n, model_call, fit) {
  m <- fit$model
  f <- vapply(formula(m), function(x) paste(deparse(x), collapse = ""), "")
  sprintf("Fit %d: %s; %s; %d x %d draws, seed %d", n, gsub("_", " ", m$type_name),
          paste(gsub("`", "", f), collapse = ", "), fit$chains,
          dim(fit$draws)[1], fit$seed)
}

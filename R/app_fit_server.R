# The fit step's server: one background fit at a time (others wait in a
# queue), its phase, share and time left on the page, the fits kept for the
# results, fits opened from a saved .rds, and a comparison of the task
# formats when a fit fails badly.

app_fit_label <- function(n, model_call, fit, opened = NULL) {
  m <- fit$model
  f <- vapply(formula(m), function(x) paste(deparse(x), collapse = ""), "")
  sprintf("Fit %d%s: %s; %s; %d x %d draws, seed %d", n,
          if (is.null(opened)) "" else sprintf(" (opened from %s)", opened),
          gsub("_", " ", m$type_name),
          paste(gsub("`", "", f), collapse = ", "), fit$chains,
          dim(fit$draws)[1], fit$seed)
}

# Seconds in words.
app_duration <- function(secs) {
  if (secs < 90) sprintf("%.0f s", max(1, secs)) else
    if (secs < 5400) sprintf("%.0f min", secs / 60) else sprintf("%.1f h", secs / 3600)
}

# The entry of a fit opened from a file: roles guessed from the model's own
# variables, no calls to repeat (its script reads the file).
app_opened_entry <- function(n, fit, name) {
  vars <- setdiff(names(fit$model$data), c(count_names, fit$model$columns$setSize))
  guess <- app_guess_roles(fit$model$data[vars])
  part <- if (nzchar(guess$participant)) guess$participant else ""
  roles <- list(participant = part, conditions = setdiff(vars, part))
  list(id = n, label = app_fit_label(n, NULL, fit, opened = name), fit = fit,
       warnings = character(), model_call = NULL, fit_call = NULL, cores = 1L,
       data_name = NULL, opened = name, roles = roles, elapsed = 0,
       verdict = app_verdict(fit))
}

# Leave-one-out comparison of fits as a table (best first), with loo's
# warnings in the app's words.
app_loo_table <- function(entries, names) {
  notes <- character()
  cmp <- withCallingHandlers({
    loos <- lapply(entries, function(e) loo::loo(e$fit))
    loo::loo_compare(stats::setNames(loos, names))
  }, warning = function(w) {
    notes <<- union(notes, trimws(conditionMessage(w)))
    invokeRestart("muffleWarning")
  })
  list(table = cbind(fit = rownames(cmp), as.data.frame(unclass(cmp))[, 1:2]),
       notes = app_loo_notes(notes))
}

# loo's warnings, said for the page: what a high Pareto k means for the
# comparison, not a help page to look up.
app_loo_notes <- function(notes) {
  pareto <- grepl("Pareto k", notes, fixed = TRUE)
  c(if (any(pareto))
    "For some condition rows the leave-one-out estimate is unreliable (Pareto k above 0.7): each of them weighs so much on its fit that leaving it out changes the fit a lot, so the comparison may err. Read a small difference as no difference, or fit with more draws.",
    notes[!pareto])
}

# Returns a reactive list of finished fits, each a list with id, label, fit,
# warnings, the model and fit calls and the data they came from.
app_fit_server <- function(id, chosen) {
  shiny::moduleServer(id, function(input, output, session) {
    fits <- shiny::reactiveVal(list())
    job <- shiny::reactiveVal(NULL)
    state <- shiny::reactiveVal(NULL)
    status <- shiny::reactiveVal("No fit yet.")
    notice <- shiny::reactiveVal(NULL)
    queue <- shiny::reactiveVal(list())
    formats <- shiny::reactiveVal(NULL)
    counter <- 0L

    session$onSessionEnded(function() {
      j <- shiny::isolate(job())
      if (!is.null(j)) app_job_cancel(j)
    })
    # the page asks before it is left or reloaded while fits would be lost
    shiny::observe({
      session$sendCustomMessage("ressel-fits",
                                length(fits()) + as.integer(!is.null(job())))
    })

    start <- function(spec) {
      counter <<- counter + 1L
      n <- counter
      cores <- if (identical(spec$cores, "auto"))
        app_plan_cores(spec$model, spec$fit_call$chains) else as.integer(spec$cores)
      j <- tryCatch(app_job_start(spec$model, spec$fit_call, cores), error = function(e) e)
      if (inherits(j, "error")) {
        status(paste("The fit could not start:", conditionMessage(j)))
        queue(list())
        return(invisible(FALSE))
      }
      j$n <- n
      job(j)
      state(NULL)
      notice(NULL)
      status(sprintf("Fit %d is running on %d core%s; the page stays usable meanwhile.",
                     n, cores, if (cores == 1L) "" else "s"))
      p <- app_job_promise(j, on_progress = function(st) state(c(st, list(at = Sys.time()))))
      promises::then(p, onFulfilled = function(res) {
        job(NULL)
        notice(NULL)
        elapsed <- as.numeric(difftime(Sys.time(), j$started, units = "secs"))
        ds <- spec$dataset
        entry <- tryCatch(
          list(id = n, label = app_fit_label(n, spec$model_call, res$fit),
               fit = res$fit, warnings = res$warnings,
               model_call = spec$model_call, fit_call = spec$fit_call, cores = cores,
               data_name = ds$name, sep = ds$sep,
               encoding = ds$encoding %||% "", drop = ds$drop,
               data_path = ds$path, data = ds$data,
               roles = ds$roles, elapsed = elapsed,
               verdict = res$verdict),
          error = function(e) e)
        if (inherits(entry, "error")) {
          status(sprintf("Fit %d finished but its results could not be read: %s", n,
                         conditionMessage(entry)))
        } else {
          fits(c(fits(), list(entry)))
          status(sprintf("Fit %d done in %.1f s.", n, elapsed))
          if (isTRUE(spec$format_of)) {
            fm <- formats()
            fm$ids <- c(fm$ids, n)
            formats(fm)
          }
        }
        next_fit()
      }, onRejected = function(e) {
        job(NULL)
        notice(NULL)
        status(sprintf("Fit %d: %s", n, conditionMessage(e)))
        if (isTRUE(j$cancelled)) queue(list())
        next_fit()
      })
      invisible(TRUE)
    }

    # the next queued fit, or, once the formats' fits are done, their
    # comparison
    next_fit <- function() {
      q <- queue()
      if (length(q)) {
        queue(q[-1])
        return(start(q[[1]]))
      }
      fm <- formats()
      if (!is.null(fm) && is.null(fm$table)) {
        f <- fits()
        entries <- f[match(fm$ids, vapply(f, `[[`, 0L, "id"))]
        entries <- entries[!vapply(entries, is.null, TRUE)]
        fm$table <- if (length(entries) < 2L)
          list(error = "Too few of the formats could be fitted to compare them.") else
          tryCatch({
            names <- vapply(entries, function(e)
              sprintf("Fit %d (%s)", e$id, gsub("_", " ", e$fit$model$type_name)), "")
            app_loo_table(entries, names)
          }, error = function(e) list(error = paste("The comparison failed:", conditionMessage(e))))
        formats(fm)
      }
    }

    shiny::observeEvent(input$run, {
      if (!is.null(job())) {
        notice(sprintf("Fit %d is still running (its progress is shown above): wait for it, or press Cancel and then start the new fit.",
                       job()$n))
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
      fc <- app_fit_call(input$chains, input$iter, warmup, input$seed, input$kernel)
      start(list(model = s$model, model_call = s$call, fit_call = fc,
                 dataset = s$dataset, cores = input$cores %||% "auto"))
      NULL
    })

    shiny::observeEvent(input$cancel, {
      j <- job()
      queue(list())
      if (is.null(j)) status("No fit is running.") else app_job_cancel(j)
    })

    shiny::observeEvent(input$compare_formats, {
      f <- fits()
      if (!length(f) || !is.null(job())) return()
      last <- f[[length(f)]]
      if (is.null(last$model_call) || is.null(last$data)) {
        notice("This fit was opened from a file: fit its data in the app to compare the formats.")
        return()
      }
      others <- setdiff(names(app_type_notes), last$fit$model$type_name)
      specs <- list()
      skipped <- character()
      for (type in others) {
        mc <- last$model_call
        mc$type <- if (type != "single_probe") type
        model <- tryCatch(suppressMessages(app_eval(mc, list(data = last$data))),
                          error = function(e) e)
        if (inherits(model, "error")) {
          skipped <- c(skipped, sprintf("%s: %s", gsub("_", " ", type), conditionMessage(model)))
          next
        }
        specs[[length(specs) + 1L]] <- list(
          model = model, model_call = mc, fit_call = last$fit_call,
          dataset = list(name = last$data_name, sep = last$sep, encoding = last$encoding,
                         drop = last$drop, path = last$data_path, data = last$data,
                         roles = last$roles),
          cores = "auto", format_of = TRUE)
      }
      formats(list(ids = last$id, skipped = skipped))
      queue(specs)
      next_fit()
    })

    shiny::observeEvent(input$open, {
      obj <- tryCatch(readRDS(input$open$datapath), error = function(e) e)
      if (inherits(obj, "error") || !inherits(obj, "ressel_fit")) {
        status(sprintf("'%s' is not a fit saved by the app or by saveRDS() of a ressel() fit.",
                       input$open$name))
        return()
      }
      counter <<- counter + 1L
      entry <- tryCatch(app_opened_entry(counter, obj, input$open$name),
                        error = function(e) e)
      if (inherits(entry, "error")) {
        status(sprintf("'%s' holds a fit that cannot be used: %s", input$open$name,
                       conditionMessage(entry)))
        return()
      }
      fits(c(fits(), list(entry)))
      status(sprintf("Fit %d opened from %s.", counter, input$open$name))
    })

    output$progress <- shiny::renderUI({
      j <- job()
      shiny::tagList(
        if (!is.null(j)) {
          st <- state() %||% list(steps = 0, max = 0, phase = "")
          running <- if (is.null(j$first_step)) NA else
            as.numeric(difftime(Sys.time(), j$first_step, units = "secs"))
          rep <- app_progress_report(st, j$plan, running)
          pct <- round(100 * rep$share)
          secs <- as.numeric(difftime(Sys.time(), j$started, units = "secs"))
          shiny::tagList(
            shiny::div(class = "progress",
                       shiny::div(class = "progress-bar", role = "progressbar",
                                  style = sprintf("width: %d%%;", pct),
                                  sprintf("%d%%", pct))),
            shiny::p(id = session$ns("phase"), sprintf(
              "%s: %d%% done%s; running for %s.", rep$phase, pct,
              if (is.na(rep$seconds_left)) "" else
                sprintf(", about %s left", app_duration(rep$seconds_left)),
              app_duration(secs))))
        },
        if (!is.null(notice()))
          shiny::div(class = "alert alert-info", id = session$ns("notice"), notice()),
        shiny::p(id = session$ns("status"), status()))
    })
    output$verdict <- shiny::renderUI({
      f <- fits()
      # a running fit replaces the previous verdict: it is not this fit's
      if (!length(f) || !is.null(job())) return(NULL)
      last <- f[[length(f)]]
      shiny::tagList(shiny::p(shiny::strong(last$label)),
                     app_verdict_ui(last$verdict, session$ns("verdict_box"),
                                    compare = if (!is.null(last$model_call) &&
                                                  !last$id %in% formats()$ids)
                                      session$ns("compare_formats")))
    })
    output$formats <- shiny::renderUI({
      fm <- formats()
      if (is.null(fm)) return(NULL)
      tab <- fm$table
      shiny::div(id = session$ns("formats_box"),
        shiny::h4("The task formats compared"),
        if (length(fm$skipped))
          shiny::p(class = "text-muted", "Not fitted: ", paste(fm$skipped, collapse = "; ")),
        if (is.null(tab)) shiny::p("The other formats are being fitted (see the progress above).")
        else if (!is.null(tab$error)) shiny::p(class = "text-danger", tab$error)
        else shiny::tagList(
          shiny::p("The format that predicts the data best is on the first row; elpd_diff is how much worse each other format predicts (in log-likelihood units), se_diff its standard error. A format that also converges is the one to use."),
          shiny::HTML(as.character(shiny::tags$table(
            class = "table table-condensed",
            shiny::tags$tr(lapply(c("fit", "elpd_diff", "se_diff"), shiny::tags$th)),
            lapply(seq_len(nrow(tab$table)), function(i) shiny::tags$tr(
              shiny::tags$td(tab$table$fit[i]),
              shiny::tags$td(sprintf("%.1f", tab$table$elpd_diff[i])),
              shiny::tags$td(sprintf("%.1f", tab$table$se_diff[i]))))))),
          if (length(tab$notes)) shiny::p(class = "text-warning", paste(tab$notes, collapse = " "))))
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

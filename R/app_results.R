# The app's fourth step: capacity, attention and guessing per condition and
# participant, the package's plots, contrasts and model comparison. Tables
# and figures are calls of the package's functions, the same calls the
# reproducing script makes.

# The mapped variables of a fit's data: participant and conditions.
app_fit_vars <- function(entry) {
  r <- entry$roles
  part <- if (nzchar(r$participant)) r$participant
  used <- setdiff(names(entry$fit$model$data),
                  c(count_names, entry$fit$model$columns$setSize))
  list(participant = intersect(part, used),
       conditions = intersect(r$conditions, used), all = used)
}

# The cell table of a fit: capacity, attention (with it) and guessing by
# the variables `by` (every variable of the model), one row per cell and
# family.
app_cell_call <- function(attention) {
  part <- function(fam, fun)
    call("cbind", family = fam, call(fun, quote(fit), by = quote(by)))
  as.call(c(list(as.name("rbind")), part("K", "capacity"),
            if (attention) list(part("Z", "attention")),
            list(part("G", "guessing"))))
}

# The figures of a fit: id, title, the call that draws it, and a size in
# inches that grows with the rows shown.
app_figures <- function(entry) {
  v <- app_fit_vars(entry)
  fit <- entry$fit
  by_main <- if (length(v$conditions)) v$conditions else v$participant
  list(
    capacity = list(title = sprintf("Capacity by %s",
                                    if (length(by_main)) paste(by_main, collapse = " and ") else "all rows"),
                    call = call("plot_capacity", quote(fit), by = by_main),
                    width = 7, height = app_capacity_height(fit, by_main)),
    capacity_cells = list(title = sprintf("Capacity per cell (%s)", paste(v$all, collapse = " and ")),
                          call = call("plot_capacity", quote(fit), by = v$all),
                          width = 7, height = app_capacity_height(fit, v$all)),
    observed_predicted = list(title = "Observed and predicted hit and false-alarm rates",
                              call = call("plot", quote(fit), type = "fit",
                                          group = if (length(v$conditions)) v$conditions),
                              width = 8, height = 4.5),
    chains = list(title = "Chains of the grand means",
                  call = call("plot", quote(fit), type = "trace"),
                  width = 8, height = 5))
}

# Inches for a capacity plot: its axis shows the levels of the `by`
# variable with most of them.
app_capacity_height <- function(fit, by) {
  n <- if (length(by))
    max(vapply(by, function(b) length(unique(fit$model$data[[b]])), 0L)) else 1L
  max(3, 1.5 + (if (n > 10) 0.18 else 0.3) * n)
}

app_has <- function(name) exists(name, envir = asNamespace("Ressel"), inherits = FALSE)

app_results_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::selectInput(ns("fit"), "Fit", character(), selectize = FALSE,
                       width = "100%"),
    shiny::uiOutput(ns("verdict")),
    shiny::tabsetPanel(
      id = ns("tabs"),
      shiny::tabPanel("Capacity",
        shiny::uiOutput(ns("by_ui")),
        shiny::fluidRow(
          shiny::column(6, shiny::h4("Capacity K (items)"),
                        shiny::tableOutput(ns("capacity"))),
          shiny::column(6, shiny::plotOutput(ns("plot_capacity"), height = "auto"))),
        shiny::h4("Capacity per participant"),
        shiny::fluidRow(
          shiny::column(6, shiny::tableOutput(ns("capacity_participant"))),
          shiny::column(6, shiny::plotOutput(ns("plot_capacity_cells"), height = "auto")))),
      shiny::tabPanel("Attention and guessing",
        shiny::fluidRow(
          shiny::column(6, shiny::h4("Attention Z (share of attended trials)"),
                        shiny::tableOutput(ns("attention"))),
          shiny::column(6, shiny::h4("Guessing G (probability)"),
                        shiny::tableOutput(ns("guessing"))))),
      shiny::tabPanel("Contrasts",
        shiny::selectInput(ns("contrast_family"), "Quantity",
                           c("capacity K" = "K", "attention Z" = "Z",
                             "guessing G" = "G"), selectize = FALSE),
        shiny::uiOutput(ns("contrasts")),
        shiny::tableOutput(ns("contrast_table"))),
      shiny::tabPanel("Observed vs predicted",
        shiny::plotOutput(ns("plot_observed_predicted"), height = "auto"),
        shiny::plotOutput(ns("plot_chains"), height = "auto")),
      shiny::tabPanel("Compare fits",
        shiny::p("Compare two fits of the same data (for instance two task formats or two sets of terms) by their expected predictive accuracy (PSIS-LOO)."),
        shiny::fluidRow(
          shiny::column(5, shiny::selectInput(ns("fit_a"), "First fit", character(),
                                              selectize = FALSE, width = "100%")),
          shiny::column(5, shiny::selectInput(ns("fit_b"), "Second fit", character(),
                                              selectize = FALSE, width = "100%")),
          shiny::column(2, shiny::actionButton(ns("compare"), "Compare"))),
        shiny::uiOutput(ns("comparison")),
        shiny::tableOutput(ns("comparison_table")),
        shiny::uiOutput(ns("bayes_factor")))))
}

# Returns a reactive: the chosen fit's entry (or NULL).
app_results_server <- function(id, fits) {
  shiny::moduleServer(id, function(input, output, session) {
    shiny::observeEvent(fits(), {
      f <- fits()
      ids <- stats::setNames(as.character(vapply(f, `[[`, 0L, "id")),
                             vapply(f, `[[`, "", "label"))
      last <- if (length(ids)) ids[[length(ids)]]
      shiny::updateSelectInput(session, "fit", choices = ids, selected = last)
      shiny::updateSelectInput(session, "fit_a", choices = ids,
                               selected = if (length(ids) > 1) ids[[length(ids) - 1]] else last)
      shiny::updateSelectInput(session, "fit_b", choices = ids, selected = last)
    })
    entry_of <- function(id) {
      f <- fits()
      i <- match(id, as.character(vapply(f, `[[`, 0L, "id")))
      if (is.na(i)) NULL else f[[i]]
    }
    entry <- shiny::reactive({
      shiny::req(input$fit)
      entry_of(input$fit)
    })
    safely <- function(expr) tryCatch(expr, error = function(e)
      shiny::validate(shiny::need(FALSE, conditionMessage(e))))

    output$verdict <- shiny::renderUI({
      e <- entry()
      shiny::req(e)
      app_verdict_ui(e$verdict, session$ns("verdict_box"))
    })
    output$by_ui <- shiny::renderUI({
      e <- entry()
      shiny::req(e)
      v <- app_fit_vars(e)
      shiny::checkboxGroupInput(session$ns("by"), "Cells by", v$all,
                                selected = if (length(v$conditions)) v$conditions else v$all,
                                inline = TRUE)
    })
    by <- shiny::reactive({
      e <- entry()
      shiny::req(e)
      intersect(input$by %||% character(), app_fit_vars(e)$all)
    })
    cell_table <- function(fun, by_vars) {
      e <- entry()
      shiny::req(e)
      if (fun == "attention" && !uses_attention(e$fit$model))
        return(data.frame(note = "This model has no attention parameter."))
      safely(app_eval(call(fun, quote(fit), by = by_vars), list(fit = e$fit)))
    }
    output$capacity <- shiny::renderTable(cell_table("capacity", by()), digits = 3)
    output$capacity_participant <- shiny::renderTable({
      v <- app_fit_vars(entry())
      shiny::validate(shiny::need(length(v$participant), "No participant column was mapped."))
      cell_table("capacity", v$participant)
    }, digits = 3)
    output$attention <- shiny::renderTable(cell_table("attention", by()), digits = 3)
    output$guessing <- shiny::renderTable(cell_table("guessing", by()), digits = 3)

    figures <- shiny::reactive(app_figures(entry()))
    draw <- function(id) {
      shiny::renderPlot({
        f <- figures()[[id]]
        print(safely(app_eval(f$call, list(fit = entry()$fit))))
      }, height = function() 72 * figures()[[id]]$height)
    }
    output$plot_capacity <- shiny::renderPlot({
      e <- entry()
      print(safely(app_eval(call("plot_capacity", quote(fit), by = by()), list(fit = e$fit))))
    }, height = function() 72 * app_capacity_height(entry()$fit, by()))
    for (id in c("capacity_cells", "observed_predicted", "chains"))
      local({
        fid <- id
        output[[paste0("plot_", fid)]] <- draw(fid)
      })

    contrasts <- shiny::reactive({
      e <- entry()
      shiny::req(e)
      if (!app_has("cell_contrasts"))
        return(list(note = "Contrasts between conditions need cell_contrasts(), which this version of the package does not have yet."))
      v <- app_fit_vars(e)
      if (!length(v$conditions))
        return(list(note = "Map at least one condition variable to compare conditions."))
      fam <- input$contrast_family %||% "K"
      if (fam == "Z" && !uses_attention(e$fit$model))
        return(list(note = "This model has no attention parameter."))
      cl <- call("cell_contrasts", quote(fit), family = fam,
                 by = as.call(as.list(stats::reformulate(paste0("`", v$conditions, "`")))))
      tab <- tryCatch(app_eval(cl, list(fit = e$fit)), error = function(err) err)
      if (inherits(tab, "error")) return(list(error = conditionMessage(tab)))
      list(note = "Differences between the conditions, with the posterior probability that each difference is positive.",
           table = tab)
    })
    output$contrasts <- shiny::renderUI({
      x <- contrasts()
      if (!is.null(x$error)) shiny::p(class = "text-danger", x$error) else
        shiny::p(class = if (is.null(x$table)) "text-muted", x$note)
    })
    output$contrast_table <- shiny::renderTable(contrasts()$table, digits = 3)

    comparison <- shiny::eventReactive(input$compare, {
      a <- entry_of(input$fit_a)
      b <- entry_of(input$fit_b)
      if (is.null(a) || is.null(b)) return(list(error = "Fit two models first."))
      if (identical(a$id, b$id)) return(list(error = "Choose two different fits."))
      da <- a$fit$model
      db <- b$fit$model
      if (nobs(da) != nobs(db) || !identical(a$data_name, b$data_name))
        return(list(error = "The two fits are of different data; only fits of the same data can be compared."))
      notes <- character()
      keep <- function(w) {
        notes <<- union(notes, trimws(conditionMessage(w)))
        invokeRestart("muffleWarning")
      }
      out <- tryCatch(withCallingHandlers({
        la <- loo::loo(a$fit)
        lb <- loo::loo(b$fit)
        cmp <- loo::loo_compare(stats::setNames(list(la, lb),
                                                c(sprintf("Fit %d", a$id), sprintf("Fit %d", b$id))))
        list(loo = cbind(fit = rownames(cmp), as.data.frame(unclass(cmp))[, 1:2]),
             notes = notes)
      }, warning = keep), error = function(e) list(error = paste("The comparison failed:", conditionMessage(e))))
      if (app_has("bayes_factor") && is.null(out$error)) {
        notes <- character()
        # the fits' labels name the models in the printed result
        na <- sprintf("fit_%d", a$id)
        nb <- sprintf("fit_%d", b$id)
        cl <- call("bayes_factor", as.name(na), as.name(nb))
        out$bf <- tryCatch(withCallingHandlers(
          utils::capture.output(print(app_eval(cl, stats::setNames(list(a$fit, b$fit), c(na, nb))))),
          warning = keep),
          error = function(e) paste("The Bayes factor failed:", conditionMessage(e)))
        out$bf_notes <- notes
      }
      out
    })
    output$comparison <- shiny::renderUI({
      x <- comparison()
      if (!is.null(x$error)) return(shiny::p(class = "text-danger", x$error))
      shiny::tagList(
        shiny::p("The better fit is on the first row; elpd_diff is how much worse the other predicts (in log-likelihood units) and se_diff its standard error: a difference within about two standard errors is no clear preference."),
        if (length(x$notes))
          shiny::p(class = "text-warning", "Notes from loo: ", paste(x$notes, collapse = " ")))
    })
    output$comparison_table <- shiny::renderTable(comparison()$loo, digits = 2)
    output$bayes_factor <- shiny::renderUI({
      x <- comparison()
      if (!is.null(x$error)) return(NULL)
      if (!is.null(x$bf))
        shiny::tagList(shiny::h5("Bayes factor (bridge sampling)"),
                       shiny::pre(paste(x$bf, collapse = "\n")),
                       if (length(x$bf_notes))
                         shiny::p(class = "text-warning", paste(x$bf_notes, collapse = " ")))
      else shiny::p(class = "text-muted", "Bayes factors need bayes_factor(), which this version of the package does not have yet.")
    })
    entry
  })
}

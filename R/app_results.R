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

# Figures on the page: drawn at the browser's 96 pixels per inch with text
# of the page's size (the axis labels at 13 px, about the page's 14-px
# text), where 72 pixels per inch and ggplot2's default text left the tick
# labels a third smaller than the text beside them.
app_plot_res <- 96
app_page_theme <- function() ggplot2::theme(text = ggplot2::element_text(size = 12.5))

# A log Bayes factor in words: the log (readable at any size), the factor in
# scientific notation, and one sentence on the strength of the evidence on
# Kass and Raftery's scale (log factors of 1, 3 and 5).
app_bayes_factor_text <- function(log_bf, a, b) {
  if (!is.finite(log_bf))
    return(list(figure = sprintf("log Bayes factor of %s over %s: %s", a, b, format(log_bf)),
                reading = "The marginal likelihoods could not be estimated well enough for a Bayes factor."))
  better <- if (log_bf >= 0) a else b
  worse <- if (log_bf >= 0) b else a
  size <- abs(log_bf)
  strength <- if (size < 1) "hardly worth mentioning" else if (size < 3) "positive" else
    if (size < 5) "strong" else "very strong"
  list(figure = sprintf("log Bayes factor of %s over %s: %.2f (Bayes factor %s)", a, b,
                        log_bf, app_exp_text(log_bf)),
       reading = if (size < 1) sprintf(
         "The data are about as probable under either fit (a factor of %.2f): the evidence for %s is hardly worth mentioning.",
         exp(size), better) else sprintf(
         "The data are %s times as probable under %s as under %s: %s evidence for %s (a log factor above 1 is positive, above 3 strong, above 5 very strong evidence).",
         if (size < log(1000)) sprintf("%.1f", exp(size)) else app_exp_text(size),
         better, worse, strength, better))
}

# exp(x) in scientific notation, also past the range of doubles.
app_exp_text <- function(x) {
  l10 <- x / log(10)
  e <- floor(l10)
  sprintf("%.2fe%+03.0f", 10^(l10 - e), e)
}

app_family_words <- c(K = "capacity", Z = "attention", G = "guessing")

# The cells of the condition variables, labelled as cell_contrasts() labels
# them, in the order of the data: a factor's levels, else the order in
# which the values first appear (the file's order, not the alphabet's).
app_cell_labels <- function(data, vars) {
  ord <- lapply(vars, function(v) {
    x <- data[[v]]
    if (is.factor(x)) levels(x) else unique(as.character(x[!is.na(x)]))
  })
  keys <- do.call(paste, c(lapply(vars, function(v) as.character(data[[v]])), sep = ":"))
  grid <- expand.grid(rev(ord), stringsAsFactors = FALSE)[rev(seq_along(vars))]
  labels <- do.call(paste, c(unname(as.list(grid)), sep = ":"))
  labels[labels %in% keys]
}

# The contrasts of every cell with the reference: through cell_contrasts()'
# own reference where it has one (one variable), else as explicit pairs.
app_contrast_call <- function(family, vars, reference, labels) {
  by <- as.call(as.list(stats::reformulate(paste0("`", vars, "`"))))
  if (length(vars) == 1L && "reference" %in% names(formals(cell_contrasts)))
    return(call("cell_contrasts", quote(fit), family = family, by = by,
                reference = reference))
  pairs <- lapply(setdiff(labels, reference), function(o) c(o, reference))
  call("cell_contrasts", quote(fit), family = family, by = by, pairs = pairs)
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
        shiny::uiOutput(ns("reference_ui")),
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
        print(safely(app_eval(f$call, list(fit = entry()$fit))) + app_page_theme())
      }, height = function() app_plot_res * figures()[[id]]$height, res = app_plot_res)
    }
    output$plot_capacity <- shiny::renderPlot({
      e <- entry()
      print(safely(app_eval(call("plot_capacity", quote(fit), by = by()), list(fit = e$fit))) +
              app_page_theme())
    }, height = function() app_plot_res * app_capacity_height(entry()$fit, by()),
    res = app_plot_res)
    for (id in c("capacity_cells", "observed_predicted", "chains"))
      local({
        fid <- id
        output[[paste0("plot_", fid)]] <- draw(fid)
      })

    output$reference_ui <- shiny::renderUI({
      e <- entry()
      shiny::req(e)
      v <- app_fit_vars(e)
      if (!length(v$conditions)) return(NULL)
      labels <- app_cell_labels(e$data %||% e$fit$model$data, v$conditions)
      shiny::selectInput(session$ns("reference"),
                         "Compare every condition with (the reference)", labels,
                         selected = labels[1], selectize = FALSE)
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
      labels <- app_cell_labels(e$data %||% e$fit$model$data, v$conditions)
      ref <- input$reference %||% labels[1]
      if (!ref %in% labels) ref <- labels[1]
      cl <- app_contrast_call(fam, v$conditions, ref, labels)
      # (the console's warning that the cells do not differ is said in
      # the app's words below, next to the rows it concerns)
      tab <- tryCatch(suppressWarnings(app_eval(cl, list(fit = e$fit))),
                      error = function(err) err)
      if (inherits(tab, "error")) return(list(error = conditionMessage(tab)))
      fixed <- tab$sd == 0 & tab$mean == 0
      tab$evidence_ratio[fixed] <- NA
      if (any(fixed))
        tab$note <- ifelse(fixed, "fixed at 0 by the model: no evidence either way", "")
      list(note = sprintf("Differences between the conditions (each minus %s), with the posterior probability that each difference is positive and its odds (the evidence ratio).", ref),
           fixed = if (any(fixed)) {
             one <- sum(fixed) == 1L
             sprintf("The model has no term that lets %s differ between these conditions: the difference%s marked below %s 0 because the model fixes %s there, not because the data say so. To estimate %s, add the condition to the %s terms in step 2.",
                     app_family_words[[fam]], if (one) "" else "s", if (one) "is" else "are",
                     if (one) "it" else "them", if (one) "it" else "them",
                     app_family_words[[fam]])
           },
           table = tab)
    })
    output$contrasts <- shiny::renderUI({
      x <- contrasts()
      if (!is.null(x$error)) shiny::p(class = "text-danger", x$error) else
        shiny::tagList(
          shiny::p(class = if (is.null(x$table)) "text-muted", x$note),
          if (!is.null(x$fixed))
            shiny::p(class = "text-warning", id = session$ns("contrast_fixed"), x$fixed))
    })
    output$contrast_table <- shiny::renderTable(contrasts()$table, digits = 3, na = "")

    comparison <- shiny::eventReactive(input$compare, {
      a <- entry_of(input$fit_a)
      b <- entry_of(input$fit_b)
      if (is.null(a) || is.null(b)) return(list(error = "Fit two models first."))
      if (identical(a$id, b$id)) return(list(error = "Choose two different fits."))
      da <- a$fit$model
      db <- b$fit$model
      # the same trials, whatever file or session they came from: the
      # counts per set size agree
      same <- nobs(da) == nobs(db) &&
        !inherits(tryCatch(same_data(list(a$fit, b$fit)), error = function(e) e), "error")
      if (!same)
        return(list(error = "The two fits are of different data; only fits of the same data can be compared."))
      out <- tryCatch({
        x <- app_loo_table(list(a, b), c(sprintf("Fit %d", a$id), sprintf("Fit %d", b$id)))
        list(loo = x$table, notes = x$notes)
      }, error = function(e) list(error = paste("The comparison failed:", conditionMessage(e))))
      if (app_has("bayes_factor") && is.null(out$error)) {
        notes <- character()
        cl <- call("bayes_factor", quote(fit_a), quote(fit_b), log = TRUE)
        bf <- tryCatch(withCallingHandlers(
          app_eval(cl, list(fit_a = a$fit, fit_b = b$fit)),
          warning = function(w) {
            notes <<- union(notes, trimws(conditionMessage(w)))
            invokeRestart("muffleWarning")
          }), error = function(e) e)
        out$bf <- if (inherits(bf, "error"))
          list(error = paste("The Bayes factor failed:", conditionMessage(bf))) else
            app_bayes_factor_text(as.numeric(bf$bf), sprintf("Fit %d", a$id), sprintf("Fit %d", b$id))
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
          shiny::p(class = "text-warning", paste(x$notes, collapse = " ")))
    })
    output$comparison_table <- shiny::renderTable(comparison()$loo, digits = 2)
    output$bayes_factor <- shiny::renderUI({
      x <- comparison()
      if (!is.null(x$error)) return(NULL)
      bf <- x$bf
      if (is.null(bf))
        return(shiny::p(class = "text-muted", "Bayes factors need bayes_factor(), which this version of the package does not have yet."))
      shiny::tagList(
        shiny::h5("Bayes factor (bridge sampling)"),
        if (!is.null(bf$error)) shiny::p(class = "text-danger", bf$error) else
          shiny::div(id = session$ns("bf_text"), shiny::p(shiny::strong(bf$figure)),
                     shiny::p(bf$reading)),
        if (length(x$bf_notes))
          shiny::p(class = "text-warning", paste(x$bf_notes, collapse = " ")))
    })
    entry
  })
}

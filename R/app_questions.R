# The app's step after the results: the reliability of the participants'
# values, their correlation with an uploaded score column, and the methods
# text, each beside the R call that reproduces it.

app_questions_ui <- function(id) {
  ns <- shiny::NS(id)
  # a result's note and table beside the R call that gives it
  table_row <- function(name)
    shiny::fluidRow(
      shiny::column(7, shiny::uiOutput(ns(paste0(name, "_note"))),
                    shiny::tableOutput(ns(name))),
      shiny::column(5, shiny::tags$label("As an R call:"),
                    shiny::verbatimTextOutput(ns(paste0(name, "_call")))))
  shiny::tagList(
    shiny::p("Questions about individual differences, and the methods section of the chosen fit (the fit chosen in the Results step)."),
    shiny::h4("Reliability of the participants' values"),
    shiny::selectInput(ns("family"), "Quantity",
                       c("capacity K" = "K", "attention Z" = "Z", "guessing G" = "G"),
                       selectize = FALSE),
    table_row("reliability"),
    shiny::h4("Correlation with an outside score"),
    shiny::fileInput(ns("scores"), "Scores (CSV: one row per participant, a participant column and score columns)",
                     accept = c(".csv", ".txt", "text/csv")),
    shiny::uiOutput(ns("score_ui")),
    table_row("correlation"),
    shiny::h4("Methods section"),
    shiny::fluidRow(
      shiny::column(7, shiny::uiOutput(ns("methods")),
                    shiny::tags$button(type = "button", class = "btn btn-default",
                                       onclick = sprintf("navigator.clipboard.writeText(document.getElementById('%s').value)",
                                                         ns("methods_text")),
                                       "Copy the text")),
      shiny::column(5, shiny::tags$label("As an R call:"),
                    shiny::verbatimTextOutput(ns("methods_call")))))
}

# The calls of this step for a fit entry: the participant and condition
# variables the fit was given.
app_question_calls <- function(entry, family, score = NULL) {
  v <- app_fit_vars(entry)
  part <- if (length(v$participant)) v$participant else "participant"
  by <- if (length(v$conditions)) v$conditions
  list(reliability = call("reliability", quote(fit), family = family, by = by,
                          participant = part),
       correlation = if (!is.null(score))
         call("correlations", quote(fit), with = call("[", quote(scores), c(part, score)),
              by = by, participant = part, families = FALSE, seed = 1L),
       methods = call("report", quote(fit), results = TRUE, participant = part))
}

app_questions_server <- function(id, entry) {
  shiny::moduleServer(id, function(input, output, session) {
    fam <- shiny::reactive({
      e <- entry()
      shiny::req(e)
      f <- input$family %||% "K"
      if (f == "Z" && !uses_attention(e$fit$model)) "K" else f
    })
    failed <- function(expr) tryCatch(expr, error = function(err) err)
    # A result's table (or its error in the note), its note and its call.
    show_table <- function(name, result, note) {
      output[[paste0(name, "_note")]] <- shiny::renderUI({
        x <- result()
        if (inherits(x$table, "error")) shiny::p(class = "text-danger", conditionMessage(x$table))
        else shiny::p(note)
      })
      output[[name]] <- shiny::renderTable({
        x <- result()$table
        if (!inherits(x, "error")) x
      }, digits = 3)
      output[[paste0(name, "_call")]] <- shiny::renderText(app_deparse(result()$call))
    }
    rel <- shiny::reactive({
      e <- entry()
      shiny::req(e)
      cl <- app_question_calls(e, fam())$reliability
      list(call = cl, table = failed(as.data.frame(unclass(app_eval(cl, list(fit = e$fit))))))
    })
    show_table("reliability", rel, "The share of the differences between participants that is not posterior uncertainty (1 = participants perfectly told apart), with its interval.")

    scores <- shiny::reactive({
      f <- input$scores
      shiny::req(f)
      failed(utils::read.csv(f$datapath, stringsAsFactors = FALSE, check.names = FALSE))
    })
    output$score_ui <- shiny::renderUI({
      s <- scores()
      if (inherits(s, "error"))
        return(shiny::p(class = "text-danger", "The file could not be read: ", conditionMessage(s)))
      num <- names(s)[vapply(s, is.numeric, TRUE)]
      shiny::selectInput(session$ns("score"), "Score column", num, selectize = FALSE)
    })
    cor_result <- shiny::reactive({
      e <- entry()
      s <- scores()
      shiny::req(e, input$score, !inherits(s, "error"))
      cl <- app_question_calls(e, fam(), input$score)$correlation
      list(call = cl, table = failed(as.data.frame(unclass(
        app_eval(cl, list(fit = e$fit, scores = s))))))
    })
    show_table("correlation", cor_result, "The posterior of the correlation across participants, with the sampling error of a correlation of that many participants; r_means is the plain correlation of the point estimates, for comparison. scores is the uploaded file, read with read.csv().")

    methods <- shiny::reactive({
      e <- entry()
      shiny::req(e)
      cl <- app_question_calls(e, fam())$methods
      list(call = cl, text = failed(app_eval(cl, list(fit = e$fit))))
    })
    output$methods <- shiny::renderUI({
      x <- methods()
      if (inherits(x$text, "error")) return(shiny::p(class = "text-danger", conditionMessage(x$text)))
      shiny::tags$textarea(id = session$ns("methods_text"), readonly = NA, rows = 14,
                           style = "width: 100%; font-family: inherit;",
                           paste(as.character(x$text), collapse = "\n\n"))
    })
    output$methods_call <- shiny::renderText(app_deparse(methods()$call))
  })
}

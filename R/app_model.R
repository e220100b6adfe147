# The app's second step: the task format, the terms of each family and the
# priors. The model is built by a call to ressel_model() made of the chosen
# column names (R/app_calls.R); the reproducing script holds the same call.

app_type_notes <- c(
  single_probe = "Single probe: one item of the test display is probed; a change is detected when that item is among the K items held in memory, and otherwise the observer guesses.",
  whole_display = "Whole display: the whole display is shown again and judged at once; changes are detected as with a single probe, but an observer who holds every item makes no false alarms.",
  two_item = "Two items: two items are probed together; a change is detected when at least one of them is held, and false alarms come from guessing as with a single probe.")

app_family_notes <- c(
  K = "Capacity K: the number of items held in memory.",
  Z = "Attention Z: the share of trials on which the participant attends; unattended trials are pure guesses. Without it every trial is attended.",
  G = "Guessing G: the probability of reporting a change when the probed item is not held.")

# Terms that can enter a family: each mapped variable and each interaction
# of two of them, as a named list of variable vectors.
app_term_choices <- function(vars) {
  out <- lapply(vars, identity)
  if (length(vars) > 1L) {
    pairs <- utils::combn(vars, 2L, simplify = FALSE)
    out <- c(out, pairs)
  }
  names(out) <- vapply(out, paste, "", collapse = ":")
  out
}

# The terms the model step starts with: every variable in capacity, the
# participant in attention and guessing.
app_default_terms <- function(choices, participant) {
  part <- if (nzchar(participant)) participant
  list(K = names(choices)[lengths(choices) == 1L], Z = part, G = part,
       attention = nzchar(participant))
}

app_term_label <- function(vars) paste(vars, collapse = " \u00d7 ")

app_model_ui <- function(id) {
  ns <- shiny::NS(id)
  defaults <- app_prior_defaults()
  shiny::tagList(
    shiny::fluidRow(
      shiny::column(5,
        shiny::h4("Task format"),
        shiny::radioButtons(ns("type"), NULL,
                            stats::setNames(names(app_type_notes),
                                            c("single probe", "whole display",
                                              "two items"))),
        shiny::uiOutput(ns("type_note")),
        shiny::tags$details(
          shiny::tags$summary("Priors (defaults shown)"),
          shiny::p("Normal priors on the grand means (K in items, Z and G on the logistic scale) and an inverse-gamma prior on the variance of every effect; see ?ressel_prior."),
          shiny::fluidRow(lapply(names(defaults), function(a)
            shiny::column(6, shiny::numericInput(ns(paste0("prior_", a)), a,
                                                 defaults[[a]])))))),
      shiny::column(7,
        shiny::h4("Which terms enter each family"),
        shiny::uiOutput(ns("terms")))),
    shiny::hr(),
    shiny::h4("The model"),
    shiny::uiOutput(ns("status")),
    shiny::verbatimTextOutput(ns("model")))
}

# Returns a reactive: NULL before usable data, else list(ok, message, call,
# model, notes).
app_model_server <- function(id, dataset) {
  shiny::moduleServer(id, function(input, output, session) {
    output$type_note <- shiny::renderUI(shiny::p(shiny::em(app_type_notes[[input$type]])))
    vars <- shiny::reactive({
      d <- dataset()
      shiny::req(d)
      v <- c(if (nzchar(d$roles$participant)) d$roles$participant, d$roles$conditions)
      unique(v)
    })
    output$terms <- shiny::renderUI({
      v <- vars()
      choices <- app_term_choices(v)
      part <- dataset()$roles$participant
      labels <- vapply(choices, app_term_label, "")
      box <- function(fam, selected)
        shiny::checkboxGroupInput(session$ns(paste0("terms_", fam)), NULL,
                                  stats::setNames(names(choices), labels),
                                  selected = selected, inline = TRUE)
      def <- app_default_terms(choices, part)
      shiny::tagList(
        shiny::p(shiny::strong(app_family_notes[["K"]])), box("K", def$K),
        shiny::p(shiny::strong(app_family_notes[["Z"]])),
        shiny::checkboxInput(session$ns("attention"), "Include attention",
                             value = def$attention),
        shiny::conditionalPanel(sprintf("input['%s']", session$ns("attention")),
                                box("Z", def$Z)),
        shiny::p(shiny::strong(app_family_notes[["G"]])),
        box("G", def$G),
        shiny::p(shiny::em("Each chosen term adds one effect level per value (or per combination, for a \u00d7 term), shrunk towards the grand mean.")))
    })

    chosen <- shiny::reactive({
      d <- dataset()
      if (is.null(d)) return(NULL)
      if (!d$ok)
        return(list(ok = FALSE, message = "The data check found problems that stop a fit; see step 1."))
      choices <- app_term_choices(vars())
      # the terms' boxes exist once the step has been shown; until then the
      # model is the one they start with
      shown <- !is.null(input$attention)
      def <- app_default_terms(choices, d$roles$participant)
      attention <- if (shown) isTRUE(input$attention) else def$attention
      terms <- lapply(stats::setNames(family_names, family_names), function(fam) {
        picked <- if (shown) input[[paste0("terms_", fam)]] else def[[fam]]
        unname(choices[intersect(names(choices), picked)])
      })
      defaults <- app_prior_defaults()
      prior <- vapply(names(defaults), function(a) {
        x <- input[[paste0("prior_", a)]]
        if (is.numeric(x) && length(x) == 1L) x else NA_real_
      }, 0)
      cl <- NULL
      notes <- character()
      model <- tryCatch(
        withCallingHandlers({
          cl <- app_model_call(d$roles, terms, attention, input$type %||% "single_probe",
                               ifelse(is.na(prior), defaults, prior))
          app_eval(cl, list(data = d$data))
        },
                            message = function(m) {
                              notes <<- c(notes, trimws(conditionMessage(m)))
                              invokeRestart("muffleMessage")
                            }),
        error = function(e) e)
      if (inherits(model, "error"))
        return(list(ok = FALSE, call = cl,
                    message = paste("The model cannot be built:", conditionMessage(model))))
      if (anyNA(prior))
        notes <- c(notes, "An empty prior field uses its default.")
      list(ok = TRUE, call = cl, model = model, notes = notes, dataset = d)
    })

    output$status <- shiny::renderUI({
      s <- chosen()
      if (is.null(s)) return(shiny::p("Load and check data first (step 1)."))
      if (!s$ok) return(shiny::p(class = "text-danger", s$message))
      shiny::tagList(
        shiny::p(class = "text-success", "The model is ready to fit (step 3)."),
        if (length(s$notes)) shiny::tags$ul(lapply(s$notes, shiny::tags$li)))
    })
    output$model <- shiny::renderText({
      s <- chosen()
      shiny::req(s, s$ok)
      paste(c(utils::capture.output(print(s$model)), "",
              "As an R call:", app_deparse(s$call)), collapse = "\n")
    })
    chosen
  })
}


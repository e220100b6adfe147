# The app's first step: read the experiment's file (or take the bundled
# example), preview it, say which column is which, and check the data.

# Roles a column can play, with the patterns of names that suggest them.
app_role_patterns <- c(
  participant = "^(participant|subject|subj|sub|id|pp|ppn|observer|person)(_?id)?$",
  set_size = "^(set_?size|setsize|set\\.size|ss|n_?items|load|size)$",
  change = "^(change|changed|is_?change|trial_?type|changetrial)$",
  response = "^(response|resp|answer|report|said_?change|responded_?change)$",
  hits = "^(hits?|h)$",
  misses = "^(miss(es)?|m)$",
  falseAlarms = "^(false_?alarms?|fa|fas)$",
  correctRejections = "^(correct_?rejections?|cr|crs)$")

app_roles_single <- names(app_role_patterns)

# Guessed roles of the columns of `data`: a list with one column name (or "")
# per role and `conditions`, the other columns with a few distinct values.
app_guess_roles <- function(data) {
  nm <- names(data)
  low <- tolower(gsub("[ .-]", "_", nm))
  roles <- lapply(app_role_patterns, function(p) {
    i <- which(grepl(p, low))
    if (length(i)) nm[i[1]] else ""
  })
  taken <- unlist(roles)
  rest <- setdiff(nm, taken)
  few <- vapply(rest, function(v) {
    x <- data[[v]]
    n <- length(unique(x))
    n >= 2L && n <= 12L && !grepl("^trial", tolower(v))
  }, TRUE)
  roles$conditions <- rest[few]
  roles$shape <- if (nzchar(roles$change) && nzchar(roles$response)) "trials" else
    if (all(nzchar(unlist(roles[c("hits", "misses", "falseAlarms",
                                  "correctRejections")])))) "counts" else "trials"
  roles
}

# The roles in use for the chosen data shape.
app_used_roles <- function(roles) {
  outcome <- if (identical(roles$shape, "counts"))
    c("hits", "misses", "falseAlarms", "correctRejections") else c("change", "response")
  c("participant", "set_size", outcome)
}

# Problems of a mapping itself: a required role left empty, a column given
# two roles.
app_mapping_problems <- function(roles) {
  used <- app_used_roles(roles)
  labels <- app_role_labels[used]
  out <- character()
  for (r in setdiff(used, "participant"))
    if (!nzchar(roles[[r]] %||% ""))
      out <- c(out, sprintf("Choose the column that holds the %s.", app_role_labels[[r]]))
  chosen <- c(stats::setNames(unlist(roles[used]), labels),
              stats::setNames(roles$conditions, rep("a condition", length(roles$conditions))))
  chosen <- chosen[nzchar(chosen)]
  for (col in unique(chosen[duplicated(chosen)])) {
    as <- names(chosen)[chosen == col]
    out <- c(out, sprintf("The column '%s' is chosen twice (as %s); each column can have one role only.",
                          col, paste(unique(as), collapse = " and ")))
  }
  out
}

# The mapping as the inputs hold it.
app_input_roles <- function(input) {
  r <- lapply(stats::setNames(app_roles_single, app_roles_single),
              function(x) input[[x]] %||% "")
  r$conditions <- input$conditions %||% character()
  r$shape <- input$shape %||% "trials"
  r
}

# The guessed roles of a new file, with the previous mapping kept where its
# columns are still there.
app_keep_roles <- function(guess, previous, columns) {
  for (r in app_roles_single) {
    p <- previous[[r]] %||% ""
    if (nzchar(p) && p %in% columns) guess[[r]] <- p
  }
  kept <- intersect(previous$conditions, columns)
  if (length(previous$conditions))
    guess$conditions <- setdiff(kept, unlist(guess[app_roles_single]))
  if (all(nzchar(unlist(previous[app_used_roles(previous)][-1])) &
          unlist(previous[app_used_roles(previous)][-1]) %in% columns))
    guess$shape <- previous$shape
  guess
}

# Row numbers in a sentence, at most five of them.
app_rows_text <- function(i) {
  paste0(if (length(i) == 1L) "row " else "rows ", paste(utils::head(i, 5), collapse = ", "),
         if (length(i) > 5L) sprintf(" and %d more", length(i) - 5L) else "")
}

app_role_labels <- c(participant = "participant", set_size = "set size",
                     change = "change (did the probed item change?)",
                     response = "response (did the participant report a change?)",
                     hits = "hits", misses = "misses",
                     falseAlarms = "false alarms",
                     correctRejections = "correct rejections")

# The data check of the app: mapping problems first, then the package's
# check of the mapped data.
app_check <- function(data, roles) {
  problems <- app_mapping_problems(roles)
  mapped <- data.frame(level = rep("error", length(problems)), problem = problems,
                       stringsAsFactors = FALSE)
  # a column chosen twice still lets the data be checked: every problem at
  # once; without a required column there is nothing to check
  if (!all(nzchar(unlist(roles[setdiff(app_used_roles(roles), "participant")]))))
    return(mapped)
  out <- tryCatch(app_check_mapped(data, roles), error = function(e)
    data.frame(level = "error", problem = conditionMessage(e), stringsAsFactors = FALSE))
  rbind(mapped, out[if (nrow(mapped)) out$level == "error" else TRUE, , drop = FALSE])
}

# Rows with a missing value in a mapped column, and the call that leaves
# them out (the app evaluates it, the reproducing script holds it).
app_mapped_columns <- function(roles) {
  unique(c(unlist(roles[app_used_roles(roles)]), roles$conditions))
}
app_missing_rows <- function(data, roles) {
  cols <- intersect(app_mapped_columns(roles), names(data))
  cols <- cols[nzchar(cols)]
  if (!length(cols)) return(integer())
  which(!stats::complete.cases(data[cols]))
}
app_drop_call <- function(columns) {
  bquote(data[stats::complete.cases(data[.(columns)]), , drop = FALSE])
}

app_check_mapped <- function(data, roles) {
  counts <- if (identical(roles$shape, "counts"))
    unlist(roles[c("hits", "misses", "falseAlarms", "correctRejections")]) else
      c(hits = "hits", misses = "misses", falseAlarms = "falseAlarms",
        correctRejections = "correctRejections")
  trials <- identical(roles$shape, "trials")
  out <- check_data(data, set_size = roles$set_size,
                    change = if (trials) roles$change else "\r",
                    response = if (trials) roles$response else "\r",
                    counts = counts,
                    participant = if (nzchar(roles$participant)) roles$participant,
                    conditions = roles$conditions)
  out <- as.data.frame(unclass(out), stringsAsFactors = FALSE)
  if (any(out$level == "error")) return(out)
  # then the model's own checks, on a model with every mapped variable
  vars <- c(if (nzchar(roles$participant)) roles$participant, roles$conditions)
  terms <- list(K = as.list(vars), G = list())
  built <- tryCatch(suppressMessages(app_eval(
    app_model_call(roles, terms, FALSE, "single_probe", app_prior_defaults()),
    list(data = data))), error = function(e) e)
  if (inherits(built, "error"))
    out <- rbind(out, data.frame(level = "error", problem = conditionMessage(built),
                                 stringsAsFactors = FALSE))
  out
}

app_data_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::fluidRow(
      shiny::column(4,
        shiny::h4("Your data"),
        shiny::p("One row per trial (with change and response columns) or one row per condition with the four counts. CSV or tab-separated text."),
        shiny::fileInput(ns("file"), "Upload a CSV or TSV file",
                         accept = c(".csv", ".tsv", ".txt", "text/csv",
                                    "text/tab-separated-values")),
        shiny::radioButtons(ns("sep"), "Delimiter",
                            c("guess" = "auto", "comma" = ",", "tab" = "\t",
                              "semicolon" = ";"), inline = TRUE),
        shiny::actionButton(ns("example"), "Use the bundled example"),
        shiny::div(id = ns("read_message"), class = "text-danger",
                   shiny::textOutput(ns("read_error")))),
      shiny::column(8,
        shiny::h4("Preview"),
        shiny::textOutput(ns("dims")),
        shiny::div(style = "overflow-x: auto;", shiny::tableOutput(ns("preview"))))),
    shiny::hr(),
    shiny::fluidRow(
      shiny::column(6,
        shiny::h4("Which column is which"),
        shiny::radioButtons(ns("shape"), "The file has",
                            c("one row per trial" = "trials",
                              "one row per condition with counts" = "counts"),
                            inline = TRUE),
        shiny::uiOutput(ns("roles"))),
      shiny::column(6,
        shiny::h4("Data check"),
        shiny::uiOutput(ns("drop_ui")),
        shiny::uiOutput(ns("check")))))
}

# Returns a reactive: NULL before data are loaded, else a list with the data,
# the file name and read call, the roles, the check and `ok`.
app_data_server <- function(id) {
  shiny::moduleServer(id, function(input, output, session) {
    loaded <- shiny::reactiveVal(NULL)
    read_error <- shiny::reactiveVal("")

    load_file <- function(path, name) {
      res <- app_read_file(path, name, input$sep)
      if (!is.null(res$error)) {
        read_error(res$error)
        loaded(NULL)
        return()
      }
      read_error("")
      roles <- app_guess_roles(res$data)
      # a file uploaded again (corrected, or the next one of a study) keeps
      # the mapping where its columns are still there
      if (!is.null(shiny::isolate(input$set_size)))
        roles <- app_keep_roles(roles, shiny::isolate(app_input_roles(input)),
                                names(res$data))
      loaded(list(data = res$data, name = name, sep = res$sep, path = path,
                  encoding = res$encoding, roles = roles))
    }
    shiny::observeEvent(input$file, {
      load_file(input$file$datapath, input$file$name)
    })
    shiny::observeEvent(input$sep, {
      if (!is.null(input$file)) load_file(input$file$datapath, input$file$name)
    }, ignoreInit = TRUE)
    shiny::observeEvent(input$example, {
      path <- file.path(tempdir(), "change_detection.csv")
      utils::write.csv(Ressel::change_detection, path, row.names = FALSE)
      load_file(path, "change_detection.csv")
    })

    output$read_error <- shiny::renderText(read_error())
    output$dims <- shiny::renderText({
      d <- loaded()
      if (is.null(d)) return("No data yet.")
      sprintf("%s: %d rows, %d columns (the first 8 rows are shown).", d$name,
              nrow(d$data), ncol(d$data))
    })
    output$preview <- shiny::renderTable(
      if (!is.null(loaded())) utils::head(loaded()$data, 8), striped = TRUE)

    shiny::observeEvent(loaded(), {
      shiny::updateRadioButtons(session, "shape", selected = loaded()$roles$shape)
    })
    output$roles <- shiny::renderUI({
      d <- loaded()
      if (is.null(d)) return(shiny::p("Load data first."))
      cols <- names(d$data)
      g <- d$roles
      pick <- function(role, label, none = FALSE)
        shiny::selectInput(session$ns(role), label,
                           c(if (none) c("(none)" = "") else c("(choose)" = ""),
                             cols),
                           selected = g[[role]], selectize = FALSE)
      shiny::tagList(
        pick("participant", "Participant", none = TRUE),
        pick("set_size", "Set size (number of items shown)"),
        shiny::conditionalPanel(
          sprintf("input['%s'] == 'trials'", session$ns("shape")),
          pick("change", "Change: did the probed item change?"),
          pick("response", "Response: did the participant report a change?")),
        shiny::conditionalPanel(
          sprintf("input['%s'] == 'counts'", session$ns("shape")),
          pick("hits", "Hits"), pick("misses", "Misses"),
          pick("falseAlarms", "False alarms"),
          pick("correctRejections", "Correct rejections")),
        shiny::checkboxGroupInput(session$ns("conditions"),
                                  "Condition variables", cols,
                                  selected = g$conditions, inline = TRUE))
    })

    roles <- shiny::reactive({
      d <- loaded()
      shiny::req(d, !is.null(input$set_size))
      app_input_roles(input)
    })
    missing_rows <- shiny::reactive(app_missing_rows(loaded()$data, roles()))
    output$drop_ui <- shiny::renderUI({
      d <- loaded()
      shiny::req(d)
      miss <- missing_rows()
      if (!length(miss)) return(NULL)
      what <- if (identical(input$shape, "counts")) "condition row" else "trial"
      shiny::checkboxInput(session$ns("drop_missing"), sprintf(
        "Leave out the %d %s%s with a missing value in the chosen columns (%s)",
        length(miss), what, if (length(miss) == 1L) "" else "s", app_rows_text(miss)),
        value = isTRUE(shiny::isolate(input$drop_missing)))
    })
    # the data as fitted: without the rows with missing values when asked
    used <- shiny::reactive({
      d <- loaded()
      shiny::req(d)
      miss <- missing_rows()
      if (!isTRUE(input$drop_missing) || !length(miss))
        return(list(data = d$data, drop = NULL, dropped = 0L))
      cols <- intersect(app_mapped_columns(roles()), names(d$data))
      list(data = app_eval(app_drop_call(cols), list(data = d$data)), drop = cols,
           dropped = length(miss))
    })
    check <- shiny::reactive(app_check(used()$data, roles()))
    output$check <- shiny::renderUI({
      if (is.null(loaded())) return(shiny::p("Load data first."))
      chk <- check()
      u <- used()
      note <- if (u$dropped)
        shiny::p(class = "text-info", sprintf(
          "%d %s%s with a missing value %s left out; row numbers below count the rows that remain.",
          u$dropped, if (identical(input$shape, "counts")) "condition row" else "trial",
          if (u$dropped == 1L) "" else "s", if (u$dropped == 1L) "is" else "are"))
      else if (any(grepl("\\b[Rr]ows? [0-9]", chk$problem)))
        shiny::p(class = "text-muted", "Row 1 is the first line below the column names.")
      if (!nrow(chk))
        return(shiny::tagList(note, shiny::p(class = "text-success", id = session$ns("check_ok"),
                                             "No problems found. Go on to the model.")))
      shiny::tagList(
        note,
        shiny::p(if (any(chk$level == "error"))
          "These problems stop a fit; fix the mapping or the file:" else
            "The data can be fitted; these points deserve a look:"),
        shiny::tags$ul(lapply(seq_len(nrow(chk)), function(i)
          shiny::tags$li(class = if (chk$level[i] == "error") "text-danger" else
            "text-warning", chk$problem[i]))))
    })

    shiny::reactive({
      d <- loaded()
      if (is.null(d)) return(NULL)
      chk <- check()
      u <- used()
      list(data = u$data, name = d$name, sep = d$sep, path = d$path,
           encoding = d$encoding %||% "", drop = u$drop,
           roles = roles(), check = chk, ok = !any(chk$level == "error"))
    })
  })
}

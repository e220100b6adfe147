# The app's last step: take the results home. The cell table, the figures,
# the fit and an R script that repeats the analysis with the same calls and
# the same seed, so that it gives the same numbers.

app_cells <- function(entry) {
  app_eval(app_cell_call(uses_attention(entry$fit$model)),
           list(fit = entry$fit, by = app_fit_vars(entry)$all))
}

app_save_figure <- function(entry, id, file, device) {
  f <- app_figures(entry)[[id]]
  g <- app_eval(f$call, list(fit = entry$fit))
  ggplot2::ggsave(file, g, device = device, width = f$width, height = f$height,
                  dpi = app_export_dpi)
}

# PNGs for print and slides.
app_export_dpi <- 300L

# The reproducing script: the app's own calls, deparsed. A fit opened from
# a file has no calls to repeat: its script reads the fit.
app_script <- function(entry) {
  v <- app_fit_vars(entry)
  figs <- app_figures(entry)
  fig_lines <- unlist(lapply(names(figs), function(id) {
    f <- figs[[id]]
    c(sprintf("# %s", f$title),
      sprintf("figure <- %s", app_deparse(f$call)),
      sprintf("ggplot2::ggsave(\"ressel-%s.png\", figure, width = %g, height = %g, dpi = %d)",
              id, f$width, f$height, app_export_dpi),
      sprintf("ggplot2::ggsave(\"ressel-%s.pdf\", figure, width = %g, height = %g)",
              id, f$width, f$height))
  }))
  fit_lines <- if (is.null(entry$model_call)) c(
    sprintf("# The fit was opened in the app from '%s'; put that file next to this script.",
            entry$opened %||% "ressel-fit.rds"),
    sprintf("fit <- readRDS(%s)", encodeString(entry$opened %||% "ressel-fit.rds", quote = "\"")),
    "print(summary(fit))") else c(
    sprintf("data <- %s", app_deparse(app_read_call(entry$data_name, entry$sep,
                                                     entry$encoding %||% ""))),
    if (length(entry$drop))
      c("# the trials with a missing value in the model's columns are left out",
        sprintf("data <- %s", app_deparse(app_drop_call(entry$drop)))),
    sprintf("model <- %s", app_deparse(entry$model_call)),
    "print(model)",
    "",
    if (entry$cores > 1L)
      c("# the app ran the chains on several cores; the draws are the same either way",
        sprintf("# future::plan(future::multisession, workers = %d)", entry$cores)),
    sprintf("fit <- %s", app_deparse(entry$fit_call)),
    "print(summary(fit))")
  c("# Repeats an analysis made with the Ressel app (ressel_app()): the same",
    "# data, model, sampler settings and seed, hence the same numbers.",
    if (!is.null(entry$data_name))
      sprintf("# Put this script next to the data file '%s' and run", entry$data_name)
    else "# Run it with",
    "#   Rscript ressel-analysis.R",
    sprintf("# Made with Ressel %s on %s.", utils::packageVersion("Ressel"),
            format(Sys.Date())),
    "",
    "library(Ressel)",
    "",
    fit_lines,
    "",
    "# capacity, attention and guessing per cell",
    sprintf("by <- %s", app_deparse(v$all)),
    sprintf("cells <- %s", app_deparse(app_cell_call(uses_attention(entry$fit$model)))),
    "utils::write.csv(cells, \"ressel-cells.csv\", row.names = FALSE)",
    "print(cells, digits = 3)",
    "",
    fig_lines,
    "",
    if (!is.null(entry$model_call)) "saveRDS(fit, \"ressel-fit.rds\")")
}

app_export_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::tagList(
    shiny::uiOutput(ns("which")),
    shiny::h4("Tables and fit"),
    shiny::p(
      shiny::downloadButton(ns("cells"), "Cell table (CSV)"),
      shiny::downloadButton(ns("fit_rds"), "The fit (.rds)"),
      shiny::downloadButton(ns("script"), "R script that repeats the analysis"),
      shiny::downloadButton(ns("data_file"), "The data file it reads")),
    shiny::p(shiny::em("The script reads the data file by its name: put it next to the file and run it with Rscript; it gives the same numbers because it makes the same calls with the same seed.")),
    shiny::h4("Figures"),
    shiny::uiOutput(ns("figures")))
}

app_export_server <- function(id, entry) {
  shiny::moduleServer(id, function(input, output, session) {
    output$which <- shiny::renderUI({
      e <- entry()
      if (is.null(e)) return(shiny::p("Fit a model first (step 3)."))
      shiny::p("Downloads for ", shiny::strong(e$label),
               " (choose another fit in step 4).")
    })
    safe_entry <- function() {
      e <- entry()
      if (is.null(e)) stop("no fit yet", call. = FALSE)
      e
    }
    output$cells <- shiny::downloadHandler(
      filename = "ressel-cells.csv",
      content = function(file)
        utils::write.csv(app_cells(safe_entry()), file, row.names = FALSE))
    output$fit_rds <- shiny::downloadHandler(
      filename = "ressel-fit.rds",
      content = function(file) saveRDS(safe_entry()$fit, file))
    output$script <- shiny::downloadHandler(
      filename = "ressel-analysis.R",
      content = function(file) writeLines(app_script(safe_entry()), file))
    output$data_file <- shiny::downloadHandler(
      filename = function() entry()$data_name %||% "data.csv",
      content = function(file) {
        e <- safe_entry()
        if (is.null(e$data_path) || !file.exists(e$data_path))
          stop("the data file of this fit is no longer on the server", call. = FALSE)
        file.copy(e$data_path, file)
      })
    fig_ids <- c("capacity", "capacity_cells", "observed_predicted", "chains")
    for (id in fig_ids) for (dev in c("png", "pdf")) local({
      fid <- id
      d <- dev
      output[[paste0("fig_", fid, "_", d)]] <- shiny::downloadHandler(
        filename = sprintf("ressel-%s.%s", fid, d),
        content = function(file) app_save_figure(safe_entry(), fid, file, d))
    })
    output$figures <- shiny::renderUI({
      e <- entry()
      if (is.null(e)) return(NULL)
      figs <- app_figures(e)
      shiny::tags$ul(lapply(names(figs), function(fid)
        shiny::tags$li(figs[[fid]]$title, " ",
                       shiny::downloadLink(session$ns(paste0("fig_", fid, "_png")), "PNG"),
                       " ",
                       shiny::downloadLink(session$ns(paste0("fig_", fid, "_pdf")), "PDF"))))
    })
  })
}

#' A point-and-click app for change-detection experiments
#'
#' Opens a Shiny app in the browser that walks through an analysis without
#' writing code: load the experiment's file (CSV or tab-separated, one row
#' per trial or one row per condition with the four counts) or the bundled
#' example, say which column is which and see every problem of the data at
#' once ([check_data()]); choose the task format and which terms enter
#' capacity, attention and guessing; fit in the background with a progress
#' bar and a cancel button; read capacity, attention and guessing per
#' condition and participant with the package's tables and plots, a
#' convergence verdict, contrasts against a reference condition and a
#' comparison of two fits (leave-one-out and the log Bayes factor); and
#' download the cell table (CSV), each figure (PNG at 300 dpi and PDF), the
#' fit (`.rds`) and an R script that repeats the analysis with the same seed
#' and numbers. A saved fit can be opened again in step 3; fits are kept for
#' the session only, so the page asks before it is reloaded or left.
#'
#' The progress of a fit shows its phase (warmup, sampling, lengthening,
#' checks), the share done and the time left. The chains run on one core for
#' models of up to 200 parameters, where starting worker processes costs more
#' than it saves, and on up to four otherwise (step 3's advanced settings
#' override this). When a fit fails badly the app says that the task format
#' may not match the data and offers to fit the other formats and compare
#' them. Only open `.rds` files you made: reading one can run code stored in
#' it.
#'
#' Everything the app shows comes from the package's functions
#' ([ressel_model()], [ressel()], [summary()][summary.ressel_fit],
#' [capacity()], [attention()], [guessing()], [plot_capacity()],
#' [plot()][plot.ressel_fit], [loo()][loo.ressel_fit]); the script makes the
#' same calls. Each fit runs in a background R process (packages
#' \pkg{callr} and \pkg{promises}), so the page stays responsive, several
#' fits can be kept and compared, and Cancel ends the process.
#'
#' @param host The address to listen on; the default `"127.0.0.1"` keeps
#'   the app to this computer.
#' @param port The port, or `NULL` for a free one.
#' @param launch.browser Open the app in the browser (default in
#'   interactive sessions).
#' @param max_upload_mb The largest file that can be uploaded, in megabytes.
#' @return Nothing; runs until the app is closed (press Escape or Ctrl+C in
#'   the console).
#' @examples
#' if (interactive()) ressel_app()
#' # the app object itself, for shiny::runApp() or a server
#' if (requireNamespace("shiny", quietly = TRUE) &&
#'     requireNamespace("promises", quietly = TRUE) &&
#'     requireNamespace("callr", quietly = TRUE)) {
#'   app <- ressel_app_object()
#'   class(app)
#' }
#' @export
ressel_app <- function(host = "127.0.0.1", port = NULL,
                       launch.browser = interactive(), max_upload_mb = 200) {
  check_number(max_upload_mb, "max_upload_mb", positive = TRUE)
  if (!is.character(host) || length(host) != 1L || is.na(host))
    stop_arg("'host' must be a single address such as \"127.0.0.1\"")
  old <- options(shiny.maxRequestSize = NULL)
  on.exit(options(old), add = TRUE)
  app <- ressel_app_object(max_upload_mb)
  shiny::runApp(app, host = host, port = port, launch.browser = launch.browser)
}

#' @rdname ressel_app
#' @export
ressel_app_object <- function(max_upload_mb = 200) {
  for (pkg in c("shiny", "promises", "later", "callr"))
    need_package(pkg, "the app")
  options(shiny.maxRequestSize = max_upload_mb * 1024^2)
  shiny::shinyApp(app_ui(), app_server)
}

app_ui <- function() {
  shiny::fluidPage(
    title = "Ressel: capacity from change detection",
    shiny::tags$head(shiny::tags$style(shiny::HTML(
      ".tab-content { padding-top: 12px; } .progress { height: 22px; } details { margin: 10px 0; } summary { cursor: pointer; color: #337ab7; }")),
      shiny::tags$script(shiny::HTML(app_leave_js))),
    shiny::h3("Ressel: visual working memory capacity from change detection"),
    shiny::tabsetPanel(
      id = "steps",
      shiny::tabPanel("1 Data", value = "data", app_data_ui("data")),
      shiny::tabPanel("2 Model", value = "model", app_model_ui("model")),
      shiny::tabPanel("3 Fit", value = "fit", app_fit_ui("fit")),
      shiny::tabPanel("4 Results", value = "results", app_results_ui("results")),
      shiny::tabPanel("Individual differences", value = "questions", app_questions_ui("questions")),
      shiny::tabPanel("5 Take home", value = "export", app_export_ui("export"))))
}

# Fits live in the app's session only: while it holds fits (or runs one)
# the page asks before it is reloaded or left. The server sends the count.
app_leave_js <- "
window.resselFits = 0;
$(function() {
  Shiny.addCustomMessageHandler('ressel-fits', function(n) { window.resselFits = n; });
});
window.addEventListener('beforeunload', function(e) {
  if (window.resselFits > 0) { e.preventDefault(); e.returnValue = ''; return ''; }
});"

app_server <- function(input, output, session) {
  dataset <- app_data_server("data")
  chosen <- app_model_server("model", dataset)
  fits <- app_fit_server("fit", chosen)
  entry <- app_results_server("results", fits)
  app_questions_server("questions", entry)
  app_export_server("export", entry)
}

# The app end to end in headless Chromium: the app runs in its own R
# process, the browser uploads files, maps columns, fits, reads results and
# downloads, as a researcher would.

browser_path <- function() {
  p <- Sys.getenv("CHROMOTE_CHROME")
  if (nzchar(p) && file.exists(p)) return(p)
  for (b in c("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")) {
    p <- Sys.which(b)
    if (nzchar(p)) return(unname(p))
  }
  ""
}

# Skips where no browser or driver can be had, saying so; where the browser
# test is required (RESSEL_REQUIRE_BROWSER=1, as in CI) that is a failure.
skip_without_browser <- function() {
  why <- c(
    vapply(c("shiny", "promises", "later", "callr", "chromote"), function(p)
      if (requireNamespace(p, quietly = TRUE)) "" else
        sprintf("the R package '%s' is not installed", p), ""),
    if (!nzchar(browser_path()))
      "no Chromium or Chrome found (Debian: apt-get install chromium)")
  why <- why[nzchar(why)]
  if (!length(why)) return(invisible())
  msg <- paste("the app's browser test cannot run:", paste(why, collapse = "; "))
  if (identical(Sys.getenv("RESSEL_REQUIRE_BROWSER"), "1")) stop(msg, call. = FALSE)
  skip(msg)
}

free_port <- function() {
  for (i in 1:50) {
    port <- sample(20000:40000, 1)
    s <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(s)) {
      close(s)
      return(port)
    }
  }
  stop("no free port found")
}

page_up <- function(url) {
  con <- url(url)
  on.exit(close(con))
  tryCatch(length(suppressWarnings(readLines(con, warn = FALSE))) > 0,
           error = function(e) FALSE)
}

# The app in a background R process, and a headless browser on it.
start_app <- function() {
  port <- free_port()
  app <- callr::r_bg(function(port) Ressel::ressel_app(port = port, launch.browser = FALSE),
                     args = list(port = port), supervise = TRUE)
  url <- sprintf("http://127.0.0.1:%d", port)
  up <- FALSE
  for (i in 1:100) {
    up <- page_up(url)
    if (up || !app$is_alive()) break
    Sys.sleep(0.2)
  }
  if (!up) stop("the app did not start: ", paste(app$read_all_error_lines(), collapse = "\n"))
  root <- identical(Sys.info()[["effective_user"]], "root")
  args <- c("--headless", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            paste0("--user-data-dir=", tempfile("chromium-profile-")),
            if (root) "--no-sandbox")
  chrome <- chromote::Chrome$new(path = browser_path(), args = args)
  cm <- chromote::Chromote$new(browser = chrome)
  b <- cm$new_session(width = 1280, height = 900)
  b$Page$navigate(url)
  s <- list(app = app, cm = cm, b = b, url = url)
  wait_for(s, "window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected()", 20)
  s
}

stop_app <- function(s) {
  # Chromote's own close() leaves a pending command that times out later and
  # killing the browser first makes the socket log an error: close the
  # socket, then end the browser.
  ws <- tryCatch(s$cm$.__enclos_env__$private$ws, error = function(e) NULL)
  if (!is.null(ws)) try({
    ws$close()
    later::run_now(0.2)
  }, silent = TRUE)
  try(s$cm$get_browser()$close(wait = 5), silent = TRUE)
  try(s$app$kill_tree(), silent = TRUE)
}

js <- function(s, code, await = FALSE) {
  r <- s$b$Runtime$evaluate(code, awaitPromise = await, returnByValue = TRUE)
  if (!is.null(r$exceptionDetails)) stop("JavaScript failed: ", code)
  r$result$value
}

wait_for <- function(s, condition, timeout = 30) {
  end <- Sys.time() + timeout
  while (Sys.time() < end) {
    ok <- tryCatch(isTRUE(js(s, sprintf("!!(%s)", condition))), error = function(e) FALSE)
    if (ok) return(invisible(TRUE))
    Sys.sleep(0.2)
  }
  stop("timed out waiting for: ", condition)
}

text_of <- function(s, selector)
  js(s, sprintf("(document.querySelector(%s) || {innerText: ''}).innerText",
                encodeString(selector, quote = '"')))

upload <- function(s, selector, path) {
  doc <- s$b$DOM$getDocument()
  node <- s$b$DOM$querySelector(doc$root$nodeId, selector)
  s$b$DOM$setFileInputFiles(files = list(normalizePath(path)), nodeId = node$nodeId)
}

set_value <- function(s, id, value)
  js(s, sprintf("(function(){var e = document.getElementById('%s'); e.value = %s; e.dispatchEvent(new Event('change', {bubbles: true})); return true;})()",
                id, encodeString(as.character(value), quote = '"')))

click <- function(s, selector)
  js(s, sprintf("document.querySelector(%s).click()", encodeString(selector, quote = '"')))

shots_dir <- function() {
  d <- Sys.getenv("RESSEL_APP_SCREENSHOTS", file.path(tempdir(), "app-screenshots"))
  dir.create(d, showWarnings = FALSE, recursive = TRUE)
  d
}

# the top of the page, as a window of 1280 x 900 shows it
screenshot <- function(s, name)
  s$b$screenshot(file.path(shots_dir(), name), cliprect = c(0, 0, 1280, 900),
                 show = FALSE)

test_that("a researcher uploads the example, fits, reads capacity and reruns the downloaded script", {
  skip_without_browser()
  s <- start_app()
  on.exit(stop_app(s), add = TRUE)
  work <- tempfile("app-run-")
  dir.create(work)
  csv <- file.path(work, "experiment.csv")
  utils::write.csv(change_detection, csv, row.names = FALSE)

  upload(s, "#data-file", csv)
  wait_for(s, "document.getElementById('data-dims').innerText.indexOf('20160 rows') >= 0")
  wait_for(s, "document.getElementById('data-set_size')")
  # the guesses are right for these names; set them as a user would
  set_value(s, "data-participant", "participant")
  set_value(s, "data-set_size", "setSize")
  set_value(s, "data-change", "change")
  set_value(s, "data-response", "response")
  wait_for(s, "document.getElementById('data-check_ok') || document.querySelector('#data-check li')")
  expect_match(text_of(s, "#data-check"), "perfect")
  screenshot(s, "app-data.png")

  # straight to the fit: the model step's default model needs no visit
  click(s, "a[data-value='fit']")
  set_value(s, "fit-chains", 2)
  set_value(s, "fit-iter", 1000)
  set_value(s, "fit-seed", 11)
  Sys.sleep(0.3)
  leaving_asks <- "(function(){var e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented;})()"
  expect_false(js(s, leaving_asks))
  click(s, "#fit-run")
  # the page updates while the fit runs: its progress bar shows
  wait_for(s, "document.querySelector('#fit-progress .progress-bar')", 20)
  wait_for(s, "document.getElementById('fit-verdict_box')", 60)
  verdict <- text_of(s, "#fit-verdict_box")
  expect_match(verdict, "Largest R-hat [0-9.]+ .*bulk effective sample size [0-9]+")
  # with a fit in the session, leaving the page asks first
  expect_true(js(s, leaving_asks))

  # a second fit: the first one's verdict goes while it runs, its phase and
  # share show, and a click meanwhile is answered
  set_value(s, "fit-iter", 3000)
  Sys.sleep(0.3)
  click(s, "#fit-run")
  wait_for(s, "document.getElementById('fit-phase')", 20)
  expect_false(js(s, "!!document.getElementById('fit-verdict_box')"))
  expect_match(text_of(s, "#fit-phase"), "^(Starting|Warmup|Sampling|Checks).*% done")
  click(s, "#fit-run")
  wait_for(s, "document.getElementById('fit-notice')", 10)
  expect_match(text_of(s, "#fit-notice"), "Fit 2 is still running")
  screenshot(s, "app-fit-running.png")
  wait_for(s, "document.getElementById('fit-verdict_box')", 60)
  expect_match(text_of(s, "#fit-status"), "Fit 2 done")

  click(s, "a[data-value='model']")
  wait_for(s, "document.getElementById('model-status').innerText.indexOf('ready to fit') >= 0")
  expect_match(text_of(s, "#model-model"), "K ~ participant \\+ condition")

  # the results of the first fit, whose script is checked below
  click(s, "a[data-value='results']")
  wait_for(s, "document.querySelector('#results-fit option')")
  set_value(s, "results-fit", "1")
  Sys.sleep(1)
  wait_for(s, "!document.querySelector('.recalculating')")
  wait_for(s, "document.querySelector('#results-capacity table') && document.querySelector('#results-plot_capacity img')", 30)
  Sys.sleep(0.5)
  screenshot(s, "app-results.png")
  shown <- js(s, "Array.from(document.querySelectorAll('#results-capacity table tbody tr')).map(r => Array.from(r.cells).map(c => c.innerText.trim()))")
  shown <- do.call(rbind, lapply(shown, unlist))
  expect_match(text_of(s, "#results-verdict_box"), "R-hat")

  click(s, "a[data-value='export']")
  wait_for(s, "document.getElementById('export-script').getAttribute('href')")
  fetch <- function(id)
    js(s, sprintf("fetch(document.getElementById('%s').href).then(r => r.text())", id),
       await = TRUE)
  script <- fetch("export-script")
  writeLines(script, file.path(work, "ressel-analysis.R"))
  cells_app <- utils::read.csv(text = fetch("export-cells"))

  out <- callr::rscript(file.path(work, "ressel-analysis.R"), wd = work,
                        libpath = .libPaths(), show = FALSE, fail_on_status = TRUE)
  cells_script <- utils::read.csv(file.path(work, "ressel-cells.csv"))
  expect_equal(cells_script, cells_app, tolerance = 1e-12)
  for (ext in c("png", "pdf"))
    expect_true(file.exists(file.path(work, paste0("ressel-capacity.", ext))))
  fit <- readRDS(file.path(work, "ressel-fit.rds"))
  expect_identical(fit$seed, 11L)
  # the table on the page is the script's fit, rounded for display
  k <- capacity(fit, by = "condition")
  expect_equal(shown[, 1], as.character(k$condition))
  expect_equal(as.numeric(shown[, 2]), k$mean, tolerance = 1e-3)
})

test_that("a malformed file is a message on the page and the app keeps working", {
  skip_without_browser()
  s <- start_app()
  on.exit(stop_app(s), add = TRUE)
  bad <- tempfile("notes-", fileext = ".csv")
  writeLines(c("These are my notes about the experiment", "not a table at all"), bad)
  upload(s, "#data-file", bad)
  wait_for(s, "document.getElementById('data-read_error').innerText.length > 0")
  expect_match(text_of(s, "#data-read_error"), "1 column.*delimiter")
  empty <- tempfile("empty-", fileext = ".csv")
  file.create(empty)
  upload(s, "#data-file", empty)
  wait_for(s, "document.getElementById('data-read_error').innerText.indexOf('empty') >= 0")
  # a line with too many fields is named, not read as a second row
  ragged <- tempfile("ragged-", fileext = ".csv")
  writeLines(c("participant,setSize,change,response", "p1,4,1,0", "p1,4,0,0,1"), ragged)
  upload(s, "#data-file", ragged)
  wait_for(s, "document.getElementById('data-read_error').innerText.indexOf('line 3 has 5') >= 0")
  # a Latin-1 file with a non-ASCII column name loads
  latin <- tempfile("latin-", fileext = ".csv")
  writeBin(charToRaw("participant;setSize;change;response;\xdcbung\r\np1;4;1;0;ja\r\np1;6;0;0;n\xe4\r\n"), latin)
  upload(s, "#data-file", latin)
  wait_for(s, "document.getElementById('data-dims').innerText.indexOf('2 rows, 5 columns') >= 0")
  expect_equal(text_of(s, "#data-read_error"), "")
  expect_match(text_of(s, "#data-preview"), "\u00dcbung")
  upload(s, "#data-file", empty)
  wait_for(s, "document.getElementById('data-read_error').innerText.indexOf('empty') >= 0")
  screenshot(s, "app-bad-file.png")
  # still connected: the example loads after the failures
  click(s, "#data-example")
  wait_for(s, "document.getElementById('data-dims').innerText.indexOf('20160 rows') >= 0")
  expect_equal(text_of(s, "#data-read_error"), "")
})

# Fixtures of the app's tests: a few participants of the bundled experiment,
# the roles of its columns, and finished fits as the app keeps them.

appData <- function(participants = c("p01", "p02", "p03")) {
  d <- change_detection[change_detection$participant %in% participants, ]
  d$participant <- as.character(d$participant)
  d$condition <- as.character(d$condition)
  rownames(d) <- NULL
  d
}

appRoles <- function(...) {
  r <- list(participant = "participant", set_size = "setSize", change = "change",
            response = "response", hits = "", misses = "", falseAlarms = "",
            correctRejections = "", conditions = "condition", shape = "trials")
  utils::modifyList(r, list(...))
}

# A fit entry as the fit step stores it, fitted in this process.
appEntry <- function(id = 1L, data = appData(), seed = 1L, attention = TRUE,
                     data_name = "experiment.csv", iter = 300L, data_path = NULL) {
  ns <- asNamespace("Ressel")
  roles <- appRoles()
  terms <- list(K = list("participant", "condition"), Z = list("participant"),
                G = list("participant"))
  mc <- ns$app_model_call(roles, terms, attention, "single_probe",
                          ns$app_prior_defaults())
  fc <- ns$app_fit_call(2L, iter, NA, seed)
  model <- ns$app_eval(mc, list(data = data))
  fit <- suppressWarnings(ns$app_eval(fc, list(model = model)))
  list(id = id, label = sprintf("Fit %d", id), fit = fit, warnings = character(),
       model_call = mc, fit_call = fc, cores = 1L, data_name = data_name, data = data,
       data_path = data_path,
       sep = ",", roles = roles, elapsed = 1, verdict = ns$app_verdict(fit))
}

# Runs the event loop of promises and timers until `done()` or a timeout.
appWait <- function(done, session = NULL, timeout = 30) {
  end <- Sys.time() + timeout
  while (!done() && Sys.time() < end) {
    later::run_now(0.05)
    if (!is.null(session)) session$flushReact()
  }
  # a promise settled during the last flush shows in the next one
  if (!is.null(session)) session$flushReact()
  done()
}

skip_without_app <- function() {
  for (p in c("shiny", "promises", "later", "callr")) skip_if_not_installed(p)
}

# A model that fits in a second or two.
tinyModel <- function() {
  ressel_model(appData(c("p01", "p02")), K ~ condition + participant, G ~ participant)
}

# The value or the error message of a promise, once settled.
settle <- function(p) {
  out <- new.env()
  promises::then(p, function(x) out$value <- x, function(e) out$error <- conditionMessage(e))
  appWait(function() !is.null(out$value) || !is.null(out$error), timeout = 60)
  out
}

# The app's third step: the sampler's settings, fits in the background
# (R/app_job.R), their progress and a convergence verdict in words.

# The call of ressel() for the chosen settings; the reproducing script holds
# the same call.
app_fit_call <- function(chains, iter, warmup, seed, kernel = "nuts") {
  args <- list(quote(model), chains = as.integer(chains), iter = as.integer(iter))
  # a typed warmup is run as typed: ressel()'s own default (empty) is not
  # always half the iterations
  if (!is.na(warmup)) args$warmup <- as.integer(warmup)
  if (kernel != "nuts") args$kernel <- kernel
  args$seed <- as.integer(seed)
  as.call(c(list(as.name("ressel")), args))
}

# Problems with the sampler settings, in words.
app_fit_problems <- function(chains, iter, warmup, seed) {
  whole <- function(x, min) is.numeric(x) && length(x) == 1L && !is.na(x) &&
    x == round(x) && x >= min
  c(if (!whole(chains, 1)) "Chains must be a whole number of at least 1.",
    if (!whole(iter, 1)) "Iterations must be a whole number of at least 1.",
    if (!is.na(warmup) && !whole(warmup, 0)) "Warmup must be a whole number (or empty for the fit's default).",
    if (whole(iter, 1) && !is.na(warmup) && whole(warmup, 0) && warmup >= iter)
      "Warmup must be smaller than the iterations (which include it).",
    if (!whole(seed, 0) || isTRUE(seed > .Machine$integer.max))
      "The seed must be a whole number.")
}

# A plain-language convergence verdict with the numbers behind it, from the
# fit's summary (whose convergence rule it follows).
app_verdict <- function(fit) {
  s <- summary(fit)
  tab <- s$all[seq_len(fit$model$n_params), , drop = FALSE]
  rhat <- suppressWarnings(max(tab$rhat, na.rm = TRUE))
  ess <- suppressWarnings(min(tab$ess_bulk, na.rm = TRUE))
  div <- s$diagnostics$divergent
  judged <- is.finite(rhat) && is.finite(ess)
  ok <- judged && is.null(s$convergence)
  numbers <- if (!judged)
    sprintf("The chains hold %d draws each, too few to compute R-hat and effective sample sizes.",
            dim(fit$draws)[1]) else sprintf(
    "Largest R-hat %.3f (at most 1.01 is good); smallest bulk effective sample size %.0f (at least %d, 100 per chain, is good)%s.",
    rhat, ess, 100L * fit$chains,
    if (is.null(div)) "" else sprintf("; %d divergent transition%s (0 is good)", div,
                                      if (div == 1L) "" else "s"))
  # chains this far apart are seldom cured by sampling longer: a model that
  # does not describe the data (for instance the wrong task format) is
  badly <- judged && (rhat > app_bad_rhat || ess < app_bad_ess_per_chain * fit$chains)
  type <- gsub("_", " ", fit$model$type_name)
  list(ok = ok, badly = badly, type = fit$model$type_name,
       headline = if (ok) "Converged: the chains agree and the results can be used." else
         if (!judged) "Not judged: the chains are too short for a convergence verdict." else
         "Not converged yet: do not report these results.",
       numbers = numbers,
       advice = if (!ok) paste(c(
         if (badly) sprintf(
           "The chains disagree badly, which more iterations rarely cure: the task format may not match the data (this fit assumes the %s format). Check how the test display was shown, or fit the other formats and compare them (step 3 can do this for you).",
           type) else
         "What to do: fit again with more iterations (for example twice as many);",
         if (!is.null(div) && div > 0)
           "divergent transitions usually mean the model is too rich for the data, so drop a term (for instance an interaction) or try the hybrid Monte Carlo kernel;",
         if (!badly) "if it still fails, simplify the model." else
           "If every format fails, simplify the model."), collapse = " "),
       detail = s$convergence)
}
app_bad_rhat <- 1.2
app_bad_ess_per_chain <- 5

app_verdict_ui <- function(v, id = NULL, compare = NULL) {
  shiny::div(id = id, class = if (v$ok) "alert alert-success" else "alert alert-warning",
             shiny::strong(v$headline), shiny::p(v$numbers),
             if (!v$ok) shiny::p(v$advice),
             if (isTRUE(v$badly) && !is.null(compare))
               shiny::actionButton(compare, "Fit the other task formats and compare"))
}

app_fit_ui <- function(id) {
  ns <- shiny::NS(id)
  shiny::fluidRow(
    shiny::column(4,
      shiny::h4("Sampler"),
      shiny::numericInput(ns("chains"), "Chains", 4, min = 1, step = 1),
      shiny::numericInput(ns("iter"), "Iterations per chain (warmup included)",
                          2000, min = 1, step = 100),
      shiny::numericInput(ns("seed"), "Seed (the same seed gives the same numbers)",
                          sample.int(99999L, 1L), min = 0, step = 1),
      shiny::tags$details(
        shiny::tags$summary("Advanced settings (defaults shown)"),
        shiny::numericInput(ns("warmup"), "Warmup iterations (empty: the fit's default, sized to need)", NA,
                            min = 0, step = 100),
        shiny::selectInput(ns("kernel"), "Kernel",
                           c("no-U-turn (nuts)" = "nuts",
                             "hybrid Monte Carlo (hmc)" = "hmc",
                             "Metropolis" = "metropolis"), selectize = FALSE),
        shiny::selectInput(ns("cores"), "Cores for the chains",
                           c("chosen from the model's size" = "auto",
                             stats::setNames(as.character(1:4), 1:4)),
                           selectize = FALSE)),
      shiny::actionButton(ns("run"), "Fit the model", class = "btn-primary"),
      shiny::actionButton(ns("cancel"), "Cancel"),
      shiny::hr(),
      shiny::fileInput(ns("open"), "Open a saved fit (.rds from step 5)", accept = ".rds")),
    shiny::column(8,
      shiny::h4("Progress"),
      shiny::uiOutput(ns("progress")),
      shiny::uiOutput(ns("verdict")),
      shiny::uiOutput(ns("formats")),
      shiny::h4("Fits so far"),
      shiny::tableOutput(ns("fits"))))
}

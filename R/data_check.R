# Checking an experiment's data before a model is built: every problem at
# once, in plain words, so that a researcher can fix the file in one go.

#' Check the data of a change-detection experiment
#'
#' Looks for every problem that stops a fit or weakens it, and reports them
#' all at once in plain words: missing columns, missing or non-numeric set
#' sizes, change and response columns that are not yes/no, counts that are
#' not finite whole numbers, counts too large for the integer range (per
#' row or added up), data without trials, variables named like the count,
#' change or response columns or like the columns of the model's tables,
#' rows without trials, cells (participant, conditions
#' and set size) with few trials, participants who report changes more often
#' on no-change trials than on change trials, and perfect cells (every change
#' detected, no false alarm), where capacity is only bounded below.
#'
#' Problems of level `"error"` make [ressel_model()] fail; problems of level
#' `"warning"` let it run but deserve a look before the results are trusted.
#'
#' @param data A data frame, one row per trial or one row per condition row
#'   with the four counts (see [ressel_model()]).
#' @param set_size,change,response,counts Column names as in
#'   [ressel_model()]; trial-level data are recognised by the presence of
#'   both `change` and `response`.
#' @param participant Name of the participant column, or `NULL`.
#' @param conditions Names of the condition columns (may be empty).
#' @param min_trials Cells with fewer trials than this are reported.
#' @return A data frame of class `ressel_data_check` with columns `level`
#'   (`"error"` or `"warning"`) and `problem` (a sentence); no rows when all
#'   is well. Its print method lists the problems.
#' @examples
#' check_data(change_detection, participant = "participant",
#'            conditions = "condition")
#' d <- change_detection[1:200, ]
#' d$setSize[3] <- NA
#' check_data(d, participant = "participant", conditions = "condition")
#' @export
check_data <- function(data, set_size = "setSize", change = "change",
                       response = "response",
                       counts = c(hits = "hits", misses = "misses",
                                  falseAlarms = "falseAlarms",
                                  correctRejections = "correctRejections"),
                       participant = NULL, conditions = character(),
                       min_trials = 10) {
  if (!is.data.frame(data)) stop_arg("'data' must be a data frame")
  check_string(set_size, "set_size")
  check_number(min_trials, "min_trials")
  if (!is.null(participant) &&
      (!is.character(participant) || length(participant) != 1L || is.na(participant)))
    stop_arg("'participant' must be one column name or NULL; give the other variables in 'conditions'")
  if (!is.character(conditions) || anyNA(conditions))
    stop_arg("'conditions' must be column names (or character() for none)")
  if (!is.character(counts) || length(counts) != 4L ||
      !setequal(names(counts), count_names))
    stop_arg("'counts' must be a character vector of four column names named %s",
             paste(count_names, collapse = ", "))
  counts <- counts[count_names]
  problems <- character()
  level <- character()
  add <- function(lev, ...) {
    problems <<- c(problems, sprintf(...))
    level <<- c(level, lev)
  }
  done <- function() {
    structure(data.frame(level = level, problem = problems,
                         stringsAsFactors = FALSE),
              class = c("ressel_data_check", "data.frame"))
  }
  if (nrow(data) == 0L) {
    add("error", "The data have no rows.")
    return(done())
  }

  trials <- all(c(change, response) %in% names(data))
  if (!trials && !all(counts %in% names(data))) {
    add("error", "There is no change and response column (one row per trial) and no complete set of the four count columns (%s): choose which columns hold them.",
        paste(counts, collapse = ", "))
  }
  vars <- c(participant, conditions)
  missing_cols <- setdiff(c(set_size, vars), names(data))
  for (v in missing_cols) add("error", "There is no column '%s'.", v)
  if (length(problems)) return(done())
  # columns the model's tables name themselves, or that hold the counts
  roles <- if (trials) c(change, response) else unname(counts)
  for (v in unique(c(vars, set_size))) {
    if (v %in% roles)
      add("error", "The column '%s' cannot be a variable of the model: it holds the %s.", v,
          if (trials) "trials' change or response" else "counts")
    else if (v %in% result_names || grepl("^(hit|false_alarm)_", v))
      add("error", "The column '%s' has a name that the model's tables use for a column of their own; rename it.", v)
  }

  # Row numbers in a sentence, at most five of them.
  rows_text <- function(i) {
    paste0(if (length(i) == 1L) "row " else "rows ",
           paste(utils::head(i, 5), collapse = ", "),
           if (length(i) > 5L) sprintf(" and %d more", length(i) - 5L) else "")
  }
  size <- data[[set_size]]
  size_ok <- FALSE
  if (is.character(size) || is.factor(size)) {
    txt <- as.character(size)
    bad <- which(!is.na(txt) & is.na(suppressWarnings(as.numeric(txt))))
    if (length(bad))
      add("error", "The set size column '%s' is not numeric: %s %s not a number ('%s').",
          set_size, rows_text(bad), if (length(bad) == 1L) "is" else "are",
          txt[bad[1]])
    else if (!all(is.na(txt)))
      add("error", "The set size column '%s' holds text, not numbers, although its values read as numbers; convert it with as.numeric(as.character(...)).",
          set_size)
    if (anyNA(txt))
      add("error", "%s %s no set size (column '%s').",
          sub("^r", "R", rows_text(which(is.na(txt)))),
          if (sum(is.na(txt)) == 1L) "has" else "have", set_size)
  } else if (!is.numeric(size)) {
    add("error", "The set size column '%s' is not numeric.", set_size)
  } else {
    size_ok <- TRUE
    if (anyNA(size)) {
      add("error", "%s %s no set size (column '%s').",
          sub("^r", "R", rows_text(which(is.na(size)))),
          if (sum(is.na(size)) == 1L) "has" else "have", set_size)
      size_ok <- FALSE
    }
    bad <- which(!is.na(size) & (size < 1 | size != round(size)))
    if (length(bad)) {
      add("error", "Set sizes must be whole numbers of at least 1: %s %s %s.",
          rows_text(bad), if (length(bad) == 1L) "has" else "have",
          paste(unique(utils::head(size[bad], 3)), collapse = ", "))
      size_ok <- FALSE
    }
  }
  for (v in vars) {
    n_na <- sum(is.na(data[[v]]))
    if (n_na)
      add("error", "%s %s no value in column '%s'.",
          sub("^r", "R", rows_text(which(is.na(data[[v]])))),
          if (n_na == 1L) "has" else "have", v)
  }

  # The four counts of every row, from the trials or the count columns.
  n4 <- NULL
  if (trials) {
    yes <- list()
    for (col in c(change, response)) {
      x <- data[[col]]
      if (anyNA(x)) {
        add("error", "%s %s no value in column '%s'.",
            sub("^r", "R", rows_text(which(is.na(x)))),
            if (sum(is.na(x)) == 1L) "has" else "have", col)
        next
      }
      v <- tryCatch(as_binary(x, col), error = function(e) e)
      if (inherits(v, "error")) {
        add("error", "The column '%s' must say yes or no on every trial (TRUE/FALSE, 1/0, or two labels such as 'same'/'different'); it has %s.",
            col, paste0("'", utils::head(unique(as.character(x[!is.na(x)])), 4), "'",
                        collapse = ", "))
      } else yes[[col]] <- v
    }
    if (length(yes) == 2L) {
      n4 <- do.call(cbind, trial_outcomes(yes[[change]], yes[[response]])) * 1
    }
  } else {
    ok <- TRUE
    for (k in count_names) {
      x <- data[[counts[[k]]]]
      bad <- if (is.numeric(x)) which(!is.finite(x) | x < 0 | x != round(x)) else
        seq_along(x)
      if (length(bad)) {
        add("error", "The count column '%s' must hold whole numbers of at least 0: %s %s not.",
            counts[[k]], rows_text(bad), if (length(bad) == 1L) "is" else "are")
        ok <- FALSE
      }
    }
    if (ok) {
      n4 <- sapply(count_names, function(k) as.double(data[[counts[[k]]]]))
      n4 <- matrix(n4, ncol = 4L, dimnames = list(NULL, count_names))
      empty <- which(rowSums(n4) == 0)
      # counts are stored as integers
      big <- .Machine$integer.max
      n_change <- n4[, "hits"] + n4[, "misses"]
      n_same <- n4[, "falseAlarms"] + n4[, "correctRejections"]
      large <- which(n_change > big | n_same > big)
      if (length(large))
        add("error", "The counts are too large: %s %s more change or no-change trials than the integer range (%s) allows.",
            rows_text(large), if (length(large) == 1L) "has" else "have",
            format(big, big.mark = ","))
      else if (any(colSums(n4) > big) || sum(n4) > big)
        add("error", "The counts are too large: they add up to %s trials, more than the integer range (%s) allows.",
            format(sum(n4), big.mark = ",", scientific = FALSE), format(big, big.mark = ","))
      if (length(empty) == nrow(n4))
        add("error", "The data have no trials: every count is 0.")
      else if (length(empty))
        add("warning", "%s %s no trials (all four counts are 0); they add nothing to the fit.",
            sub("^r", "R", rows_text(empty)),
            if (length(empty) == 1L) "has" else "have")
    }
  }
  if (is.null(n4) || !size_ok || any(level == "error")) return(done())

  # Cells: participant by conditions by set size.
  keys <- c(lapply(data[vars], as.character), list(size))
  names(keys) <- c(vars, set_size)
  cell_of <- interaction(keys, drop = TRUE, lex.order = TRUE, sep = "\r")
  cn <- rowsum(n4, cell_of, reorder = TRUE)
  first <- data[match(rownames(cn), as.character(cell_of)), c(vars, set_size),
                drop = FALSE]
  describe <- function(i) {
    parts <- vapply(c(vars, set_size), function(v) {
      val <- as.character(first[[v]][i])
      if (v == set_size) paste("set size", val) else
        if (identical(v, participant)) paste("participant", val) else
          paste0(v, " ", val)
    }, "")
    paste(parts, collapse = ", ")
  }
  total <- rowSums(cn)
  few <- which(total > 0 & total < min_trials)
  if (length(few)) {
    w <- few[order(total[few])]
    add("warning", "%d cell%s %s fewer than %g trials, e.g. %s (%g trial%s): estimates there lean on the rest of the data.",
        length(few), if (length(few) > 1L) "s" else "",
        if (length(few) > 1L) "have" else "has", min_trials, describe(w[1]),
        total[w[1]], if (total[w[1]] == 1) "" else "s")
  }
  changes <- cn[, "hits"] + cn[, "misses"]
  same <- cn[, "falseAlarms"] + cn[, "correctRejections"]
  perfect <- which(changes > 0 & same > 0 & cn[, "misses"] == 0 &
                     cn[, "falseAlarms"] == 0)
  if (length(perfect))
    add("warning", "%d cell%s %s perfect (every change detected, no false alarm), e.g. %s: there the data only say that capacity is at least the set size.",
        length(perfect), if (length(perfect) > 1L) "s" else "",
        if (length(perfect) > 1L) "are" else "is", describe(perfect[1]))
  if (!is.null(participant)) {
    pn <- rowsum(n4, as.character(data[[participant]]), reorder = TRUE)
    hit_rate <- pn[, "hits"] / (pn[, "hits"] + pn[, "misses"])
    fa_rate <- pn[, "falseAlarms"] / (pn[, "falseAlarms"] + pn[, "correctRejections"])
    worse <- which(!is.na(hit_rate) & !is.na(fa_rate) & fa_rate > hit_rate)
    if (length(worse))
      add("warning", "%d participant%s reported a change more often when there was none than when there was one (false-alarm rate above hit rate): %s. Check the coding of the change and response columns for %s.",
          length(worse), if (length(worse) > 1L) "s" else "",
          paste(sprintf("%s (%.0f%% false alarms, %.0f%% hits)",
                        utils::head(rownames(pn)[worse], 5),
                        100 * utils::head(fa_rate[worse], 5),
                        100 * utils::head(hit_rate[worse], 5)),
                collapse = ", "),
          if (length(worse) > 1L) "them" else "this participant")
  }
  done()
}

#' @export
print.ressel_data_check <- function(x, ...) {
  if (!nrow(x)) {
    cat("No problems found in the data.\n")
    return(invisible(x))
  }
  n_err <- sum(x$level == "error")
  cat(sprintf("%d problem%s in the data (%d that stop%s a fit):\n", nrow(x),
              if (nrow(x) > 1L) "s" else "", n_err, if (n_err == 1L) "s" else ""))
  for (i in seq_len(nrow(x)))
    cat(sprintf("- %s: %s\n", x$level[i], x$problem[i]))
  invisible(x)
}

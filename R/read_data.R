# Step 1 of ressel_model(): the data frame read into the condition table,
# with the checks of roles, names and count ranges that it needs.

# A column has one role: the set size, the change and response indicators
# and the four counts are different columns.
check_roles <- function(set_size, change, response, counts) {
  roles <- c(set_size = set_size, change = change, response = response,
             stats::setNames(unname(counts), sprintf("counts[\"%s\"]", names(counts))))
  dup <- roles[duplicated(roles) | duplicated(roles, fromLast = TRUE)]
  if (length(dup))
    stop_arg("column '%s' is named by both %s; each of 'set_size', 'change', 'response' and 'counts' needs a column of its own",
             dup[[1]], paste0("'", names(dup)[dup == dup[[1]]], "'", collapse = " and "))
}

# Names the condition table and the results give their own columns; a model
# variable under one of them would be overwritten or shadowed.
result_names <- c(count_names, "hit", "false_alarm", "change_trials",
                  "no_change_trials", "observed_hit", "observed_false_alarm",
                  "mean", "sd", "variable", ".sim", ".draw")

check_variable_names <- function(vars) {
  clash <- vars[vars %in% result_names |
                  grepl("^(hit|false_alarm)_", vars)]
  if (length(clash))
    stop_arg("column '%s' of 'data' is used by the model, but the condition table or the results (predicted(), fitted(), capacity()) have a column of their own under that name; rename it in 'data'",
             clash[1])
}

# Counts are stored as integers: every row's change and no-change trials
# and the total must stay in the integer range.
check_count_range <- function(table) {
  big <- .Machine$integer.max
  change <- as.double(table$hits) + table$misses
  same <- as.double(table$falseAlarms) + table$correctRejections
  for (k in c("change", "same")) {
    n <- if (k == "change") change else same
    if (any(n > big)) {
      i <- which(n > big)[1]
      stop_arg("the counts are too large: condition row %d has %s %s trials, more than the integer range (%d) allows",
               i, format(n[i], big.mark = ","), if (k == "change") "change" else "no-change",
               big)
    }
  }
  if (sum(change, same) > big)
    stop_arg("the counts are too large: they add up to %s trials, more than the integer range (%d) allows",
             format(sum(change, same), big.mark = ","), big)
  if (sum(change, same) == 0)
    stop_arg("'data' has no trials: every count is 0, so there is nothing to fit")
}

# Step 1: the data's shape, the formulas' terms and the condition table
# (checked columns, rows aggregated by the model's variables and set size).
read_data <- function(data, formulas, type, set_size, change, response,
                      counts) {
  if (!is.data.frame(data)) stop_arg("'data' must be a data frame")
  if (nrow(data) == 0L) stop_arg("'data' has no rows")
  shape <- if (all(c(change, response) %in% names(data))) "trials" else
    if (all(counts %in% names(data))) "counts" else {
      stop_arg("'data' must have the columns '%s' and '%s' (one row per trial) or the count columns %s; missing: %s",
               change, response, paste0("'", counts, "'", collapse = ", "),
               paste0("'", c(setdiff(c(change, response), names(data)),
                             setdiff(counts, names(data))), "'", collapse = ", "))
    }
  if (!set_size %in% names(data))
    stop_arg("'data' has no set size column '%s' (see argument 'set_size')",
             set_size)
  reserved <- if (shape == "trials") c(change, response) else unname(counts)
  parsed <- parse_formulas(formulas, data, reserved)
  formula <- list(K = parsed$formula$K %||% (K ~ 1), Z = parsed$formula$Z,
                  G = parsed$formula$G %||% (G ~ 1))
  fam_terms <- parsed$terms

  # Effects: one per set of variables, in order of first appearance.
  eff <- list()
  for (fam in family_names) {
    for (t in fam_terms[[fam]]) {
      key <- paste(sort(t$vars), collapse = ":")
      j <- match(key, vapply(eff, `[[`, "", "key"))
      if (is.na(j)) {
        eff[[length(eff) + 1L]] <- list(term = t$label, vars = t$vars,
                                        key = key, fam = fam)
      } else {
        eff[[j]]$fam <- c(eff[[j]]$fam, fam)
      }
    }
  }
  vars <- unique(unlist(lapply(eff, `[[`, "vars")))
  check_variable_names(c(vars, set_size))

  # Used columns: check, convert, aggregate.
  size <- data[[set_size]]
  if (anyNA(size)) stop_arg("column '%s' has missing values", set_size)
  size <- check_whole_column(size, set_size, 1L)
  if (type == 2L && any(size < 2L))
    stop_arg("column '%s': the two_item type needs set sizes of at least 2 (its capacity derivatives are undefined at set size 1)",
             set_size)
  used <- c(vars, if (shape == "trials") c(change, response) else counts)
  for (col in used)
    if (anyNA(data[[col]])) stop_arg("column '%s' has missing values", col)
  keys <- lapply(stats::setNames(vars, vars),
                 function(v) prepare_variable(data[[v]], v))
  keys[[set_size]] <- size
  g <- group_rows(keys)
  ord <- g$first
  row_of <- g$group
  n_rows <- length(ord)
  table <- as.data.frame(lapply(keys, `[`, ord), optional = TRUE,
                         stringsAsFactors = FALSE)
  names(table) <- names(keys)

  if (shape == "trials") {
    ch <- as_binary(data[[change]], change)
    re <- as_binary(data[[response]], response)
    outcome <- trial_outcomes(ch, re)
    for (k in count_names) table[[k]] <- tabulate(row_of[outcome[[k]] == 1L], n_rows)
    trials <- data[names(data) %in% c(vars, set_size, change, response)]
    trial_row <- row_of
    count_rows <- NULL
  } else {
    summed <- lapply(stats::setNames(count_names, count_names), function(k) {
      x <- check_whole_column(data[[counts[[k]]]], counts[[k]], 0L)
      s <- rowsum(as.double(x), row_of, reorder = TRUE)[, 1]
      if (any(s > .Machine$integer.max))
        stop_arg("the counts are too large: column '%s' adds up to %s in condition row %d, more than the integer range (%d) allows",
                 counts[[k]], format(max(s), big.mark = ","), which.max(s),
                 .Machine$integer.max)
      s
    })
    check_count_range(summed)
    for (k in count_names) table[[k]] <- as.integer(summed[[k]])
    trials <- NULL
    trial_row <- NULL
    # every input row, for the observations of log_lik(unit = "observation")
    count_rows <- data.frame(row = row_of, lapply(
      stats::setNames(counts[count_names], count_names),
      function(k) as.integer(data[[k]])))
  }
  if (shape == "trials") check_count_range(table)
  rownames(table) <- NULL
  list(shape = shape, formula = formula, use_z = !is.null(formula$Z),
       effects = eff, table = table, trials = trials, trial_row = trial_row,
       count_rows = count_rows,
       columns = if (shape == "trials")
         list(setSize = set_size, change = change, response = response) else
         c(list(setSize = set_size), as.list(counts)))
}

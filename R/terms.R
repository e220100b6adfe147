# From formulas and data columns to effects: the terms of each family, the
# variables as factors or slopes, each effect's level index and weights.

# Column name of a variable as terms() writes it (backticks removed).
clean_name <- function(v) {
  e <- tryCatch(str2lang(v), error = function(e) NULL)
  if (is.symbol(e)) as.character(e) else v
}

# Splits the formulas of `...` by family and reads their terms.
parse_formulas <- function(dots, data, reserved) {
  nm <- names(dots)
  if (!is.null(nm) && any(nzchar(nm)))
    stop_arg("unknown argument '%s' (formulas are passed unnamed, e.g. K ~ participant)",
             nm[nzchar(nm)][1])
  out <- list()
  for (f in dots) {
    if (!inherits(f, "formula") || length(f) != 3L)
      stop_arg("every argument in '...' must be a two-sided formula with K, Z or G on the left, e.g. K ~ participant")
    lhs <- paste(deparse(f[[2]]), collapse = "")
    if (!lhs %in% family_names)
      stop_arg("formula '%s': the left-hand side must be K, Z or G, not '%s'",
               paste(deparse(f), collapse = ""), lhs)
    if (!is.null(out[[lhs]])) stop_arg("two formulas for %s", lhs)
    out[[lhs]] <- f
  }
  terms_of <- lapply(out, parse_terms, data = data, reserved = reserved)
  list(formula = out, terms = terms_of)
}

parse_terms <- function(f, data, reserved) {
  fam <- as.character(f[[2]])
  what <- sprintf("formula for %s", fam)
  if ("." %in% all.vars(f[[3]]))
    stop_arg("%s: '.' is not supported; name the terms", what)
  tt <- tryCatch(stats::terms(f), error = function(e)
    stop_arg("%s: %s", what, conditionMessage(e)))
  if (attr(tt, "intercept") == 0L)
    stop_arg("%s: the grand mean is always part of the model; remove '0 +' or '- 1'",
             what)
  if (!is.null(attr(tt, "offset")))
    stop_arg("%s: offsets are not supported", what)
  labels <- attr(tt, "term.labels")
  if (!length(labels)) return(list())
  fac <- attr(tt, "factors")
  lapply(labels, function(label) {
    vars <- rownames(fac)[fac[, label] > 0]
    if (length(vars) > 2L)
      stop_arg("%s: term '%s' interacts more than two variables, which is not supported",
               what, label)
    cols <- vapply(vars, clean_name, "")
    for (i in seq_along(vars)) {
      if (!cols[i] %in% names(data)) {
        used <- all.vars(str2lang(vars[i]))
        if (!is.symbol(str2lang(vars[i])) && length(used) &&
            all(used %in% names(data)))
          stop_arg("%s: term '%s' applies a function to a variable, which is not supported; add the transformed variable as a column of 'data'",
                   what, label)
        stop_arg("%s: unknown variable '%s' (not a column of 'data')", what,
                 cols[i])
      }
      if (cols[i] %in% reserved)
        stop_arg("%s: '%s' holds the trial outcomes and cannot be a term",
                 what, cols[i])
    }
    list(label = label, vars = unname(cols))
  })
}

# Words whose meaning as a change or response label is plain, whatever
# their sort order: the "no" words and the "yes" words.
no_words <- c("no", "n", "false", "f", "0", "same", "unchanged", "nochange",
              "no change", "no-change", "no_change", "absent", "identical")
yes_words <- c("yes", "y", "true", "t", "1", "change", "changed",
               "different", "diff", "present")

# The two labels (no, yes) of a factor or character change or response
# column. Labels that say what they mean ("same"/"change", "no"/"yes") are
# read so whatever their order; otherwise a factor's second level means
# "yes" (as in glm()), and a character column, whose order is only the
# alphabet's, is refused. Declared levels count for a two-level factor even
# when only one is observed.
binary_labels <- function(x, col) {
  bad <- function(why) stop_arg("column '%s' must be logical, 0/1 or a two-level factor whose second level means yes; %s",
                                col, why)
  lev <- if (is.factor(x) && nlevels(x) == 2L) levels(x) else
    levels(droplevels(factor(x)))
  if (length(lev) > 2L) bad(sprintf("it has %d levels", length(lev)))
  low <- tolower(trimws(lev))
  if (length(lev) == 2L && sum(low %in% no_words) == 1L &&
      sum(low %in% yes_words) == 1L)
    return(lev[order(low %in% yes_words)])
  if (length(lev) < 2L) {
    if (low %in% no_words) return(c(lev, NA))
    if (low %in% yes_words) return(c(NA, lev))
    bad("it has a single value, so which value means 'yes' is unknown (make it a factor with both levels)")
  }
  if (!is.factor(x))
    bad(sprintf("its values \"%s\" and \"%s\" do not say which one means yes (use TRUE/FALSE, 1/0, or labels such as \"change\"/\"same\")",
                lev[1], lev[2]))
  lev
}

# A change or response column as logical.
as_binary <- function(x, col) {
  if (is.logical(x)) return(x)
  if (is.numeric(x)) {
    if (any(!x %in% c(0, 1)))
      stop_arg("column '%s' must be logical, 0/1 or a two-level factor; it has values other than 0 and 1",
               col)
    return(x == 1)
  }
  if (is.factor(x) || is.character(x)) {
    yes <- binary_labels(x, col)[2]
    return(!is.na(yes) & as.character(x) == yes)
  }
  stop_arg("column '%s' must be logical, 0/1 or a two-level factor; it is of class %s",
           col, class(x)[1])
}

# What each trial counts as, from its change and response indicators: a
# list of 0/1 integer vectors named by count_names.
trial_outcomes <- function(change, response) {
  stats::setNames(lapply(list(change & response, change & !response,
                              !change & response, !change & !response),
                         as.integer), count_names)
}

# A model variable as a factor (factor, character, logical) with only used
# levels, or as a double (numeric: a slope).
prepare_variable <- function(x, col) {
  if (is.logical(x) || is.character(x)) x <- factor(x)
  if (is.factor(x)) {
    unused <- setdiff(levels(x), as.character(unique(x)))
    if (length(unused)) {
      message(sprintf("Dropping unused level%s of '%s': %s",
                      if (length(unused) > 1) "s" else "", col,
                      paste(unused, collapse = ", ")))
      x <- droplevels(x)
    }
    return(x)
  }
  if (is.numeric(x)) {
    if (any(!is.finite(x))) stop_arg("column '%s' has non-finite values", col)
    # a numeric id (participant 1, 2, 3, ...) is a slope, as in lm(); say so
    # for columns of consecutive whole numbers, as ids are
    u <- unique(x)
    if (length(u) > 2L && all(u == round(u)) && max(u) - min(u) + 1 == length(u))
      message(sprintf("Column '%s' is numeric, so it enters as one slope (one parameter times its value), not one level per value; for levels, make it a factor in 'data' (e.g. data$%s <- factor(data$%s))",
                      col, col, col))
    return(as.double(x))
  }
  stop_arg("column '%s' is of class %s; use a factor, character, logical or numeric column",
           col, class(x)[1])
}

# The level index, weights and level labels of one effect.
effect_design <- function(eff, table) {
  cols <- lapply(eff$vars, function(v) table[[v]])
  is_f <- vapply(cols, is.factor, TRUE)
  n <- nrow(table)
  if (length(cols) == 1L) {
    if (is_f)
      return(list(kind = "factor", index = as.integer(cols[[1]]),
                  weight = rep(1, n), levels = levels(cols[[1]])))
    return(list(kind = "slope", index = rep(1L, n), weight = cols[[1]],
                levels = eff$vars))
  }
  if (all(is_f)) {
    nb <- nlevels(cols[[2]])
    code <- (as.integer(cols[[1]]) - 1L) * nb + as.integer(cols[[2]])
    used <- sort(unique(code))
    return(list(kind = "factor:factor", index = match(code, used),
                weight = rep(1, n),
                levels = paste(levels(cols[[1]])[(used - 1L) %/% nb + 1L],
                               levels(cols[[2]])[(used - 1L) %% nb + 1L],
                               sep = ":")))
  }
  if (any(is_f)) {
    f <- cols[[which(is_f)]]
    return(list(kind = "factor:slope", index = as.integer(f),
                weight = cols[[which(!is_f)]], levels = levels(f)))
  }
  stop_arg("term '%s': an interaction of two numeric variables is not supported",
           eff$term)
}

# Finds the effect that a user's term label names (variables in any order).
find_effect <- function(label, effects, arg) {
  if (inherits(label, "formula")) {
    label <- attr(stats::terms(label), "term.labels")
    if (length(label) != 1L) stop_arg("'%s' must name a single term", arg)
  }
  if (!is.character(label) || length(label) != 1L || is.na(label))
    stop_arg("'%s' must name a term, e.g. \"participant\"", arg)
  vars <- vapply(trimws(strsplit(label, ":", fixed = TRUE)[[1]]), clean_name, "")
  key <- paste(sort(vars), collapse = ":")
  j <- match(key, effects$key)
  if (is.na(j))
    stop_arg("'%s': '%s' is not a term of any formula", arg, label)
  j
}

# Applies fixed = list(K = "condition") style flags to the effect table.
apply_flags <- function(x, arg, effects, use_z) {
  if (is.null(x) || !length(x)) return(effects)
  if (!is.list(x) || is.null(names(x)) || any(!names(x) %in% family_names))
    stop_arg("'%s' must be a list named by family, e.g. %s = list(K = \"condition\")",
             arg, arg)
  for (fam in names(x)) {
    if (fam == "Z" && !use_z)
      stop_arg("'%s': the model has no attention (Z) family", arg)
    for (label in x[[fam]]) {
      j <- find_effect(label, effects, arg)
      if (!effects[[paste0("in_", fam)]][j])
        stop_arg("'%s': term '%s' is not in the formula for %s", arg, label, fam)
      effects[[paste0(arg, "_", fam)]][j] <- TRUE
    }
  }
  effects
}

# Groups rows by the values of some columns: `first` are the first row of
# every group, the groups ordered by the columns (factor levels, numbers
# ascending), and `group` the group of every row.
group_rows <- function(cols) {
  codes <- lapply(cols, function(x)
    if (is.factor(x)) as.integer(x) else match(x, sort(unique(x))))
  key <- do.call(paste, c(unname(codes), sep = "\r"))
  first <- which(!duplicated(key))
  first <- first[do.call(order, lapply(codes, `[`, first))]
  list(first = first, group = match(key, key[first]))
}

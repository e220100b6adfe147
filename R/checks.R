# The validators every file uses: each error is an R error naming the
# argument (or column) and what it must be.

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

`%||%` <- function(a, b) if (is.null(a)) b else a

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
    stop_arg("'%s' must be a single column name", arg)
}

check_number <- function(x, arg, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x))
    stop_arg("'%s' must be a single finite number", arg)
  if (positive && x <= 0) stop_arg("'%s' must be positive, not %s", arg, format(x))
}

# A single whole number of at least `min`, as an integer.
check_whole_number <- function(x, arg, min) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < min || abs(x) > .Machine$integer.max)
    stop_arg("'%s' must be a whole number of at least %d", arg, min)
  as.integer(x)
}

# A column of whole numbers of at least `lowest`, as an integer vector.
check_whole_column <- function(x, col, lowest) {
  if (!is.numeric(x)) stop_arg("column '%s' must be numeric", col)
  if (any(!is.finite(x))) stop_arg("column '%s' has non-finite values", col)
  if (any(x < lowest))
    stop_arg("column '%s' must be at least %d (row %d has %s)", col, lowest,
             which(x < lowest)[1], format(x[which(x < lowest)[1]]))
  if (any(x != round(x)))
    stop_arg("column '%s' must hold whole numbers (row %d has %s)", col,
             which(x != round(x))[1], format(x[which(x != round(x))[1]]))
  if (any(x > .Machine$integer.max))
    stop_arg("column '%s' has values too large for an integer", col)
  as.integer(x)
}

# NULL, or a whole number usable by set.seed(), as an integer.
check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
      seed != round(seed) || abs(seed) > .Machine$integer.max)
    stop_arg("'seed' must be NULL or a whole number")
  as.integer(seed)
}

# Sets the seed and returns a function that puts the caller's stream back.
# Without a .Random.seed yet the generator's kind lives in the generator
# itself, so it is put back too (a future's seeding switches it).
local_seed <- function(seed) {
  genv <- globalenv()
  old <- if (exists(".Random.seed", genv, inherits = FALSE))
    get(".Random.seed", genv, inherits = FALSE)
  old_kind <- RNGkind()
  set.seed(seed)
  function() {
    if (is.null(old)) {
      RNGkind(old_kind[1], old_kind[2], old_kind[3])
      rm(".Random.seed", envir = genv)
    } else assign(".Random.seed", old, envir = genv)
  }
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_arg("'%s' must be TRUE or FALSE", arg)
  x
}

check_prob <- function(prob) {
  if (!is.numeric(prob) || length(prob) != 1L || !is.finite(prob) ||
      prob <= 0 || prob >= 1)
    stop_arg("'prob' must be a single number strictly between 0 and 1")
  as.double(prob)
}

check_model <- function(model) {
  if (!inherits(model, "ressel_model"))
    stop("'model' must be a ressel_model object (see ressel_model())",
         call. = FALSE)
}

check_fit <- function(x, arg = "object") {
  if (!inherits(x, "ressel_fit"))
    stop_arg("'%s' must be a ressel_fit (see ressel())", arg)
}

# A value or expression as a message shows it: its first line.
show_value <- function(x) {
  d <- deparse(x, width.cutoff = 40L)
  if (length(d) > 1L) paste(d[1], "...") else d
}

# Arguments that would change the result elsewhere (newdata, ndraws, a
# misspelled argument) are refused rather than ignored; the message shows
# them as they were written.
no_dots <- function(...) {
  if (...length()) {
    exprs <- as.list(substitute(list(...)))[-1L]
    nm <- names(exprs) %||% character(length(exprs))
    shown <- vapply(seq_along(exprs), function(i) {
      value <- show_value(exprs[[i]])
      if (nzchar(nm[i])) paste(nm[i], "=", value) else value
    }, "")
    stop_arg("unused argument%s: %s%s", if (...length() > 1) "s" else "",
             paste(shown, collapse = ", "),
             if (any(!nzchar(nm))) " (this function takes no further unnamed arguments; name the ones it documents)" else "")
  }
}

# One of a set of strings, partially matched as match.arg() does, with an
# error naming the argument. `choices` default to the first of a vector
# default (as in match.arg), so pass the full choices.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i))
    stop_arg("'%s' must be one of %s, not %s", arg,
             paste0('"', choices, '"', collapse = ", "),
             show_value(x))
  choices[i]
}

# The digits of a printout: a whole number from 1 to 22, as format() takes.
check_digits <- function(digits) {
  if (!is.numeric(digits) || length(digits) != 1L || !is.finite(digits) ||
      digits != round(digits) || digits < 1 || digits > 22)
    stop_arg("'digits' must be a whole number from 1 to 22, not %s",
             show_value(digits))
  as.integer(digits)
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE))
    stop(sprintf("%s needs the '%s' package; install it with install.packages(\"%s\")",
                 what, pkg, pkg), call. = FALSE)
}

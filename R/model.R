# Describing a model: from a data frame and formulas to the condition table,
# the effects, the parameter layout and the core's argument run.

count_names <- c("hits", "misses", "falseAlarms", "correctRejections")
family_names <- c("K", "Z", "G")
type_names <- c("single_probe", "whole_display", "two_item")

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
    stop_arg("'%s' must be a single column name", arg)
}

check_number <- function(x, arg, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x))
    stop_arg("'%s' must be a single finite number", arg)
  if (positive && x <= 0) stop_arg("'%s' must be positive, not %s", arg, format(x))
}

resolve_type <- function(type) {
  if (is.numeric(type) && length(type) == 1L && !is.na(type) &&
      type %in% 0:2)
    return(as.integer(type))
  if (is.character(type) && length(type) == 1L && !is.na(type)) {
    i <- pmatch(type, type_names)
    if (!is.na(i)) return(i - 1L)
  }
  stop_arg("'type' must be one of %s or the numbers 0, 1, 2",
           paste0('"', type_names, '"', collapse = ", "))
}

#' Priors of a Ressel model
#'
#' Normal priors on the grand means of capacity (`K`, in items), attention
#' (`Z`, logistic scale) and guessing (`G`, logistic scale), and one
#' inverse-gamma prior for the variance of every shrunk effect.
#'
#' Every effect level block that is neither fixed nor part of a covariance
#' block (see [ressel_model()]) gets a normal prior about zero with a
#' variance of its own, and that variance gets an inverse-gamma(`shape`,
#' `rate`) prior and is integrated out. One pair serves every block of every
#' family.
#'
#' The defaults are weakly informative on the scales of the model:
#' \itemize{
#'   \item `K`: mean 3, variance 4 (sd 2 items). Capacity estimates of adults
#'     lie between about 1 and 6 items; the prior leaves little mass below 0,
#'     where the likelihood is flat because capacity is clamped.
#'   \item `Z`: mean 2, variance 3. Attention of 0.88 at the mean; the sd of
#'     1.7 on the logistic scale spans attention rates from about 0.2 to 0.99.
#'   \item `G`: mean 0, variance 3. A normal with sd 1.7 (close to the sd
#'     \eqn{\pi/\sqrt 3}{pi/sqrt(3)} of the standard logistic distribution)
#'     makes the implied prior on the guessing probability nearly uniform.
#'   \item `shape = 2`, `rate = 1`: the effect variances have prior mean 1
#'     and mode 1/3, a plausible spread of participants on both scales (about
#'     one item of capacity, one unit on the logistic scale). The density
#'     vanishes at zero variance, which keeps levels from collapsing onto
#'     each other when a term has few levels; integrated out it gives each
#'     block's levels a Student-t prior with 4 degrees of freedom and scale
#'     0.71.
#' }
#'
#' @param mean_K,var_K Mean and variance of the normal prior on the grand
#'   mean of capacity K (items).
#' @param mean_Z,var_Z Mean and variance of the normal prior on the grand
#'   mean of attention Z (logistic scale); unused without attention.
#' @param mean_G,var_G Mean and variance of the normal prior on the grand
#'   mean of guessing G (logistic scale).
#' @param shape,rate Shape and rate of the inverse-gamma prior on the
#'   variance of each shrunk effect level block.
#' @return An object of class `ressel_prior`.
#' @examples
#' ressel_prior()
#' ressel_prior(mean_K = 2, var_K = 1)
#' @export
ressel_prior <- function(mean_K = 3, var_K = 4, mean_Z = 2, var_Z = 3,
                         mean_G = 0, var_G = 3, shape = 2, rate = 1) {
  p <- list(mean_K = mean_K, var_K = var_K, mean_Z = mean_Z, var_Z = var_Z,
            mean_G = mean_G, var_G = var_G, shape = shape, rate = rate)
  for (a in names(p))
    check_number(p[[a]], a, positive = a %in% c("var_K", "var_Z", "var_G",
                                                   "shape", "rate"))
  p <- lapply(p, as.double)
  structure(p, class = "ressel_prior")
}

#' @export
print.ressel_prior <- function(x, ...) {
  cat("Ressel priors\n")
  cat(sprintf("  K grand mean ~ normal(%g, variance %g)\n", x$mean_K, x$var_K))
  cat(sprintf("  Z grand mean ~ normal(%g, variance %g)\n", x$mean_Z, x$var_Z))
  cat(sprintf("  G grand mean ~ normal(%g, variance %g)\n", x$mean_G, x$var_G))
  cat(sprintf("  effect variances ~ inverse-gamma(shape %g, rate %g)\n",
              x$shape, x$rate))
  invisible(x)
}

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

# The two labels (no, yes) of a factor or character change or response
# column: its two levels, the second meaning "yes" (as in glm()). Declared
# levels count for a two-level factor even when only one is observed.
binary_labels <- function(x, col) {
  bad <- function(why) stop_arg("column '%s' must be logical, 0/1 or a two-level factor; %s",
                                col, why)
  lev <- if (is.factor(x) && nlevels(x) == 2L) levels(x) else
    levels(droplevels(factor(x)))
  if (length(lev) > 2L) bad(sprintf("it has %d levels", length(lev)))
  if (length(lev) < 2L)
    bad("it has a single value, so which value means 'yes' is unknown (make it a factor with both levels)")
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
  if (is.factor(x) || is.character(x))
    return(as.character(x) == binary_labels(x, col)[2])
  stop_arg("column '%s' must be logical, 0/1 or a two-level factor; it is of class %s",
           col, class(x)[1])
}

check_whole <- function(x, col, lowest) {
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

#' Describe a change-detection model
#'
#' Builds a model from the data frame of a change-detection experiment and
#' one formula per parameter family. The result holds the condition table,
#' the parameter layout and everything the native core needs to evaluate and
#' sample the model.
#'
#' @section Data:
#' `data` comes in one of two shapes:
#' \describe{
#'   \item{trial level}{one row per trial, with a column saying whether the
#'     trial had a change (`change`) and one saying whether a change was
#'     reported (`response`). Each may be logical, 0/1, or a factor (or
#'     character) with two levels of which the second means "yes" (as in
#'     [glm()]'s binomial family). The trials are aggregated into condition
#'     rows by every variable the formulas use plus the set size.}
#'   \item{counts}{one row per condition row with the four counts (columns
#'     named by `counts`). Rows with the same variables and set size are
#'     added up.}
#' }
#' Trial-level data are recognised by the presence of both the `change` and
#' the `response` column. Either shape gives the same model, with condition
#' rows sorted by the model's variables (in order of first appearance) and
#' then the set size.
#'
#' @section Formulas:
#' Each formula has a family on the left: `K` (capacity, in items), `Z`
#' (attention, logistic scale) or `G` (guessing, logistic scale). Every
#' family has a grand mean; the terms add effects to it. A family without a
#' formula has only its grand mean, except attention: without a `Z` formula
#' the model has no attention at all (every trial is attended), while
#' `Z ~ 1` gives attention with its grand mean only.
#'
#' A factor, character or logical column is an effect with one parameter per
#' observed value; a numeric column is a slope (one parameter multiplied by
#' the value); `a:b` of two factors is one effect with one parameter per
#' observed combination; `f:x` of a factor and a numeric column is one slope
#' per level of `f`. `a*b` expands as usual. A term that appears in several
#' formulas is one effect with the same levels in each family. Removing the
#' grand mean (`0 +`, `- 1`), offsets, functions of variables (`log(x)`,
#' `I(x^2)`) and interactions of more than two variables are errors.
#'
#' @section Model types:
#' In every condition row with set size \eqn{N}, capacity is clamped to
#' \eqn{k = \min(\max(K, 0), N)}{k = min(max(K, 0), N)},
#' \eqn{d = k/N} is the chance that the probed item is held,
#' \eqn{a = logistic(Z)} the chance of attending the trial (1 without
#' attention) and \eqn{g = logistic(G)} the chance of guessing "change".
#' An unattended trial is always a guess.
#' \describe{
#'   \item{`"single_probe"` (0)}{One item is probed. A change is detected if
#'     the probed item is held, otherwise guessed; a no-change trial is a
#'     false alarm only by guessing when the item is not held:
#'     \eqn{H = a d + (1-a) g + a (1-d) g},
#'     \eqn{F = (1-a) g + a (1-d) g}.}
#'   \item{`"whole_display"` (1)}{The whole display returns. Hits as in the
#'     single-probe type; on an attended no-change trial the observer guesses
#'     unless capacity exceeds the set size, in which case there is never a
#'     false alarm: \eqn{H = a d + (1-a) g + a (1-d) g},
#'     \eqn{F = (1-a) g + a \tilde g}{F = (1-a) g + a g'} with
#'     \eqn{\tilde g = 0}{g' = 0} when \eqn{K > N} and \eqn{g} otherwise.}
#'   \item{`"two_item"` (2)}{A change is detected when at least one of two
#'     given items is held, which happens with probability
#'     \eqn{q = 1 - (1 - k/N)(1 - k/(N-1))} (1 once \eqn{k > N-1}):
#'     \eqn{H = a q + (1-a) g + a (1-q) g}, false alarms as in the
#'     single-probe type. Needs set sizes of at least 2.}
#' }
#'
#' @section Shrinkage, fixed and centred terms:
#' By default the levels of every term in every family share a normal prior
#' about zero whose variance is estimated (integrated out against the
#' inverse-gamma prior of [ressel_prior()]): levels are shrunk towards each
#' other, as random effects are. `fixed = list(K = "condition")` removes
#' that prior for the named term in the named family: its levels get a flat
#' prior and are estimated without shrinkage, as fixed effects are (use it
#' for terms with few levels, such as an experimental condition); the
#' common shift of its levels is then tied down only by the grand mean's
#' prior, as with centring. `center = list(G = "participant")` shrinks the levels towards their own mean instead
#' of towards zero, so the prior says nothing about their common shift;
#' that shift is then tied down only by the grand mean's prior and by the
#' data through the sum of grand mean and levels, which makes the two
#' strongly correlated and slows the mixing of the chains. Use it sparingly.
#'
#' @section Covariance block:
#' `covariance = "participant"` gives the levels of that term in all the
#' families it enters a joint multivariate normal prior per level (a
#' participant's K, Z and G deviations are correlated) with an unknown
#' precision matrix that has a Wishart prior with identity scale and
#' `covariance_df` degrees of freedom. The block's prior replaces the
#' variance prior of those level blocks (they are marked fixed). The block's
#' means are held at zero (`covariance_mean = "zero"`, the default: the grand
#' means already carry the average) or estimated (`"free"`). The default
#' `covariance_df` is the block's dimension plus one, the smallest value for
#' which every correlation has a uniform prior on (-1, 1). It must exceed the
#' dimension minus one.
#'
#' @param data A data frame, at trial level or with counts (see Data).
#' @param ... Formulas, one per family: `K ~ ...`, `Z ~ ...`, `G ~ ...`.
#' @param type The model type: `"single_probe"`, `"whole_display"`,
#'   `"two_item"`, or its number 0, 1, 2 (see Model types).
#' @param prior A [ressel_prior()].
#' @param fixed,center Lists named by family of term labels to leave
#'   without shrinkage or to centre (see Shrinkage).
#' @param covariance A term (label or one-sided formula) whose levels form a
#'   covariance block across the families it enters, or `NULL`.
#' @param covariance_mean `"zero"` or `"free"`: the block means.
#' @param covariance_df Degrees of freedom of the block's Wishart prior;
#'   default the block dimension plus one.
#' @param set_size,change,response Column names of the set size and, at
#'   trial level, of the change and response indicators.
#' @param counts Column names of the four counts, named `hits`, `misses`,
#'   `falseAlarms`, `correctRejections`.
#' @return An object of class `ressel_model`. [parameter_table()] lists its
#'   parameters; [predicted()], [log_likelihood()] and [log_posterior()]
#'   evaluate it.
#' @examples
#' m <- ressel_model(change_detection, K ~ condition + participant,
#'                   Z ~ participant, G ~ participant,
#'                   fixed = list(K = "condition"))
#' m
#' head(parameter_table(m))
#' head(predicted(m, start_values(m, chains = 1, seed = 1)[[1]]))
#'
#' # a covariance block of the participant levels of K and G
#' ressel_model(change_detection, K ~ participant, G ~ participant,
#'              covariance = "participant")
#' @export
ressel_model <- function(data, ..., type = "single_probe",
                         prior = ressel_prior(), fixed = list(),
                         center = list(), covariance = NULL,
                         covariance_mean = c("zero", "free"),
                         covariance_df = NULL, set_size = "setSize",
                         change = "change", response = "response",
                         counts = c(hits = "hits", misses = "misses",
                                    falseAlarms = "falseAlarms",
                                    correctRejections = "correctRejections")) {
  call <- match.call()
  type <- resolve_type(type)
  if (!inherits(prior, "ressel_prior"))
    stop_arg("'prior' must be made by ressel_prior()")
  covariance_mean <- match.arg(covariance_mean)
  check_string(set_size, "set_size")
  check_string(change, "change")
  check_string(response, "response")
  if (!is.character(counts) || length(counts) != 4L ||
      !setequal(names(counts), count_names) || anyNA(counts))
    stop_arg("'counts' must be a character vector of four column names named %s",
             paste(count_names, collapse = ", "))
  counts <- counts[count_names]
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
  parsed <- parse_formulas(list(...), data, reserved)
  formula <- list(K = parsed$formula$K %||% (K ~ 1), Z = parsed$formula$Z,
                  G = parsed$formula$G %||% (G ~ 1))
  use_z <- !is.null(formula$Z)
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

  # Used columns: check, convert, aggregate.
  size <- data[[set_size]]
  if (anyNA(size)) stop_arg("column '%s' has missing values", set_size)
  size <- check_whole(size, set_size, 1L)
  if (type == 2L && any(size < 2L))
    stop_arg("column '%s': the two_item type needs set sizes of at least 2 (its capacity derivatives are undefined at set size 1)",
             set_size)
  used <- c(vars, if (shape == "trials") c(change, response) else counts)
  for (col in used)
    if (anyNA(data[[col]])) stop_arg("column '%s' has missing values", col)
  keys <- lapply(stats::setNames(vars, vars),
                 function(v) prepare_variable(data[[v]], v))
  keys[[set_size]] <- size
  codes <- lapply(keys, function(x)
    if (is.factor(x)) as.integer(x) else match(x, sort(unique(x))))
  key <- do.call(paste, c(unname(codes), sep = "\r"))
  first <- !duplicated(key)
  ord <- which(first)[do.call(order, lapply(codes, `[`, first))]
  row_of <- match(key, key[ord])
  n_rows <- length(ord)
  table <- as.data.frame(lapply(keys, `[`, ord), optional = TRUE,
                         stringsAsFactors = FALSE)
  names(table) <- names(keys)

  if (shape == "trials") {
    ch <- as_binary(data[[change]], change)
    re <- as_binary(data[[response]], response)
    tab <- function(sel) tabulate(row_of[sel], n_rows)
    table$hits <- tab(ch & re)
    table$misses <- tab(ch & !re)
    table$falseAlarms <- tab(!ch & re)
    table$correctRejections <- tab(!ch & !re)
    trials <- data[names(data) %in% c(vars, set_size, change, response)]
    trial_row <- row_of
  } else {
    for (k in count_names) {
      x <- check_whole(data[[counts[[k]]]], counts[[k]], 0L)
      table[[k]] <- as.integer(rowsum(as.double(x), row_of, reorder = TRUE)[, 1])
    }
    trials <- NULL
    trial_row <- NULL
  }
  rownames(table) <- NULL

  # Effect table, level index and weights.
  n_eff <- length(eff)
  designs <- lapply(eff, effect_design, table = table)
  effects <- data.frame(
    term = vapply(eff, `[[`, "", "term"),
    kind = vapply(designs, `[[`, "", "kind"),
    n_levels = vapply(designs, function(d) length(d$levels), 0L),
    stringsAsFactors = FALSE)
  for (fam in family_names)
    effects[[paste0("in_", fam)]] <- vapply(eff, function(e) fam %in% e$fam, TRUE)
  for (fam in family_names) effects[[paste0("fixed_", fam)]] <- logical(n_eff)
  for (fam in family_names) effects[[paste0("center_", fam)]] <- logical(n_eff)
  effects$key <- vapply(eff, `[[`, "", "key")
  effects <- apply_flags(fixed, "fixed", effects, use_z)
  effects <- apply_flags(center, "center", effects, use_z)

  cov_info <- NULL
  cov_effect <- NULL
  if (!is.null(covariance)) {
    j <- find_effect(covariance, effects, "covariance")
    fams <- family_names[c(effects$in_K[j], use_z && effects$in_Z[j],
                           effects$in_G[j])]
    if (length(fams) < 2L)
      stop_arg("'covariance': term '%s' enters only the %s family; a covariance block needs a term in at least two families",
               effects$term[j], fams)
    if (any(unlist(effects[j, paste0("center_", fams)])))
      stop_arg("'covariance': term '%s' is also centred; its covariance block replaces the variance prior, so drop it from 'center'",
               effects$term[j])
    d <- length(fams)
    if (is.null(covariance_df)) covariance_df <- d + 1
    check_number(covariance_df, "covariance_df")
    if (covariance_df <= d - 1)
      stop_arg("'covariance_df' must be greater than %d (the block dimension minus one) for a proper Wishart prior, not %s",
               d - 1L, format(covariance_df))
    for (fam in fams) effects[[paste0("fixed_", fam)]][j] <- TRUE
    cov_info <- list(term = effects$term[j], families = fams,
                     units = effects$n_levels[j], mean = covariance_mean,
                     df = as.double(covariance_df))
    cov_effect <- j
  } else if (!is.null(covariance_df)) {
    stop_arg("'covariance_df' is set but 'covariance' names no term")
  }
  effect_levels <- lapply(designs, `[[`, "levels")
  names(effect_levels) <- effects$term
  effects$key <- NULL

  level_index <- matrix(as.integer(unlist(lapply(designs, `[[`, "index"))),
                        n_rows, n_eff)
  effect_weight <- matrix(as.double(unlist(lapply(designs, `[[`, "weight"))),
                          n_rows, n_eff)
  run <- build_run(table, table[[set_size]], level_index, effect_weight,
                   effects, prior, use_z, type)
  parameters <- parameter_layout(run, effects, effect_levels)
  blocks <- if (!is.null(cov_effect))
    build_blocks(run, cov_effect, cov_info$families,
                 rep(covariance_mean == "free", length(cov_info$families)),
                 cov_info$df)

  structure(list(
    data = table,
    columns = if (shape == "trials")
      list(setSize = set_size, change = change, response = response) else
      c(list(setSize = set_size), as.list(counts)),
    shape = shape, trials = trials, trial_row = trial_row,
    formula = formula, type = type, type_name = type_names[type + 1L],
    prior = prior, effects = effects, effect_levels = effect_levels,
    parameters = parameters, covariance = cov_info, run = run,
    blocks = blocks, n_params = nrow(parameters), call = call),
    class = "ressel_model")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The parameter table from the run: grand means, then effect by effect the
# K, Z and G level blocks.
parameter_layout <- function(run, effects, effect_levels) {
  fams <- if (run$useZ) family_names else c("K", "G")
  rows <- list(data.frame(name = fams, family = fams, term = NA_character_,
                          level = NA_character_, stringsAsFactors = FALSE))
  counts <- list(K = run$levelsK, Z = run$levelsZ, G = run$levelsG)
  for (j in seq_len(nrow(effects))) {
    for (fam in family_names) {
      if (counts[[fam]][j] > 0L) {
        lev <- effect_levels[[j]]
        term <- effects$term[j]
        name <- if (effects$kind[j] == "slope") sprintf("%s[%s]", fam, term) else
          sprintf("%s[%s:%s]", fam, term, lev)
        rows[[length(rows) + 1L]] <- data.frame(
          name = name, family = fam, term = term, level = lev,
          stringsAsFactors = FALSE)
      }
    }
  }
  out <- do.call(rbind, rows)
  out$position <- seq_len(nrow(out))
  if (anyDuplicated(out$name))
    stop_arg("parameter names are not unique (%s); level labels containing ':' can cause this",
             out$name[anyDuplicated(out$name)])
  rownames(out) <- NULL
  out
}

#' The parameters of a model
#'
#' One row per element of the parameter vector, in the order the native core
#' lays it out: the grand means `K`, `Z` (with attention) and `G`, then term
#' by term the levels of each family the term enters.
#'
#' @param model A [ressel_model()].
#' @return A data frame with columns `name` (e.g. `K`,
#'   `K[participant:p07]`, `K[condition:participant:cued:p07]` for a factor
#'   interaction, `K[x]` for a slope, `K[participant:x:p07]` for a per-level
#'   slope), `family`, `term` (as [terms()] writes it; `NA` for grand means),
#'   `level` (the level label; the variable name for a slope; `NA` for grand
#'   means) and `position` (1-based).
#' @examples
#' m <- ressel_model(change_detection, K ~ condition, G ~ participant)
#' head(parameter_table(m))
#' @export
parameter_table <- function(model) {
  check_model(model)
  model$parameters
}

family_line <- function(model, fam) {
  e <- model$effects
  sel <- e[[paste0("in_", fam)]]
  if (!any(sel)) return(sprintf("%s ~ 1", fam))
  cov <- model$covariance
  lab <- vapply(which(sel), function(j) {
    flags <- c(if (e[[paste0("fixed_", fam)]][j] &&
                   !(!is.null(cov) && cov$term == e$term[j])) "fixed",
               if (e[[paste0("center_", fam)]][j]) "centred",
               if (!is.null(cov) && cov$term == e$term[j]) "covariance")
    size <- if (e$kind[j] == "slope") "slope" else
      if (e$kind[j] == "factor:slope") sprintf("%d slopes", e$n_levels[j]) else
        as.character(e$n_levels[j])
    sprintf("%s (%s%s)", e$term[j], size,
            if (length(flags)) paste0(", ", paste(flags, collapse = ", ")) else "")
  }, "")
  sprintf("%s ~ 1 + %s", fam, paste(lab, collapse = " + "))
}

#' @export
print.ressel_model <- function(x, ...) {
  sizes <- sort(unique(x$data[[x$columns$setSize]]))
  cat(sprintf("Ressel model, %s type (%d)\n", x$type_name, x$type))
  cat(sprintf("  %d condition rows, %d trials, set sizes %s\n", nrow(x$data),
              nobs.ressel_model(x), paste(sizes, collapse = ", ")))
  for (fam in family_names) {
    if (fam == "Z" && is.null(x$formula$Z)) {
      cat("  no attention parameter (every trial attended)\n")
      next
    }
    cat("  ", family_line(x, fam), "\n", sep = "")
  }
  cat(sprintf("  %d parameters\n", x$n_params))
  if (!is.null(x$covariance)) {
    cv <- x$covariance
    cat(sprintf("  covariance block: %s across %s, %d units, means %s, Wishart df %g\n",
                cv$term, paste(cv$families, collapse = ", "), cv$units,
                if (cv$mean == "zero") "held at 0" else "free", cv$df))
  }
  invisible(x)
}

#' Summary of a model
#'
#' @param object A [ressel_model()].
#' @param ... Unused.
#' @return An object of class `summary.ressel_model`: the effect table, the
#'   number of parameters per family, the condition rows and trials per set
#'   size, the prior and the covariance block.
#' @examples
#' summary(ressel_model(change_detection, K ~ condition + participant))
#' @export
summary.ressel_model <- function(object, ...) {
  d <- object$data
  size <- d[[object$columns$setSize]]
  n <- d$hits + d$misses + d$falseAlarms + d$correctRejections
  per_size <- data.frame(set_size = sort(unique(size)),
                         rows = as.vector(table(size)),
                         trials = as.vector(tapply(n, size, sum)))
  structure(list(
    type = object$type, type_name = object$type_name,
    rows = nrow(d), trials = sum(n), per_set_size = per_size,
    effects = object$effects,
    parameters = table(factor(object$parameters$family,
                              if (is.null(object$formula$Z)) c("K", "G") else
                                family_names)),
    prior = object$prior, covariance = object$covariance,
    formula = formula.ressel_model(object)),
    class = "summary.ressel_model")
}

#' @export
print.summary.ressel_model <- function(x, ...) {
  cat(sprintf("Ressel model, %s type (%d): %d condition rows, %d trials\n",
              x$type_name, x$type, x$rows, x$trials))
  for (f in x$formula) cat("  ", paste(deparse(f), collapse = ""), "\n", sep = "")
  cat("\nCondition rows and trials per set size:\n")
  print(x$per_set_size, row.names = FALSE)
  cat("\nEffects:\n")
  print(x$effects, row.names = FALSE)
  cat("\nParameters per family:\n")
  print(x$parameters)
  cat("\n")
  print(x$prior)
  if (!is.null(x$covariance)) {
    cv <- x$covariance
    cat(sprintf("Covariance block: %s across %s (%d units), means %s, Wishart df %g\n",
                cv$term, paste(cv$families, collapse = ", "), cv$units,
                cv$mean, cv$df))
  }
  invisible(x)
}

#' Number of trials of a model
#'
#' @param object A [ressel_model()].
#' @param ... Unused.
#' @return The number of trials in the condition table (the sum of all
#'   counts).
#' @examples
#' nobs(ressel_model(change_detection, K ~ 1))
#' @importFrom stats nobs
#' @export
nobs.ressel_model <- function(object, ...) {
  d <- object$data
  as.integer(sum(d$hits, d$misses, d$falseAlarms, d$correctRejections))
}

#' Formulas of a model
#'
#' @param x A [ressel_model()].
#' @param ... Unused.
#' @return A named list of the formulas of the families `K`, `Z` (only with
#'   attention) and `G`, families without a formula given as `~ 1`.
#' @examples
#' formula(ressel_model(change_detection, K ~ participant))
#' @importFrom stats formula
#' @export
formula.ressel_model <- function(x, ...) {
  Filter(Negate(is.null), x$formula)
}

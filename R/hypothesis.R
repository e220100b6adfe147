# Hypotheses about cell quantities written as text, answered from the
# posterior draws in the layout of brms's hypothesis().

#' Test hypotheses about cell quantities
#'
#' Generic; see [hypothesis.ressel_fit()]. The method for fits is also
#' registered for \pkg{brms}'s generic of the same name, so it works
#' whichever of the two packages is attached last.
#'
#' @param x An object, such as a `ressel_fit`.
#' @param ... Passed to methods.
#' @return See the method.
#' @examples
#' d <- droplevels(subset(change_detection, participant == "p01"))
#' fit <- ressel(d, K ~ condition, G ~ 1, chains = 2, iter = 1000, seed = 1)
#' hypothesis(fit, "cued - uncued > 0")
#' @export
hypothesis <- function(x, ...) UseMethod("hypothesis")

# Splits "a < b", "a = b", "l < a < u" into sides and operators.
split_hypothesis <- function(h) {
  s <- gsub("\\s+", " ", h)
  # mark every comparison operator (not ==, which is refused)
  if (grepl("==|!=", s))
    stop_arg("hypothesis '%s': write '=' for a point hypothesis ('==' and '!=' are not supported)", h)
  m <- gregexpr("<=|>=|<|>|=", s)[[1]]
  if (m[1] == -1L)
    stop_arg("hypothesis '%s' has no comparison: write it as 'a - b > 0', 'a = b' or 'l < a < u'", h)
  ops <- regmatches(s, list(m))[[1]]
  sides <- trimws(regmatches(s, list(m), invert = TRUE)[[1]])
  if (length(ops) > 2L || any(!nzchar(sides)))
    stop_arg("hypothesis '%s' must have one comparison ('a > b', 'a = b') or an interval ('l < a < u')", h)
  ops <- sub("=$", "", ops)
  ops[ops == ""] <- "="
  if (length(ops) == 2L && (any(ops == "=") || ops[1] != ops[2]))
    stop_arg("hypothesis '%s': an interval hypothesis reads 'l < a < u' or 'u > a > l'", h)
  list(sides = sides, ops = ops)
}

# Rewrites K[cued] into the backticked name `K[cued]` so that it parses.
quote_cells <- function(side) {
  gsub("\\b([KZG])\\[([^]]*)\\]", "`\\1[\\2]`", side, perl = TRUE)
}

# The draws of every name a hypothesis uses: bare cell labels for
# `family`, K[...] style labels for any family, and the family letters
# alone for the average over all condition rows. Without `by`, each label
# gives its own cells: those of the variables its levels belong to.
hypothesis_data <- function(fit, names, family, by, weights = "levels") {
  model <- fit$model
  have <- model_families(model)
  out <- list()
  cache <- list()
  for (nm in names) {
    if (nm %in% have) {
      out[[nm]] <- cell_matrix(fit, nm, character(), weights)$draws[, 1]
      next
    }
    fam <- family
    lab <- nm
    m <- regmatches(nm, regexec("^([KZG])\\[(.*)\\]$", nm))[[1]]
    if (length(m)) {
      fam <- m[2]
      lab <- m[3]
      if (!fam %in% have)
        stop_arg("'%s': the model has no attention (Z) family", nm)
    }
    b <- if (is.null(by)) guess_by(model, lab) else by
    key <- paste(c(fam, b), collapse = "\r")
    if (is.null(cache[[key]])) {
      cm <- cell_matrix(fit, fam, b, weights)
      cm$label <- if (length(b))
        do.call(paste, c(lapply(cm$cells[b], as.character), sep = ":")) else ""
      cache[[key]] <- cm
    }
    cm <- cache[[key]]
    j <- match(lab, cm$label)
    if (is.na(j))
      stop_arg("'%s' is not a cell of %s by %s (cells: %s)", nm, fam,
               if (length(b)) paste(b, collapse = ", ") else "nothing",
               paste(utils::head(cm$label, 12), collapse = ", "))
    out[[nm]] <- cm$draws[, j]
  }
  out
}

# The variables a hypothesis' labels belong to, when `by` is not given:
# the fewest model variables whose levels cover every bare label.
guess_by <- function(model, labels) {
  vars <- model_variables(model)
  parts <- unique(unlist(strsplit(labels, ":", fixed = TRUE)))
  if (!length(parts)) return(character())
  lev <- lapply(vars, function(v) unique(as.character(model$data[[v]])))
  hit <- vapply(lev, function(l) any(parts %in% l), TRUE)
  use <- vars[hit]
  missing <- setdiff(parts, unlist(lev[hit]))
  if (length(missing))
    stop_arg("'%s' is not a level of any variable of the model; give 'by' or write cells as K[level]",
             missing[1])
  use
}

#' @rdname hypothesis
#' @param hypothesis Character vector of hypotheses about cell quantities,
#'   such as `"cued - uncued > 0"`, `"K[cued] > 3"`, `"G[p01] = G[p02]"` or
#'   `"0.5 < cued - uncued < 1.5"` (see Details).
#' @param family The family of bare cell labels: `"K"` (capacity, items),
#'   `"Z"` or `"G"` (probabilities).
#' @param by The variables whose cells the labels name; by default the
#'   variables whose levels the labels are.
#' @param alpha Tail probability: intervals are central `1 - alpha`
#'   intervals for point hypotheses and `1 - 2 alpha` for directional ones,
#'   as in \pkg{brms}.
#' @param weights How a cell averages over the variables it does not name:
#'   `"levels"` (default) weighs their levels alike, as the marginal means
#'   of a balanced reference grid do, `"rows"` weighs every condition row
#'   alike (see [capacity()]).
#' @details Each hypothesis compares two expressions (`a > b`, `a < b`,
#'   `a = b`) or bounds one (`l < a < u`). The expressions are R code in
#'   the names of cells: a cell label alone (`cued`, a level of `by`;
#'   levels of several variables joined by `:` in the order of the model's
#'   variables and written in backticks, `` `uncued:p01` ``) is the cell's
#'   value of `family`, averaged over the variables it does not name (every
#'   level alike by default, so that on unbalanced data a condition
#'   difference compares the same mix of participants); `K[cued]`, `Z[...]`,
#'   `G[...]` name a family explicitly; `K`, `Z`, `G` alone are the average
#'   over every cell. The values are those of [capacity()]: `K` in
#'   items, `Z` and `G` as probabilities.
#'
#'   For `a > b` the estimate is the posterior of `a - b`, `Post.Prob` the
#'   posterior probability that it is positive and `Evid.Ratio` its odds; for
#'   `a < b` the same for negative. For an interval the estimate is `a` and
#'   `Post.Prob` the probability of the interval. Point hypotheses (`a = b`)
#'   get an interval but no probability: the posterior probability of a
#'   point is zero (use [bayes_factor()] to compare models).
#'
#'   A difference that the model fixes at zero (for instance two conditions
#'   of a family without a condition term) is zero in every draw: its
#'   `Post.Prob` and `Evid.Ratio` are `NA`, and the printout says so.
#' @return For a `ressel_fit`: an object of class `ressel_hypothesis`, a
#'   list with `hypothesis`, a data frame with one row per hypothesis and
#'   the columns of \pkg{brms}: `Hypothesis`, `Estimate`, `Est.Error`,
#'   `CI.Lower`, `CI.Upper`, `Evid.Ratio`, `Post.Prob` and `Star` (`"*"`
#'   when the interval excludes the hypothesised value, for points, or when
#'   `Post.Prob` exceeds `1 - alpha`), and `samples`, a data frame of the
#'   draws of every estimate.
#' @export
hypothesis.ressel_fit <- function(x, hypothesis, family = "K", by = NULL,
                                  alpha = 0.05, weights = "levels", ...) {
  check_fit(x, "x")
  no_dots(...)
  family <- check_family(family, x$model)
  weights <- check_weights(weights)
  if (!is.character(hypothesis) || !length(hypothesis) || anyNA(hypothesis))
    stop_arg("'hypothesis' must be text such as \"cued - uncued > 0\"")
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) ||
      alpha <= 0 || alpha >= 0.5)
    stop_arg("'alpha' must be a number between 0 and 0.5")
  parsed <- lapply(hypothesis, split_hypothesis)
  exprs <- lapply(parsed, function(p) lapply(p$sides, function(s) {
    e <- tryCatch(str2lang(quote_cells(s)), error = function(e)
      stop_arg("cannot read '%s' as an expression: %s", s, conditionMessage(e)))
    # R's ':' would make a sequence of two cells' draws, a silently wrong number
    if (":" %in% all.names(e))
      stop_arg("'hypothesis': '%s' joins names with ':' outside backticks; write a cell of several variables in backticks (`uncued:p01`) and a family's cell as Z[cued]", s)
    e
  }))
  have <- model_families(x$model)
  names_used <- unique(unlist(lapply(exprs, function(es)
    unlist(lapply(es, all.vars)))))
  if (!is.null(by)) by <- resolve_by(x$model, by, "by")
  vals <- hypothesis_data(x, names_used, family, by, weights)
  scale <- unlist(vals, use.names = FALSE)
  fixed <- logical(length(parsed))
  value <- function(e) {
    v <- eval(e, vals, baseenv())
    if (!is.numeric(v)) stop_arg("'%s' is not a number", deparse(e))
    n_draws <- length(vals[[1]] %||% 1)
    if (!length(v) %in% c(1L, n_draws))
      stop_arg("'hypothesis': '%s' gives %d values, neither one number nor one per draw",
               deparse(e), length(v))
    if (length(v) == 1L) v <- rep(v, n_draws)
    v
  }
  rows <- list()
  samples <- list()
  for (i in seq_along(parsed)) {
    p <- parsed[[i]]
    v <- lapply(exprs[[i]], value)
    n <- max(lengths(v))
    v <- lapply(v, function(z) rep_len(z, n))
    if (length(p$ops) == 1L) {
      est <- v[[1]] - v[[2]]
      point <- p$ops == "="
      # sides that the model makes equal: no evidence either way
      fixed[i] <- all(abs(est) <= equal_tolerance(scale))
      if (fixed[i]) est[] <- 0
      post <- if (point || fixed[i]) NA_real_ else
        if (p$ops == ">") mean(est > 0) else mean(est < 0)
      lev <- if (point) alpha else 2 * alpha
      ci <- stats::quantile(est, c(lev / 2, 1 - lev / 2), names = FALSE)
      star <- if (point) ci[1] > 0 || ci[2] < 0 else post > 1 - alpha
    } else {
      est <- v[[2]]
      lo <- if (p$ops[1] == "<") v[[1]] else v[[3]]
      hi <- if (p$ops[1] == "<") v[[3]] else v[[1]]
      post <- mean(est > lo & est < hi)
      ci <- stats::quantile(est, c(alpha, 1 - alpha), names = FALSE)
      star <- post > 1 - alpha
    }
    rows[[i]] <- data.frame(
      Hypothesis = hypothesis[i], Estimate = mean(est), Est.Error = stats::sd(est),
      CI.Lower = ci[1], CI.Upper = ci[2], Evid.Ratio = post / (1 - post),
      Post.Prob = post, Star = if (isTRUE(star)) "*" else "",
      stringsAsFactors = FALSE)
    samples[[paste0("H", i)]] <- est
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(list(hypothesis = out, samples = as.data.frame(samples),
                 alpha = alpha, family = family, by = by, fixed = fixed),
            class = "ressel_hypothesis")
}

# registered lazily for brms's generic as well
#' @rawNamespace S3method(brms::hypothesis, ressel_fit)
NULL

#' @export
print.ressel_hypothesis <- function(x, digits = 3, ...) {
  h <- x$hypothesis
  num <- vapply(h, is.numeric, TRUE)
  h[num] <- lapply(h[num], function(v)
    ifelse(is.na(v), "NA", sub("\\.$", "", formatC(v, digits = digits, format = "fg",
                                                  flag = "#"))))
  cat(sprintf("Hypotheses on cell values (%s%s):\n",
              if (x$family == "K") "bare labels: K in items" else
                sprintf("bare labels: %s as a probability", x$family),
              if (length(x$by)) paste0("; cells by ", paste(x$by, collapse = ", ")) else ""))
  print(h, row.names = FALSE)
  if (any(x$fixed))
    cat(strwrap(sprintf("Note: %s the model fixes at zero (it has no term that tells the two sides apart): the same in every draw, so no evidence either way (Post.Prob and Evid.Ratio NA).",
                        if (sum(x$fixed) == 1L) paste0("hypothesis ", which(x$fixed), " compares two values that") else
                          paste0("hypotheses ", paste(which(x$fixed), collapse = ", "), " compare values that")),
                exdent = 2), sep = "\n")
  cat(sprintf("---\n'CI': %g%% interval for point hypotheses (a = b), %g%% for one-sided ones.\n'*': the interval excludes the point, or Post.Prob exceeds %g.\n",
              100 * (1 - x$alpha), 100 * (1 - 2 * x$alpha), 1 - x$alpha))
  invisible(x)
}

#' @export
as.data.frame.ressel_hypothesis <- function(x, ...) x$hypothesis

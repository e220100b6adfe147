# The identified quantities a fit's summary leads with: per family, the
# marginal means of every term level on the natural scale (capacity in
# items, attention and guessing as probabilities), like emmeans tables.

# One table of every family's cells: the average over all condition rows,
# then per term the cells of its variables.
marginal_cells <- function(fit, prob = 0.9) {
  model <- fit$model
  fams <- if (model$run$useZ) family_names else c("K", "G")
  e <- model$effects
  out <- list()
  for (fam in fams) {
    terms <- e$term[e[[paste0("in_", fam)]]]
    sets <- c(list(character()), lapply(terms, function(t)
      vapply(strsplit(t, ":", fixed = TRUE)[[1]], clean_name, "")))
    labels <- c("(all rows)", terms)
    for (i in seq_along(sets)) {
      cd <- cell_draws(fit, fam, sets[[i]])
      s <- summary_table(cd$draws, prob)
      level <- if (length(sets[[i]]))
        do.call(paste, c(lapply(cd$cells[sets[[i]]], as.character), sep = ":")) else ""
      out[[length(out) + 1L]] <- data.frame(
        family = fam, term = labels[i], level = level,
        s[setdiff(names(s), c("variable", "median", "ess_tail"))],
        stringsAsFactors = FALSE, check.names = FALSE)
    }
  }
  res <- do.call(rbind, out)
  rownames(res) <- NULL
  res
}

family_titles <- c(K = "Capacity K (items)", Z = "Attention Z (probability)",
                   G = "Guessing G (probability)")

# Numbers to three significant digits, R-hat to two decimals and effective
# sample sizes as whole numbers.
format_cells <- function(tab, digits = 3) {
  out <- tab[setdiff(names(tab), "family")]
  for (v in names(out)) {
    x <- out[[v]]
    if (!is.numeric(x)) next
    out[[v]] <- if (v == "ess_bulk") sprintf("%.0f", x) else
      if (v == "rhat") sprintf("%.2f", x) else
        sub("\\.$", "", formatC(x, digits = digits, format = "fg", flag = "#"))
  }
  out$term <- format(out$term)
  out$level <- format(out$level)
  out
}

# Prints the cell tables family by family, at most `n` rows each.
print_cells <- function(tab, prob, n = 10, digits = 3) {
  shown_all <- TRUE
  for (fam in unique(tab$family)) {
    t <- tab[tab$family == fam, , drop = FALSE]
    cat(sprintf("%s, means by term level (%g%% intervals):\n",
                family_titles[[fam]], 100 * prob))
    more <- nrow(t) - n
    if (more > 0) t <- utils::head(t, n)
    print(format_cells(t, digits), row.names = FALSE, right = TRUE)
    if (more > 0) {
      shown_all <- FALSE
      cat(sprintf("  ... %d more row%s of %s\n", more, if (more > 1) "s" else "", fam))
    }
  }
  if (!shown_all)
    cat("Show every row with print(summary(fit), n = Inf).\n")
  invisible(tab)
}

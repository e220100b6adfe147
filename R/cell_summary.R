# The identified quantities a fit's summary leads with: per family, the
# marginal means of every term level on the natural scale (capacity in
# items, attention and guessing as probabilities), like emmeans tables.

# The cell sets of a family's summary: the average over all condition rows
# (no variables), then each term's variables; `labels` names them.
family_cell_sets <- function(model, fam) {
  terms <- model$effects$term[model$effects[[paste0("in_", fam)]]]
  list(labels = c("(all rows)", terms),
       sets = c(list(character()), lapply(terms, function(t)
         vapply(strsplit(t, ":", fixed = TRUE)[[1]], clean_name, ""))))
}

# One table of every family's cells: the average over all condition rows,
# then per term the cells of its variables.
marginal_cells <- function(fit, prob = 0.9) {
  model <- fit$model
  fams <- model_families(model)
  out <- list()
  for (fam in fams) {
    cs <- family_cell_sets(model, fam)
    sets <- cs$sets
    labels <- cs$labels
    for (i in seq_along(sets)) {
      cd <- cell_draws(fit, fam, sets[[i]])
      s <- summarise_array(cd$draws, prob, diagnostics = c("rhat", "ess_bulk"))
      level <- if (length(sets[[i]]))
        do.call(paste, c(lapply(cd$cells[sets[[i]]], as.character), sep = ":")) else ""
      out[[length(out) + 1L]] <- data.frame(
        family = fam, term = labels[i], level = level,
        s[setdiff(names(s), "variable")],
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
  # text columns flush left, headers included
  for (v in c("term", "level")) {
    out[[v]] <- format(out[[v]], width = nchar(v))
    names(out)[names(out) == v] <- formatC(v, width = -max(nchar(out[[v]])))
  }
  out
}

# Prints the cell tables family by family, at most `n` rows each; `more`
# is the call that shows every row.
print_cells <- function(tab, prob, n = 10, digits = 3, title = TRUE,
                        more = "print(summary(fit), n = Inf)") {
  shown_all <- TRUE
  for (fam in unique(tab$family)) {
    t <- tab[tab$family == fam, , drop = FALSE]
    cat(sprintf("%s by term level%s:\n", family_titles[[fam]],
                if (title) sprintf(" (%g%% intervals)", 100 * prob) else ""))
    left <- nrow(t) - n
    if (left > 0) t <- utils::head(t, n)
    print(format_cells(t, digits), row.names = FALSE, right = TRUE)
    if (left > 0) {
      shown_all <- FALSE
      cat(sprintf("  ... %d more row%s of %s\n", left, if (left > 1) "s" else "", fam))
    }
  }
  if (!shown_all) cat(sprintf("Every row: %s\n", more))
  invisible(tab)
}

# Reports the file-level call graph of the package's R files and its cycles.
# A file A depends on a file B when code in A names a top-level definition of
# B (a call, or a function or constant used as a value); names bound locally
# (arguments, local assignments) do not count, thanks to codetools. Exits
# with a non-zero status when any cycle is found.
#   Rscript tools/call_graph.R [R-directory] [--edges]
args <- commandArgs(TRUE)
show_edges <- "--edges" %in% args
args <- setdiff(args, "--edges")
dir <- if (length(args)) args[1] else {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(file), "..", "R")
}
files <- sort(list.files(dir, pattern = "[.][Rr]$", full.names = TRUE))
if (!length(files)) stop("no R files in ", dir)

assigned_name <- function(e) {
  if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=", "<<-") &&
      (is.name(e[[2]]) || is.character(e[[2]])))
    as.character(e[[2]]) else NA_character_
}

# The names an expression uses from outside: for a function, its globals;
# for anything else, every name in it.
used_names <- function(e) {
  if (is.call(e) && identical(e[[1]], as.name("function"))) {
    f <- eval(e, baseenv())
    g <- codetools::findGlobals(f, merge = FALSE)
    return(unique(c(g$functions, g$variables)))
  }
  if (is.call(e)) {
    parts <- as.list(e)[-1]
    return(unique(unlist(lapply(parts, function(p) if (is.language(p)) used_names(p)))))
  }
  if (is.name(e)) return(as.character(e))
  character()
}

exprs <- lapply(files, function(f) as.list(parse(f, keep.source = FALSE)))
names(exprs) <- basename(files)
defined <- lapply(exprs, function(es) unique(stats::na.omit(vapply(es, assigned_name, ""))))
owner <- stats::setNames(rep(names(defined), lengths(defined)), unlist(defined))
twice <- unique(names(owner)[duplicated(names(owner))])
if (length(twice)) message("defined in more than one file: ", paste(twice, collapse = ", "))

uses <- lapply(exprs, function(es) unique(unlist(lapply(es, function(e) {
  if (!is.na(assigned_name(e))) used_names(e[[3]]) else used_names(e)
}))))
edges <- do.call(rbind, lapply(names(uses), function(f) {
  to <- owner[intersect(uses[[f]], names(owner))]
  keep <- to != f
  if (!any(keep)) return(NULL)
  data.frame(from = f, to = unname(to[keep]), name = names(to)[keep],
             stringsAsFactors = FALSE)
}))
if (is.null(edges)) edges <- data.frame(from = character(), to = character(), name = character())

# Strongly connected components (Tarjan); every component of more than one
# file holds at least one cycle.
nodes <- names(exprs)
adj <- lapply(stats::setNames(nodes, nodes), function(n) unique(edges$to[edges$from == n]))
index <- stats::setNames(rep(NA_integer_, length(nodes)), nodes)
low <- index
on_stack <- stats::setNames(rep(FALSE, length(nodes)), nodes)
stack <- character()
counter <- 0L
components <- list()
visit <- function(v) {
  counter <<- counter + 1L
  index[v] <<- low[v] <<- counter
  stack <<- c(stack, v)
  on_stack[v] <<- TRUE
  for (w in adj[[v]]) {
    if (is.na(index[w])) {
      visit(w)
      low[v] <<- min(low[v], low[w])
    } else if (on_stack[w]) low[v] <<- min(low[v], index[w])
  }
  if (low[v] == index[v]) {
    at <- match(v, stack)
    comp <- stack[at:length(stack)]
    stack <<- stack[seq_len(at - 1L)]
    on_stack[comp] <<- FALSE
    if (length(comp) > 1L) components[[length(components) + 1L]] <<- sort(comp)
  }
}
for (v in nodes) if (is.na(index[v])) visit(v)

if (show_edges) {
  agg <- stats::aggregate(name ~ from + to, edges, function(x) paste(sort(x), collapse = ", "))
  for (i in seq_len(nrow(agg))) cat(agg$from[i], "->", agg$to[i], ":", agg$name[i], "\n")
}
cat(length(nodes), "files,", nrow(unique(edges[c("from", "to")])), "file-level edges\n")
if (!length(components)) {
  cat("no cycles\n")
} else {
  for (comp in components) {
    cat("cycle among:", paste(comp, collapse = ", "), "\n")
    inner <- edges[edges$from %in% comp & edges$to %in% comp, ]
    agg <- stats::aggregate(name ~ from + to, inner, function(x) paste(sort(x), collapse = ", "))
    for (i in seq_len(nrow(agg))) cat("  ", agg$from[i], "->", agg$to[i], ":", agg$name[i], "\n")
  }
  quit(status = 1)
}

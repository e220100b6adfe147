# The calls of the package's functions that the app's steps build and
# evaluate (the reproducing script holds the same calls): the step that maps
# the data checks the model it will build, the model step builds it.

# A family's formula, as a call, from its terms (vectors of column names):
# built with reformulate() from backticked names, never from typed text.
app_family_formula <- function(family, terms) {
  if (!length(terms))
    return(call("~", as.name(family), 1))
  # backslashes are escapes inside backticks: double them so that the name
  # read back is the column's name (names with backticks are refused on
  # reading the file)
  quoted <- function(v) paste0("`", gsub("\\", "\\\\", v, fixed = TRUE), "`")
  labels <- vapply(terms, function(v) paste(quoted(v), collapse = ":"), "")
  f <- stats::reformulate(labels, response = family)
  if (!identical(sort(all.vars(f[[3]])), sort(unique(unlist(terms)))))
    stop_arg("the column names %s cannot be used in a formula; rename them",
             paste0("'", unique(unlist(terms)), "'", collapse = ", "))
  as.call(as.list(f))
}

app_prior_defaults <- function() unlist(formals(ressel_prior))

# The call of ressel_model() for the mapped data: `terms` a list with K, Z
# and G (each a list of variable vectors), `attention` whether Z enters.
app_model_call <- function(roles, terms, attention, type, prior) {
  args <- list(quote(data))
  for (fam in family_names) {
    if (fam == "Z" && !attention) next
    args <- c(args, list(app_family_formula(fam, terms[[fam]])))
  }
  if (type != "single_probe") args$type <- type
  defaults <- app_prior_defaults()
  changed <- names(defaults)[!mapply(identical, as.list(as.double(prior[names(defaults)])),
                                     as.list(as.double(defaults)))]
  if (length(changed))
    args$prior <- as.call(c(list(as.name("ressel_prior")),
                            stats::setNames(as.list(as.double(prior[changed])),
                                            changed)))
  if (roles$set_size != "setSize") args$set_size <- roles$set_size
  if (identical(roles$shape, "counts")) {
    counts <- unlist(roles[count_names])
    if (!identical(unname(counts), count_names))
      args$counts <- as.call(c(list(as.name("c")), as.list(counts)))
  } else {
    if (roles$change != "change") args$change <- roles$change
    if (roles$response != "response") args$response <- roles$response
  }
  as.call(c(list(as.name("ressel_model")), args))
}

# Evaluates one of the app's calls as the script would: the package's
# functions and the given objects.
app_eval <- function(call, objects = list()) {
  eval(call, objects, asNamespace("Ressel"))
}

app_deparse <- function(call) {
  paste(deparse(call, width.cutoff = 500L), collapse = "\n")
}

#' Ressel: Bayesian hierarchical models of visual working memory capacity
#'
#' Fits a Bayesian hierarchical model to change-detection experiments. Each
#' condition row gives a set size and the counts of hits, misses, false
#' alarms and correct rejections, explained by capacity (K), attention (Z)
#' and guessing (G), each a grand mean plus effects of the experiment's
#' variables.
#'
#' Start with [ressel_model()], which describes a model from a data frame
#' and one formula per family; [parameter_table()] lists its parameters,
#' [start_values()] gives starting points, [predicted()],
#' [log_likelihood()] and [log_posterior()] evaluate it and [simulate()]
#' draws data from it. [ressel()] fits it with tuned chains (run wherever
#' [future::plan()] says); [summary()][summary.ressel_fit], [capacity()],
#' [attention()], [guessing()], [fitted()][fitted.ressel_fit],
#' [log_lik()] and the plot methods report the fit, and the draws come out
#' in the formats of the `posterior`, `coda` and `loo` packages.
#' [cell_contrasts()], [hypothesis()][hypothesis.ressel_fit] and
#' [rank_cells()] answer questions about cells on the natural scale;
#' [pp_check()][pp_check.ressel_fit] and `ressel(..., prior_only = TRUE)`
#' check the model against the data and the prior; [bayes_factor()],
#' [log_marginal_likelihood()] and [kfold()][kfold.ressel_fit] compare
#' models. The bundled [change_detection] data set is a simulated
#' experiment.
#'
#' The computations run in a C++ core. Its routines are reached with
#' `.Call(name, ..., PACKAGE = "Ressel")`; other packages can link to the raw
#' routines declared in the installed header `Ressel.h` through
#' `R_GetCCallable`.
#'
#' @keywords internal
#' @useDynLib Ressel, .registration = TRUE
#' @importFrom future plan
"_PACKAGE"

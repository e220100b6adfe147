# The help page of the native interface; the layouts themselves are in
# native.R.

#' The native interface (for developers)
#'
#' The package's C++ core is reached through `.Call` entry points that take
#' plain vectors in a fixed order. The R functions of the package never
#' call them directly: they go through one internal function,
#' `native_call()`, which puts named arguments in each entry point's order.
#' This page describes the layout for developers who want to call the core
#' themselves; users fit models with [ressel_model()] and [ressel()].
#'
#' @section Designs and parameters:
#' A design is a set of plain vectors: the counts and set size per row
#' (`hits`, `misses`, `falseAlarms`, `correctRejections`, `setSize`,
#' integers), an integer matrix `levelIndex` (rows by effects) saying which
#' level of each effect a row uses, a matching double matrix `effectWeight`,
#' and per effect the number of levels it has in each family (`levelsK`,
#' `levelsZ`, `levelsG`; 0 when the effect does not enter the family). The
#' parameter vector holds the grand means of K, Z (when `useZ` is 1) and G,
#' then, effect by effect, the K, Z and G levels (see [parameter_table()]).
#' Arguments are checked: a wrong type, length or level index is an R error
#' naming the argument.
#'
#' `modelType` 0 is the standard change-detection model (`"single_probe"`),
#' 1 stops false alarms on attended no-change trials once capacity exceeds
#' the set size (`"whole_display"`), and 2 detects a change whenever one of
#' two probed items is held (`"two_item"`). A count of zero never
#' contributes to the likelihood, so perfect rows (no misses, no false
#' alarms) stay informative at any capacity.
#'
#' @section Entry points:
#' \describe{
#'   \item{`RLogLikelihood`, `RPredictedProbabilities`}{the parameter vector
#'     and the design (counts, set size, `levelIndex`, `effectWeight`,
#'     `levelsK`, `levelsZ`, `levelsG`, `useZ`, `modelType`): the log
#'     likelihood, or the hit and false-alarm probability of every row.}
#'   \item{`RLogPosteriorNoCov`, `RgradLogPosteriorNoCov`}{the parameter
#'     vector and the 26 model arguments (the design plus the centring and
#'     fixed flags per effect and family and the prior's hyperparameters, in
#'     the order of a model's `run` field): the energy (the negative log
#'     posterior) and its gradient. The `WithCov` variants add a covariance
#'     block's state.}
#'   \item{`QV2_GibbsSamplerNoCov`, `QV2_GibbsSampler`}{a whole chain: the
#'     number of iterations, the starting vector, the model arguments, then
#'     the kernel (`stepSize`, `stepSizeRange`, `nLeapfrog`, `mass`),
#'     progress (`progressEvery`, `progressFun`, `progressEnv`) and run
#'     settings (`storePredicted`, `useMetropolis`, `proposalSd`, `thin`).
#'     They return the kept parameter vectors (one column per kept
#'     iteration), the log likelihood after every iteration and, on request,
#'     the predicted probabilities of every iteration. `QV2_GibbsSampler`
#'     adds covariance blocks whose precision matrices and means are drawn
#'     after every step.}
#'   \item{`RNutsSampler`}{the no-U-turn sampler with its native warmup, as
#'     [ressel()] runs it.}
#'   \item{`RConvergenceDiagnostics`}{R-hat, bulk and tail effective sample
#'     sizes as \pkg{posterior} defines them (`rhat()`, `ess_bulk()`,
#'     `ess_tail()`) of linear combinations of the variables of kept draws,
#'     optionally through the logistic function, read where the draws lie:
#'     the convergence check of [ressel()].}
#'   \item{`RCurvatureNoCov`, `RCurvatureWithCov`, `RWindowSchedule`,
#'     `RDualAveraging`, `RPooledMetric`}{pieces of the native warmup for the
#'     warmups run from R: curvature, metric windows, dual averaging, pooling.}
#' }
#'
#' @section Names:
#' The prefix `QV2_` is part of the names of the entry points that the
#' native interface has had since its first version, and keeps them
#' unchanged for code that calls them by name (`.Call` from R,
#' `R_GetCCallable()` from packages that link to Ressel): the two Gibbs
#' samplers, the single Metropolis and hybrid Monte Carlo steps, the
#' quadratic form and the Wishart and multivariate-normal draws with their
#' R wrappers. It marks no separate library. The other R wrappers begin
#' with `R` (`RLogLikelihood`, `RNutsSampler`), and variants with and
#' without covariance blocks end in `WithCov` and `NoCov`.
#'
#' @examples
#' # Arguments go by name through native_call(), which puts them in the
#' # entry point's order and names the samplers' results.
#' native_call <- Ressel:::native_call
#'
#' # one participant effect on K (3 levels), set sizes 3 and 6, no attention
#' design <- list(
#'   hits = c(28L, 20L, 29L, 22L, 30L, 25L),
#'   misses = c(2L, 10L, 1L, 8L, 0L, 5L),
#'   falseAlarms = c(3L, 8L, 2L, 6L, 1L, 5L),
#'   correctRejections = c(27L, 22L, 28L, 24L, 29L, 25L),
#'   setSize = c(3L, 6L, 3L, 6L, 3L, 6L),
#'   levelIndex = matrix(c(1L, 1L, 2L, 2L, 3L, 3L), ncol = 1),
#'   effectWeight = matrix(1, 6, 1), levelsK = 3L, levelsZ = 0L,
#'   levelsG = 0L, useZ = 0L, modelType = 0L)
#' native_call("RLogLikelihood",
#'             c(list(params = c(K = 2.2, G = 0, k1 = -0.5, k2 = 0, k3 = 0.5)),
#'               design))
#'
#' # a hybrid Monte Carlo chain on a model's argument run
#' d <- droplevels(subset(change_detection, participant %in% c("p01", "p02")))
#' m <- ressel_model(d, K ~ participant, G ~ 1)
#' n <- m$n_params
#' set.seed(1)
#' run <- native_call("QV2_GibbsSamplerNoCov", c(m$run, list(
#'   nIterations = 500L, startValues = start_values(m, chains = 1, seed = 1)[[1]],
#'   stepSize = 0.005, stepSizeRange = 0.005, nLeapfrog = 10L, mass = rep(1, n),
#'   progressEvery = 0L, progressFun = NULL, progressEnv = globalenv(),
#'   storePredicted = 0L, useMetropolis = 0L, proposalSd = rep(0.05, n),
#'   thin = 1L)))
#' dim(run$chain)                      # n parameters x 500 kept iterations
#' mean(diff(run$logLikTrace) != 0)    # share of accepted moves
#' rowMeans(run$chain[, -(1:250)])     # posterior means after a burn-in
#' @name ressel-native
#' @keywords internal
NULL

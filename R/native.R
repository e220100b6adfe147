# The only place that knows the native core's argument layouts. Everything
# else passes named lists; native_call() puts them in the entry point's
# order and unnames them at the .Call, so an argument cannot land in the
# wrong position unnoticed.

# The model arguments, in the core's order.
run_names <- c(
  "hits", "misses", "falseAlarms", "correctRejections", "setSize",
  "levelIndex", "effectWeight",
  "levelsK", "centerK", "fixedK", "levelsZ", "centerZ", "fixedZ",
  "levelsG", "centerG", "fixedG",
  "igShape", "igRate", "priorMeanK", "priorVarK", "priorMeanZ", "priorVarZ",
  "priorMeanG", "priorVarG", "useZ", "modelType")

# The subset the likelihood entry points take, in their relative order.
likelihood_run_names <- c(
  "hits", "misses", "falseAlarms", "correctRejections", "setSize",
  "levelIndex", "effectWeight", "levelsK", "levelsZ", "levelsG",
  "useZ", "modelType")

# How the samplers are told about covariance blocks, and the block state
# the posterior wrappers evaluate at.
block_names <- c("nCovBlocks", "blockUnits", "blockDims", "blockStart",
                 "blockMeanFree")
block_state_names <- c("blockPrecision", "blockMean", "blockUnits",
                       "blockDims", "blockStart")

# Kernel, progress and run settings of the two Gibbs samplers.
hmc_names <- c("stepSize", "stepSizeRange", "nLeapfrog", "mass")
progress_names <- c("progressEvery", "progressFun", "progressEnv")
run_tail_names <- c("storePredicted", "useMetropolis", "proposalSd", "thin")

# Every entry point's arguments in order.
native_layouts <- list(
  RLogLikelihood = c("params", likelihood_run_names),
  RPredictedProbabilities = c("params", likelihood_run_names),
  RLogPosteriorNoCov = c("params", run_names),
  RgradLogPosteriorNoCov = c("params", run_names),
  RLogPosteriorWithCov = c("params", run_names, block_state_names),
  RgradLogPosteriorWithCov = c("params", run_names, block_state_names),
  REnergyGradientNoCov = c("params", run_names, "fused", "reps"),
  REnergyGradientWithCov = c("params", run_names, block_state_names, "fused",
                             "reps"),
  QV2_GibbsSamplerNoCov = c("nIterations", "startValues", run_names,
                            hmc_names, progress_names, run_tail_names),
  QV2_GibbsSampler = c("nIterations", "startValues", block_names, run_names,
                       hmc_names, "wishartDf", progress_names,
                       run_tail_names),
  RNutsSampler = c("nWarmup", "nIterations", "startValues", run_names,
                   block_names, "wishartDf", "settings", progress_names),
  RBoundaryTrajectory = c("position", "momentum", run_names, "inverseMetric",
                          "stepSize", "nSteps", "boundaries"),
  RShiftMoves = c("x", run_names, "settings", "nSweeps"),
  RConvergenceDiagnostics = c("draws", "strides", "nVariables", "nIterations",
                              "nChains", "quantityStart", "quantityParam",
                              "quantityCoef", "quantityTransform", "tail"),

  RCurvatureNoCov = c("params", "steps", run_names),
  RCurvatureWithCov = c("params", "steps", run_names, block_state_names),
  RWindowSchedule = c("nWarmup", "initBuffer", "baseWindow", "termBuffer"),
  RDualAveraging = c("state", "acceptStat", "start", "factor", "target"),
  RPooledMetric = c("draws", "metrics"))

# The positional results of the Gibbs samplers, named.
gibbs_result_names <- list(
  QV2_GibbsSamplerNoCov = c("chain", "logLikTrace", "predictedTrace"),
  QV2_GibbsSampler = c("chain", "logLikTrace", "meanChain",
                       "precisionChains", "predictedTrace"))

#' Call a native entry point with named arguments
#'
#' `args` is a named list holding at least the entry point's arguments
#' (further entries, such as a design's own fields, are ignored); they are
#' put in the entry point's order and unnamed only here. The Gibbs
#' samplers' positional results come back named.
#' @noRd
native_call <- function(entry, args) {
  layout <- native_layouts[[entry]]
  if (is.null(layout)) stop(sprintf("no layout for the entry point '%s'", entry))
  missing <- setdiff(layout, names(args))
  if (length(missing))
    stop(sprintf("%s: missing argument%s %s", entry,
                 if (length(missing) > 1) "s" else "",
                 paste(missing, collapse = ", ")), call. = FALSE)
  res <- do.call(.Call, c(list(entry), unname(args[layout]),
                          list(PACKAGE = "Ressel")))
  if (!is.null(gibbs_result_names[[entry]]))
    names(res) <- gibbs_result_names[[entry]]
  res
}

# Builds the argument run from the condition table, the level index and
# weights, the effect table, the prior and the switches. Storage types are
# exactly those the wrappers check.
build_run <- function(table, set_size, level_index, effect_weight, effects,
                      prior, use_z, type) {
  n_eff <- nrow(effects)
  levels_of <- function(in_family) {
    as.integer(ifelse(in_family, effects$n_levels, 0L))
  }
  flag <- function(x) as.integer(x)
  level_index <- matrix(as.integer(level_index), nrow(table), n_eff)
  effect_weight <- matrix(as.double(effect_weight), nrow(table), n_eff)
  run <- list(
    hits = as.integer(table$hits),
    misses = as.integer(table$misses),
    falseAlarms = as.integer(table$falseAlarms),
    correctRejections = as.integer(table$correctRejections),
    setSize = as.integer(set_size),
    levelIndex = level_index,
    effectWeight = effect_weight,
    levelsK = levels_of(effects$in_K),
    centerK = flag(effects$center_K), fixedK = flag(effects$fixed_K),
    levelsZ = if (use_z) levels_of(effects$in_Z) else integer(n_eff),
    centerZ = flag(effects$center_Z), fixedZ = flag(effects$fixed_Z),
    levelsG = levels_of(effects$in_G),
    centerG = flag(effects$center_G), fixedG = flag(effects$fixed_G),
    igShape = as.double(prior$shape), igRate = as.double(prior$rate),
    priorMeanK = as.double(prior$mean_K), priorVarK = as.double(prior$var_K),
    priorMeanZ = as.double(prior$mean_Z), priorVarZ = as.double(prior$var_Z),
    priorMeanG = as.double(prior$mean_G), priorVarG = as.double(prior$var_G),
    useZ = as.integer(use_z), modelType = as.integer(type))
  stopifnot(identical(names(run), run_names))
  run
}

# 1-based first position of every effect's K, Z and G block (NA when the
# effect does not enter the family), following the core's walk.
block_starts <- function(run) {
  n_eff <- length(run$levelsK)
  s <- if (run$useZ) 4L else 3L
  starts <- matrix(NA_integer_, 3L, n_eff,
                   dimnames = list(family_names, NULL))
  counts <- rbind(run$levelsK, run$levelsZ, run$levelsG)
  for (j in seq_len(n_eff)) {
    for (f in 1:3) {
      if (counts[f, j] > 0L) {
        starts[f, j] <- s
        s <- s + counts[f, j]
      }
    }
  }
  starts
}

# The likelihood-flat shifts of a model, for the no-U-turn kernel's exact
# updates (src/samplers/nuts/shift_moves.h): an effect whose levels enter a
# family outside any covariance block, and of which every row uses one
# level with weight exactly 1, keeps every row's predictor when the grand
# mean moves by c and the levels by -c, so along that direction only the
# prior changes. One row per direction: the 1-based positions of the grand
# mean and of the block's first level, the block's count and its prior's
# kind (0 the integrated variance, 1 centred, 2 fixed, without prior).
shift_directions <- function(run, blocks = NULL) {
  starts <- block_starts(run)
  counts <- rbind(run$levelsK, run$levelsZ, run$levelsG)
  center <- rbind(run$centerK, run$centerZ, run$centerG) == 1L
  fixed <- rbind(run$fixedK, run$fixedZ, run$fixedG) == 1L
  grand <- c(1L, 2L, if (run$useZ) 3L else 2L)
  covered <- integer(0)
  if (!is.null(blocks) && blocks$nCovBlocks > 0L)
    for (d in seq_len(blocks$blockDims))
      covered <- c(covered, blocks$blockStart[1L, d] + seq_len(blocks$blockUnits))
  out <- matrix(integer(0), 0L, 4L,
                dimnames = list(NULL, c("grand_mean", "start", "count", "kind")))
  for (j in seq_len(ncol(starts))) {
    if (!all(run$effectWeight[, j] == 1)) next
    idx <- run$levelIndex[, j]
    for (f in 1:3) {
      n <- counts[f, j]
      if (is.na(starts[f, j]) || (f == 2L && !run$useZ) ||
          any(idx < 1L | idx > n)) next
      pos <- starts[f, j] + seq_len(n) - 1L
      if (any(pos %in% covered)) next
      kind <- if (fixed[f, j]) 2L else if (center[f, j]) 1L else 0L
      out <- rbind(out, c(grand[f], starts[f, j], n, kind))
    }
  }
  storage.mode(out) <- "integer"
  out
}

# The block run of a covariance term: one block whose components are the
# term's level blocks in the families it enters.
build_blocks <- function(run, effect, families, mean_free, df) {
  starts <- block_starts(run)[families, effect]
  d <- length(families)
  list(
    nCovBlocks = 1L,
    blockUnits = as.integer(run$levelsK[effect] + run$levelsZ[effect] +
                              run$levelsG[effect]) %/% d,
    blockDims = as.integer(d),
    blockStart = matrix(as.integer(starts - 1L), 1L, d),
    blockMeanFree = matrix(as.integer(mean_free), 1L, d),
    wishartDf = as.double(df))
}

# The block arguments of a sampler for a model without covariance blocks.
no_blocks <- list(nCovBlocks = 0L, blockUnits = integer(0),
                  blockDims = integer(0), blockStart = matrix(0L, 0, 0),
                  blockMeanFree = matrix(0L, 0, 0), wishartDf = 1)

# Calls a native entry point with the model's run and the named arguments
# in `...` (or the list `args`).
core_call <- function(model, entry, ..., args = list()) {
  native_call(entry, c(model$run, list(...), args))
}

# R-hat, bulk and tail ESS (a quantities x 3 matrix) of quantities of the
# kept draws, read where they lie: a fit's draws array (iteration x chain x
# variable) or the chains' results (each with draws variables x
# iterations). `terms` gives quantity q as the sum of coef times the
# variable `param` over its rows with quantity q, in order of q; `logistic`
# flags the quantities taken through the logistic function.
native_diagnostics <- function(x, terms, n_quantities, logistic = FALSE, tail = TRUE) {
  if (is.array(x) && length(dim(x)) == 3L) {
    d <- dim(x)
    view <- list(draws = list(x), strides = c(d[1] * d[2], 1, d[1]),
                 nVariables = d[3], nIterations = d[1], nChains = d[2])
  } else {
    d <- dim(x[[1]]$draws)
    view <- list(draws = lapply(x, `[[`, "draws"), strides = c(1, d[1], 0),
                 nVariables = d[1], nIterations = d[2], nChains = length(x))
  }
  o <- order(terms$quantity)
  out <- native_call("RConvergenceDiagnostics", c(view, list(
    quantityStart = c(0L, cumsum(tabulate(terms$quantity, n_quantities))),
    quantityParam = as.integer(terms$param[o] - 1L),
    quantityCoef = as.double(terms$coef[o]),
    quantityTransform = rep_len(as.integer(logistic), n_quantities),
    tail = as.integer(tail))))
  colnames(out) <- c("rhat", "ess_bulk", "ess_tail")
  out
}

# Block state of the energy and gradient with covariance blocks, at a given
# precision and mean (default: identity and zero).
block_state <- function(model, block_precision = NULL, block_mean = NULL) {
  b <- model$blocks
  d <- b$blockDims
  if (is.null(block_precision)) block_precision <- diag(d)
  if (is.list(block_precision)) block_precision <- block_precision[[1]]
  if (!is.numeric(block_precision) || !identical(dim(block_precision), c(d, d)) ||
      any(!is.finite(block_precision)))
    stop(sprintf("'block_precision' must be a finite %d x %d matrix", d, d),
         call. = FALSE)
  if (!isSymmetric(unname(block_precision)))
    stop_arg("'block_precision' must be symmetric (a precision matrix)")
  if (inherits(try(chol(block_precision), silent = TRUE), "try-error"))
    stop_arg("'block_precision' must be positive definite (a precision matrix)")
  if (is.null(block_mean)) block_mean <- numeric(d)
  if (!is.numeric(block_mean) || length(block_mean) != d ||
      any(!is.finite(block_mean)))
    stop(sprintf("'block_mean' must be %d finite number%s", d,
                 if (d > 1) "s" else ""), call. = FALSE)
  storage.mode(block_precision) <- "double"
  list(blockPrecision = list(block_precision),
       blockMean = matrix(as.double(block_mean), 1L, d),
       blockUnits = b$blockUnits, blockDims = b$blockDims,
       blockStart = b$blockStart)
}

.energy <- function(model, params, block_precision = NULL, block_mean = NULL) {
  if (is.null(model$blocks))
    return(core_call(model, "RLogPosteriorNoCov", params = params))
  core_call(model, "RLogPosteriorWithCov", params = params,
            args = block_state(model, block_precision, block_mean))
}

.gradient <- function(model, params, block_precision = NULL, block_mean = NULL) {
  if (is.null(model$blocks))
    return(core_call(model, "RgradLogPosteriorNoCov", params = params))
  core_call(model, "RgradLogPosteriorWithCov", params = params,
            args = block_state(model, block_precision, block_mean))
}

.loglik <- function(model, params) {
  core_call(model, "RLogLikelihood", params = params)
}

.predicted <- function(model, params) {
  core_call(model, "RPredictedProbabilities", params = params)
}

# The diagonal of the energy's Hessian by central differences of the
# gradient (steps per parameter), the block state as .gradient() has it.
.curvature <- function(model, params, steps) {
  args <- list(params = params, steps = as.double(steps))
  if (is.null(model$blocks)) return(core_call(model, "RCurvatureNoCov", args = args))
  core_call(model, "RCurvatureWithCov", args = c(args, block_state(model)))
}

# One run of the Gibbs sampler the model needs, with named kernel settings
# (defaults stand for the kernel not in use). Predictions are never stored.
gibbs_call <- function(model, n_iter, start, s, metropolis = FALSE,
                       progress_every = 0L, progress_fun = NULL) {
  n <- length(start)
  args <- list(
    nIterations = as.integer(n_iter), startValues = start,
    stepSize = as.double(if (is.null(s$step_size)) 0.1 else s$step_size),
    stepSizeRange = as.double(if (is.null(s$step_size_range)) 0 else s$step_size_range),
    nLeapfrog = as.integer(if (is.null(s$n_leapfrog)) 1L else s$n_leapfrog),
    mass = as.double(if (is.null(s$mass)) rep(1, n) else s$mass),
    progressEvery = as.integer(progress_every), progressFun = progress_fun,
    progressEnv = environment(),
    storePredicted = 0L, useMetropolis = as.integer(metropolis),
    proposalSd = as.double(if (is.null(s$proposal_sd)) rep(0.1, n) else s$proposal_sd),
    thin = as.integer(if (is.null(s$thin)) 1L else s$thin))
  if (is.null(model$blocks))
    return(core_call(model, "QV2_GibbsSamplerNoCov", args = args))
  core_call(model, "QV2_GibbsSampler", args = c(args, model$blocks))
}

# One run of the no-U-turn sampler (warmup and sampling), with its settings
# list as the native side names them.
nuts_call <- function(model, n_warmup, n_iter, start, settings,
                      progress_every = 0L, progress_fun = NULL) {
  core_call(model, "RNutsSampler", args = c(
    list(nWarmup = as.integer(n_warmup), nIterations = as.integer(n_iter),
         startValues = start, settings = settings,
         progressEvery = progress_every, progressFun = progress_fun,
         progressEnv = environment()),
    model$blocks %||% no_blocks))
}

# The slow windows of a warmup as the no-U-turn warmup schedules them: their
# last iterations (ends) and the first slow iteration (slow_start).
window_schedule <- function(warmup, init_buffer, window, term_buffer) {
  w <- native_call("RWindowSchedule", lapply(list(nWarmup = warmup, initBuffer = init_buffer,
    baseWindow = window, termBuffer = term_buffer), as.integer))
  list(ends = w$ends, slow_start = w$slowStart)
}

# The no-U-turn warmup's dual averaging of a log scale toward a target: a
# stage restarted at `start` (state NULL; mu = log(factor * start)), or one
# update with `accept`; state: mu, s_bar, x_bar, t, x (the next value), averaged.
dual_averaging_call <- function(state, target, accept = NULL, start = NULL, factor = 1) {
  out <- native_call("RDualAveraging", list(
    state = if (!is.null(state)) unname(state), acceptStat = as.double(accept),
    start = as.double(start), factor = as.double(factor), target = as.double(target)))
  names(out) <- c("mu", "s_bar", "x_bar", "t", "x", "averaged")
  out
}

# The pooled warmup's inverse metric from the chains' collected draws
# (parameters x draws each) and their own inverse metrics (see R/warmup.R).
pooled_metric_call <- function(draws, metrics)
  native_call("RPooledMetric", list(draws = draws, metrics = metrics))

# R-level accessors of what the run holds, so that nothing but this file
# reads the run.
n_rows <- function(model) length(model$run$hits)
row_set_size <- function(model) model$run$setSize
model_level_index <- function(model) model$run$levelIndex
model_effect_weight <- function(model) model$run$effectWeight
uses_attention <- function(model) model$run$useZ == 1L
# The model's families: K and G, with Z between them when it has attention.
model_families <- function(model) family_names[c(TRUE, uses_attention(model), TRUE)]
row_counts <- function(model) model$run[count_names]
# Levels per effect of each family, and whether each effect's family block
# is fixed (no shrinkage prior), as lists named K, Z, G.
family_levels <- function(model) {
  list(K = model$run$levelsK, Z = model$run$levelsZ, G = model$run$levelsG)
}
family_fixed <- function(model) {
  list(K = model$run$fixedK == 1L, Z = model$run$fixedZ == 1L,
       G = model$run$fixedG == 1L)
}
# The model restricted to some of its condition rows (same parameters).
row_subset_model <- function(model, rows) {
  run <- model$run
  for (nm in c("hits", "misses", "falseAlarms", "correctRejections", "setSize"))
    run[[nm]] <- run[[nm]][rows]
  run$levelIndex <- run$levelIndex[rows, , drop = FALSE]
  run$effectWeight <- run$effectWeight[rows, , drop = FALSE]
  model$run <- run
  model
}

# The model with the counts of the condition rows `drop` set to zero.
with_row_counts_zero <- function(model, drop) {
  for (k in count_names) model$run[[k]][drop] <- 0L
  model
}

# The model's likelihood-flat shifts as the no-U-turn sampler takes them
# (see shift_directions), or NULL when it has none.
model_shift_moves <- function(model) {
  d <- shift_directions(model$run, model$blocks)
  if (nrow(d)) d
}
# 1-based first position of every effect's family blocks (see block_starts).
model_block_starts <- function(model) block_starts(model$run)

# The model with the counts of the rows not in `keep` set to zero. Zero
# counts add nothing to the likelihood, so the left-out rows' own levels
# (a participant's, say) are drawn from their prior given everything else:
# the predictive distribution of a new level.
without_rows <- function(model, keep) {
  out <- with_row_counts_zero(model, !keep)
  for (k in count_names) out$data[[k]][!keep] <- 0L
  out
}

# The level blocks that the no-U-turn sampler updates one level at a time
# between its transitions (src/samplers/local_updates.h): every effect's
# block of at least 3 levels in the given families ("K", "Z", "G"), outside
# the covariance blocks, whose conditionals would need their normal term.
# A block's sweep costs about one pass over the rows per evaluation however
# few its levels; the levels of a two-level condition are well mixed by the
# trajectories (on the scaling design they cost half the sweep and bought
# nothing). "KZ": an effect's K and Z levels as pairs where both qualify.
# One row per block: the effect and the family (1 K, 2 Z, 3 G, 4 the K-Z
# pairs); NULL when none.
model_local_updates <- function(model, families) {
  run <- model$run
  counts <- rbind(run$levelsK, if (run$useZ) run$levelsZ else 0L * run$levelsZ,
                  run$levelsG)
  starts <- block_starts(run)
  covered <- integer(0)
  b <- model$blocks
  if (!is.null(b) && b$nCovBlocks > 0L)
    for (d in seq_len(b$blockDims))
      covered <- c(covered, b$blockStart[1L, d] + seq_len(b$blockUnits))
  free <- function(f, j) counts[f, j] >= 3L &&
    !any((starts[f, j] + seq_len(counts[f, j]) - 1L) %in% covered)
  pairs <- "KZ" %in% families  # K alone where Z does not qualify
  out <- NULL
  for (f in match(union(if (pairs) "K", setdiff(families, "KZ")), family_names))
    for (j in seq_len(ncol(counts)))
      if (free(f, j))
        out <- rbind(out, c(j, if (pairs && f == 1L && free(2L, j)) 4L else f))
  if (!is.null(out)) storage.mode(out) <- "integer"
  out
}

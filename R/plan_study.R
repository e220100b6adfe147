# Planning a study by simulation: data sets drawn for a design at assumed
# population values (or a fit's posterior), each fitted, and the precision,
# power, bias and coverage of the quantities of interest per design.

check_design_counts <- function(x, arg, min, what) {
  if (!is.numeric(x) || !length(x) || any(!is.finite(x)) || any(x != round(x)) ||
      any(x < min))
    stop_arg("'%s' must be whole numbers of at least %d (%s)", arg, min, what)
  sort(unique(as.integer(x)))
}

# The population a replicate is drawn from: the capacity of every
# condition (items), the grand attention and guessing (logistic scale) and
# the participants' standard deviations, from the arguments or from one
# posterior draw of a fit.
plan_population <- function(fit, draw, conditions, K, Z, G, sd, effect) {
  if (is.null(fit)) {
    shift <- if (length(conditions)) effect * seq(-0.5, 0.5, length.out = length(conditions))
    k <- K + (shift %||% 0)
    if (length(conditions)) names(k) <- conditions
    return(list(K = k, Z = Z, G = G, sd = sd))
  }
  cell <- function(fam, by) {
    cd <- cell_design(fit$model, by)
    p <- family_predictor(fit$model, fam, fit_draw(fit, draw))
    stats::setNames(as.vector(tapply(p, cd$cell, mean)), as.character(cd$cells[[by]]))
  }
  fams <- if (uses_attention(fit$model)) family_names else c("K", "G")
  per <- lapply(stats::setNames(fams, fams), function(f) cell(f, "participant"))
  list(K = if (length(conditions)) cell("K", "condition") else mean(per$K),
       Z = if ("Z" %in% fams) mean(per$Z), G = mean(per$G),
       sd = vapply(per, stats::sd, 0))
}

fit_draw <- function(fit, s) {
  a <- fit$draws
  i <- (s - 1L) %% dim(a)[1] + 1L
  ch <- (s - 1L) %/% dim(a)[1] + 1L
  a[i, ch, ]
}

# The design's model: every participant x condition x set size cell with
# half of its trials change trials.
plan_model <- function(n, trials, set_sizes, conditions, attention, type, prior) {
  grid <- expand.grid(setSize = set_sizes, condition = conditions %||% "all",
                      participant = sprintf("s%03d", seq_len(n)),
                      stringsAsFactors = FALSE)
  change <- trials %/% 2L
  grid$hits <- change
  grid$misses <- 0L
  grid$falseAlarms <- 0L
  grid$correctRejections <- trials - change
  forms <- list(if (length(conditions)) K ~ condition + participant else K ~ participant,
                if (attention) Z ~ participant, G ~ participant)
  if (!length(conditions)) grid$condition <- NULL
  do.call(ressel_model, c(list(grid), Filter(Negate(is.null), forms),
                          list(type = type, prior = prior)))
}

# The true parameter vector of one simulated study.
plan_params <- function(model, pop, conditions) {
  p <- stats::setNames(numeric(model$n_params), model$parameters$name)
  n <- length(unique(model$data$participant))
  p[["K"]] <- mean(pop$K)
  if (length(conditions))
    p[sprintf("K[condition:%s]", conditions)] <- pop$K[conditions] - mean(pop$K)
  fams <- intersect(c("K", "Z", "G"), unique(model$parameters$family))
  for (f in fams) {
    if (f != "K") p[[f]] <- pop[[f]]
    lev <- grep(sprintf("^%s\\[participant:", f), names(p))
    p[lev] <- stats::rnorm(n, 0, pop$sd[[f]])
  }
  p
}

# The quantities of interest of a design: capacity per condition and the
# difference of the last and the first condition, as draws (or, for the
# true parameters, as one row).
plan_quantities <- function(model, S, conditions) {
  by <- if (length(conditions)) "condition" else character()
  cd <- cell_design(model, by)
  k <- cell_means(model, "K", S, cd$cell, max(1L, nrow(cd$cells)))
  if (!length(conditions)) {
    colnames(k) <- "K"
    return(k)
  }
  k <- k[, match(conditions, as.character(cd$cells$condition)), drop = FALSE]
  colnames(k) <- sprintf("K[%s]", conditions)
  last <- length(conditions)
  d <- k[, last] - k[, 1]
  k <- cbind(k, d)
  colnames(k)[ncol(k)] <- sprintf("K[%s - %s]", conditions[last], conditions[1])
  k
}

# One replicate: simulate, fit, and compare each quantity's interval with
# the truth.
plan_replicate <- function(job, spec) {
  model <- spec$models[[as.character(job$participants)]][[as.character(job$trials)]]
  draw <- if (!is.null(spec$fit)) sample.int(prod(dim(spec$fit$draws)[1:2]), 1L)
  pop <- plan_population(spec$fit, draw, spec$conditions, spec$K, spec$Z, spec$G,
                         spec$sd, spec$effect)
  p <- plan_params(model, pop, spec$conditions)
  sim <- simulate.ressel_model(model, params = p)
  m <- plan_refit_model(model, sim)
  warned <- FALSE
  # a default fit's notes (a longer run, a divergence retry) are muffled
  # with its warnings; the warnings count as failed convergence
  f <- withCallingHandlers(
    do.call(ressel, c(list(m, seed = sample.int(.Machine$integer.max, 1L),
                           progress = FALSE), spec$args)),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    },
    message = function(m) invokeRestart("muffleMessage"))
  est <- plan_quantities(m, stack_draws(f$draws), spec$conditions)
  truth <- as.vector(plan_quantities(m, matrix(p, 1L, dimnames = list(NULL, names(p))),
                                     spec$conditions))
  b <- apply(est, 2L, stats::quantile, probs = interval_probs(spec$prob), names = FALSE)
  spec$tick(1L)
  data.frame(participants = job$participants, trials = job$trials,
             replicate = job$replicate, quantity = colnames(est),
             truth = truth, mean = colMeans(est), lower = b[1, ],
             upper = b[2, ], width = b[2, ] - b[1, ],
             excludes_zero = b[1, ] > 0 | b[2, ] < 0,
             covered = b[1, ] <= truth & truth <= b[2, ], converged = !warned,
             stringsAsFactors = FALSE, row.names = NULL)
}

# The simulated counts as the data of a model with the design's formulas.
plan_refit_model <- function(model, sim) {
  forms <- formula.ressel_model(model)
  do.call(ressel_model, c(list(sim), unname(forms),
                          list(type = model$type_name, prior = model$prior)))
}

#' Plan a study by simulation
#'
#' How many participants and trials does a study need? For each design of
#' `participants` x `trials`, data sets are simulated at assumed population
#' values (or at draws of a fitted model's posterior) with [simulate()],
#' each is fitted with [ressel()], and the quantities of interest (capacity
#' in each condition and the difference between the last and the first
#' condition) are compared with the values that generated the data.
#'
#' A simulated study has `participants` participants who each do `trials`
#' trials (half of them change trials) in every combination of condition
#' and set size. A participant's capacity is the condition's capacity plus
#' a participant deviation drawn from a normal with standard deviation
#' `sd["K"]` (items), and their attention and guessing the grand values
#' plus normal deviations with `sd["Z"]` and `sd["G"]` (logistic scale).
#' With `fit` given, every replicate takes one posterior draw of the fit
#' instead: its capacity per level of the fit's `condition` variable, its
#' grand attention and guessing, and the standard deviation of its
#' participants' values; the fit needs a `participant` variable.
#'
#' The replicates are futures (\pkg{future.apply}), each with its own
#' seed derived from `seed`, so the plan is reproducible under any
#' [future::plan()]; a progress bar (\pkg{progressr}) counts them.
#'
#' @param participants Numbers of participants to compare (each at least 2).
#' @param trials Numbers of trials per participant, condition and set size
#'   (each at least 2).
#' @param set_sizes The set sizes of every participant and condition.
#' @param conditions Names of the conditions (at least 2), or `NULL` for a
#'   design without conditions. With `fit`, default the levels of the
#'   fit's `condition` variable.
#' @param K,Z,G Capacity (items) averaged over the conditions (the
#'   conditions' capacities are spread evenly around it by `effect`: with
#'   two, `K - effect / 2` and `K + effect / 2`), grand attention and
#'   guessing (logistic scale); `Z = NULL` plans a model without attention.
#' @param effect The difference in capacity (items) between the last and
#'   the first condition; conditions between are spaced evenly.
#' @param sd The participants' standard deviations, named `K`, `Z`, `G`.
#' @param fit Optionally a `ressel_fit` whose posterior gives the
#'   population values instead.
#' @param replicates Simulated studies per design.
#' @param type The model type, as in [ressel_model()]; with `fit`, default
#'   the fit's type.
#' @param prior The prior of the fits, a [ressel_prior()].
#' @param prob Probability of the intervals (default 0.9).
#' @param seed A whole number that makes the plan reproducible, which then
#'   leaves your own random stream as it was; `NULL` (default) takes the
#'   plan's seed from your stream (one draw) and prints it.
#' @param progress Show a progress bar over the replicates.
#' @param ... Arguments of [ressel()] for the fits (by default its
#'   defaults), such as `chains` or `iter`.
#' @return An object of class `ressel_plan`: a list with `summary` (a data
#'   frame per design and quantity: `participants`, `trials`, `quantity`,
#'   `replicates`, `width` (mean width of the `prob` interval), `power` (the
#'   share of intervals that exclude zero), `bias` (mean of the posterior
#'   mean less the truth), `rmse`, `coverage` (the share of intervals that
#'   hold the truth) and `converged` (the share of fits without a
#'   convergence warning)), `replicates` (one row per replicate and
#'   quantity), `prob` and `time` (seconds). `plot()` draws the interval
#'   width against the number of participants, one line per number of
#'   trials.
#' @examples
#' plan <- plan_study(participants = c(4, 8), trials = 10, set_sizes = c(3, 6),
#'                    conditions = c("uncued", "cued"), effect = 0.8,
#'                    replicates = 2, seed = 1, chains = 2, iter = 500)
#' plan
#' plot(plan)
#' @export
plan_study <- function(participants, trials, set_sizes = c(2, 4, 6, 8),
                       conditions = c("a", "b"), K = 3, Z = 2, G = 0, effect = 0.5,
                       sd = c(K = 0.8, Z = 0.6, G = 0.6), fit = NULL,
                       replicates = 100, type = "single_probe",
                       prior = ressel_prior(), prob = 0.9, seed = NULL,
                       progress = interactive(), ...) {
  participants <- check_design_counts(participants, "participants", 2L,
                                      "participants per study")
  trials <- check_design_counts(trials, "trials", 2L,
                                "trials per participant, condition and set size")
  set_sizes <- check_design_counts(set_sizes, "set_sizes", 1L, "items in a display")
  replicates <- check_whole_number(replicates, "replicates", 1L)
  prob <- check_prob(prob)
  seed <- check_seed(seed)
  check_flag(progress, "progress")
  if (!is.null(fit)) {
    check_fit(fit, "fit")
    if (!"participant" %in% model_variables(fit$model))
      stop_arg("'fit' needs a 'participant' variable to give the participants' spread")
    has_cond <- "condition" %in% family_variables(fit$model, "K")
    if (missing(conditions)) conditions <- if (has_cond) unique(as.character(fit$model$data$condition))
    if (length(conditions) && (!has_cond || !setequal(conditions, unique(as.character(fit$model$data$condition)))))
      stop_arg("'conditions' must be the levels of the fit's 'condition' variable (a capacity term), or NULL")
    Z <- if (uses_attention(fit$model)) 0 else NULL
  } else {
    for (a in c("K", "G", "effect")) check_number(get(a), a)
    if (!is.null(Z)) check_number(Z, "Z")
    if (!is.numeric(sd) || any(!c("K", "G", if (!is.null(Z)) "Z") %in% names(sd)) ||
        any(!is.finite(sd[c("K", "G", if (!is.null(Z)) "Z")])) || any(sd < 0))
      stop_arg("'sd' must give non-negative standard deviations named %s",
               paste0('"', c("K", if (!is.null(Z)) "Z", "G"), '"', collapse = ", "))
  }
  if (!is.null(conditions)) {
    conditions <- as.character(conditions)
    if (length(conditions) < 2L || anyNA(conditions) || anyDuplicated(conditions))
      stop_arg("'conditions' must be NULL or at least 2 distinct names")
  }
  if (!inherits(prior, "ressel_prior")) stop_arg("'prior' must be a ressel_prior()")
  # a fit's population values hold for its own task format
  if (!is.null(fit) && missing(type)) type <- fit$model$type_name
  type_name <- type_names[resolve_type(type) + 1L]
  models <- lapply(stats::setNames(participants, participants), function(n)
    lapply(stats::setNames(trials, trials), function(t)
      plan_model(n, t, set_sizes, conditions, !is.null(Z), type_name, prior)))
  jobs <- expand.grid(replicate = seq_len(replicates), trials = trials,
                      participants = participants)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  spec <- list(models = models, fit = fit, conditions = conditions, K = K, Z = Z,
               G = G, sd = sd, effect = effect, prob = prob, args = list(...),
               tick = no_tick)
  restore <- keep_rng()
  on.exit(restore())
  start <- proc.time()[["elapsed"]]
  run <- function() future.apply::future_lapply(
    split(jobs, seq_len(nrow(jobs))), plan_replicate, spec = spec, future.seed = seed)
  res <- if (progress) {
    progressr::with_progress({
      p <- progressr::progressor(steps = nrow(jobs))
      spec$tick <- progress_tick(p)
      run()
    }, enable = TRUE)
  } else run()
  reps <- do.call(rbind, res)
  rownames(reps) <- NULL
  structure(list(summary = plan_summary(reps), replicates = reps, prob = prob,
                 seed = seed, time = proc.time()[["elapsed"]] - start),
            class = "ressel_plan")
}

plan_summary <- function(reps) {
  key <- interaction(reps$participants, reps$trials, reps$quantity, drop = TRUE,
                     lex.order = TRUE)
  out <- do.call(rbind, lapply(split(reps, key), function(r) data.frame(
    participants = r$participants[1], trials = r$trials[1], quantity = r$quantity[1],
    replicates = nrow(r), width = mean(r$width), power = mean(r$excludes_zero),
    bias = mean(r$mean - r$truth), rmse = sqrt(mean((r$mean - r$truth)^2)),
    coverage = mean(r$covered), converged = mean(r$converged),
    stringsAsFactors = FALSE)))
  out <- out[order(match(out$quantity, unique(reps$quantity)), out$trials,
                   out$participants), , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' @export
print.ressel_plan <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat(sprintf("Study plan: %d simulated studies in %.1f s (seed %s); %g%% intervals\n",
              length(unique(paste(x$replicates$participants, x$replicates$trials,
                                  x$replicates$replicate))),
              x$time, format(x$seed), 100 * x$prob))
  tab <- format_columns(x$summary, digits)
  names(tab)[match(c("participants", "replicates"), names(tab))] <- c("n", "reps")
  print(tab, row.names = FALSE, right = TRUE)
  cat(strwrap("n: participants; width: mean interval width; power: share of intervals excluding 0; coverage: share holding the truth; converged: share of fits without a convergence warning"),
      sep = "\n")
  invisible(x)
}

#' @export
plot.ressel_plan <- function(x, ...) {
  no_dots(...)
  s <- x$summary
  s$trials <- factor(s$trials)
  s$quantity <- factor(s$quantity, unique(s$quantity))
  ggplot2::ggplot(s, ggplot2::aes(x = .data$participants, y = .data$width,
                                  colour = .data$trials, group = .data$trials)) +
    ggplot2::geom_line() + ggplot2::geom_point() +
    ggplot2::facet_wrap(ggplot2::vars(.data$quantity), scales = "free_y") +
    ggplot2::scale_x_continuous(breaks = sort(unique(s$participants))) +
    ggplot2::labs(x = "participants", y = sprintf("mean width of the %g%% interval", 100 * x$prob),
                  colour = "trials per cell") +
    ggplot2::theme_bw() + ggplot2::theme(legend.position = "top")
}

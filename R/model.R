# Describing a model: ressel_model() in its steps (read the data, build the
# effects, the covariance block) and the model object's constructor.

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
#'     reported (`response`). Each may be logical, 0/1, or labels: a factor
#'     or character column whose values say what they mean (`"change"` and
#'     `"same"`, `"yes"` and `"no"`, `"different"` and `"same"`, ...) is read
#'     so in any order; any other two-level factor has its second level mean
#'     "yes" (as in [glm()]'s binomial family); any other character column
#'     is an error. The trials are aggregated into condition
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
#' the value; a whole-number column with more than two values, such as a
#' numeric participant id, gives a message saying so: make it a factor in
#' `data` for one level per value; a slope column with the same value in
#' every condition row is an error); `a:b` of two factors is one effect with one parameter per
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
#' prior, as with centring. A fixed term's flat prior needs information
#' from the data in every level: a level without trials, a fixed capacity
#' level whose rows have no misses (or no hits), or a fixed guessing level
#' whose rows have no false alarms (or no correct rejections) would have an
#' improper posterior, and is an error. `center = list(G = "participant")` shrinks the levels towards their own mean instead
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
#' @return An object of class `ressel_model` (its fields are listed in
#'   [ressel_model-class]). [parameter_table()] lists its parameters; [predicted()], [log_likelihood()] and [log_posterior()]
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
  covariance_mean <- check_choice(covariance_mean, c("zero", "free"),
                                  "covariance_mean")
  check_string(set_size, "set_size")
  check_string(change, "change")
  check_string(response, "response")
  if (!is.character(counts) || length(counts) != 4L ||
      !setequal(names(counts), count_names) || anyNA(counts))
    stop_arg("'counts' must be a character vector of four column names named %s",
             paste(count_names, collapse = ", "))
  counts <- counts[count_names]
  check_roles(set_size, change, response, counts)
  input <- read_data(data, list(...), type, set_size, change, response, counts)
  eff <- build_effects(input$effects, input$table, fixed, center, input$use_z)
  cov <- covariance_block(eff$effects, covariance, covariance_mean,
                          covariance_df, input$use_z)
  new_ressel_model(
    table = input$table, columns = input$columns, shape = input$shape,
    trials = input$trials, trial_row = input$trial_row,
    count_rows = input$count_rows, formula = input$formula, type = type, prior = prior,
    effects = cov$effects, effect_levels = eff$effect_levels,
    level_index = eff$level_index, effect_weight = eff$effect_weight,
    covariance = cov$info, covariance_effect = cov$effect, call = call)
}

# Step 2: the effect table with its fixed and centred flags, each effect's
# levels, and the level index and weights of every condition row.
build_effects <- function(eff, table, fixed, center, use_z) {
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
  check_information(effects, designs, table)
  effect_levels <- lapply(designs, `[[`, "levels")
  names(effect_levels) <- effects$term
  n <- nrow(table)
  list(effects = effects, effect_levels = effect_levels,
       level_index = matrix(as.integer(unlist(lapply(designs, `[[`, "index"))),
                            n, n_eff),
       effect_weight = matrix(as.double(unlist(lapply(designs, `[[`, "weight"))),
                              n, n_eff))
}

# Terms the data say nothing about. A slope with the same value in every
# condition row only repeats the grand mean. A fixed term has a flat prior,
# so a level without information, or whose rows push its capacity past the
# clamps (no misses, or no hits) or its guessing to 0 or 1 (no false alarms,
# or no correct rejections), has an improper posterior: its chain drifts off.
check_information <- function(effects, designs, table) {
  trials <- table$hits + table$misses + table$falseAlarms + table$correctRejections
  for (j in seq_along(designs)) {
    d <- designs[[j]]
    term <- effects$term[j]
    w <- d$weight[trials > 0]
    if (d$kind == "slope" && length(w) && all(w == w[1]))
      stop_arg("term '%s': column '%s' is %s in every condition row, so its slope %s; drop the term",
               term, d$levels, format(w[1]),
               if (w[1] == 0) "has no information" else "only repeats the grand mean")
    fixed <- family_names[unlist(effects[j, paste0("fixed_", family_names)])]
    if (!length(fixed)) next
    improper <- function(level, why)
      stop_arg("fixed term '%s' of %s: %s, so the posterior of its flat prior is improper (the chain would drift off); leave the term out of 'fixed' (its levels are then shrunk) or drop it",
               term, fam, if (d$kind == "slope") why else sprintf("level '%s' %s", level, why))
    n_lev <- if (d$kind == "slope") 1L else length(d$levels)
    lev <- factor(d$index, seq_len(n_lev))
    informative <- trials > 0 & d$weight != 0
    sums <- function(x) as.vector(tapply(x[informative], lev[informative], sum))
    tot <- lapply(table[count_names], sums)
    for (fam in fixed) {
      for (l in seq_len(n_lev)) {
        label <- d$levels[l]
        if (is.na(tot$hits[l]))
          improper(label, "has no condition row with trials (and a non-zero value)")
        if (!d$kind %in% c("factor", "factor:factor")) next
        change <- tot$hits[l] + tot$misses[l]
        same <- tot$falseAlarms[l] + tot$correctRejections[l]
        if (fam == "K" && change > 0 && tot$misses[l] == 0)
          improper(label, "has no misses (every change detected)")
        if (fam == "K" && change > 0 && tot$hits[l] == 0)
          improper(label, "has no hits")
        if (fam == "G" && same > 0 && tot$falseAlarms[l] == 0)
          improper(label, "has no false alarms")
        if (fam == "G" && same > 0 && tot$correctRejections[l] == 0)
          improper(label, "has no correct rejections")
      }
    }
  }
}

# Step 3: the covariance block of a term, whose levels in the families it
# enters get a joint prior (they are then marked fixed). Drops the effect
# table's matching key.
covariance_block <- function(effects, covariance, covariance_mean,
                             covariance_df, use_z) {
  info <- NULL
  effect <- NULL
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
    info <- list(term = effects$term[j], families = fams,
                 units = effects$n_levels[j], mean = covariance_mean,
                 df = as.double(covariance_df))
    effect <- j
  } else if (!is.null(covariance_df)) {
    stop_arg("'covariance_df' is set but 'covariance' names no term")
  }
  effects$key <- NULL
  list(effects = effects, info = info, effect = effect)
}

#' The model object of Ressel
#'
#' [ressel_model()] returns an object of class `ressel_model`, built only by
#' the internal constructor `new_ressel_model()`. It is a list with these
#' fields:
#' \describe{
#'   \item{`data`}{the condition table: one row per combination of the
#'     model's variables and the set size (factors for factor terms, numbers
#'     for slopes, the set size column under its own name) with the counts
#'     `hits`, `misses`, `falseAlarms` and `correctRejections`.}
#'   \item{`columns`}{the input's column names: `setSize` and, at trial
#'     level, `change` and `response`, or else the four count columns.}
#'   \item{`shape`}{`"trials"` or `"counts"`, the input's shape.}
#'   \item{`trials`, `trial_row`}{at trial level, the used columns of the
#'     trials and the condition row of every trial; `NULL` for counts.}
#'   \item{`count_rows`}{with counts, the input's rows: the condition `row`
#'     each belongs to and its four counts (named as in the condition
#'     table); `NULL` at trial level.}
#'   \item{`formula`}{the formulas of `K`, `Z` (`NULL` without attention)
#'     and `G`.}
#'   \item{`type`, `type_name`}{the model type, as 0, 1, 2 and by name.}
#'   \item{`prior`}{the [ressel_prior()].}
#'   \item{`effects`}{the effect table: one row per term with its `term`,
#'     `kind` (`"factor"`, `"slope"`, `"factor:factor"`, `"factor:slope"`),
#'     `n_levels`, and per family `in_K`, `fixed_K`, `center_K` (and Z, G).}
#'   \item{`effect_levels`}{per effect, its level labels.}
#'   \item{`parameters`}{the parameter table ([parameter_table()]).}
#'   \item{`covariance`}{the covariance block (`term`, `families`, `units`,
#'     `mean`, `df`), or `NULL`.}
#'   \item{`run`, `blocks`}{the native core's model and block arguments;
#'     only the package's interface to the core reads them.}
#'   \item{`n_params`}{the number of parameters.}
#'   \item{`call`}{the call of [ressel_model()].}
#' }
#' @name ressel_model-class
#' @seealso [ressel_model()], [parameter_table()]
#' @keywords internal
NULL

new_ressel_model <- function(table, columns, shape, trials, trial_row,
                             count_rows,
                             formula, type, prior, effects, effect_levels,
                             level_index, effect_weight, covariance,
                             covariance_effect, call) {
  use_z <- !is.null(formula$Z)
  run <- build_run(table, table[[columns$setSize]], level_index,
                   effect_weight, effects, prior, use_z, type)
  model <- structure(list(
    data = table, columns = columns, shape = shape, trials = trials,
    trial_row = trial_row, count_rows = count_rows, formula = formula, type = type,
    type_name = type_names[type + 1L], prior = prior, effects = effects,
    effect_levels = effect_levels, parameters = NULL,
    covariance = covariance, run = run,
    blocks = if (!is.null(covariance_effect))
      build_blocks(run, covariance_effect, covariance$families,
                   rep(covariance$mean == "free", length(covariance$families)),
                   covariance$df),
    n_params = NA_integer_, call = call),
    class = "ressel_model")
  model$parameters <- parameter_layout(model)
  model$n_params <- nrow(model$parameters)
  model
}

# The parameter table in the core's layout: grand means, then effect by
# effect the K, Z and G level blocks.
parameter_layout <- function(model) {
  effects <- model$effects
  fams <- model_families(model)
  rows <- list(data.frame(name = fams, family = fams, term = NA_character_,
                          level = NA_character_, stringsAsFactors = FALSE))
  counts <- family_levels(model)
  for (j in seq_len(nrow(effects))) {
    for (fam in family_names) {
      if (counts[[fam]][j] > 0L) {
        lev <- model$effect_levels[[j]]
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

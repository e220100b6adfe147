#' A simulated change-detection experiment
#'
#' Trial-level data of a simulated experiment: 30 participants saw displays
#' of 2 to 8 items in two conditions (a spatial cue before the display or
#' none) and reported whether the probed item had changed. Every participant
#' did 24 change and 24 no-change trials per set size and condition.
#'
#' The responses were drawn from the single-probe model
#' `ressel_model(change_detection, K ~ condition + participant,
#' Z ~ participant, G ~ participant)` at known parameter values, which are
#' kept as the attribute `truth`: a named vector in the layout of that model
#' (names as in [parameter_table()]). The script that made the data is
#' `data-raw/change_detection.R` in the package sources.
#'
#' @format A data frame with 20160 rows and 6 columns:
#' \describe{
#'   \item{participant}{factor, `p01` to `p30`}
#'   \item{condition}{factor, `uncued` or `cued`}
#'   \item{setSize}{integer, 2 to 8}
#'   \item{trial}{integer, the trial's number within its participant}
#'   \item{change}{logical, whether the probed item changed}
#'   \item{response}{logical, whether the participant reported a change}
#' }
#' @examples
#' head(change_detection)
#' attr(change_detection, "truth")[1:5]
"change_detection"

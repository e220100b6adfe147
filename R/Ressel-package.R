#' @useDynLib Ressel, .registration = TRUE
#' @keywords internal
"_PACKAGE"

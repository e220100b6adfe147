# Installs Ressel from this directory with the packages it imports (and,
# with --suggests, the packages its tests and examples suggest) from R's
# configured repository, into the first writable library; when no library
# is writable (an ordinary user of a system-wide R), into the personal
# library R_LIBS_USER, created as R itself offers to do interactively.
#   Rscript tools/install.R [--suggests]
args <- commandArgs(TRUE)
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
top <- normalizePath(file.path(dirname(file), ".."))
source(file.path(top, "tools", "repos.R"))

packages_of <- function(field) {
  x <- read.dcf(file.path(top, "DESCRIPTION"), field)[1, 1]
  if (is.na(x)) return(character())
  p <- sub("[[:space:]]*\\(.*$", "", trimws(strsplit(x, ",")[[1]]))
  setdiff(p[nzchar(p)], c("R", rownames(utils::installed.packages(priority = "base"))))
}
need <- packages_of("Imports")
if ("--suggests" %in% args) need <- c(need, packages_of("Suggests"))

writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
lib <- if (length(writable)) writable[1] else {
  lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
  if (!nzchar(lib)) stop("no library is writable and R_LIBS_USER is not set; set R_LIBS_USER to a directory of yours")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  message("No library is writable; using the personal library ", lib)
  lib
}
.libPaths(c(lib, .libPaths()))

missing <- setdiff(need, rownames(utils::installed.packages()))
if (length(missing)) {
  repos <- configured_repos()
  message("Installing ", paste(missing, collapse = ", "), " into ", lib,
          " (packages without a binary for this system compile from source)")
  utils::install.packages(missing, lib = lib, repos = repos)
  still <- setdiff(missing, rownames(utils::installed.packages()))
  if (length(still))
    stop("could not install ", paste(still, collapse = ", "),
         "; see the messages above (a missing system library or compiler?)")
}

status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "-l", shQuote(lib), shQuote(top)))
if (status != 0) stop("R CMD INSTALL of Ressel failed; see the messages above")
message("Ressel is installed in ", lib)

# The package repositories R is configured with (getOption("repos")), for
# tools/install.R and CI: no repository address is written in the
# repository itself. Where none is set (NULL, or only the "@CRAN@"
# placeholder that makes R ask for a mirror) this stops and says how to set
# one.
configured_repos <- function() {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (!length(repos))
    stop("no package repository is set for R (getOption(\"repos\") gives none), ",
         "so the missing packages cannot be installed; set the repository you ",
         "install from, for instance with the line\n",
         "  options(repos = c(CRAN = \"<your mirror>\"))\n",
         "in ~/.Rprofile (or in R's Rprofile.site), and run this again",
         call. = FALSE)
  repos
}

# Knits README.Rmd with the installed package into a temporary file and
# fails when the result differs from the committed README.md, so that the
# README's outputs stay the code's own. With --write it writes README.md
# instead (after a change to README.Rmd or to what the code prints).
#   Rscript tools/check_readme.R [--write]
args <- commandArgs(TRUE)
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
top <- normalizePath(file.path(dirname(file), ".."))
if (!requireNamespace("knitr", quietly = TRUE))
  stop("knitting the README needs the 'knitr' package")
readme <- file.path(top, "README.md")
# The fits take the fast evaluation where the processor has AVX2 and FMA,
# and their chains differ in the last bits elsewhere; the committed README
# is knitted on such a processor, so only such a machine can check it.
flags <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo", warn = FALSE) else character()
flags <- unique(unlist(strsplit(sub("^flags[[:space:]]*:", "", grep("^flags", flags, value = TRUE)), " ")))
if (!("--write" %in% args) && length(flags) && !all(c("avx2", "fma") %in% flags)) {
  message("this processor lacks AVX2 or FMA, so the README's fits differ in their last ",
          "digits from the committed knit; the check is skipped")
  quit(status = 0)
}
out <- if ("--write" %in% args) readme else tempfile(fileext = ".md")
invisible(knitr::knit(file.path(top, "README.Rmd"), output = out, quiet = TRUE,
                     envir = new.env(parent = globalenv())))
if (out == readme) {
  message("README.md knitted from README.Rmd")
} else if (!identical(readLines(out), readLines(readme))) {
  message("README.md is not a fresh knit of README.Rmd with this build; run ",
          "Rscript tools/check_readme.R --write and commit README.md. The differences:")
  if (nzchar(Sys.which("diff"))) system2("diff", c("-u", shQuote(readme), shQuote(out)))
  quit(status = 1)
} else {
  message("README.md is a fresh knit of README.Rmd")
}

# Reading the experiment's file for the app: every way a file can be
# unusable or misread becomes a sentence for the page, never an R error.

# The call that reads a delimited file; the app evaluates it and the
# reproducing script contains it, so both read the same data frame. Empty
# fields are missing values, as in a spreadsheet (read.csv would keep them as
# empty text in a text column, which the data check then cannot name by row).
app_read_call <- function(file, sep, encoding = "") {
  args <- list(quote(utils::read.csv), file, sep = sep, check.names = FALSE,
               na.strings = c("NA", ""))
  if (nzchar(encoding)) args$fileEncoding <- encoding
  as.call(args)
}

app_separators <- c(comma = ",", tab = "\t", semicolon = ";")

# The separator of a text file: the candidate most frequent in its first line.
app_guess_separator <- function(first_line) {
  n <- vapply(app_separators, function(s)
    lengths(regmatches(first_line, gregexpr(s, first_line, fixed = TRUE, useBytes = TRUE))), 0L)
  if (all(n == 0L)) "," else app_separators[[which.max(n)]]
}

# The encoding to read a file with: UTF-8 (with or without the byte-order
# mark Excel writes) when its bytes are valid UTF-8, else Windows' Western
# code page, a superset of Latin-1 and what Excel on Windows writes; "" for
# plain ASCII.
app_file_encoding <- function(path, size) {
  bytes <- readBin(path, "raw", n = size)
  if (length(bytes) >= 3L && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf))))
    return("UTF-8-BOM")
  if (all(bytes < as.raw(0x80))) return("")
  txt <- tryCatch(rawToChar(bytes), error = function(e) NA_character_)
  if (!is.na(txt) && validUTF8(txt)) "UTF-8" else "CP1252"
}

# Lines whose number of fields differs from the first line's: read.csv sizes
# its table from the first lines and would wrap a longer line into a second
# row, or pad a shorter one, without a word.
app_ragged_lines <- function(path, sep) {
  n <- tryCatch(suppressWarnings(utils::count.fields(
    path, sep = sep, quote = "\"", comment.char = "", blank.lines.skip = FALSE)),
    error = function(e) NULL)
  if (!length(n)) return(NULL)
  lines <- readLines(path, warn = FALSE)
  if (length(lines) != length(n)) return(NULL)
  blank <- grepl("^[[:space:]]*$", lines, useBytes = TRUE)
  bad <- which(!blank & !is.na(n) & n != n[1])
  if (!length(bad)) return(NULL)
  list(lines = bad, fields = n[bad], header = n[1])
}

# Reads an uploaded file into list(data, sep, encoding) or list(error).
app_read_file <- function(path, name = basename(path), sep = "auto") {
  fail <- function(...) list(error = sprintf(...))
  size <- file.size(path)
  if (is.na(size)) return(fail("The file '%s' could not be opened.", name))
  if (size == 0) return(fail("The file '%s' is empty.", name))
  head_bytes <- readBin(path, "raw", n = min(size, 4096))
  if (any(head_bytes == as.raw(0)))
    return(fail("The file '%s' is not a text table (it holds binary data). Save the data as CSV or tab-separated text and upload that.",
                name))
  encoding <- app_file_encoding(path, size)
  first <- readLines(path, n = 1L, warn = FALSE, encoding = "bytes")
  if (!length(first) || grepl("^[[:space:]]*$", first, useBytes = TRUE))
    return(fail("The first line of '%s' is empty; it should hold the column names.",
                name))
  if (identical(sep, "auto")) sep <- app_guess_separator(first)
  used <- names(app_separators)[app_separators == sep]
  ragged <- app_ragged_lines(path, sep)
  if (!is.null(ragged)) {
    k <- utils::head(seq_along(ragged$lines), 5)
    more <- length(ragged$lines) - length(k)
    return(fail("'%s' has %d line%s whose number of fields differs from the %d column names of the first line (with the %s delimiter): %s%s. Check those lines, the delimiter, and quotes around values that contain it.",
                name, length(ragged$lines), if (length(ragged$lines) == 1L) "" else "s",
                ragged$header, used,
                paste0(sprintf("line %d has %d", ragged$lines[k], ragged$fields[k]),
                       collapse = ", "),
                if (more > 0L) sprintf(" and %d more", more) else ""))
  }
  data <- tryCatch(
    suppressWarnings(eval(app_read_call(path, sep, encoding))),
    error = function(e) e)
  if (inherits(data, "error"))
    return(fail("'%s' could not be read as a table: %s. Check the delimiter and that every line has the same number of fields.",
                name, conditionMessage(data)))
  if (!nrow(data))
    return(fail("'%s' has column names but no rows of data.", name))
  if (ncol(data) < 3L) {
    return(fail("'%s' read as %d column%s with the %s delimiter (first line: \"%s\"). Choose the delimiter the file uses, or check that it is a table of trials or condition rows.",
                name, ncol(data), if (ncol(data) == 1L) "" else "s", used,
                substr(iconv(first, if (nzchar(encoding)) sub("-BOM", "", encoding) else "",
                             "UTF-8", sub = "?"), 1, 60)))
  }
  if (any(grepl("`", names(data), fixed = TRUE)))
    return(fail("Column names of '%s' contain a backtick (`), which the model formulas cannot name; rename those columns.",
                name))
  twice <- unique(names(data)[duplicated(names(data))])
  if (length(twice))
    return(fail("'%s' has %s: each column needs a name of its own, so rename one of each pair.",
                name, paste0(sprintf("two columns named '%s'", twice), collapse = " and ")))
  list(data = data, sep = sep, encoding = encoding)
}

#!/bin/sh
# Run the test files matching FILTER against a library made by dev-install.sh.
#   tools/dev-test.sh /tmp/lib-me [filter]
lib=${1:?usage: tools/dev-test.sh LIBDIR [filter]}
top=$(cd "$(dirname "$0")/.." && pwd)
R_LIBS="$lib" Rscript -e "library(testthat); library(Ressel); test_dir('$top/tests/testthat', filter = if (nzchar('${2:-}')) '${2:-}' else NULL, package = 'Ressel', load_package = 'installed', stop_on_failure = TRUE)"

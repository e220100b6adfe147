library(testthat)
library(Ressel)

test_check("Ressel")

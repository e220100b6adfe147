# Names every file of the package shares: the four counts of a condition
# row, the three parameter families and the model types.

count_names <- c("hits", "misses", "falseAlarms", "correctRejections")

family_names <- c("K", "Z", "G")

type_names <- c("single_probe", "whole_display", "two_item")

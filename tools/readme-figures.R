# Makes the README's figures from a default fit of the bundled data set.
#   Rscript tools/readme-figures.R    (from the package root, after installing)
library(Ressel)
fit <- ressel(change_detection, K ~ condition + participant, Z ~ participant,
              G ~ participant, seed = 1)
ggplot2::ggsave("man/figures/README-fit.png",
                plot(fit, type = "fit", group = ~ condition, seed = 1),
                width = 7, height = 4, dpi = 110)
ggplot2::ggsave("man/figures/README-capacity.png",
                plot(fit, type = "capacity", sort = TRUE),
                width = 6, height = 7.5, dpi = 110)
ggplot2::ggsave("man/figures/README-pp-check.png",
                bayesplot::pp_check(fit, seed = 1),
                width = 7, height = 4.5, dpi = 110)

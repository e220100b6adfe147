# Where the divergent transitions of stress-panel fits start. Reads the fits
# that `Rscript bench/stress.R ... keep=1` saved and, for every divergent
# sampling transition, describes its start point (the chain's previous kept
# draw):
#   - the attention grand mean Z and the smallest row attention;
#   - the steepest clamp kink near it: for single-probe rows with misses m
#     and false alarms f whose capacity K lies within 0.5 of the set size N,
#     the jump of the row energy's K-derivative at K = N,
#     (m + f) a / (N (1 - a)) (below N the energy is -(m + f) log(1 - a K / N)
#     plus smooth terms, above N it is flat in K);
#   - the Hessian's largest eigenvalue in the units of the chain's metric
#     (finite differences of the gradient along the metric's Cholesky
#     columns), split into the prior's and the likelihood's part, the
#     stable leapfrog step 2 / sqrt(eigenvalue) beside the step size, and
#     the parameters the eigenvector weighs most;
#   - the sums of squares S of the participant levels of K, Z and G (the
#     integrated level variance makes their prior (rate + S/2)^-(shape + n/2)).
# The same figures at the posterior mean, and the share of draws whose
# steepest kink exceeds 200, close each fit.
#
#   Rscript bench/stress_divergences.R [label=now] [out=bench/stress-out] [fits...]
suppressPackageStartupMessages(library(Ressel))
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^%s=", name), "", hit[1]) else default
}
dir <- file.path(opt("out", file.path("bench", "stress-out")), opt("label", "now"), "fits")
files <- grep("=", args, value = TRUE, invert = TRUE)
files <- if (length(files)) file.path(dir, paste0(files, ".rds")) else
  list.files(dir, "\\.rds$", full.names = TRUE)

describe_fit <- function(fit, name) {
  m <- fit$model
  np <- m$n_params
  nm <- m$parameters$name
  dat <- m$data
  N <- Ressel:::row_set_size(m)
  attention <- Ressel:::uses_attention(m)
  Minv <- fit$tuning[[1]]$inverse_metric
  L <- if (is.matrix(Minv)) t(chol(Minv)) else diag(sqrt(Minv), np)
  prior <- Ressel:::prior_model(m)
  hessian <- function(model, x, h = 1e-5) {
    G <- vapply(seq_len(np), function(j)
      (Ressel:::.gradient(model, x + h * L[, j]) - Ressel:::.gradient(model, x - h * L[, j])) / (2 * h),
      numeric(np))
    H <- crossprod(L, G)
    (H + t(H)) / 2
  }
  levels_of <- function(f) which(m$parameters$family == f & m$parameters$term %in% "participant")
  kink <- function(x) {
    if (!attention || m$type != 0L) return(c(jump = NA, a_min = NA))
    K <- Ressel:::family_predictor(m, "K", x)
    a <- stats::plogis(Ressel:::family_predictor(m, "Z", x))
    j <- ifelse(abs(K - N) < 0.5, (dat$misses + dat$falseAlarms) * a / (N * (1 - a)), 0)
    c(jump = max(j), a_min = min(a))
  }
  point <- function(x, eps) {
    H <- hessian(m, x)
    Hp <- hessian(prior, x)
    e <- eigen(H, symmetric = TRUE)
    u <- L %*% e$vectors[, 1]
    w <- u / sqrt(diag(as.matrix(Minv)))
    w <- w / sqrt(sum(w^2))
    top <- order(-abs(w))[1:3]
    k <- kink(x)
    data.frame(Z = if (attention) x[match("Z", nm)] else NA, a_min = k[["a_min"]],
               kink_jump = k[["jump"]], lambda = e$values[1],
               lambda_prior = eigen(Hp, symmetric = TRUE, only.values = TRUE)$values[1],
               lambda_lik = eigen(H - Hp, symmetric = TRUE, only.values = TRUE)$values[1],
               stable_step = 2 / sqrt(e$values[1]), step = eps,
               S_K = sum(x[levels_of("K")]^2), S_Z = sum(x[levels_of("Z")]^2),
               S_G = sum(x[levels_of("G")]^2),
               direction = paste(sprintf("%s%+.2f", nm[top], w[top]), collapse = " "))
  }
  rows <- list()
  for (ch in seq_along(fit$diagnostics)) {
    div <- which(fit$diagnostics[[ch]]$divergent)
    for (i in div[div > 1])
      rows[[length(rows) + 1]] <- cbind(fit = name, chain = ch, iteration = i,
                                        point(fit$draws[i - 1, ch, ], fit$tuning[[ch]]$step_size))
  }
  S <- Ressel:::stack_draws(fit$draws)
  at <- round(seq(1, nrow(S), length.out = min(nrow(S), 2000)))
  jumps <- vapply(at, function(s) kink(S[s, ])[["jump"]], 0)
  mean_row <- cbind(fit = name, chain = NA, iteration = NA, point(colMeans(S), NA))
  list(starts = do.call(rbind, c(rows, list(mean_row))),
       share = data.frame(fit = name, divergent = sum(vapply(fit$diagnostics, function(d) sum(d$divergent), 0)),
                          steep_kink_share = mean(jumps > 200),
                          Z_q99 = if (attention) stats::quantile(S[, "Z"], 0.99) else NA))
}

out <- lapply(files, function(f) describe_fit(readRDS(f), sub("\\.rds$", "", basename(f))))
options(width = 200)
cat("Divergent transitions' start points (and each fit's posterior mean, iteration NA):\n")
print(do.call(rbind, lapply(out, `[[`, "starts")), digits = 3, row.names = FALSE)
cat("\nDraws whose steepest clamp kink exceeds 200 (per unit of K):\n")
print(do.call(rbind, lapply(out, `[[`, "share")), digits = 3, row.names = FALSE)

# What limits a default fit of the scaling design (scale.R) at the kink of
# the capacity clamp: the worst-mixing parameters, where their draws lie
# against the kink, their strongest posterior correlations, and whether the
# transitions that cross a kink are the ones that lose their acceptance.
#
#   Rscript bench/scale.R sizes=640 iter=default save=/tmp/fits
#   Rscript bench/kink.R fit=/tmp/fits/fit-standard-640-seed1.rds [worst=10]
#                        [trajectories=40] [metric=draws]
#
# Parts of the output:
# 1. The `worst` parameters by bulk ESS: per parameter, the share of draws
#    below the kink (the capacity predictor of its participant's rows of
#    set size 2 under 2) in each condition, and its largest absolute
#    posterior correlation with another parameter (and which).
# 2. The sampling transitions by the number of rows whose capacity
#    predictor changed side of its set size (or of 0) from one draw to the
#    next: their share, mean acceptance statistic and steps.
# 3. Leapfrog trajectories in R from `trajectories` draws of the fit, of the
#    fit's duration (its steps per draw times its step size) at the fit's
#    step size and 1.5, 2 and 3 times it, under a fixed metric: the final
#    energy error split into its sources. A step's energy error is the
#    trapezoid rule's error on the line integral of the gradient along the
#    drift plus a term that telescopes over the trajectory; the trapezoid
#    error is a sum over the rows' terms and the prior's, so each step's
#    error is assigned to the rows whose capacity predictor crossed a kink
#    in that step, the other rows and the prior. "without kink": the final
#    error less the crossing rows' part, what an integrator that took the
#    kinks exactly would leave. The fit's sparse metric is not returned
#    whole, so the metric is its analogue from the draws: the covariance
#    of a Gaussian whose participants are independent given the grand
#    means and the condition levels (an arrowhead precision, as the sparse
#    metric's): the globals' covariance, and per participant the
#    regression of its three levels on the globals and the residual
#    covariance (metric=draws: the draws' plain covariance, shrunk a fifth
#    of the way to its diagonal, which is unstable at the fit's step size).
#    The row terms are the single-probe type's with attention.
suppressPackageStartupMessages(library(Ressel))
invisible(loadNamespace("posterior"))
source(file.path("bench", "design.R"))
args <- commandArgs(TRUE)
value <- function(name, default) benchArg(args, name, default)
fit <- readRDS(value("fit", "/tmp/fits/fit-standard-640-seed1.rds"))
n_worst <- as.integer(value("worst", "10"))
n_traj <- as.integer(value("trajectories", "40"))
model <- fit$model
dat <- model$data
pn <- dimnames(fit$draws)[[3]]
nc <- dim(fit$draws)[2]; ni <- dim(fit$draws)[1]
X <- matrix(fit$draws, ncol = length(pn), dimnames = list(NULL, pn))  # chain-major

# Each row's capacity predictor as a linear map of the parameters.
cap_map <- function(pn, dat) {
  rows <- seq_len(nrow(dat))
  cols <- list(rep(match("K", pn), length(rows)),
               match(sprintf("K[condition:%s]", dat$condition), pn),
               match(sprintf("K[participant:%s]", dat$participant), pn))
  A <- matrix(0, length(pn), length(rows))
  for (cl in cols) A[cbind(cl, rows)] <- A[cbind(cl, rows)] + 1
  A
}
A <- cap_map(pn, dat)
N <- dat$setSize
side <- function(k) (k > matrix(N, nrow(k), ncol(k), byrow = TRUE)) + (k < 0)

# 1. The worst parameters.
ess <- apply(fit$draws, 3, posterior::ess_bulk)
rhat <- apply(fit$draws, 3, posterior::rhat)
worst <- order(ess)[seq_len(n_worst)]
C <- cor(X)
diag(C) <- 0
participant_of <- function(name) sub(".*participant:([^]]+)\\].*", "\\1", name)
rows1 <- do.call(rbind, lapply(worst, function(j) {
  nm <- pn[j]
  p <- if (grepl("participant:", nm)) participant_of(nm) else NA
  below <- vapply(c("c1", "c2"), function(cond) {
    if (is.na(p)) return(NA_real_)
    r <- which(dat$participant == p & dat$condition == cond & dat$setSize == 2L)
    mean(X %*% A[, r] < 2)
  }, 0)
  k <- which.max(abs(C[j, ]))
  r2 <- if (!is.na(p)) dat[dat$participant == p & dat$setSize == 2L, ]
  data.frame(parameter = nm, bulk_ess = round(ess[j]), rhat = round(rhat[j], 4),
             below_kink_c1 = below[1], below_kink_c2 = below[2],
             setsize2_hits = if (!is.na(p)) paste(r2$hits, collapse = "/") else "",
             setsize2_fa = if (!is.na(p)) paste(r2$falseAlarms, collapse = "/") else "",
             most_correlated = pn[k], correlation = round(C[j, k], 3))
}))
cat("\n1. the", n_worst, "worst parameters by bulk ESS\n")
print(rows1, row.names = FALSE, digits = 3)
# how many participants straddle the kink at set size 2 at all
r2 <- which(N == 2L)
b2 <- colMeans(X %*% A[, r2] < 2)
cat(sprintf("rows of set size 2 with 5 to 95%% of their draws below 2: %d of %d (%d participants)\n",
            sum(b2 > 0.05 & b2 < 0.95), length(r2),
            length(unique(dat$participant[r2][b2 > 0.05 & b2 < 0.95]))))
straddle <- unique(dat$participant[r2][b2 > 0.05 & b2 < 0.95])
others <- !grepl(paste0("participant:(", paste(straddle, collapse = "|"), ")\\]"), pn)
cat(sprintf("min bulk ESS over all parameters %.0f; over those not of these participants %.0f (%s)\n",
            min(ess), min(ess[others]), pn[others][which.min(ess[others])]))
# the worst participants' (K, Z) draws: below and above the kink
for (j in worst[grepl("^K\\[participant", pn[worst])][1:min(3, n_worst)]) {
  p <- participant_of(pn[j])
  r <- which(dat$participant == p & dat$setSize == 2L)[1]
  k <- X %*% A[, r]
  z <- X[, sprintf("Z[participant:%s]", p)] + X[, "Z"]
  lo <- k < 2
  cat(sprintf("  %s: K(set size 2, c1) below 2 in %.2f of draws; Z mean/sd below %.2f/%.2f, above %.2f/%.2f; cor(K, Z) below %.2f, above %.2f; a*K (a = logistic(Z)) sd below %.3f, above %.3f\n",
              p, mean(lo), mean(z[lo]), sd(z[lo]), mean(z[!lo]), sd(z[!lo]),
              cor(k[lo], z[lo]), cor(k[!lo], z[!lo]),
              sd(plogis(z[lo]) * k[lo]), sd(plogis(z[!lo]) * k[!lo])))
}

# 2. The transitions that cross a kink.
nuts <- do.call(rbind, fit$diagnostics)
cross <- unlist(lapply(seq_len(nc), function(ch) {
  kk <- fit$draws[, ch, ] %*% A
  s <- side(kk)
  c(NA, rowSums(s[-1, , drop = FALSE] != s[-nrow(s), , drop = FALSE]))
}))
bins <- cut(cross, c(-Inf, 0, 1, 2, 4, 8, Inf), labels = c("0", "1", "2", "3-4", "5-8", ">8"))
tab2 <- do.call(rbind, lapply(split(seq_along(cross), bins), function(i) {
  data.frame(transitions = length(i), share = length(i) / sum(!is.na(cross)),
             accept_stat = mean(nuts$accept_stat[i]), divergent = sum(nuts$divergent[i]),
             steps = mean(nuts$n_leapfrog[i]))
}))
cat("\n2. sampling transitions by the rows whose capacity changed side of a kink between draws\n")
print(cbind(crossings = rownames(tab2), tab2), row.names = FALSE, digits = 3)
cat(sprintf("rows crossing per transition: mean %.2f; cor(crossings, accept_stat) %.3f\n",
            mean(cross, na.rm = TRUE), cor(cross, nuts$accept_stat, use = "complete.obs")))

# 3. Leapfrog trajectories under a fixed metric.
arrowhead_cov <- function(X) {
  glob <- match(c("K", "Z", "G", grep("^K\\[condition", pn, value = TRUE)), pn)
  Xc <- sweep(X, 2, colMeans(X))
  Sgg <- crossprod(Xc[, glob]) / (nrow(X) - 1)
  S <- matrix(0, ncol(X), ncol(X))
  B <- matrix(0, ncol(X), length(glob))
  B[cbind(glob, seq_along(glob))] <- 1
  for (p in unique(dat$participant)) {
    j <- match(sprintf("%s[participant:%s]", c("K", "Z", "G"), p), pn)
    j <- j[!is.na(j)]
    fitp <- qr.solve(Xc[, glob], Xc[, j, drop = FALSE])
    res <- Xc[, j, drop = FALSE] - Xc[, glob] %*% fitp
    B[j, ] <- t(fitp)
    S[j, j] <- crossprod(res) / (nrow(X) - 1)
  }
  S + B %*% Sgg %*% t(B)
}
S <- if (identical(value("metric", "arrowhead"), "draws")) {
  S0 <- cov(X); 0.8 * S0 + 0.2 * diag(diag(S0))
} else arrowhead_cov(X)
L <- t(chol(S))             # S = L L'
energy <- function(q) Ressel:::.energy(model, q)
gradient <- function(q) Ressel:::.gradient(model, q)

# Each row's term of the energy (minus its log likelihood) and its partial
# derivatives in the row's predictors K, Z, G (single-probe type with
# attention: H and F depend on a and the clamped K through s = a Kc / N).
map_of <- function(fam) {
  rows <- seq_len(nrow(dat))
  B <- matrix(0, length(pn), length(rows))
  B[cbind(rep(match(fam, pn), length(rows)), rows)] <- 1
  j <- match(sprintf("%s[participant:%s]", fam, dat$participant), pn)
  B[cbind(j, rows)] <- 1
  B
}
AZ <- map_of("Z"); AG <- map_of("G")
cnt <- dat[c("hits", "misses", "falseAlarms", "correctRejections")]
xlogy <- function(n, p) ifelse(n == 0, 0, n * log(p))
row_terms <- function(q) {
  k <- drop(q %*% A); z <- drop(q %*% AZ); gg <- drop(q %*% AG)
  inside <- k > 0 & k < N
  d <- pmin(pmax(k, 0), N) / N
  a <- plogis(z); g <- plogis(gg)
  sa <- a * d
  H <- sa + g * (1 - sa); F <- g * (1 - sa)
  u <- -(xlogy(cnt$hits, H) + xlogy(cnt$misses, 1 - H) +
         xlogy(cnt$falseAlarms, F) + xlogy(cnt$correctRejections, 1 - F))
  lH <- cnt$hits / H - cnt$misses / (1 - H)
  lF <- cnt$falseAlarms / F - cnt$correctRejections / (1 - F)
  bracket <- lH * (1 - g) - lF * g
  list(u = u, k = k, z = z, g = gg,
       uK = -bracket * a / N * inside, uZ = -bracket * d * a * (1 - a),
       uG = -(lH + lF) * (1 - sa) * g * (1 - g))
}
# The energy error of a leapfrog step is the trapezoid rule's error on the
# line integral of the gradient along the drift, U1 - U0 - (g0 + g1)' dq / 2,
# plus eps^2 / 8 (|g1|^2 - |g0|^2) in the metric, which telescopes over a
# trajectory. The trapezoid error is a sum over the rows' terms and the
# prior's; a row's is that of its own term along the change of its K, Z, G.
run_traj <- function(q, eps, steps) {
  z <- rnorm(length(q))
  p <- backsolve(t(L), z)   # p ~ N(0, S^-1)
  U <- energy(q); g <- gradient(q); r <- row_terms(q)
  v <- drop(S %*% p)
  H0 <- U + 0.5 * sum(p * v)
  e_kink <- e_rows <- e_prior <- 0; nx <- 0L
  for (s in seq_len(steps)) {
    p <- p - eps / 2 * g
    dq <- eps * drop(S %*% p)
    q <- q + dq
    U1 <- energy(q); g1 <- gradient(q); r1 <- row_terms(q)
    p <- p - eps / 2 * g1
    trap <- U1 - U - 0.5 * sum((g + g1) * dq)
    er <- r1$u - r$u - 0.5 * ((r$uK + r1$uK) * (r1$k - r$k) +
                              (r$uZ + r1$uZ) * (r1$z - r$z) + (r$uG + r1$uG) * (r1$g - r$g))
    crossed <- side(matrix(r$k, 1)) != side(matrix(r1$k, 1))
    e_kink <- e_kink + sum(er[crossed]); e_rows <- e_rows + sum(er[!crossed])
    e_prior <- e_prior + trap - sum(er)
    nx <- nx + sum(crossed)
    U <- U1; g <- g1; r <- r1
    if (!is.finite(U)) break
  }
  v <- drop(S %*% p)
  final <- U + 0.5 * sum(p * v) - H0
  c(final = final, kink = e_kink, rows = e_rows, prior = e_prior,
    rest = final - e_kink - e_rows - e_prior, crossings = nx)
}
q0 <- X[1, ]
stopifnot(abs(sum(row_terms(q0)$u) + Ressel:::.loglik(model, q0)) < 1e-6 * abs(sum(row_terms(q0)$u)))

set.seed(1)
starts <- sample(nrow(X), n_traj)
eps_fit <- mean(vapply(fit$tuning, `[[`, 0, "step_size"))
# trajectories of the fit's length in time (its steps per draw times its
# step size) at the fit's step size and larger ones
duration <- mean(nuts$n_leapfrog) * eps_fit
eps_grid <- eps_fit * c(1, 1.5, 2, 3)
cat(sprintf("\n3. fixed-metric trajectories of duration %.2f (the fit's %.0f steps of %.3f), %d per step size\n",
            duration, mean(nuts$n_leapfrog), eps_fit, n_traj))
acc <- function(x) mean(pmin(1, exp(-x)))
tab3 <- do.call(rbind, lapply(eps_grid, function(eps) {
  res <- t(vapply(starts, function(i) run_traj(X[i, ], eps, max(1L, round(duration / eps))),
                  numeric(6)))
  smooth <- res[, "final"] - res[, "kink"]
  data.frame(step_size = eps, steps = round(duration / eps),
             crossings = mean(res[, "crossings"]),
             sd_error = sd(res[, "final"]), sd_kink_rows = sd(res[, "kink"]),
             sd_other_rows = sd(res[, "rows"]), sd_prior = sd(res[, "prior"]),
             sd_without_kink = sd(smooth), accept = acc(res[, "final"]),
             accept_without_kink = acc(smooth))
}))
print(tab3, row.names = FALSE, digits = 3)
cat("(sd_*: the spread over trajectories of the final energy error and of its parts: the trapezoid errors of the rows whose capacity crossed a kink in a step, of the other rows, of the prior; accept: mean of min(1, exp(-error)); without_kink: the error less the crossing rows' part)\n")

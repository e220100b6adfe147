# What limits a default fit of the scaling design (scale.R) at the kink of
# the capacity clamp: the worst-mixing parameters, where their draws lie
# against the kink, their strongest posterior correlations, and whether the
# transitions that cross a kink are the ones that lose their acceptance.
#
#   Rscript bench/scale.R sizes=640 iter=default save=/tmp/fits
#   Rscript bench/kink.R fit=/tmp/fits/fit-standard-640-seed1.rds [worst=10]
#                        [trajectories=40] [metric=draws] [smoke=1]
# (smoke=1: worst=3 trajectories=2, on any saved fit of scale.R)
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
# 4. The same trajectories under a split integrator that takes the kinks'
#    main part exactly (a constant slope jump per row, its mean over the
#    draws near the kink; the residual, the jump's change with the row's
#    attention and guessing, stays in the leapfrog's part), against the
#    leapfrog, at 1 to 4 times the fit's step size, after a check that 20
#    steps forward and back return to the start.
suppressPackageStartupMessages(library(Ressel))
invisible(loadNamespace("posterior"))
source(file.path("bench", "design.R"))
args <- commandArgs(TRUE)
value <- benchValue
fit <- readRDS(value("fit", "/tmp/fits/fit-standard-640-seed1.rds"))
n_worst <- as.integer(value("worst", smallest("10", "3")))
n_traj <- as.integer(value("trajectories", smallest("40", "2")))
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
for (j in utils::head(worst[grepl("^K\\[participant", pn[worst])], 3)) {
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
# The rows' H and F at attention a, guessing g and d = Kc / N, the log
# likelihood's slopes in them (lH, lF) and in s = a d (bracket).
row_slopes <- function(a, g, d) {
  sa <- a * d
  H <- sa + g * (1 - sa); F <- g * (1 - sa)
  lH <- cnt$hits / H - cnt$misses / (1 - H)
  lF <- cnt$falseAlarms / F - cnt$correctRejections / (1 - F)
  list(H = H, F = F, lH = lH, lF = lF, bracket = lH * (1 - g) - lF * g)
}
row_terms <- function(q) {
  k <- drop(q %*% A); z <- drop(q %*% AZ); gg <- drop(q %*% AG)
  inside <- k > 0 & k < N
  d <- pmin(pmax(k, 0), N) / N
  a <- plogis(z); g <- plogis(gg)
  r <- row_slopes(a, g, d)
  u <- -(xlogy(cnt$hits, r$H) + xlogy(cnt$misses, 1 - r$H) +
         xlogy(cnt$falseAlarms, r$F) + xlogy(cnt$correctRejections, 1 - r$F))
  list(u = u, k = k, z = z, g = gg,
       uK = -r$bracket * a / N * inside, uZ = -r$bracket * d * a * (1 - a),
       uG = -(r$lH + r$lF) * (1 - a * d) * g * (1 - g))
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
acc <- function(x) mean(ifelse(is.na(x), 0, pmin(1, exp(-x))))  # NaN: divergent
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

# 4. A split integrator that takes the kinks' main part exactly. Each row's
# term of the energy is, in its capacity predictor k, smooth on each side of
# 0 and N with a slope that jumps there. Write the energy as U = U_A + U_B,
# U_B = sum_i c_i max(k_i - N_i, 0) + c0_i max(-k_i, 0) with constants c
# (the rows' slope jumps averaged over the draws), so that U_A's slope jumps
# only by the residual c_i(a, g) - c_i. A step is a half kick of U_A, the
# exact flow of |p|^2/2 + U_B for the step (piecewise constant force: the
# path is a parabola between the times a row reaches a kink, found from a
# quadratic), and a half kick of U_A. Exact flows and kicks compose to a
# symmetric, volume-preserving map (the momentum is continuous at a
# crossing, so the flow's Jacobian there has determinant 1), so the step can
# replace the leapfrog in any of the kernels.
slope_jumps <- function(q) {
  z <- drop(q %*% AZ); gg <- drop(q %*% AG)
  a <- plogis(z); g <- plogis(gg)
  jump <- function(d) row_slopes(a, g, d)$bracket * a / N
  # the energy's slope in k is -jump(d) inside: at N it goes from -jump(1)
  # to 0, at 0 from 0 to -jump(0)
  cbind(top = jump(1), bottom = -jump(0))
}
jdraws <- round(seq(1, nrow(X), length.out = min(400, nrow(X))))
J <- array(vapply(jdraws, function(i) slope_jumps(X[i, ]), matrix(0, nrow(dat), 2)),
           c(nrow(dat), 2, length(jdraws)))
# The jump that matters is the one at the draws where the row is at its
# kink, so each row's constant is the mean over the draws weighted by how
# close its capacity is to the kink (its attention and guessing there are
# narrower than over all draws, since they correlate with its capacity).
Kd <- X[jdraws, ] %*% A
kink_weighted <- function(Jm, b, width = 0.25) {
  w <- exp(-((Kd - b) / width)^2 / 2)
  w[, colSums(w) < 1e-3] <- 1
  w <- sweep(w, 2, colSums(w), "/")
  m <- colSums(t(Jm) * w)
  s <- sqrt(colSums((t(Jm) - matrix(m, nrow(w), ncol(w), byrow = TRUE))^2 * w))
  list(mean = m, sd = s)
}
top <- kink_weighted(J[, 1, ], matrix(N, nrow(Kd), ncol(Kd), byrow = TRUE))
bot <- kink_weighted(J[, 2, ], 0)
c_top <- top$mean; c_bot <- bot$mean
near <- colMeans(abs(X %*% A - matrix(N, nrow(X), nrow(dat), byrow = TRUE)) < 0.5) > 0.05
cat(sprintf("\n4. split integrator: slope jump at N over the rows near it (%d): mean |jump| %.2f, sd over all draws %.2f, near the kink %.2f (residual share %.2f)\n",
            sum(near), mean(abs(c_top[near])), mean(apply(J[near, 1, ], 1, sd)),
            mean(top$sd[near]), mean(top$sd[near]) / mean(abs(c_top[near]))))
SA <- S %*% A               # metric times each row's map, for the force changes
# U_B's weight on row j's normal on each side (-1 below 0, 0 inside, 1
# above N): its gradient is the sum of weight times normal.
kink_weight <- function(side, j = seq_along(N)) c_top[j] * (side == 1) - c_bot[j] * (side == -1)
ub_weight <- function(k) kink_weight((k > N) - (k < 0))
grad_A <- function(q, k) gradient(q) - drop(A %*% ub_weight(k))
# exact flow of |p|^2_S / 2 + U_B over time tau
first_root <- function(k, v, al, b, dir, tau) {
  # the earliest time in (0, tau] at which k + v t + al t^2 / 2 reaches b
  # moving in direction dir (roots computed stably)
  c0 <- k - b
  disc <- v^2 - 2 * al * c0
  sq <- sqrt(pmax(disc, 0))
  qq <- -(v + ifelse(v >= 0, sq, -sq))
  r1 <- ifelse(qq != 0, 2 * c0 / qq, Inf)
  r2 <- ifelse(al != 0, qq / al, Inf)
  t <- rep(Inf, length(k))
  for (r in list(r1, r2)) {
    good <- disc >= 0 & is.finite(r) & r > 0 & r <= tau & sign(v + al * r) == dir
    t[good] <- pmin(t[good], r[good])
  }
  t
}
flow_B <- function(q, p, tau) {
  k <- drop(q %*% A)
  side <- (k > N) - (k < 0)
  f <- -drop(A %*% ub_weight(k))
  # S p and S f follow p and f, so that a crossing costs no product with S
  Sp <- drop(S %*% p); Sf <- drop(S %*% f)
  v <- drop(crossprod(A, Sp)); al <- drop(crossprod(A, Sf))
  events <- 0L
  repeat {
    up <- side == 0
    tN <- ifelse(up, first_root(k, v, al, N, 1, tau),
                 ifelse(side == 1, first_root(k, v, al, N, -1, tau), Inf))
    t0 <- ifelse(up, first_root(k, v, al, 0, -1, tau),
                 ifelse(side == -1, first_root(k, v, al, 0, 1, tau), Inf))
    tt <- pmin(tN, t0)
    j <- which.min(tt)
    # a trajectory gone non-finite (divergent) has no next crossing
    hit <- length(j) == 1L && is.finite(tt[j])
    t <- if (hit) tt[j] else tau
    q <- q + t * Sp + t^2 / 2 * Sf
    k <- k + v * t + al * t^2 / 2
    p <- p + t * f
    Sp <- Sp + t * Sf
    v <- v + al * t
    tau <- tau - t
    if (!hit) break
    # row j reaches its kink: put it there and change its side
    at_top <- tN[j] <= t0[j]
    k[j] <- if (at_top) N[j] else 0
    new_side <- if (side[j] != 0) 0 else if (at_top) 1 else -1
    dw <- kink_weight(new_side, j) - kink_weight(side[j], j)
    side[j] <- new_side
    f <- f - dw * A[, j]
    Sf <- Sf - dw * SA[, j]
    al <- al - dw * drop(crossprod(A, SA[, j]))
    events <- events + 1L
    if (events > 1000L) stop("too many kink events in one step")
  }
  list(q = q, p = p, events = events)
}
run_split <- function(q, eps, steps) {
  z <- rnorm(length(q))
  p <- backsolve(t(L), z)
  H0 <- energy(q) + 0.5 * sum(p * drop(S %*% p))
  g <- grad_A(q, drop(q %*% A)); ev <- 0L
  for (s in seq_len(steps)) {
    p <- p - eps / 2 * g
    st <- flow_B(q, p, eps)
    q <- st$q; p <- st$p; ev <- ev + st$events
    g <- grad_A(q, drop(q %*% A))
    p <- p - eps / 2 * g
    if (!is.finite(energy(q))) break
  }
  c(final = energy(q) + 0.5 * sum(p * drop(S %*% p)) - H0, events = ev)
}
# reversibility: a step forward and back returns to the start
q1 <- X[starts[1], ]; set.seed(2); p1 <- backsolve(t(L), rnorm(length(q1)))
one <- function(q, p, eps) {
  p <- p - eps / 2 * grad_A(q, drop(q %*% A)); st <- flow_B(q, p, eps)
  list(q = st$q, p = st$p - eps / 2 * grad_A(st$q, drop(st$q %*% A)))
}
fw <- q1; fp <- p1
for (s in 1:20) { o <- one(fw, fp, 3 * eps_fit); fw <- o$q; fp <- o$p }
bw <- fw; bp <- -fp
for (s in 1:20) { o <- one(bw, bp, 3 * eps_fit); bw <- o$q; bp <- o$p }
cat(sprintf("20 steps forward and back at 3 times the step size: largest position change %.1e\n",
            max(abs(bw - q1))))
tab4 <- do.call(rbind, lapply(c(1, 1.5, 2, 3, 4) * eps_fit, function(eps) {
  set.seed(3)
  lf <- t(vapply(starts, function(i) run_traj(X[i, ], eps, max(1L, round(duration / eps))), numeric(6)))
  set.seed(3)
  sp <- t(vapply(starts, function(i) run_split(X[i, ], eps, max(1L, round(duration / eps))), numeric(2)))
  data.frame(step_size = eps, steps = round(duration / eps),
             sd_leapfrog = sd(lf[, "final"]), accept_leapfrog = acc(lf[, "final"]),
             sd_split = sd(sp[, "final"]), accept_split = acc(sp[, "final"]),
             kink_events = mean(sp[, "events"]))
}))
print(tab4, row.names = FALSE, digits = 3)

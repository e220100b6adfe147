# The help page of the kernels' settings: why they are as they are; the
# lists of settings with their defaults and checks come from the table in
# R/control.R.

#' Settings of the samplers and their warmup tuning
#'
#' `ressel()` tunes its kernel during warmup; nothing has to be set by hand.
#' The default kernel is the no-U-turn sampler (`kernel = "nuts"`,
#' described first below); hybrid Monte Carlo (`"hmc"`) and random-walk
#' Metropolis (`"metropolis"`) are the alternatives. Each entry below can be
#' overridden through `ressel(control = list(...))`; unknown entries are an
#' error. Each kernel's section is followed by the list of its settings,
#' their defaults and the values they take. Settings fixed by the user are
#' not adapted. The warmup schedule (`init_buffer`, `window`, `term_buffer`)
#' a user sets must fit in the warmup; the fallback to 15%, 75% and 10% of a
#' short warmup applies to the defaults.
#'
#' @section Why 2000 iterations and 90% intervals:
#' `ressel()` runs 4 chains of `iter = 2000` iterations, the first 1000 of
#' them warmup, as Stan does. The native warmup needs a few hundred
#' iterations (an initial buffer of 50, a metric window of 200, a final
#' buffer of 50), and 1000 leave room for a second, doubled metric window on
#' models harder than the bundled one. 1000 kept draws per chain give the
#' convergence rule of [ressel()] (R-hat at most 1.01, a bulk effective
#' sample size of at least 100 per chain) a wide margin: on the bundled
#' experiment's 95-parameter model the smallest bulk effective sample size
#' is about 2500 and the smallest tail effective sample size about 1700 of
#' the 4000 draws (about 1250 and 830 with `iter = 1000`). Intervals are 90%
#' (the 5% and 95% quantiles) by default because the bounds of a wider
#' interval lie further in the tails, where draws are sparser: from the same
#' draws of that model the Monte Carlo error of the 2.5% and 97.5% quantiles
#' is about 1.25 times that of the 5% and 95% ones. Other intervals come
#' with `prob`.
#'
#' @section No-U-turn sampler (`kernel = "nuts"`, the default):
#' The step size adapts by dual averaging toward `adapt_delta` in every
#' warmup iteration; the metric starts from `inverse_metric`.
#' `metric` is `"dense"` up to 100 parameters and `"sparse"` above: the
#' sparse metric keeps the posterior's own pattern (a participant's levels
#' couple with each other and with the parameters that many rows share,
#' such as the grand means), so its factor and every leapfrog step cost
#' time linear in the number of parameters; each of its windows (native
#' defaults 50, 50 and 50, the windows doubling) rescales it to the
#' window's marginal variances and sets the shared parameters' covariance
#' to the window's. `"diag"` estimates only the variances. In the package's
#' scaling benchmark (bench/scale.R) dense and sparse were level around 100
#' parameters and the sparse metric gave the most effective draws per
#' gradient above, up to 1,925. Models with the sparse metric take the
#' single native warmup below (a pooled dense covariance would cost the
#' square of the number of parameters).
#' `threads` evaluates the energy and its gradient on that many
#' threads within each chain, over fixed ranges of rows that are added in a
#' fixed order, so the draws do not depend on it; it pays from a few
#' thousand rows on.
#'
#' `shift_moves = TRUE` adds, after every transition of
#' warmup and sampling, one exact update along each direction in which the
#' likelihood is constant: when every row uses exactly one level of a term
#' with weight 1 (a factor outside a covariance block), moving the family's
#' grand mean by c and all the term's levels by -c leaves every row's
#' prediction as it is, so along c the posterior is the prior alone (the
#' grand mean's normal prior times the levels' integrated variance term, a
#' t-like tail whose scale does not shrink with the data; for centred and
#' fixed terms the normal prior alone). The update draws c by ordered
#' overrelaxation from 5 independent draws of that 1-D density (by
#' rejection, or a slice sampler where rejection takes too long), at a cost
#' linear in the levels and without evaluating the likelihood. In the
#' package's benchmarks it about doubled the effective sample size of the
#' grand means and the condition levels at 640 participants, and on four
#' hard designs of the stress panel fewer fits needed longer sampling; on
#' the 320-row design the fits were level with those without it, but on a
#' design of 3 participants the smallest effective sample size per gradient
#' fell by about a quarter (once tenfold), so it is not the default.
#'
#' With more than one chain the warmup runs in two rounds of futures
#' (pooled warmup). In the first, every chain adapts its step size and one
#' metric window on its own (the first 150 of the default 650 warmup
#' iterations), then collects 300 draws under that tuning. The main process
#' pools the four chains' collected draws, each centred on its own mean,
#' into one covariance estimate, shrunk toward the mean of the chains'
#' metrics with the weight of as many draws as there are parameters. In the
#' second round every chain continues from its own state and random stream
#' under the pooled metric: a step-size search and 200 iterations of dual
#' averaging, then sampling. A given `warmup` is split in the same
#' proportions. On the package's stress panel of hard designs a single
#' chain's window estimate let the chains of one fit adapt step sizes up to
#' 8 times apart; pooled, the chains share one metric, and the warmup is a
#' third shorter at the same or better mixing. Draws stay the same under
#' every future plan.
#'
#' A default fit (no `iter` given) lengthens its sampling while it has not
#' converged: when the convergence check of [ressel()] fails on the draws
#' so far (parameters or cell quantities), every chain continues from its
#' last draw under its tuning for as many iterations again, up to `extend`
#' times the draws asked for; a message says how far it went, and `fit$iter` counts it. On the
#' stress panel the designs that still failed after 1,000 draws per chain
#' were those whose posterior has a curved ridge (attention against
#' capacity when every set size exceeds the capacities) or two modes
#' across the whole-display jump at the largest set size; their chains mix
#' slowly but correctly, and longer chains are the remedy that keeps the
#' kernel exact. With a cap of 4 the whole-display design of the panel
#' still failed (ESS 246 to 390 after 4,000 draws per chain); with 8 every
#' fit of the panel passed in one run and one whole-display fit stopped at
#' R-hat 1.011 in another (the chains' rounding differs between builds);
#' the cap is 16, which a fit reaches only while it keeps failing. The chains of the single native warmup (one
#' chain, a schedule or metric set by hand, or more than 100 parameters)
#' lengthen their sampling the same way, the sparse metric of large models
#' included (adapting it again in a short warmup gave a worse metric than
#' the full warmup's: at 160 participants the lengthened draws took up to
#' 3.5 times the gradients per draw of the first ones).
#'
#' Setting any of `init_buffer`, `window`, `term_buffer` (native defaults 50,
#' 200 and 50 from the curvature start), `inverse_metric`, `metric` or
#' `step_size`, or running one chain, gives the single native warmup
#' instead: the metric is re-estimated in windows within each chain.
#'
#' When any sampling transition of a no-U-turn fit's chains diverged (after
#' either warmup), the chains adapt their step size again toward
#' `adapt_delta_retry` (or halfway from a higher `adapt_delta` to 1) under
#' the metric they have, and sample again
#' from where they
#' are; the first sampling then counts as warmup, a message says so, and
#' `fit$warmup` and every chain's `tuning$diverged_at` show it. The reason:
#' on the package's stress panel the divergent transitions began where the
#' posterior is stiffer than the metric estimated in its bulk, mostly where
#' attention drops and capacity rises toward the smallest set size (the
#' attention grand mean there is 8 to 20 times as curved, in the metric's
#' units, as at the posterior mean). Such regions are rare in the draws, so
#' a warmup seldom shows them; a target of 0.95 for every fit removed them
#' all but doubled the cost per draw of fits that never diverge (0.9:
#' divergences left in 3 of 45 fits, and 1.5 times the cost).
#'
#' In sampling (and in the collection of the pooled warmup's first round)
#' every leapfrog kick takes the energy's gradient shortened to at most
#' `gradient_cap` times the square root of the number of
#' parameters, measured in the metric's units (the length
#' \eqn{\sqrt{g' M^{-1} g}}{sqrt(g' Minv g)}). The
#' reason: on the stress panel the divergent transitions that remained
#' after the retry began where attention is near 1 and a row's capacity
#' comes within a few thousandths of an item of its set size. A miss or a
#' false alarm there has a probability proportional to 1 - a K / N, which
#' nearly vanishes before the clamp at K = N stops it, so the gradient grew
#' 8- to 60-fold within one leapfrog step, and the kick by it threw the
#' trajectory off at any practical step size. Any force that depends on the
#' position only keeps the leapfrog volume preserving and reversible, and
#' the trajectory's weights use the true energy, so the kernel stays exact.
#' In 99.9% of the panel's posterior draws the gradient is shorter than 6
#' times the square root (median 0.9 to 1.5 times), so the cap binds only
#' at such edges. On the two panel designs with them (30 fits) it removed
#' every divergent transition (7 fits had 1 or 2 before) and nearly every
#' retry (26 fits retried before, 1 after), with half the leapfrog steps
#' per draw.
#' `early_treedepth` stops the trees of the first
#' warmup iterations at that depth: up to the close of the first metric
#' window, or through the initial buffer when that window is the warmup's
#' only one (its draws give the sampling metric), or for the first
#' `early_iterations` iterations when that is set. Those iterations only
#' bring the chain to the bulk and the step size to its scale, under a
#' metric not yet fitted to the bulk, so their trees are the warmup's
#' longest; the limit cannot bias the kept draws. On the scaling benchmark
#' (bench/scale.R, 160 to 640 participants) a depth of 6 cut the warmup's
#' gradients by a fifth to two fifths and gave 1.25 to 1.3 times the
#' effective draws per gradient (geometric means over six seeds), but on
#' the harder designs of the stress panel at 48 participants some fits
#' diverged more or ended outside the convergence rule where the default's
#' did not, so it is not the default.
#' Trees stop at `max_treedepth`; a transition whose energy error exceeds
#' `divergence_threshold` counts as divergent. Divergences and trajectories
#' cut at the maximum depth in the sampling phase are reported with a
#' warning at the end of the fit.
#'
#' @eval control_help("nuts", "Settings of kernel = \"nuts\"")
#'
#' @section Level updates (`kernel = "nuts"`):
#' `local_updates = TRUE` (the default) adds, after every transition of
#' warmup and sampling, one exact update of each capacity level (of every
#' term of at least 3 levels outside a covariance block, such as
#' `participant`) on its own conditional, by slice sampling (stepping out
#' and shrinkage, the interval scaled to the level's spread in warmup);
#' `local_updates = c("K", "Z", "G")` names the families whose levels are
#' updated, `FALSE` turns the updates off. A level's conditional depends
#' only on its own rows and its term's prior, so a sweep costs about one
#' pass over the rows per evaluation, and a slice update does not mind the
#' kink of a participant's capacity at a set size (nor the jump of the
#' whole-display type), where the trajectories have to take small steps.
#' On the package's scaling benchmark (4 set sizes x 2 conditions, 40 to
#' 640 participants) the smallest bulk ESS per second gained 1.2 to 2.3
#' times, the updates' cost included.
#'
#' In whole-display models with attention, the capacity updates of a term
#' whose attention has levels too also try to jump between modes: a
#' participant whose capacity may lie below the set sizes (with high
#' attention) or above them (with lower attention and more guessing) has
#' two modes with little mass between them. Four Metropolis-Hastings
#' proposals per level and sweep reflect its capacity and attention levels
#' together about a point drawn near their warmup means, which keeps the
#' posterior exactly. Of 1,400 whole-display data sets generated by the
#' model, 12 default fits failed their convergence check without the jumps
#' and 3 with them.
#'
#' `local_updates = "KZ"` (alone or with `"G"`) updates each participant's
#' capacity and attention levels as a pair where both terms have levels:
#' a pair whose capacity and attention were correlated by 0.5 or more in
#' warmup moves by slice updates along the two axes of its warmup
#' covariance, the others along capacity alone. A participant at the kink
#' (all hits at the smallest set size, capacity near it) has its capacity
#' and attention strongly correlated, which caps what an update of capacity
#' alone can do. On the scaling benchmark at 160 participants this gave
#' 1.5 to 1.8 times the smallest bulk ESS per second of `TRUE`, and about
#' the same at 40 and 640 participants.
#'
#' @section Hybrid Monte Carlo (`kernel = "hmc"`):
#' Fixed-length trajectories run natively under the no-U-turn kernel's
#' metric and warmup (see above), so that on the `"whole_display"` type
#' they reflect or refract at the energy's jumps too.
#' On the 320-row benchmark designs this native path mixed better than the
#' earlier hybrid Monte Carlo tuned in R (diagonal mass, integration time
#' from the window draws): a smallest bulk ESS per second of 226 against
#' 159 on the single-probe type and 668 against 233 on the two-item type.
#'
#' @eval control_help("hmc", "Settings of kernel = \"hmc\"")
#'
#' @section Metropolis (`kernel = "metropolis"`):
#' Warmup is split as in Stan: an initial buffer of `init_buffer` iterations
#' in which only the proposal scale is adapted, then windows of `window`
#' iterations doubling in length, at the end of each of which the posterior
#' variances are estimated from the window's draws, and a final buffer of
#' `term_buffer` iterations in which the scale settles (longer than the
#' others: the scale adapts once per chunk of iterations, so it needs more
#' iterations to average out the noise of the acceptance rates). When warmup is shorter than these three together they become
#' 15%, 75% and 10% of it. Warmup runs as native chains of `chunk`
#' iterations each.
#' Over 48 chains of a 14-parameter design the sampling acceptance after
#' warmup lay within 0.15 of the target. On 100 parameters and more the
#' kernel needs very long chains (`thin` keeps them small).
#'
#' @eval control_help("metropolis", "Settings of kernel = \"metropolis\"")
#'
#' @section Exact evaluation (`kernel = "nuts"` and `"hmc"`):
#' The trajectories of both kernels take the energy and its gradient from a
#' fast evaluation where the processor has AVX2 and FMA: vectorised `exp`
#' and `log` (within 2 ulp of the C library's), four rows at a time. It
#' equals the exact evaluation up to rounding (the energy within a relative
#' 1e-12, every gradient element within 1e-12 of the gradient's largest
#' element), so the chains differ from exact ones only through that
#' rounding; a seeded fit repeats on the same machine, but processors with
#' and without AVX2 give different chains. `exact = TRUE`
#' makes them use the exact evaluation, whose bits are those of the
#' package's energy and gradient entry points, so that a seeded fit repeats
#' draw for draw on every machine with the same C library. Processors
#' without AVX2 and FMA always use the exact evaluation.
#'
#' @name ressel_control
#' @seealso [ressel()]
NULL

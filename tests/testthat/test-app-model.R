# The model step: formulas from column names (never from typed text), the
# model call against a direct ressel_model() call, and the module's server.

ns <- asNamespace("Ressel")

test_that("odd column names become formula variables as they are, and nothing in them runs", {
  marker <- file.path(tempdir(), "app-formula-marker")
  unlink(marker)
  evil <- sprintf("x) + file.create('%s') + (y", marker)
  for (name in c("condition", "my condition", "2nd-cue", "a\\nb", "ends\\", evil)) {
    f <- eval(ns$app_family_formula("K", list(name, c(name, "participant"))))
    expect_equal(all.vars(f[[3]]), c(name, "participant"))
  }
  expect_false(file.exists(marker))
  expect_equal(eval(ns$app_family_formula("G", list())), G ~ 1, ignore_attr = TRUE)
  # a model on renamed columns is the model on the original names
  d <- appData()
  names(d)[names(d) == "condition"] <- evil
  cl <- ns$app_model_call(appRoles(conditions = evil),
                          list(K = list(evil, "participant"), G = list("participant")),
                          FALSE, "single_probe", ns$app_prior_defaults())
  m1 <- ns$app_eval(cl, list(data = d))
  m2 <- ressel_model(appData(), K ~ condition + participant, G ~ participant)
  expect_equal(m1$run, m2$run)
  expect_false(file.exists(marker))
})

test_that("the model call gives the model of the equivalent direct call, with only non-default arguments", {
  d <- appData()
  names(d)[names(d) == "setSize"] <- "n items"
  prior <- ns$app_prior_defaults()
  prior[["var_K"]] <- 2
  cl <- ns$app_model_call(appRoles(set_size = "n items"),
                          list(K = list("condition"), Z = list(), G = list(c("participant", "condition"))),
                          TRUE, "two_item", prior)
  expect_equal(ns$app_deparse(cl),
               "ressel_model(data, K ~ condition, Z ~ 1, G ~ participant:condition, type = \"two_item\", prior = ressel_prior(var_K = 2), set_size = \"n items\")")
  m <- ns$app_eval(cl, list(data = d))
  direct <- ressel_model(d, K ~ condition, Z ~ 1, G ~ participant:condition,
                         type = "two_item", prior = ressel_prior(var_K = 2),
                         set_size = "n items")
  expect_equal(m$run, direct$run)
  counts <- data.frame(s = c("a", "b"), ss = 4, H = c(10, 12), M = c(5, 3), F = 2, C = 13)
  r <- appRoles(participant = "s", set_size = "ss", shape = "counts", hits = "H",
                misses = "M", falseAlarms = "F", correctRejections = "C", conditions = character())
  cl <- ns$app_model_call(r, list(K = list("s")), FALSE, "single_probe", ns$app_prior_defaults())
  expect_equal(ns$app_eval(cl, list(data = counts))$run,
               ressel_model(counts, K ~ s, set_size = "ss",
                            counts = c(hits = "H", misses = "M", falseAlarms = "F",
                                       correctRejections = "C"))$run)
})

test_that("the model server builds the model from the chosen terms and explains a model that cannot be built", {
  dataset <- shiny::reactiveVal(list(data = appData(), name = "x.csv", sep = ",",
                                     roles = appRoles(), check = NULL, ok = TRUE))
  shiny::testServer(ns$app_model_server, args = list(dataset = dataset), {
    session$setInputs(type = "single_probe", attention = TRUE,
                      terms_K = c("participant", "condition"), terms_Z = "participant",
                      terms_G = "participant", prior_var_K = NA)
    s <- session$getReturned()()
    expect_true(s$ok)
    expect_equal(s$model$run,
                 ressel_model(appData(), K ~ participant + condition, Z ~ participant,
                              G ~ participant)$run)
    expect_match(s$notes, "empty prior field", all = FALSE)
    expect_match(output$model, "K ~ participant \\+ condition")
    # set size 1 cannot be fitted with the two-item type: a message, not an error
    d <- appData()
    d$setSize[d$setSize == 2] <- 1
    dataset(list(data = d, name = "x.csv", sep = ",", roles = appRoles(), ok = TRUE))
    session$setInputs(type = "two_item")
    s <- session$getReturned()()
    expect_false(s$ok)
    expect_match(output$status$html, "cannot be built.*two_item type needs set sizes of at least 2")
    dataset(list(ok = FALSE, roles = appRoles()))
    expect_match(session$getReturned()()$message, "data check found problems")
  })
})

test_that("the model shown by default is the model fitted before the step has been opened", {
  dataset <- shiny::reactiveVal(list(data = appData(), name = "x.csv", sep = ",",
                                     roles = appRoles(), check = NULL, ok = TRUE))
  shiny::testServer(ns$app_model_server, args = list(dataset = dataset), {
    # only the page's static inputs exist: the terms' boxes were never drawn
    session$setInputs(type = "single_probe")
    s <- session$getReturned()()
    expect_true(s$ok)
    expect_equal(s$model$run,
                 ressel_model(appData(), K ~ participant + condition, Z ~ participant,
                              G ~ participant)$run)
  })
})

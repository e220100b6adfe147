# The model step: the module's server (its calls are tested in
# test-app-calls.R).

ns <- asNamespace("Ressel")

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

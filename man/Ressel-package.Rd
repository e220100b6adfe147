\name{Ressel-package}
\alias{Ressel-package}
\alias{Ressel}
\docType{package}
\title{Bayesian hierarchical models of change-detection data}
\description{
Fits a Bayesian hierarchical model to change-detection experiments. Each
condition row gives a set size and the counts of hits, misses, false alarms
and correct rejections, explained by capacity (K), attention (Z) and guessing
(G). The native routines are reached with \code{.Call(name, ..., PACKAGE =
"Ressel")}; other packages can link to the raw routines declared in the
installed header \file{Ressel.h} through \code{R_GetCCallable}.
}

\name{resselLogLikelihood}
\alias{resselLogLikelihood}
\alias{resselPredicted}
\title{Log likelihood and predicted probabilities of a design}
\description{
Evaluates the binomial log likelihood (without binomial coefficients) of a
change-detection design at a parameter vector, and the predicted hit and
false-alarm probabilities of every condition row.
}
\usage{
resselLogLikelihood(params, design)
resselPredicted(params, design)
}
\arguments{
\item{params}{double vector: grand means of K, Z (when \code{useZ} is 1) and
G, then effect by effect the level parameters of K, Z and G.}
\item{design}{a list as returned by \code{\link{resselExampleDesign}}.}
}
\details{
A count of zero contributes nothing to the log likelihood, also where its
probability is exactly 0 or 1 (for instance when capacity reaches the set
size without the attention family).
}
\value{
\code{resselLogLikelihood}: a single number. \code{resselPredicted}: a matrix
with one row per condition row and the columns \code{hit} and
\code{falseAlarm}.
}
\examples{
d <- resselExampleDesign(nParticipants = 2)
resselPredicted(d$params, d)
}

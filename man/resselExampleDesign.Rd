\name{resselExampleDesign}
\alias{resselExampleDesign}
\title{Simulated change-detection design}
\description{
Builds a change-detection experiment in the argument layout of the native
core: participants by set sizes by conditions, with a participant effect on
capacity (K), attention (Z) and guessing (G) and a condition effect on K.
The counts are simulated from the model at a known parameter vector.
}
\usage{
resselExampleDesign(nParticipants = 4L, setSizes = c(2L, 4L, 6L, 8L),
                    nConditions = 2L, nTrials = 30L, modelType = 0L,
                    useZ = 1L, seed = 1L)
}
\arguments{
\item{nParticipants}{number of participants.}
\item{setSizes}{set sizes shown to every participant in every condition.}
\item{nConditions}{number of conditions.}
\item{nTrials}{change trials and no-change trials per condition row.}
\item{modelType}{0, 1 or 2: which hit and false-alarm formulas apply.}
\item{useZ}{1 to include the attention family, 0 to leave it out.}
\item{seed}{seed of the simulation; the caller's random stream is restored.}
}
\value{
A list with the condition table (\code{hits}, \code{misses},
\code{falseAlarms}, \code{correctRejections}, \code{setSize}), the design
(\code{levelIndex}, \code{effectWeight}), the per-effect descriptors
(\code{levelsK}, \code{centerK}, \code{fixedK} and the same for Z and G), the
prior hyperparameters, \code{useZ}, \code{modelType}, and the generating
parameter vector \code{params}.
}
\examples{
d <- resselExampleDesign()
resselLogLikelihood(d$params, d)
}

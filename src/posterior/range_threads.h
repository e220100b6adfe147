// The thread pool of the evaluation over the rows' ranges: the workers that
// a RangeThreads scope (posterior_core.h) starts and joins, and the call
// that runs a job on every range with them. The workers run only the row
// arithmetic, never R.
#ifndef RESSEL_RANGE_THREADS_H
#define RESSEL_RANGE_THREADS_H

#include <functional>

#include "posterior/posterior_core.h"

namespace ressel {

// job(c) for every range c, shared among the scope's threads (the calling
// one included); returns when all are done.
void runOnWorkers(RangeWorkers &w, const std::function<void(int)> &job);

}  // namespace ressel

#endif

// The worker threads of the row ranges (RangeThreads, posterior_core.h).
#include "posterior/range_threads.h"

#include <atomic>
#include <thread>
#include <vector>

namespace ressel {

// The workers spin on a generation counter between evaluations: within a
// transition evaluations follow each other within microseconds, and
// waking a blocked thread costs more than that.
struct RangeWorkers {
  int threads, nRanges;
  std::vector<std::thread> pool;
  std::atomic<long> generation{0};
  std::atomic<int> remaining{0};
  std::atomic<bool> stop{false};
  const std::function<void(int)> *job = nullptr;

  void share(int t) const {
    for (int c = t; c < nRanges; c += threads) (*job)(c);
  }
  void work(int t) {
    long seen = 0;
    for (;;) {
      long g;
      while ((g = generation.load(std::memory_order_acquire)) == seen) {
        if (stop.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
      seen = g;
      share(t);
      remaining.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
};

void runOnWorkers(RangeWorkers &w, const std::function<void(int)> &job) {
  w.job = &job;
  const int helpers = (int)w.pool.size();
  w.remaining.store(helpers, std::memory_order_release);
  w.generation.fetch_add(1, std::memory_order_acq_rel);
  w.share(0);
  // Shares whose thread could not be started run here.
  for (int t = helpers + 1; t < w.threads; ++t) w.share(t);
  while (w.remaining.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

RangeThreads::RangeThreads(RowRanges &r) : ranges(r) {
  if (r.threads <= 1 || r.nRanges <= 1) return;
  RangeWorkers *w = new RangeWorkers;
  w->threads = r.threads;
  w->nRanges = r.nRanges;
  try {
    w->pool.reserve(r.threads - 1);
    for (int t = 1; t < r.threads; ++t) w->pool.emplace_back(&RangeWorkers::work, w, t);
  } catch (...) {
  }
  r.workers = w;
}

RangeThreads::~RangeThreads() {
  RangeWorkers *w = ranges.workers;
  if (!w) return;
  w->stop.store(true, std::memory_order_release);
  for (std::thread &t : w->pool) t.join();
  ranges.workers = nullptr;
  delete w;
}

}  // namespace ressel

// Splitting work over threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <vector>

#include "common/quiet_threads.h"

namespace morvane {

// Keeps a few threads for as long as it lives, for a stretch of work that
// splits many loops (a large compaction splits some hundreds): while one
// lives, parallel_workers hands its parts to these threads rather than
// starting threads of its own. Several may live at once, on any threads;
// they share one set of threads, kept until the last goes.
class KeptThreads {
 public:
  // `threads` 0: one a core, from 2 to 8.
  explicit KeptThreads(size_t threads = 0);
  ~KeptThreads();
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
};

namespace parallel_detail {
// Runs body(worker) for every worker in [0, workers) on the kept threads
// and this one, as parallel_workers promises; false, having run nothing,
// when no threads are kept.
bool run_on_kept_threads(size_t workers, const std::function<void(size_t)>& body);
}  // namespace parallel_detail

// Calls body(worker) for every worker in [0, workers), each on its own
// thread but the last, which runs on this one; returns once all have ended
// and rethrows the first exception any of them threw. While KeptThreads
// live, the parts run on those threads (and on this one, which takes
// queued parts while it waits), so no part may wait for another.
template <typename Body>
void parallel_workers(size_t workers, Body&& body) {
  if (workers > 1 && parallel_detail::run_on_kept_threads(workers, [&body](size_t w) { body(w); })) return;
  std::vector<std::future<void>> others;
  std::exception_ptr failure;
  try {
    for (size_t w = 0; w + 1 < workers; ++w) {
      others.push_back(start_async([&body, w] { body(w); }));
    }
    if (workers > 0) body(workers - 1);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Calls body(part, begin, end) for `parts` contiguous ranges covering
// [0, n), each on its own worker (see parallel_workers). Loops below `min_n`
// run whole on this thread as part 0.
template <typename Body>
void parallel_ranges(size_t n, size_t parts, size_t min_n, Body&& body) {
  if (parts < 2 || n < min_n) {
    body(size_t{0}, size_t{0}, n);
    return;
  }
  const size_t step = (n + parts - 1) / parts;
  parallel_workers(parts, [&](size_t part) {
    const size_t begin = std::min(n, part * step);
    body(part, begin, std::min(n, begin + step));
  });
}

}  // namespace morvane

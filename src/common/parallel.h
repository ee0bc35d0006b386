// Splitting a loop over threads.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <vector>

namespace morvane {

// Calls body(part, begin, end) for `parts` contiguous ranges covering
// [0, n), each on its own thread (the last on this one), and returns once
// all have ended; the first exception thrown by any of them is rethrown.
// Loops below `min_n` run whole on this thread as part 0.
template <typename Body>
void parallel_ranges(size_t n, size_t parts, size_t min_n, Body&& body) {
  if (parts < 2 || n < min_n) {
    body(size_t{0}, size_t{0}, n);
    return;
  }
  std::vector<std::future<void>> others;
  others.reserve(parts - 1);
  const size_t step = (n + parts - 1) / parts;
  std::exception_ptr failure;
  try {
    for (size_t p = 0; p + 1 < parts; ++p) {
      const size_t begin = std::min(n, p * step), end = std::min(n, begin + step);
      others.push_back(std::async(std::launch::async, [&body, p, begin, end] { body(p, begin, end); }));
    }
    body(parts - 1, std::min(n, (parts - 1) * step), n);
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

}  // namespace morvane

// Log throughput: durable single appends beside a plain loop that writes the
// same frame bytes into preallocated zeroed space and fdatasyncs each one,
// and replay speed of a large binary log.
//
// The log grows its file in zeroed steps and commits the new size once per
// step, so that a sync after a frame has no size change to commit. The plain
// loop does the same (4 MiB of zeros written and synced ahead of the frames),
// so the comparison measures what the writer adds to the bare disk cost,
// not what preallocation saves. The summary after the Google Benchmark runs
// alternates the two sides in rounds of kAppends appends each and prints the
// median ratio with its range.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "storage/wal/entry.h"
#include "storage/wal/log_file.h"

namespace {

using namespace morvane;
using namespace morvane::storage::wal;

constexpr uint64_t kStep = uint64_t{4} << 20;  // the log's own growth step
constexpr int kAppends = 2000;
constexpr int kRounds = 5;

std::string temp_dir() {
  char tmpl[] = "/tmp/morvane-walbench-XXXXXX";
  return mkdtemp(tmpl);
}

Put sample_put(int i) {
  return Put{"users/u" + std::to_string(i),
             R"({"name":"user name here","age":42,"tags":["a","b","c"],"bio":")" + std::string(200, 'x') + "\"}"};
}

// Frames written into zeroed space that is allocated (written and synced)
// ahead of them, one fdatasync per frame.
class PreallocatedLoop {
 public:
  explicit PreallocatedLoop(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)), zeros_(1 << 20, '\0') {
    if (fd_ < 0) std::abort();
  }
  ~PreallocatedLoop() { ::close(fd_); }

  void append(const std::string& frame) {
    if (end_ + frame.size() > allocated_) {
      const uint64_t target = (end_ + frame.size() + kStep - 1) / kStep * kStep;
      for (; allocated_ < target; allocated_ += zeros_.size())
        if (::pwrite(fd_, zeros_.data(), zeros_.size(), static_cast<off_t>(allocated_)) < 0) std::abort();
      if (::fdatasync(fd_) != 0) std::abort();
    }
    if (::pwrite(fd_, frame.data(), frame.size(), static_cast<off_t>(end_)) < 0) std::abort();
    if (::fdatasync(fd_) != 0) std::abort();
    end_ += frame.size();
  }

 private:
  int fd_;
  std::string zeros_;
  uint64_t end_ = 0, allocated_ = 0;
};

// The frame bytes the log writes: an 8-byte head and the payload.
std::string frame_of(int i) {
  std::string frame(8, '\0');
  frame += binary_encode(sample_put(i));
  return frame;
}

void BM_DurableAppend(benchmark::State& state) {
  std::string dir = temp_dir();
  auto w = WalWriter::open_with_format(join_path(dir, "wal.log"), true);
  int i = 0;
  for (auto _ : state) {
    w.append(sample_put(i++));
    w.sync();
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DurableAppend)->UseRealTime()->MinTime(2.0);

void BM_PreallocatedWriteFdatasync(benchmark::State& state) {
  std::string dir = temp_dir();
  {
    PreallocatedLoop loop(join_path(dir, "plain.log"));
    int i = 0;
    for (auto _ : state) loop.append(frame_of(i++));
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PreallocatedWriteFdatasync)->UseRealTime()->MinTime(2.0);

void BM_ReplayLargeLog(benchmark::State& state) {
  std::string dir = temp_dir();
  std::string path = join_path(dir, "wal.log");
  const uint64_t target = uint64_t(state.range(0)) << 20;
  {
    auto w = WalWriter::open_with_format(path, true);
    std::vector<WalEntry> batch;
    uint64_t written = 0;
    int i = 0;
    while (written < target) {
      batch.clear();
      for (int k = 0; k < 1000; ++k) batch.push_back(sample_put(i++));
      w.append_batch(batch);
      written = file_size(path).value_or(0);
    }
  }
  uint64_t bytes = file_size(path).value_or(0);
  for (auto _ : state) {
    size_t n = 0;
    auto end = WalReader::open(path).replay_all([&](WalEntry&& e, uint64_t) {
      n += std::holds_alternative<Put>(e);
      benchmark::DoNotOptimize(e);
    });
    if (end.corrupted || n == 0) std::abort();
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayLargeLog)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Durable appends against the preallocated loop, sides alternated round by
// round on fresh files; ratio = loop time / log time (above 1: the log is
// faster).
void compare_appends() {
  std::vector<double> ratios, ours, peer;
  for (int r = 0; r < kRounds; ++r) {
    const std::string dir = temp_dir();
    for (int side = 0; side < 2; ++side) {
      // Odd rounds start with the loop, so neither side always goes first.
      const bool log_side = (side == 0) == (r % 2 == 0);
      const auto t0 = std::chrono::steady_clock::now();
      if (log_side) {
        auto w = WalWriter::open_with_format(join_path(dir, "wal.log"), true);
        for (int i = 0; i < kAppends; ++i) {
          w.append(sample_put(i));
          w.sync();
        }
        ours.push_back(seconds(t0));
      } else {
        PreallocatedLoop loop(join_path(dir, "plain.log"));
        for (int i = 0; i < kAppends; ++i) loop.append(frame_of(i));
        peer.push_back(seconds(t0));
      }
    }
    ratios.push_back(peer.back() / ours.back());
    std::filesystem::remove_all(dir);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("\nDurable appends, %d per round, %d rounds: log %.1f us each, preallocated write+fdatasync loop "
              "%.1f us each; ratio loop/log %.2fx [%.2f-%.2f]\n",
              kAppends, kRounds, median(ours) / kAppends * 1e6, median(peer) / kAppends * 1e6, median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_appends();
  return 0;
}

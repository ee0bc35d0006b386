// Log throughput: durable single appends beside a plain write + fdatasync
// loop of the same bytes, and replay speed of a large binary log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file.h"
#include "storage/wal/entry.h"
#include "storage/wal/log_file.h"

namespace {

using namespace morvane;
using namespace morvane::storage::wal;

std::string temp_dir() {
  char tmpl[] = "/tmp/morvane-walbench-XXXXXX";
  return mkdtemp(tmpl);
}

Put sample_put(int i) {
  return Put{"users/u" + std::to_string(i),
             R"({"name":"user name here","age":42,"tags":["a","b","c"],"bio":")" + std::string(200, 'x') + "\"}"};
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

void BM_PlainWriteFdatasync(benchmark::State& state) {
  std::string dir = temp_dir();
  int fd = ::open(join_path(dir, "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int i = 0;
  for (auto _ : state) {
    // The same frame bytes the log writes: header and payload.
    std::string payload = binary_encode(sample_put(i++));
    std::string frame(8, '\0');
    frame += payload;
    if (::write(fd, frame.data(), frame.size()) < 0) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWriteFdatasync)->UseRealTime()->MinTime(2.0);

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

}  // namespace

BENCHMARK_MAIN();

// Payload store throughput on "payloads.bin": appends and reads of 1 KB raw
// JSON records, beside a plain pwrite/pread loop over the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "storage/payload_store.h"

namespace {

using morvane::storage::PayloadLoc;
using morvane::storage::PayloadStore;

// The benchmarks report kRecords * 1024 bytes per iteration, which is 4096 * 1024 = 4,194,304
// bytes, so record() has to produce exactly 1024 bytes.
constexpr int kRecords = 4096;

std::string record(int i) {
  // The number is not padded, so this opening part varies in length. The loop below absorbs the
  // difference by filling up to 1022 bytes with lowercase letters, which need no JSON escaping.
  // The index shifts the letter sequence from one record to the next.
  std::string s = "{\"_collection\":\"users\",\"_id\":\"users/u" + std::to_string(i) + "\",\"bio\":\"";
  while (s.size() < 1024 - 2) s.push_back(static_cast<char>('a' + (s.size() * 7 + i) % 26));
  // The closing quote and brace are the last two bytes, taking the string from 1022 to 1024.
  return s + "\"}";
}

const std::vector<std::string>& records() {
  // Built once, on the first call. Callers ask for the records before their timed loop starts, so
  // generating the text is not measured.
  static const std::vector<std::string> r = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kRecords; ++i) v.push_back(record(i));
    return v;
  }();
  return r;
}

// Owns a temporary directory for one benchmark run. The benchmarks declare it before their stores,
// and locals are destroyed in reverse order, so a store is gone before its directory is deleted.
struct Dir {
  Dir() {
    // A local array rather than a pointer to a literal, because mkdtemp writes the chosen name
    // over the X characters in place.
    char tmpl[] = "/tmp/morvane-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { morvane::remove_all(path); }
  std::string file() const { return path + "/payloads.bin"; }
  std::string path;
};

void BM_PayloadAppend(benchmark::State& state) {
  Dir dir;
  const auto& recs = records();
  for (auto _ : state) {
    // Opening the store happens with the timer paused, so its cost stays out of the append
    // figures.
    state.PauseTiming();
    PayloadStore s = PayloadStore::open_file(dir.file());
    state.ResumeTiming();
    for (const auto& r : recs) benchmark::DoNotOptimize(s.append(r));
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PayloadAppend)->Unit(benchmark::kMillisecond);

void BM_PayloadAppendBatch64(benchmark::State& state) {
  Dir dir;
  const auto& recs = records();
  // The views point into the static strings of records(), which outlive the benchmark.
  std::vector<std::string_view> views(recs.begin(), recs.end());
  for (auto _ : state) {
    state.PauseTiming();
    PayloadStore s = PayloadStore::open_file(dir.file());
    state.ResumeTiming();
    // 4096 records in steps of 64 give 64 batches. subspan(i, 64) needs 64 elements left, which
    // holds because kRecords is a multiple of 64; a different record count has to keep that.
    for (size_t i = 0; i < views.size(); i += 64) {
      benchmark::DoNotOptimize(s.append_batch(std::span<const std::string_view>(views).subspan(i, 64)));
    }
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PayloadAppendBatch64)->Unit(benchmark::kMillisecond);

void BM_PlainPwrite(benchmark::State& state) {
  Dir dir;
  const auto& recs = records();
  for (auto _ : state) {
    state.PauseTiming();
    // O_TRUNC empties the file left by the previous iteration, so the writes extend a file from
    // offset 0 each time.
    int fd = ::open(dir.file().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    state.ResumeTiming();
    uint64_t off = 0;
    for (const auto& r : recs) {
      size_t done = 0;
      // pwrite may accept fewer bytes than requested, so the loop continues from the first
      // unwritten byte.
      while (done < r.size()) {
        ssize_t n = ::pwrite(fd, r.data() + done, r.size() - done, static_cast<off_t>(off + done));
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
      }
      off += r.size();
    }
    // Closing is not timed. The timer has to run again afterwards, because the next iteration
    // begins by pausing it.
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PlainPwrite)->Unit(benchmark::kMillisecond);

// Writes the records and returns their locations.
std::vector<PayloadLoc> fill(const std::string& path) {
  // The store is local and is destroyed on return, so callers reopen the file after the writer has
  // gone.
  PayloadStore s = PayloadStore::open_file(path);
  std::vector<PayloadLoc> locs;
  for (const auto& r : records()) locs.push_back(s.append(r));
  return locs;
}

// Records present at open: served from the mapping.
void BM_PayloadReadMapped(benchmark::State& state) {
  Dir dir;
  const auto locs = fill(dir.file());
  // The file size is taken after fill() has returned, so it covers the records written there.
  PayloadStore s = PayloadStore::open_existing(dir.file(), *morvane::file_size(dir.file()));
  for (auto _ : state) {
    for (const auto& l : locs) benchmark::DoNotOptimize(s.get_raw(l));
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PayloadReadMapped)->Unit(benchmark::kMillisecond);

// Records appended since open: one positioned read each.
void BM_PayloadReadPread(benchmark::State& state) {
  Dir dir;
  // The same store appends and then reads, without a reopen in between; that is the difference
  // from BM_PayloadReadMapped.
  PayloadStore s = PayloadStore::open_file(dir.file());
  std::vector<PayloadLoc> locs;
  for (const auto& r : records()) locs.push_back(s.append(r));
  for (auto _ : state) {
    for (const auto& l : locs) benchmark::DoNotOptimize(s.get_raw(l));
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PayloadReadPread)->Unit(benchmark::kMillisecond);

void BM_PlainPread(benchmark::State& state) {
  Dir dir;
  const auto locs = fill(dir.file());
  int fd = ::open(dir.file().c_str(), O_RDONLY);
  for (auto _ : state) {
    for (const auto& l : locs) {
      // A new zero-filled string per record, so its allocation and fill count towards the measured
      // time.
      std::string out(l.len, '\0');
      size_t done = 0;
      while (done < l.len) {
        ssize_t n = ::pread(fd, out.data() + done, l.len - done, static_cast<off_t>(l.offset + done));
        // Zero means end of file. Stopping here too keeps a short file from looping forever.
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
      }
      benchmark::DoNotOptimize(out);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond);

// Whole-payload reads as JSON values.
void BM_PayloadGetParsed(benchmark::State& state) {
  Dir dir;
  const auto locs = fill(dir.file());
  PayloadStore s = PayloadStore::open_existing(dir.file(), *morvane::file_size(dir.file()));
  for (auto _ : state) {
    // Goes through get() instead of get_raw(), over the same locations and file setup as
    // BM_PayloadReadMapped, so the gap between the two results is the cost of producing the value.
    for (const auto& l : locs) benchmark::DoNotOptimize(s.get(l));
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 1024);
}
BENCHMARK(BM_PayloadGetParsed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Term map over 1M distinct word-like tokens: build time and image size,
// exact lookups beside absl::flat_hash_map, and Levenshtein search (d = 1, 2)
// beside a brute-force filter over every key (a banded distance that stops
// early, not the plain full table).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/utf8.h"
#include "search/term_map.h"

namespace {

using morvane::search::term_map::LevenshteinAutomaton;
using morvane::search::term_map::TermMap;
using morvane::search::term_map::TermMapBuilder;

constexpr size_t kKeys = 1'000'000;

// Word-like tokens: optional prefix, one to four syllables, optional suffix,
// a few with accented letters, so that keys share prefixes and suffixes the
// way a natural-language vocabulary does.
std::string make_word(std::mt19937_64& rng) {
  static const char* const kOnsets[] = {"", "b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v",
                                        "w", "br", "ch", "cl", "cr", "dr", "fl", "gr", "pl", "pr", "sh", "sp", "st", "str",
                                        "th", "tr"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "ou", "y", "\xC3\xA9"};
  static const char* const kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "nt", "st", "ck", "ng", "rt"};
  static const char* const kPrefixes[] = {"", "", "", "", "", "", "", "", "", "", "un", "re", "pre", "dis", "over", "inter"};
  static const char* const kSuffixes[] = {"", "", "", "", "s", "ed", "ing", "er", "ers", "ly", "tion", "ness",
                                          "able", "ment", "ist", "ism", "ful"};
  std::string w = kPrefixes[rng() % std::size(kPrefixes)];
  static const int kSyllables[] = {1, 1, 1, 2, 2, 2, 2, 3, 3, 4};
  int syllables = kSyllables[rng() % std::size(kSyllables)];
  for (int i = 0; i < syllables; ++i) {
    w += kOnsets[rng() % std::size(kOnsets)];
    w += kVowels[rng() % (rng() % 20 == 0 ? std::size(kVowels) : std::size(kVowels) - 1)];
    w += kCodas[rng() % std::size(kCodas)];
  }
  w += kSuffixes[rng() % std::size(kSuffixes)];
  return w;
}

struct Data {
  std::vector<std::string> keys;  // sorted, distinct
  std::string packed;             // the keys back to back, for the brute force
  std::vector<size_t> packed_end;
  std::vector<uint64_t> values;   // growing offsets, as the search index writes them
  std::vector<uint8_t> image;
  double build_seconds = 0;
  size_t key_bytes = 0;
  absl::flat_hash_map<std::string, uint64_t> hash;
  std::vector<std::string> probes;         // existing keys in random order
  std::vector<std::string> fuzzy_queries;  // keys with one random edit
};

const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    absl::flat_hash_map<std::string, bool> seen;
    while (d.keys.size() < kKeys) {
      std::string w = make_word(rng);
      if (w.size() < 3) continue;
      if (seen.emplace(w, true).second) d.keys.push_back(std::move(w));
    }
    std::sort(d.keys.begin(), d.keys.end());
    uint64_t offset = 0;
    for (const std::string& k : d.keys) {
      d.values.push_back(offset);
      offset += 4 + 8 + 2 * (1 + rng() % (rng() % 10 == 0 ? 200 : 4));  // record size of a small bitmap
      d.key_bytes += k.size();
      d.packed += k;
      d.packed_end.push_back(d.packed.size());
      d.hash.emplace(k, d.values.back());
    }
    auto t0 = std::chrono::steady_clock::now();
    TermMapBuilder b;
    for (size_t i = 0; i < d.keys.size(); ++i) b.insert(d.keys[i], d.values[i]);
    d.image = b.finish();
    d.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 100'000; ++i) d.probes.push_back(d.keys[rng() % d.keys.size()]);
    for (int i = 0; i < 200; ++i) {
      std::string q = d.keys[rng() % d.keys.size()];
      size_t at = rng() % q.size();
      if (static_cast<unsigned char>(q[at]) < 0x80) q[at] = static_cast<char>('a' + rng() % 26);
      d.fuzzy_queries.push_back(q);
    }
    return d;
  }();
  return d;
}

void BM_Build(benchmark::State& state) {
  const Data& d = data();
  size_t size = 0;
  for (auto _ : state) {
    TermMapBuilder b;
    for (size_t i = 0; i < d.keys.size(); ++i) b.insert(d.keys[i], d.values[i]);
    std::vector<uint8_t> image = b.finish();
    size = image.size();
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["keys"] = static_cast<double>(d.keys.size());
  state.counters["image_bytes_per_key"] = static_cast<double>(size) / d.keys.size();
  state.counters["key_bytes_per_key"] = static_cast<double>(d.key_bytes) / d.keys.size();
  state.counters["image_MB"] = size / 1e6;
  state.counters["keys_MB"] = d.key_bytes / 1e6;
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExactTermMap(benchmark::State& state) {
  const Data& d = data();
  TermMap map = *TermMap::open(d.image);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.get(d.probes[i]));
    if (++i == d.probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExactTermMap);

void BM_ExactFlatHashMap(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0;
  for (auto _ : state) {
    auto it = d.hash.find(d.probes[i]);
    benchmark::DoNotOptimize(it);
    if (++i == d.probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExactFlatHashMap);

void BM_FuzzyTermMap(benchmark::State& state) {
  const Data& d = data();
  const auto edits = static_cast<uint32_t>(state.range(0));
  TermMap map = *TermMap::open(d.image);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto a = LevenshteinAutomaton::build(d.fuzzy_queries[i], edits);
    map.search(*a, [&](std::string_view, uint64_t) { ++hits; });
    if (++i == d.fuzzy_queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hits_per_query"] = static_cast<double>(hits) / state.iterations();
}
BENCHMARK(BM_FuzzyTermMap)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Brute force over the keys packed back to back (one sequential scan):
// compute every key's Levenshtein distance over scalar values,
// skipping keys whose length alone rules them out before decoding, computing
// only the band of cells within d of the diagonal (no other cell can lead to
// a distance of d or less) and leaving a key as soon as a whole band row
// exceeds the bound.
bool within(const std::u32string& q, std::string_view key, uint32_t d, std::u32string* buf,
            std::vector<uint32_t>* row) {
  // Code points are the bytes that do not continue a sequence; most keys
  // fail on length before any decoding.
  size_t m = 0;
  for (char ch : key) m += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  const size_t n = q.size();
  if ((n > m ? n - m : m - n) > d) return false;
  buf->clear();
  for (size_t i = 0; i < key.size();) {
    auto c = morvane::utf8::decode(key, i);
    buf->push_back(c.cp);
    i += c.len;
  }
  if (buf->size() != m) return false;  // not valid UTF-8: the map holds no such key
  const uint32_t over = d + 1;  // any value above d; cells outside the band
  row->assign(m + 1, over);
  for (size_t j = 0; j <= std::min<size_t>(m, d); ++j) (*row)[j] = static_cast<uint32_t>(j);
  uint32_t* r = row->data();
  const char32_t* k = buf->data();
  for (size_t i = 1; i <= n; ++i) {
    const size_t lo = i > d ? i - d : 1, hi = std::min<size_t>(m, i + d);
    uint32_t diag = r[lo - 1];
    uint32_t left = lo == 1 && i <= d ? static_cast<uint32_t>(i) : over;
    r[lo - 1] = left;
    uint32_t best = left;
    for (size_t j = lo; j <= hi; ++j) {
      const uint32_t up = r[j];
      uint32_t v = std::min({up + 1, left + 1, diag + (q[i - 1] == k[j - 1] ? 0u : 1u)});
      v = std::min(v, over);
      diag = up;
      r[j] = left = v;
      best = std::min(best, v);
    }
    if (best > d) return false;
  }
  return r[m] <= d;
}

void BM_FuzzyBruteForce(benchmark::State& state) {
  const Data& d = data();
  const auto edits = static_cast<uint32_t>(state.range(0));
  size_t i = 0, hits = 0;
  std::u32string buf;
  std::vector<uint32_t> row;
  for (auto _ : state) {
    std::u32string q;
    const std::string& query = d.fuzzy_queries[i];
    for (size_t p = 0; p < query.size();) {
      auto c = morvane::utf8::decode(query, p);
      q.push_back(c.cp);
      p += c.len;
    }
    for (size_t k = 0, start = 0; k < d.keys.size(); start = d.packed_end[k++]) {
      const std::string_view key(d.packed.data() + start, d.packed_end[k] - start);
      if (within(q, key, edits, &buf, &row)) {
        benchmark::DoNotOptimize(d.values[k]);
        ++hits;
      }
    }
    if (++i == d.fuzzy_queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hits_per_query"] = static_cast<double>(hits) / state.iterations();
}
BENCHMARK(BM_FuzzyBruteForce)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

// Term map over 1M distinct word-like tokens: build time and image size,
// exact lookups beside absl::flat_hash_map, and Levenshtein search (d = 1, 2)
// beside a brute-force filter over every key. The brute force is the tight
// one: the keys are decoded to scalar values once, before timing, and packed
// back to back; each query skips the keys whose length rules them out and
// computes only the band of cells within d of the diagonal, leaving a key as
// soon as a whole band row exceeds the bound. The summary after the Google
// Benchmark runs alternates the two sides query by query and prints the
// ratio (brute force time / term map time) with its range over rounds.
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
  std::u32string packed;          // the keys' scalar values back to back, for the brute force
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
      for (size_t p = 0; p < k.size();) {
        auto c = morvane::utf8::decode(k, p);
        d.packed.push_back(c.cp);
        p += c.len;
      }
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

// The automaton build alone, which the fuzzy search above includes. For terms
// short enough the states are completed during the search instead, so this
// then times little more than decoding the term.
void BM_AutomatonBuild(benchmark::State& state) {
  const Data& d = data();
  const auto edits = static_cast<uint32_t>(state.range(0));
  size_t i = 0, states = 0;
  for (auto _ : state) {
    auto a = LevenshteinAutomaton::build(d.fuzzy_queries[i], edits);
    states += a->state_count();
    if (++i == d.fuzzy_queries.size()) i = 0;
  }
  state.counters["states"] = static_cast<double>(states) / state.iterations();
}
BENCHMARK(BM_AutomatonBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The tight brute force: one sequential pass over the decoded keys.
bool within(const std::u32string& q, std::u32string_view key, uint32_t d, std::vector<uint32_t>* row) {
  const size_t n = q.size(), m = key.size();
  if ((n > m ? n - m : m - n) > d) return false;
  const uint32_t over = d + 1;  // any value above d; cells outside the band
  row->assign(m + 1, over);
  for (size_t j = 0; j <= std::min<size_t>(m, d); ++j) (*row)[j] = static_cast<uint32_t>(j);
  uint32_t* r = row->data();
  const char32_t* k = key.data();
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

std::u32string scalars(const std::string& s) {
  std::u32string out;
  for (size_t p = 0; p < s.size();) {
    auto c = morvane::utf8::decode(s, p);
    out.push_back(c.cp);
    p += c.len;
  }
  return out;
}

size_t brute_force(const Data& d, const std::u32string& q, uint32_t edits, std::vector<uint32_t>* row) {
  size_t hits = 0;
  for (size_t k = 0, start = 0; k < d.keys.size(); start = d.packed_end[k++]) {
    const std::u32string_view key(d.packed.data() + start, d.packed_end[k] - start);
    if (within(q, key, edits, row)) {
      benchmark::DoNotOptimize(d.values[k]);
      ++hits;
    }
  }
  return hits;
}

void BM_FuzzyBruteForce(benchmark::State& state) {
  const Data& d = data();
  const auto edits = static_cast<uint32_t>(state.range(0));
  size_t i = 0, hits = 0;
  std::vector<uint32_t> row;
  for (auto _ : state) {
    hits += brute_force(d, scalars(d.fuzzy_queries[i]), edits, &row);
    if (++i == d.fuzzy_queries.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hits_per_query"] = static_cast<double>(hits) / state.iterations();
}
BENCHMARK(BM_FuzzyBruteForce)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both sides over the same 20 queries per round, alternated query by query
// (the side going first changes every query); both must find the same keys.
void compare_fuzzy(uint32_t edits) {
  const Data& d = data();
  TermMap map = *TermMap::open(d.image);
  std::vector<uint32_t> row;
  std::vector<double> ratios;
  double ours_total = 0, brute_total = 0;
  for (int round = 0; round < 5; ++round) {
    double ours = 0, brute = 0;
    for (size_t i = 0; i < 20; ++i) {
      const std::string& query = d.fuzzy_queries[round * 20 + i];
      size_t found = 0, expected = 0;
      for (int side = 0; side < 2; ++side) {
        const double t0 = now();
        if ((side == 0) == (i % 2 == 0)) {
          auto a = LevenshteinAutomaton::build(query, edits);
          map.search(*a, [&](std::string_view, uint64_t) { ++found; });
          ours += now() - t0;
        } else {
          expected = brute_force(d, scalars(query), edits, &row);
          brute += now() - t0;
        }
      }
      if (found != expected) std::printf("  MISMATCH for %s: %zu vs %zu keys\n", query.c_str(), found, expected);
    }
    ratios.push_back(brute / ours);
    ours_total += ours;
    brute_total += brute;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("Fuzzy d = %u over %zu keys: term map %.1f us/query, tight brute force %.2f ms/query; ratio %.1fx "
              "[%.1f-%.1f] (goal >= 60x at d = 2)\n",
              edits, d.keys.size(), ours_total / 100 * 1e6, brute_total / 100 * 1e3, ratios[2], ratios.front(),
              ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  compare_fuzzy(1);
  compare_fuzzy(2);
  return 0;
}

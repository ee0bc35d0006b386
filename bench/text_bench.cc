// Text index benchmarks on a generated corpus: 200,000 documents of about 50
// words drawn from a Zipf-distributed vocabulary of 50,000 words.
//
//   BM25 build and top-10 query latency beside SQLite FTS5 (bm25(), OR
//   queries, the same corpus, in-memory database in this process);
//   (BM_*Top10/-1 cycles through all queries, /k runs query k alone);
//   ILIKE '%xyz%' through the GIN index (candidates, then a matcher test of
//   each candidate's text) beside a linear scan with the matcher, for
//   patterns matching fewer than 1% of the documents (one iteration runs
//   all eight patterns).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bm25/index.h"
#include "text_index/gin.h"
#include "text_index/query.h"

namespace {

using morvane::bm25::index::Bm25Index;
using morvane::text_index::gin::GINIndex;

constexpr std::size_t kDocs = 200000;
constexpr std::size_t kVocab = 50000;
constexpr int kWordsPerDoc = 50;

struct Corpus {
  std::vector<std::string> vocab;
  std::vector<std::pair<std::uint64_t, std::string>> docs;
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(42);
    const char* letters = "abcdefghijklmnopqrstuvwxyz";
    c.vocab.reserve(kVocab);
    for (std::size_t i = 0; i < kVocab; ++i) {
      std::size_t len = 3 + rng() % 8;
      std::string w;
      for (std::size_t j = 0; j < len; ++j) w.push_back(letters[rng() % 26]);
      c.vocab.push_back(w);
    }
    // Zipf (s = 1) by inverse CDF.
    std::vector<double> cdf(kVocab);
    double sum = 0;
    for (std::size_t i = 0; i < kVocab; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    std::uniform_real_distribution<double> u(0.0, sum);
    c.docs.reserve(kDocs);
    for (std::size_t d = 0; d < kDocs; ++d) {
      std::string text;
      int words = kWordsPerDoc - 10 + static_cast<int>(rng() % 21);
      for (int k = 0; k < words; ++k) {
        std::size_t r = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
        std::string w = c.vocab[std::min(r, kVocab - 1)];
        if (k == 0) w[0] = static_cast<char>(w[0] - 32);  // sentence case for ILIKE
        text += w;
        text += k + 1 == words ? "." : " ";
      }
      c.docs.emplace_back(mix(d), std::move(text));
    }
    return c;
  }();
  return c;
}

// Queries of two or three words over frequent, middle and rare ranks.
std::vector<std::vector<std::string>> query_words() {
  const auto& v = corpus().vocab;
  return {{v[3], v[700]},   {v[10], v[200], v[5000]}, {v[50], v[2000]}, {v[1], v[30000]},
          {v[120], v[121]}, {v[8000], v[9000]},       {v[0], v[5], v[40]}, {v[300]}};
}

const Bm25Index& bm25() {
  static const Bm25Index idx = Bm25Index::build("body", corpus().docs);
  return idx;
}

sqlite3* fts5() {
  static sqlite3* db = [] {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
    const auto& docs = corpus().docs;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, docs[i].second.data(), static_cast<int>(docs[i].second.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return db;
  }();
  return db;
}

void BM_Bm25Build(benchmark::State& state) {
  const auto& docs = corpus().docs;
  for (auto _ : state) {
    Bm25Index idx = Bm25Index::build("body", docs);
    benchmark::DoNotOptimize(idx.doc_count());
  }
  state.counters["docs"] = static_cast<double>(docs.size());
}
BENCHMARK(BM_Bm25Build)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Fts5Build(benchmark::State& state) {
  const auto& docs = corpus().docs;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, docs[i].second.data(), static_cast<int>(docs[i].second.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_Fts5Build)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Bm25Top10(benchmark::State& state) {
  const Bm25Index& idx = bm25();
  std::vector<std::string> queries;
  for (const auto& words : query_words()) {
    std::string q;
    for (const auto& w : words) q += w + " ";
    queries.push_back(q);
  }
  // Argument -1 cycles through all queries; k >= 0 runs query k alone.
  const long only = state.range(0);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const std::size_t q = only >= 0 ? static_cast<std::size_t>(only) : i++ % queries.size();
    auto r = idx.search(queries[q], 10);
    hits += r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Bm25Top10)->Unit(benchmark::kMicrosecond)->DenseRange(-1, 7);

void BM_Fts5Top10(benchmark::State& state) {
  sqlite3* db = fts5();
  std::vector<std::string> queries;
  for (const auto& words : query_words()) {
    std::string q;
    for (const auto& w : words) q += (q.empty() ? "" : " OR ") + w;
    queries.push_back(q);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10",
                     -1, &st, nullptr);
  const long only = state.range(0);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const std::string& q = queries[only >= 0 ? static_cast<std::size_t>(only) : i++ % queries.size()];
    sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) ++hits;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Fts5Top10)->Unit(benchmark::kMicrosecond)->DenseRange(-1, 7);

const GINIndex& gin() {
  static const GINIndex idx = GINIndex::build("body", corpus().docs);
  return idx;
}

// Three-to-five letter substrings of vocabulary words that match between
// 0.05% and 1% of the documents (the selectivity is measured by a scan).
const std::vector<std::string>& rare_patterns() {
  static const std::vector<std::string> pats = [] {
    std::vector<std::string> out;
    const auto& c = corpus();
    std::mt19937_64 rng(7);
    while (out.size() < 8) {
      const std::string& w = c.vocab[200 + rng() % 20000];
      if (w.size() < 5) continue;
      std::size_t len = 3 + rng() % 3;
      std::size_t at = rng() % (w.size() - len + 1);
      std::string p = "%";
      p.append(w, at, len).append("%");
      if (at == 0) p[1] = static_cast<char>(p[1] - 32);  // mixed case for ILIKE
      std::size_t n = 0;
      for (const auto& d : c.docs) n += morvane::text_index::query::ilike_matches(d.second, p);
      if (n >= kDocs / 2000 && n < kDocs / 100) out.push_back(p);
    }
    return out;
  }();
  return pats;
}

// Arg 0 prepares each pattern once, as the executor does; arg 1 prepares it
// again for every document tested (the cost of matching per text as well).
// `ns_per_doc` is the time per document tested: each candidate on the GIN
// road (the candidate lookup included), each document on the scan.
bool ilike_test(const morvane::text_index::query::LikeMatcher& once, const std::string& pattern, bool per_doc,
                const std::string& text) {
  if (per_doc) return morvane::text_index::query::LikeMatcher(pattern, true).matches(text);
  return once.matches(text);
}

void BM_GinIlike(benchmark::State& state) {
  const GINIndex& idx = gin();
  const auto& pats = rare_patterns();
  const bool per_doc = state.range(0) == 1;
  // id -> text for checking candidates, as the executor reads payloads.
  static const auto* texts = [] {
    auto* m = new absl::flat_hash_map<std::uint64_t, const std::string*>();
    for (const auto& d : corpus().docs) (*m)[d.first] = &d.second;
    return m;
  }();
  std::size_t matches = 0, cands = 0;
  for (auto _ : state) {
    for (const std::string& p : pats) {
      const morvane::text_index::query::LikeMatcher m(p, true);
      std::vector<std::uint64_t> c = idx.ilike(p);
      cands += c.size();
      for (std::uint64_t id : c) matches += ilike_test(m, p, per_doc, *texts->at(id));
    }
  }
  const double queries = static_cast<double>(state.iterations() * pats.size());
  state.counters["matches_per_query"] = static_cast<double>(matches) / queries;
  state.counters["candidates_per_query"] = static_cast<double>(cands) / queries;
  state.counters["ns_per_doc"] = benchmark::Counter(static_cast<double>(cands) * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GinIlike)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

void BM_ScanIlike(benchmark::State& state) {
  const auto& docs = corpus().docs;
  const auto& pats = rare_patterns();
  const bool per_doc = state.range(0) == 1;
  std::size_t matches = 0, tested = 0;
  for (auto _ : state) {
    for (const std::string& p : pats) {
      const morvane::text_index::query::LikeMatcher m(p, true);
      for (const auto& d : docs) matches += ilike_test(m, p, per_doc, d.second);
      tested += docs.size();
    }
  }
  const double queries = static_cast<double>(state.iterations() * pats.size());
  state.counters["matches_per_query"] = static_cast<double>(matches) / queries;
  state.counters["ns_per_doc"] = benchmark::Counter(static_cast<double>(tested) * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanIlike)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

void BM_GinBuild(benchmark::State& state) {
  const auto& docs = corpus().docs;
  for (auto _ : state) {
    GINIndex idx = GINIndex::build("body", docs);
    benchmark::DoNotOptimize(idx.doc_count());
  }
}
BENCHMARK(BM_GinBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

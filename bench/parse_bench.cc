// Graph-select parsing beside SQLite's prepare, in this process.
//
//   Parse only (tokenize + records) of a 3-hop MATCH select with three WHERE
//   conditions, GROUP BY, ORDER BY and LIMIT; of a 3-arm UNION; and of a
//   select ordered by a BM25 score. The peer is sqlite3_prepare_v2 +
//   sqlite3_finalize of a three-table join with WHERE, GROUP BY, ORDER BY
//   and LIMIT of similar length. Goal: at least three times SQLite's
//   statements per second. The "allocs" counter is heap allocations per
//   parse, counted by the replaced operator new below.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "sql/select/select_stmt.h"

namespace {
std::atomic<size_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not pair a `new` with the `free`.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const char* const kTexts[] = {
    "SELECT a.name, COUNT(*) AS n FROM MATCH (a:users)-[:follows]->(b:users)-[:likes*1..2]->(c:posts)-[:tagged]->(t) "
    "WHERE b.age > 30 AND c.lang = 'en' AND t.name != 'spam' GROUP BY a.name ORDER BY n DESC LIMIT 10",
    "SELECT a.name FROM MATCH (a:users)-[:follows]->(b) WHERE b.age > 30 UNION "
    "SELECT a.name FROM MATCH (a:users)-[:likes]->(p:posts) WHERE p.lang = 'en' UNION "
    "SELECT a.name FROM MATCH (a:users)<-[:mentions]-(c:posts) WHERE c.score >= 4",
    "SELECT d.title, d.author FROM MATCH (d:docs)-[:written_by]->(u:users) WHERE u.active = true "
    "ORDER BY BM25(d.body, 'graph database engine') DESC LIMIT 20",
};

const char* const kSqlite =
    "SELECT u.name, COUNT(*) AS n FROM users u JOIN follows f ON f.src = u.id JOIN posts p ON p.owner = f.dst "
    "WHERE u.age > 30 AND p.lang = 'en' AND p.title != 'spam' GROUP BY u.name ORDER BY n DESC LIMIT 10";

void BM_ParseMatch(benchmark::State& state) {
  const std::string text = kTexts[state.range(0)];
  const size_t before = g_allocs.load();
  for (auto _ : state) {
    auto m = morvane::sql::parse_match_or_agg_inner(text, {});
    benchmark::DoNotOptimize(m.v.index());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseMatch)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

void BM_SqlitePrepareJoin(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* setup =
      "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER);"
      "CREATE TABLE follows (src INTEGER, dst INTEGER);"
      "CREATE TABLE posts (id INTEGER PRIMARY KEY, owner INTEGER, lang TEXT, title TEXT);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite setup: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kSqlite, -1, &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareJoin)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();

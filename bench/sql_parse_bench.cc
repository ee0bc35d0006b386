// SQL front-end benchmarks beside SQLite's prepare, in this process.
//
//   Lexer throughput: tokenize a 100,000-row INSERT text (about 6 MB) beside
//   sqlite3_prepare_v2 of the same text on a matching table. SQLite's
//   prepare also parses and generates code, so the goal is at least twice
//   SQLite's bytes per second.
//   Full INSERT parse: parse_mutation_inner of the same text (tokens, rows,
//   compiled payloads) beside the same prepare. Goal: at least SQLite's
//   bytes per second.
//   Statement latency: parse_mutation_inner of short schema and session
//   statements beside sqlite3_prepare_v2 + sqlite3_finalize of the nearest
//   SQLite statement. Goal: no slower per statement.
//
// Ratios are read from the medians of the repetitions (three by default).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/lexer/lexer.h"
#include "sql/statements/compiled_mutation.h"

namespace {

constexpr int kRows = 100000;

const std::string& insert_text() {
  // Built on the first call and then shared, so the tokenizer, the parser and SQLite work on
  // identical bytes. The callers fetch it before their timed loops.
  static const std::string text = [] {
    std::string s = "INSERT INTO people (_key, name, score, age, city) VALUES\n";
    char row[160];
    for (int i = 0; i < kRows; ++i) {
      // The separator goes in front of each row but the first, so the list has no trailing comma.
      // For i = 1234 the row is ('p001234', 'Person number 001234', 234.34, 52, 'city_1234'),
      // where the age is 18 + 1234 % 60 = 18 + 34. The padded row number keeps the keys distinct.
      std::snprintf(row, sizeof row, "%s('p%06d', 'Person number %06d', %d.%02d, %d, 'city_%04d')", i ? ",\n" : "",
                    i, i, i % 1000, i % 100, 18 + i % 60, i % 5000);
      s += row;
    }
    return s;
  }();
  return text;
}

// Returns an in-memory database that the caller must close. SQLite resolves table, column and
// index names while preparing, so what the statements refer to has to exist: people for the INSERT
// and ALTER, people_name for the DROP INDEX.
sqlite3* open_sqlite() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* setup =
      "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, score REAL, age INTEGER, city TEXT);"
      "CREATE INDEX people_name ON people(name);";
  // Without the schema the SQLite side could not prepare its statements, so the program stops
  // instead of reporting half a comparison.
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite setup: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
  return db;
}

void BM_TokenizeInsert(benchmark::State& state) {
  const std::string& text = insert_text();
  size_t tokens = 0;
  for (auto _ : state) {
    const auto toks = morvane::sql::tokenize(text);
    // The text is the same in each iteration, so the count from the last one stands for them all.
    tokens = toks.size();
    benchmark::DoNotOptimize(toks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
// One iteration handles megabytes of text, so a minimum time of one second is set to gather more
// of them.
BENCHMARK(BM_TokenizeInsert)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ParseInsert(benchmark::State& state) {
  const std::string& text = insert_text();
  for (auto _ : state) {
    auto m = morvane::sql::parse_mutation_inner(text, {});
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseInsert)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SqlitePrepareInsert(benchmark::State& state) {
  const std::string& text = insert_text();
  // Opened once, outside the loop, so creating the schema is not timed.
  sqlite3* db = open_sqlite();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // The INSERT is prepared but not stepped. No rows are stored, and each iteration meets the
    // same empty table.
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK) {
      // SkipWithError does not leave the loop by itself, so the break is needed. The message
      // belongs to the connection and must be read before sqlite3_close.
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    // Statements have to be finalized before the connection is closed, since sqlite3_close refuses
    // while one is still open.
    sqlite3_finalize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareInsert)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One statement in both dialects. The name becomes the label in the report, so the two results can
// be matched up.
struct StatementPair {
  const char* name;
  std::string ours;
  std::string sqlite;
};

// The position in this list is the benchmark argument. Adding or removing an entry means changing
// DenseRange(0, 4) at both registrations.
const std::vector<StatementPair>& statements() {
  static const std::vector<StatementPair> list = [] {
    std::string ours = "CREATE TABLE wide (";
    std::string theirs = "CREATE TABLE wide (";
    // The two type arrays are parallel and indexed by i % 5, so a type added to one needs its
    // counterpart at the same place in the other.
    const char* types[] = {"TEXT", "INTEGER", "REAL", "TIMESTAMPTZ", "JSON"};
    const char* sqlite_types[] = {"TEXT", "INTEGER", "REAL", "TEXT", "TEXT"};
    for (int i = 0; i < 20; ++i) {
      // Every fourth column gets the suffix, independently of its type: column 3 is "col3_at
      // TIMESTAMPTZ" here and "col3_at TEXT" for SQLite, while column 7 is "col7_at REAL" in both.
      const std::string name = i % 4 == 3 ? "col" + std::to_string(i) + "_at" : "col" + std::to_string(i);
      ours += (i ? ", " : "") + name + " " + types[i % 5];
      theirs += (i ? ", " : "") + name + " " + sqlite_types[i % 5];
    }
    ours += ")";
    theirs += ")";
    // The SQLite texts must fit the schema from open_sqlite(): wide and people_city do not exist
    // there yet, and people_name does.
    return std::vector<StatementPair>{
        {"create_table_20", ours, theirs},
        {"create_index", "CREATE INDEX people_city ON people USING btree (city)",
         "CREATE INDEX people_city ON people(city)"},
        {"alter_add_column", "ALTER TABLE people ADD COLUMN joined_at TIMESTAMPTZ",
         "ALTER TABLE people ADD COLUMN joined_at TEXT"},
        {"drop_index", "DROP INDEX ON people USING btree (name)", "DROP INDEX people_name"},
        {"set", "SET WAL_SYNC = barrier", "PRAGMA synchronous = NORMAL"},
    };
  }();
  return list;
}

void BM_ParseStatement(benchmark::State& state) {
  const StatementPair& s = statements()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.name);
  for (auto _ : state) {
    auto m = morvane::sql::parse_mutation_inner(s.ours, {});
    benchmark::DoNotOptimize(&m);
  }
}
BENCHMARK(BM_ParseStatement)->DenseRange(0, 4)->Unit(benchmark::kNanosecond);

void BM_SqlitePrepareStatement(benchmark::State& state) {
  const StatementPair& s = statements()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.name);
  sqlite3* db = open_sqlite();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // The schema statements are not stepped, so the table or index they name is neither created
    // nor dropped and the next iteration can prepare them again.
    if (sqlite3_prepare_v2(db, s.sqlite.data(), static_cast<int>(s.sqlite.size()), &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareStatement)->DenseRange(0, 4)->Unit(benchmark::kNanosecond);

}  // namespace

// Takes the place of BENCHMARK_MAIN so that default flags can be added before the library reads
// the command line.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // args stores pointers into these two strings, so they have to stay alive and unchanged while
  // the flags are parsed.
  std::string reps = "--benchmark_repetitions=3";
  std::string agg = "--benchmark_report_aggregates_only=true";
  bool has_reps = false;
  // rfind with position 0 can match only at the start of the argument, which makes this a prefix
  // test; "--benchmark_repetitions=5" sets the flag.
  for (int i = 1; i < argc; ++i) has_reps |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  // A repetition count from the user suppresses both defaults, so the individual runs are then
  // shown as well unless the user asks otherwise.
  if (!has_reps) {
    args.push_back(reps.data());
    args.push_back(agg.data());
  }
  // Initialize removes the flags it recognizes and writes back the new count, so it needs a
  // variable of its own that includes the added arguments.
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

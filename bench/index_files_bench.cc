// Index files on a directory database: 100,000 documents (title of about 8
// words, body of about 50, Zipf-distributed vocabulary) in a table that
// declares a search index over (title, body), GIN on title and BM25 on body.
//
//   load:   put_value_bulk of every row under one deferred flush, beside
//           SQLite FTS5 (title, body) inserting the same rows in one
//           transaction into a database file in the same directory tree;
//           the search-index build is also timed alone.
//   reopen: opening the compacted database, which loads "gin.bin" and
//           "search.bin", beside the same open with both files removed
//           (every index rebuilt, then saved).
//
// Each measurement runs three times or more (--rounds N); the median and the
// range are printed. The work happens in a fresh directory under --dir, so
// that two runs at once do not share files. With --benchmark_out=FILE the
// medians are also written there as Google Benchmark's JSON report writes its
// rows (in seconds), for the tools that read the other benches' reports;
// other --benchmark_ flags are theirs and are passed over.
// Usage: index_files_bench [--docs N] [--rounds N] [--dir D] [--benchmark_out=FILE]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "core/batch_scope.h"
#include "core/core_db.h"
#include "core/index_kind.h"
#include "core/search_upkeep.h"
#include "core/text_index_upkeep.h"
#include "engine/database.h"
#include "../tests/cpp/test_parts.h"
#include "schema/schema.h"
#include "storage/wal/log_file.h"

namespace {

using namespace morvane;

size_t g_docs = 100000;
int g_rounds = 3;
std::string g_base = "/tmp";
std::string g_out;  // --benchmark_out

// Each printed measurement's name and median, for --benchmark_out.
std::vector<std::pair<std::string, double>> g_rows;

struct Row {
  std::string slug, title, body;
};

std::vector<Row> make_rows() {
  constexpr size_t kVocab = 50000;
  std::mt19937_64 rng(7);
  std::vector<std::string> vocab;
  vocab.reserve(kVocab);
  for (size_t i = 0; i < kVocab; ++i) {
    std::string w;
    for (size_t j = 0, n = 3 + rng() % 8; j < n; ++j) w.push_back(static_cast<char>('a' + rng() % 26));
    vocab.push_back(std::move(w));
  }
  std::vector<double> cdf(kVocab);
  double sum = 0;
  for (size_t i = 0; i < kVocab; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
  std::uniform_real_distribution<double> u(0.0, sum);
  auto words = [&](int n) {
    std::string out;
    for (int k = 0; k < n; ++k) {
      size_t r = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      if (k) out.push_back(' ');
      out += vocab[std::min(r, kVocab - 1)];
    }
    return out;
  };
  std::vector<Row> rows;
  rows.reserve(g_docs);
  for (size_t d = 0; d < g_docs; ++d) {
    rows.push_back({"docs/" + std::to_string(d), words(6 + static_cast<int>(rng() % 5)),
                    words(40 + static_cast<int>(rng() % 21))});
  }
  return rows;
}

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Stat {
  double median, lo, hi;
};

Stat stat(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void print(const char* what, const Stat& s) {
  std::printf("  %-44s median %8.3f s  (range %.3f - %.3f)\n", what, s.median, s.lo, s.hi);
  g_rows.emplace_back(what, s.median);
}

// The rows as Google Benchmark's JSON report gives them: one iteration row
// per measurement, its real time the median in seconds.
void write_report(const std::string& path) {
  std::ofstream out(path);
  out << "{\"benchmarks\": [";
  for (size_t i = 0; i < g_rows.size(); ++i) {
    std::string name;
    for (char c : g_rows[i].first) {
      if (c == '"' || c == '\\') name.push_back('\\');
      name.push_back(c);
    }
    // Names are indented under their group when printed; the report keeps
    // them plain.
    name.erase(0, name.find_first_not_of(' '));
    out << (i ? ",\n" : "\n") << "  {\"name\": \"index_files/" << name << "\", \"run_type\": \"iteration\", "
        << "\"iterations\": " << g_rounds << ", \"real_time\": " << g_rows[i].second << ", \"time_unit\": \"s\"}";
  }
  out << "\n]}\n";
  if (!out) {
    std::fprintf(stderr, "index_files_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void print_ratio(const char* what, std::vector<double> ratios) {
  Stat s = stat(std::move(ratios));
  std::printf("  %-44s median %8.2fx  (range %.2f - %.2f)\n", what, s.median, s.lo, s.hi);
}

std::string fresh_dir(const std::string& parent, const std::string& name) {
  std::string d = join_path(parent, name);
  remove_all(d);
  create_dirs(d);
  return d;
}

void declare_docs(CoreDB& db) {
  schema::TableSchema s;
  s.collection = "docs";
  s.indexes.search = {{"title", "body"}};
  s.indexes.fulltext = {"title"};
  s.indexes.bm25 = {"body"};
  db.log().write(storage::wal::CreateTable{"docs", s.to_json()});
  parts_of(db).schemas.insert_or_assign("docs", std::move(s));
}

std::vector<BulkRow> bulk_rows(const std::vector<Row>& rows) {
  std::vector<BulkRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    json::Object o;
    o.set("_collection", json::Value("docs"));
    o.set("title", json::Value(r.title));
    o.set("body", json::Value(r.body));
    out.push_back({r.slug, json::Value(std::move(o))});
  }
  return out;
}

struct LoadTimes {
  double load, search, gin;
};

LoadTimes load_engine(const std::string& dir, const std::vector<Row>& rows) {
  auto db = CoreDB::open(dir, engine::hooks());
  declare_docs(*db);
  // As CREATE INDEX leaves an empty table: an empty BM25 index, no GIN index
  // (nothing to index), no search index (no member yet).
  core::build_bm25_index(*db, "body");
  core::build_gin_index(*db, "title");
  std::vector<BulkRow> bulk = bulk_rows(rows);
  LoadTimes t{};
  t.load = seconds_of([&] {
    BatchScope batch(*db, true);
    db->put_value_bulk(std::move(bulk));
    batch.close();
  });
  // The deferred flush rebuilds only indexes that exist: the title GIN index
  // first appears with the next build of the declared fields.
  t.gin = seconds_of([&] { core::rebuild_declared_gin_indexes(*db); });
  parts_of(*db).search_indexes.clear();
  t.search = seconds_of([&] { core::rebuild_search_for_collection(*db, "docs"); });
  db->compact();
  return t;
}

double load_fts5(const std::string& path, const std::vector<Row>& rows) {
  remove_file_if_exists(path);
  remove_file_if_exists(path + "-journal");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  double t = seconds_of([&] {
    sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(title, body)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, title, body) VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, rows[i].title.data(), static_cast<int>(rows[i].title.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, rows[i].body.data(), static_cast<int>(rows[i].body.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_close(db);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--docs" && has_value) {
      g_docs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && has_value) {
      g_rounds = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--dir" && has_value) {
      g_base = argv[++i];
    } else if (arg.starts_with("--benchmark_out=")) {
      g_out = std::string(arg.substr(arg.find('=') + 1));
    } else if (!arg.starts_with("--benchmark_")) {
      std::fprintf(stderr, "usage: index_files_bench [--docs N] [--rounds N] [--dir D] [--benchmark_out=FILE]\n");
      return 2;
    }
  }
  const std::vector<Row> rows = make_rows();
  std::string work = join_path(g_base, "morvane-index-files-XXXXXX");
  if (!mkdtemp(work.data())) {
    std::fprintf(stderr, "index_files_bench: cannot make a directory under %s\n", g_base.c_str());
    return 1;
  }
  std::printf("%zu documents, %d rounds, under %s\n", rows.size(), g_rounds, work.c_str());
  const std::string dir = join_path(work, "morvane-index-files-bench");
  const std::string fts_path = join_path(work, "morvane-index-files-fts5.db");

  // Load, engine and FTS5 alternating.
  std::vector<double> load, search, gin_build, fts, load_ratio;
  for (int r = 0; r < g_rounds; ++r) {
    fresh_dir(work, "morvane-index-files-bench");
    LoadTimes t = load_engine(dir, rows);
    double f = load_fts5(fts_path, rows);
    load.push_back(t.load);
    search.push_back(t.search);
    gin_build.push_back(t.gin);
    fts.push_back(f);
    load_ratio.push_back(t.load / f);
  }
  std::printf("bulk load (put_value_bulk, one deferred flush) vs FTS5 in one transaction\n");
  print("engine load (rows, BM25 body, search index)", stat(load));
  print("  search index build alone", stat(search));
  print("  GIN title build (after the flush)", stat(gin_build));
  print("FTS5 load", stat(fts));
  print_ratio("engine / FTS5 (goal <= 1.5x)", load_ratio);

  // Reopen of the compacted database: files loaded vs files removed.
  const std::string gin = join_path(dir, "gin.bin"), sbin = join_path(dir, "search.bin");
  const std::string gin_copy = read_file(gin), sbin_copy = read_file(sbin);
  std::vector<double> loaded, rebuilt, speedup;
  for (int r = 0; r < g_rounds; ++r) {
    write_atomic(dir, "gin.bin", gin_copy);
    write_atomic(dir, "search.bin", sbin_copy);
    auto reopen = [&] {
      auto db = CoreDB::open(dir, engine::hooks());
      if (parts_of(*db).search_indexes.at("docs").doc_count != rows.size()) std::abort();
    };
    double a = seconds_of(reopen);
    remove_file_if_exists(gin);
    remove_file_if_exists(sbin);
    double b = seconds_of(reopen);
    loaded.push_back(a);
    rebuilt.push_back(b);
    speedup.push_back(b / a);
  }
  // Parts of the open with the files: loading "search.bin", and the BM25
  // build that every open runs (no file holds BM25 indexes).
  std::vector<double> sbin_load, bm25_build;
  for (int r = 0; r < g_rounds; ++r) {
    auto db = CoreDB::open(dir, engine::hooks());
    parts_of(*db).search_indexes.clear();
    sbin_load.push_back(seconds_of([&] { core::search_index_kind().load_file(*db, sbin); }));
    bm25_build.push_back(seconds_of([&] { core::build_bm25_index(*db, "body"); }));
  }
  std::printf("reopen after compaction\n");
  print("  search.bin load alone", stat(sbin_load));
  print("  BM25 build run by every open", stat(bm25_build));
  print("loading gin.bin and search.bin", stat(loaded));
  print("with both files removed (rebuilt, saved)", stat(rebuilt));
  print_ratio("speed-up from the files (goal >= 3x)", speedup);
  std::printf("sizes\n  search.bin %zu bytes, gin.bin %zu bytes, FTS5 database %llu bytes\n", sbin_copy.size(),
              gin_copy.size(), static_cast<unsigned long long>(file_size(fts_path).value_or(0)));
  remove_all(work);
  if (!g_out.empty()) write_report(g_out);
  return 0;
}

// What the engine's text-index upkeep costs per write, on 20k documents with
// a GIN-indexed "title" and a BM25-indexed "body":
// - a new document (both indexes take it: trigram bitmaps, waiting BM25
//   postings folded into the blob now and then), an overwrite with the same
//   title (GIN left alone), with a changed title and with a changed body
//   (the old text's trigrams or postings leave, the new ones join);
// - removing a node that no index holds beside one that the GIN index holds
//   and a document both indexes hold;
// - one full GIN / BM25 build, which every write above used to cost;
// - opening a compacted directory whose log holds 2,000 document writes: the
//   replay marks the BM25 index and the open rebuilds it once, instead of
//   once per replayed write (which would cost 2,000 BM25 builds).
// Each write should cost a small fraction of a build and not grow with the
// collection.
//
// Last run (Release, shared machine, median of 3 alternated runs [range]):
// put of a new document 11.5 us [11.2-11.7] (94.8 ms before, a BM25 build),
// changed title 3.2 us (19.8 ms before, a GIN build), changed body 10.4 us,
// removal of a GIN-held node 1.8 us (20.3 ms before), of a document in both
// indexes 5.2 us; a BM25 build 87 ms, a GIN build 19 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "core/core_db.h"
#include "core/text_index_upkeep.h"
#include "engine/database.h"
#include "../tests/cpp/test_parts.h"
#include "schema/schema.h"

namespace {

using morvane::BulkRow;
using morvane::CoreDB;
using morvane::parts_of;
namespace engine = morvane::engine;
namespace core = morvane::core;

constexpr int kDocs = 20'000;

std::string text(std::mt19937& rng, int words) {
  static const char* kVocab[] = {"alpha", "beta", "gamma", "delta", "river", "stone", "light", "cloud",
                                 "north", "amber", "quiet", "swift", "maple", "ember", "frost", "harbor"};
  std::string t;
  for (int i = 0; i < words; ++i) {
    if (i) t += ' ';
    t += kVocab[rng() % 16];
    t += std::to_string(rng() % 500);
  }
  return t;
}

std::string doc(std::mt19937& rng, const std::string& title) {
  return R"({"_collection":"docs","title":")" + title + R"(","body":")" + text(rng, 30) + R"("})";
}

void declare(CoreDB& db) {
  morvane::schema::TableSchema s;
  s.collection = "docs";
  s.indexes.fulltext = {"title"};
  s.indexes.bm25 = {"body"};
  db.log().write(morvane::storage::wal::CreateTable{"docs", s.to_json()});
  parts_of(db).schemas.insert_or_assign("docs", s);
}

void fill(CoreDB& db, std::mt19937& rng) {
  std::vector<BulkRow> rows;
  for (int i = 0; i < kDocs; ++i) {
    rows.push_back({"docs/" + std::to_string(i), morvane::json::parse(doc(rng, text(rng, 4)))});
  }
  db.put_value_bulk(std::move(rows));
  core::rebuild_declared_gin_indexes(db);
  core::rebuild_declared_bm25_indexes(db);
}

CoreDB& memory_db() {
  static std::unique_ptr<CoreDB> db = [] {
    std::mt19937 rng(1);
    auto d = CoreDB::create(engine::hooks());
    declare(*d);
    fill(*d, rng);
    return d;
  }();
  return *db;
}

void BM_PutNewDocument(benchmark::State& state) {
  CoreDB& db = memory_db();
  std::mt19937 rng(2);
  int n = 0;
  for (auto _ : state) {
    std::string slug = "docs/new" + std::to_string(n++);
    db.put(slug, doc(rng, text(rng, 4)));
    state.PauseTiming();
    db.remove(slug);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PutNewDocument)->Unit(benchmark::kMicrosecond);

void BM_OverwriteSameTitle(benchmark::State& state) {
  CoreDB& db = memory_db();
  std::mt19937 rng(3);
  // Without a BM25 field, so that only the GIN upkeep is measured.
  for (auto _ : state) db.put("docs/7", R"({"_collection":"docs","title":"same title","n":1})");
}
BENCHMARK(BM_OverwriteSameTitle)->Unit(benchmark::kMicrosecond);

void BM_OverwriteChangedTitle(benchmark::State& state) {
  CoreDB& db = memory_db();
  int n = 0;
  for (auto _ : state) {
    db.put("docs/8", R"({"_collection":"docs","title":"title )" + std::to_string(n++) + R"("})");
  }
}
BENCHMARK(BM_OverwriteChangedTitle)->Unit(benchmark::kMicrosecond);

void BM_OverwriteChangedBody(benchmark::State& state) {
  CoreDB& db = memory_db();
  std::mt19937 rng(5);
  for (auto _ : state) db.put("docs/9", doc(rng, "the same title"));
}
BENCHMARK(BM_OverwriteChangedBody)->Unit(benchmark::kMicrosecond);

void BM_RemoveIndexedDocument(benchmark::State& state) {
  CoreDB& db = memory_db();
  std::mt19937 rng(6);
  for (auto _ : state) {
    state.PauseTiming();
    db.put("docs/10", doc(rng, text(rng, 4)));
    state.ResumeTiming();
    db.remove("docs/10");
  }
}
BENCHMARK(BM_RemoveIndexedDocument)->Unit(benchmark::kMicrosecond);

void BM_RemoveUnindexedNode(benchmark::State& state) {
  CoreDB& db = memory_db();
  for (auto _ : state) {
    state.PauseTiming();
    db.put("other/x", R"({"_collection":"other","name":"no text fields"})");
    state.ResumeTiming();
    db.remove("other/x");
  }
}
BENCHMARK(BM_RemoveUnindexedNode)->Unit(benchmark::kMicrosecond);

void BM_RemoveIndexedNode(benchmark::State& state) {
  CoreDB& db = memory_db();
  for (auto _ : state) {
    state.PauseTiming();
    db.put("other/y", R"({"_collection":"other","title":"indexed text"})");
    state.ResumeTiming();
    db.remove("other/y");
  }
}
BENCHMARK(BM_RemoveIndexedNode)->Unit(benchmark::kMicrosecond);

void BM_BuildGin(benchmark::State& state) {
  CoreDB& db = memory_db();
  for (auto _ : state) core::build_gin_index(db, "title");
}
BENCHMARK(BM_BuildGin)->Unit(benchmark::kMillisecond);

void BM_BuildBm25(benchmark::State& state) {
  CoreDB& db = memory_db();
  for (auto _ : state) core::build_bm25_index(db, "body");
}
BENCHMARK(BM_BuildBm25)->Unit(benchmark::kMillisecond);

void BM_OpenReplaying2000Writes(benchmark::State& state) {
  char tmpl[] = "/tmp/morvane-upkeep-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    std::mt19937 rng(4);
    auto db = CoreDB::open(dir, engine::hooks());
    declare(*db);
    fill(*db, rng);
    db->compact();
    std::vector<BulkRow> rows;
    for (int i = 0; i < 2000; ++i) {
      rows.push_back({"docs/" + std::to_string(i), morvane::json::parse(doc(rng, text(rng, 4)))});
    }
    db->put_value_bulk(std::move(rows));
  }
  for (auto _ : state) {
    auto db = CoreDB::open(dir, engine::hooks());
    benchmark::DoNotOptimize(parts_of(*db).bm25_indexes.size());
  }
  morvane::remove_all(dir);
}
BENCHMARK(BM_OpenReplaying2000Writes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

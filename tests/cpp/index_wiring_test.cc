// The text indexes and the spatial grid as the engine keeps them: upkeep by
// the write paths, rebuilds, and "gin.bin" across opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "core/batch_scope.h"
#include "core/core_db.h"
#include "core/index_kind.h"
#include "test_parts.h"
#include "core/read_view.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"
#include "engine/database.h"
#include "geo/geometry.h"
#include "schema/schema.h"
#include "storage_test_util.h"
#include "text_index/query.h"

namespace morvane {
namespace {

using TempDir = testutil::ScratchDir;

// Declares a table as CREATE TABLE does: in the schema map and in the log.
void declare(CoreDB& db, const std::string& coll, std::vector<std::string> fulltext,
             std::vector<std::string> bm25 = {}) {
  schema::TableSchema s;
  s.collection = coll;
  s.indexes.fulltext = std::move(fulltext);
  s.indexes.bm25 = std::move(bm25);
  db.create_table(std::move(s));
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Spatial grid ----------------------------------------------------------

std::string random_geometry_payload(std::mt19937& rng) {
  std::uniform_real_distribution<double> lat(-60, 60), lon(-170, 170), size(0.0001, 3);
  auto pos = [](double la, double lo) { return "[" + std::to_string(lo) + "," + std::to_string(la) + "]"; };
  double a = lat(rng), o = lon(rng);
  switch (rng() % 7) {
    case 0:
    case 1:
      return R"({"geometry":{"type":"Point","coordinates":)" + pos(a, o) + "}}";
    case 2: {
      double s = size(rng);
      return R"({"geometry":{"type":"LineString","coordinates":[)" + pos(a, o) + "," + pos(a + s, o + s / 2) + "]}}";
    }
    case 3: {
      // Sometimes far larger than a grid cell allows (listed by centroid).
      double s = (rng() % 3 == 0) ? 50 : size(rng);
      return R"({"area":{"type":"Polygon","coordinates":[[)" + pos(a, o) + "," + pos(a + s, o) + "," +
             pos(a + s, o + s) + "," + pos(a, o + s) + "," + pos(a, o) + "]]}}";
    }
    case 4:
      return R"({"geometry":{"type":"GeometryCollection","geometries":[]}})";
    case 5:
      return R"({"name":"no geometry"})";
    default:
      return R"({"geometry":{"type":"MultiPoint","coordinates":[)" + pos(a, o) + "," + pos(-a, -o) + "]}}";
  }
}

bool overlaps(const geo::SpatialMeta& m, double min_lat, double min_lon, double max_lat, double max_lon) {
  return m.bbox_max_lat >= min_lat && m.bbox_min_lat <= max_lat && m.bbox_max_lon >= min_lon &&
         m.bbox_min_lon <= max_lon;
}

// The grid holds exactly the nodes' summaries and answers every query as a
// grid built from scratch and as a scan of the summaries do.
void expect_grid_consistent(const CoreDB& db, std::mt19937& rng) {
  ASSERT_TRUE(parts_of(db).spatial_grid.has_value());
  const geo::SpatialGrid& grid = *parts_of(db).spatial_grid;
  std::vector<std::pair<uint64_t, geo::SpatialMeta>> pairs;
  for (const auto& [id, node] : parts_of(db).nodes) {
    if (node.spatial_meta) pairs.emplace_back(id, *node.spatial_meta);
  }
  ASSERT_EQ(grid.size(), pairs.size());
  for (const auto& [id, meta] : pairs) {
    const geo::SpatialMeta* held = grid.find(id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, meta);
  }
  geo::SpatialGrid fresh = geo::SpatialGrid::build(pairs);
  std::uniform_real_distribution<double> lat(-70, 70), lon(-180, 180), span(0, 20);
  for (int q = 0; q < 20; ++q) {
    double a = lat(rng), o = lon(rng), h = span(rng), w = span(rng);
    std::vector<uint64_t> scan;
    for (const auto& [id, meta] : pairs) {
      if (overlaps(meta, a, o, a + h, o + w)) scan.push_back(id);
    }
    auto got = sorted(grid.candidates_in_bbox(a, o, a + h, o + w));
    EXPECT_EQ(got, sorted(scan));
    EXPECT_EQ(got, sorted(fresh.candidates_in_bbox(a, o, a + h, o + w)));
    std::vector<uint64_t> containing;
    for (const auto& [id, meta] : pairs) {
      if (overlaps(meta, a, o, a, o)) containing.push_back(id);
    }
    EXPECT_EQ(sorted(grid.candidates_containing_point(a, o)), sorted(containing));
  }
}

// Puts, overwrites (also dropping or changing the geometry), batches and
// removals over a small pool of slugs.
void spatial_churn(CoreDB& db, std::mt19937& rng, int ops) {
  for (int i = 0; i < ops; ++i) {
    std::string slug = "places/" + std::to_string(rng() % 40);
    unsigned op = rng() % 10;
    if (op < 6) {
      db.put(slug, random_geometry_payload(rng));
    } else if (op < 8) {
      db.remove(slug);
    } else {
      std::vector<BulkRow> rows;
      for (int r = 0; r < 3; ++r) {
        rows.push_back({"places/" + std::to_string(rng() % 40), json::parse(random_geometry_payload(rng))});
      }
      db.put_value_bulk(std::move(rows));
    }
    if (i % 25 == 24) expect_grid_consistent(db, rng);
  }
}

TEST(SpatialGridUpkeep, InMemoryChurnMatchesRebuild) {
  std::mt19937 rng(7);
  auto db = CoreDB::create(engine::hooks());
  EXPECT_FALSE(parts_of(*db).spatial_grid.has_value());
  // Without a grid the writes only keep the summaries.
  db->put("places/x", R"({"geometry":{"type":"Point","coordinates":[10,20]}})");
  EXPECT_FALSE(parts_of(*db).spatial_grid.has_value());
  ASSERT_TRUE(parts_of(*db).nodes.begin()->second.spatial_meta.has_value());
  core::rebuild_spatial_grid(*db);
  expect_grid_consistent(*db, rng);
  spatial_churn(*db, rng, 400);
  expect_grid_consistent(*db, rng);
}

TEST(SpatialGridUpkeep, DirectoryOpenBuildsGridAndWritesKeepIt) {
  TempDir d;
  std::mt19937 rng(11);
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    ASSERT_TRUE(parts_of(*db).spatial_grid.has_value());
    EXPECT_EQ(parts_of(*db).spatial_grid->size(), 0u);
    spatial_churn(*db, rng, 100);
    expect_grid_consistent(*db, rng);
  }
  {
    // The replay fills the nodes; the grid is built after it.
    auto db = CoreDB::open(d.path(), engine::hooks());
    expect_grid_consistent(*db, rng);
    spatial_churn(*db, rng, 50);
    db->compact();
    expect_grid_consistent(*db, rng);
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  expect_grid_consistent(*db, rng);
}

// ---- GIN -------------------------------------------------------------------

const std::vector<std::string> kWords = {"hello", "world", "alpha", "beta", "Gamma", "ΣΟΦΟΣ", "δέλτα", "ab", "x"};
const std::vector<std::string> kPatterns = {"%hello%", "%WORLD%", "%alp%bet%", "%ab%", "%",     "%amm%",
                                            "%σοφος%", "%ΣΟΦΟΣ%", "%έλτ%",     "x",    "hello%", "%zzz%"};

std::string random_text(std::mt19937& rng) {
  std::string t;
  int n = 1 + rng() % 3;
  for (int i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += kWords[rng() % kWords.size()];
  }
  return t;
}

// (id, text) of every node holding a string under `field`.
std::vector<std::pair<uint64_t, std::string>> field_docs(const CoreDB& db, const std::string& field) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (const auto& [id, node] : parts_of(db).nodes) {
    auto payload = db.get_payload(id);
    if (!payload) continue;
    const json::Value* v = payload->get(field);
    if (v && v->is_string()) docs.emplace_back(id, v->as_string());
  }
  return docs;
}

// The engine's GIN index never misses a node the matchers accept, names only
// live nodes, once each, and offers what an index built afresh offers.
void expect_gin_current(const CoreDB& db, const std::string& field) {
  auto docs = field_docs(db, field);
  ASSERT_TRUE(core::has_gin_index(db, field) || docs.empty());
  auto fresh = text_index::gin::GINIndex::build(field, docs);
  for (const auto& p : kPatterns) {
    std::vector<uint64_t> got = core::gin_ilike(db, field, p);
    std::set<uint64_t> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size()) << p;
    for (const auto& [id, text] : docs) {
      if (text_index::query::like_matches(text, p) || text_index::query::ilike_matches(text, p)) {
        EXPECT_TRUE(unique.contains(id)) << "pattern " << p << " misses " << text;
      }
    }
    EXPECT_EQ(sorted(got), sorted(fresh.ilike(p))) << p;
  }
}

// Single writes into the declaring table and into another one, overwrites
// that change, keep or drop the text, removals and batches.
void gin_churn(CoreDB& db, std::mt19937& rng, int ops) {
  for (int i = 0; i < ops; ++i) {
    std::string coll = rng() % 4 == 0 ? "other" : "docs";
    std::string slug = coll + "/" + std::to_string(rng() % 30);
    unsigned op = rng() % 10;
    if (op < 5) {
      db.put(slug, R"({"_collection":")" + coll + R"(","title":")" + random_text(rng) + R"("})");
    } else if (op < 6) {
      db.put(slug, R"({"_collection":")" + coll + R"(","title":7,"n":)" + std::to_string(i) + "}");
    } else if (op < 8) {
      db.remove(slug);
    } else {
      std::vector<BulkRow> rows;
      for (int r = 0; r < 3; ++r) {
        rows.push_back({"docs/" + std::to_string(rng() % 30),
                        json::parse(R"({"_collection":"docs","title":")" + random_text(rng) + R"("})")});
      }
      db.put_value_bulk(std::move(rows));
    }
    if (i % 10 == 9) expect_gin_current(db, "title");
  }
}

TEST(GinUpkeep, FollowsPutOverwriteAndRemove) {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "docs", {"title"});
  EXPECT_FALSE(core::has_gin_index(*db, "title"));
  db->put("docs/a", R"({"_collection":"docs","title":"hello world"})");
  ASSERT_TRUE(core::has_gin_index(*db, "title"));
  EXPECT_EQ(parts_of(*db).schemas.at("docs").indexes.build_versions.at("gin:title"), 2u);
  uint64_t a = db->node_id("docs/a");
  EXPECT_EQ(core::gin_ilike(*db, "title", "%hello%"), std::vector<uint64_t>{a});
  db->put("docs/a", R"({"_collection":"docs","title":"goodbye"})");
  EXPECT_TRUE(core::gin_ilike(*db, "title", "%hello%").empty());
  EXPECT_EQ(core::gin_ilike(*db, "title", "%goodbye%"), std::vector<uint64_t>{a});
  // Removing the only document empties the index; the node comes back once.
  db->remove("docs/a");
  EXPECT_TRUE(core::gin_ilike(*db, "title", "%").empty());
  db->put("docs/a", R"({"_collection":"docs","title":"goodbye"})");
  EXPECT_EQ(core::gin_ilike(*db, "title", "%goodbye%"), std::vector<uint64_t>{a});
  // A collection that does not declare the field still reaches its index.
  db->put("other/b", R"({"_collection":"other","title":"hello there"})");
  EXPECT_EQ(core::gin_ilike(*db, "title", "%hello%"), std::vector<uint64_t>{db->node_id("other/b")});
  db->put("other/b", R"({"_collection":"other","title":"bye"})");
  EXPECT_TRUE(core::gin_ilike(*db, "title", "%hello%").empty());

  std::mt19937 rng(3);
  gin_churn(*db, rng, 300);
  expect_gin_current(*db, "title");
}

TEST(GinUpkeep, DeferredWritesFollowAtOnce) {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "docs", {"title"});
  db->put("docs/a", R"({"_collection":"docs","title":"hello world"})");
  BatchScope batch(*db, true);
  db->put("docs/b", R"({"_collection":"docs","title":"hello again"})");
  db->remove("docs/a");
  // Single writes cost no build: nothing waits for the flush.
  EXPECT_FALSE(parts_of(*db).dirty_gin.contains("title"));
  EXPECT_EQ(core::gin_ilike(*db, "title", "%hello%"), std::vector<uint64_t>{db->node_id("docs/b")});
  batch.close();
  EXPECT_FALSE(parts_of(*db).defer_index);
  EXPECT_TRUE(parts_of(*db).dirty_gin.empty());
  EXPECT_EQ(core::gin_ilike(*db, "title", "%hello%"), std::vector<uint64_t>{db->node_id("docs/b")});
}

std::string gin_bin_with_extra_index(const std::string& path) {
  auto registry = text_index::gin::load_gin_file(path);
  EXPECT_TRUE(registry.has_value());
  std::vector<text_index::gin::TextDoc> docs = {{1, "marker text"}};
  registry->insert_or_assign("extra", text_index::gin::GINIndex::build("extra", docs));
  text_index::gin::StringSink sink;
  text_index::gin::write_gin_registry(sink, *registry);
  return sink.bytes();
}

TEST(GinUpkeep, GinBinAcrossOpens) {
  TempDir d;
  const std::string gin = d.file("gin.bin");
  std::mt19937 rng(5);
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    // A new database saves its (empty) set of GIN indexes at once.
    EXPECT_EQ(read_file(gin).size(), 12u);
    declare(*db, "docs", {"title"});
    gin_churn(*db, rng, 60);
    expect_gin_current(*db, "title");
  }
  {
    // The replay changed nodes: the declared index is rebuilt and saved.
    auto db = CoreDB::open(d.path(), engine::hooks());
    expect_gin_current(*db, "title");
    auto saved = text_index::gin::load_gin_file(gin);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->contains("title"));
    gin_churn(*db, rng, 30);
    db->compact();
  }
  // After the compaction nothing is replayed: the open loads the file. An
  // index only the file holds proves that it was read.
  write_atomic(d.path(), "gin.bin", gin_bin_with_extra_index(gin));
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    EXPECT_TRUE(core::has_gin_index(*db, "extra"));
    EXPECT_EQ(parts_of(*db).schemas.at("docs").indexes.build_versions.at("gin:title"), 2u);
    expect_gin_current(*db, "title");
  }
  // Without the file (or with a damaged one) the declared indexes are
  // rebuilt and the file written again.
  for (bool damaged : {false, true}) {
    if (damaged) {
      std::string bytes = read_file(gin);
      write_atomic(d.path(), "gin.bin", bytes.substr(0, bytes.size() / 2));
    } else {
      remove_file(gin);
    }
    auto db = CoreDB::open(d.path(), engine::hooks());
    EXPECT_FALSE(core::has_gin_index(*db, "extra"));
    expect_gin_current(*db, "title");
    auto saved = text_index::gin::load_gin_file(gin);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->contains("title"));
  }
  // A file lacking a declared field is refused as well. (CreateTable
  // changes no node, so the open tries the file first.)
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    declare(*db, "docs2", {"summary"});
  }
  write_atomic(d.path(), "gin.bin", gin_bin_with_extra_index(gin));
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    EXPECT_FALSE(core::has_gin_index(*db, "extra"));
    expect_gin_current(*db, "title");
  }
}

TEST(GinUpkeep, CompactionDropsTheOrdinalsOfRemovedDocuments) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  declare(*db, "docs", {"title"});
  std::vector<BulkRow> rows;
  for (int i = 0; i < 1200; ++i) {
    rows.push_back({"docs/" + std::to_string(i),
                    json::parse(R"({"_collection":"docs","n":)" + std::to_string(i) + R"(,"title":"t )" +
                                std::to_string(i) + R"("})")});
  }
  db->put_value_bulk(std::move(rows));
  // Removed documents leave the candidates at once; their ordinals stay.
  EXPECT_EQ(engine::execute(*db, "DELETE FROM docs WHERE n < 1150"), 1150u);
  EXPECT_EQ(core::gin_ilike(*db, "title", "%").size(), 50u);
  EXPECT_EQ(parts_of(*db).gin_indexes.at("title").doc_ids().size(), 1200u);
  db->compact();
  EXPECT_EQ(parts_of(*db).gin_indexes.at("title").doc_ids().size(), 50u);
  expect_gin_current(*db, "title");
}

TEST(GinUpkeep, SaveWithoutIndexesWritesAnEmptyFile) {
  auto db = CoreDB::create(engine::hooks());
  TempDir d;
  EXPECT_EQ(core::gin_index_kind().file_name(), "gin.bin");
  EXPECT_TRUE(core::gin_index_kind().save_file(*db, d.path()));
  EXPECT_EQ(read_file(d.file("gin.bin")).size(), 12u);
  EXPECT_FALSE(path_exists(d.file("gin.bin.tmp")));
}

TEST(GinUpkeep, RebuildForRemainingDeclarers) {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "a", {"title"});
  declare(*db, "b", {"title"});
  db->put("a/1", R"({"_collection":"a","title":"hello one"})");
  db->put("b/1", R"({"_collection":"b","title":"hello two"})");
  db->put("c/1", R"({"_collection":"c","title":"hello three"})");
  core::rebuild_declared_gin_indexes(*db);
  EXPECT_EQ(core::gin_ilike(*db, "title", "%hello%").size(), 3u);
  // As after DROP INDEX on table a: b still declares the field, so the
  // index keeps listing every node that holds it (LIKE on a and c relies on
  // that as much as LIKE on b).
  parts_of(*db).schemas.at("a").indexes.undeclare(schema::IndexMethod::Gin, "title");
  db->put("a/2", R"({"_collection":"a","title":"tiny"})");
  core::rebuild_gin_for_remaining(*db, "title");
  EXPECT_EQ(core::gin_ilike(*db, "title", "%hello%").size(), 3u);
  EXPECT_EQ(core::gin_ilike(*db, "title", "%tiny%"), std::vector<uint64_t>{db->node_id("a/2")});
  parts_of(*db).schemas.at("b").indexes.undeclare(schema::IndexMethod::Gin, "title");
  core::rebuild_gin_for_remaining(*db, "title");
  EXPECT_FALSE(core::has_gin_index(*db, "title"));
}

// ---- BM25 and GiST ---------------------------------------------------------

std::vector<uint64_t> bm25_ids(const CoreDB& db, const std::string& field, const std::string& query) {
  std::vector<uint64_t> ids;
  for (const auto& hit : parts_of(db).bm25_indexes.at(field).search(query, 100)) ids.push_back(hit.id);
  return sorted(ids);
}

TEST(Bm25Upkeep, FollowsWritesAndRemovals) {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "docs", {}, {"body"});
  db->put("docs/a", R"({"_collection":"docs","body":"red apple"})");
  db->put("docs/b", R"({"_collection":"docs","body":"green apple"})");
  core::rebuild_declared_bm25_indexes(*db);
  ASSERT_TRUE(parts_of(*db).bm25_indexes.contains("body"));
  EXPECT_EQ(parts_of(*db).schemas.at("docs").indexes.build_versions.at("bm25:body"), 1u);
  uint64_t a = db->node_id("docs/a"), b = db->node_id("docs/b"), c = db->node_id("docs/c");
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), sorted({a, b}));

  db->remove("docs/a");
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), std::vector<uint64_t>{b});
  db->put("docs/c", R"({"_collection":"docs","body":"apple pie"})");
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), sorted({b, c}));
  // A new version without the text no longer answers for it.
  db->put("docs/b", R"({"_collection":"docs","body":null})");
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), std::vector<uint64_t>{c});

  BatchScope batch(*db, true);
  db->put("docs/d", R"({"_collection":"docs","body":"apple tart"})");
  EXPECT_FALSE(parts_of(*db).dirty_bm25.contains("body"));
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), sorted({c, db->node_id("docs/d")}));
  batch.close();
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), sorted({c, db->node_id("docs/d")}));
}

TEST(Bm25Upkeep, ReplayRebuildsOnceAtOpen) {
  TempDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    declare(*db, "docs", {}, {"body"});
    db->put("docs/a", R"({"_collection":"docs","body":"red apple"})");
    core::rebuild_declared_bm25_indexes(*db);
    db->compact();
    db->put("docs/b", R"({"_collection":"docs","body":"green apple"})");
    db->put("docs/c", R"({"_collection":"docs","body":"apple pie"})");
    db->remove("docs/a");
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  EXPECT_TRUE(parts_of(*db).dirty_bm25.empty());
  EXPECT_EQ(bm25_ids(*db, "body", "apple"), sorted({db->node_id("docs/b"), db->node_id("docs/c")}));
}

TEST(GistRebuild, IndexesEveryStringPath) {
  auto db = CoreDB::create(engine::hooks());
  db->put("c/a", R"({"name":"Hello","tags":["alpha","beta"],"n":1})");
  db->put("c/b", R"({"name":"yellow"})");
  core::rebuild_text_indexes(*db);
  const core::ReadView view(*db);
  ASSERT_NE(view.gist_index("name"), nullptr);
  ASSERT_NE(view.gist_index("tags[1]"), nullptr);
  EXPECT_EQ(view.gist_index("n"), nullptr);
  EXPECT_EQ(sorted(view.gist_index("name")->search("%HEL%", true)), sorted({db->node_id("c/a")}));
  db->remove("c/a");
  core::rebuild_text_indexes(*db);
  EXPECT_EQ(view.gist_index("tags[1]"), nullptr);
}

}  // namespace
}  // namespace morvane

// The declared indexes over their whole life on the engine: every event that
// touches them leaves each registry equal to a fresh build from the
// declarations; HNSW graphs on vector writes and after a declaration goes;
// deferred maintenance; "search.bin" refusals and stale index files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/batch_scope.h"
#include "core/core_db.h"
#include "core/hnsw_upkeep.h"
#include "core/index_kind.h"
#include "snapshot/compaction.h"
#include "test_parts.h"
#include "core/read_view.h"
#include "core/search_upkeep.h"
#include "core/text_index_upkeep.h"
#include "engine/database.h"
#include "search/disk.h"
#include "schema/alter_table.h"
#include "schema/schema.h"
#include "sql/ddl/alter_applier.h"
#include "storage/wal/log_file.h"
#include "storage_test_util.h"

namespace morvane {
namespace {

using schema::IndexMethod;
using TempDir = testutil::ScratchDir;

// ---- a small engine --------------------------------------------------------------------

schema::TableSchema& table(CoreDB& db, const std::string& coll) {
  // A collection seen for the first time gets a schema holding just its name, put straight into
  // the schema map. No statement runs and no index is built, so tests can set up declarations step
  // by step.
  auto it = parts_of(db).schemas.find(coll);
  if (it == parts_of(db).schemas.end()) {
    schema::TableSchema s;
    s.collection = coll;
    it = parts_of(db).schemas.emplace(coll, std::move(s)).first;
  }
  return it->second;
}

// Declares an index in the schema alone (nothing is built); the kinds a
// write calls follow the schema, as they do after CREATE TABLE.
void declare(CoreDB& db, const std::string& coll, IndexMethod m, std::vector<std::string> fields) {
  table(db, coll).indexes.declare(m, fields);
  core::refresh_put_kinds(db);
}

// observe() looks up GiST texts by slug through this list and compares the number found with the
// size of the index. A slug whose text a test event writes must therefore be listed here, or that
// count check fails. The loop adds docs/0 to docs/19, which the deferred batch test writes.
const std::vector<std::string> kSlugs = [] {
  std::vector<std::string> s = {"docs/a", "docs/b", "docs/c", "docs/new", "notes/x", "notes/y",
                                "misc/m", "bulk/1", "bulk/2", "v/only", "later/1"};
  for (int i = 0; i < 20; ++i) s.push_back("docs/" + std::to_string(i));
  return s;
}();

void put(CoreDB& db, const std::string& slug, const std::string& json) { db.put(slug, json); }

// ---- registries as comparable values ------------------------------------------------------

struct Registries {
  // Field to the sorted ids of live nodes; a field whose index lists no live node has no entry.
  std::map<std::string, std::vector<uint64_t>> gin;
  std::map<std::string, std::map<std::string, std::vector<uint64_t>>> bm25;  // field -> word -> hits
  // Path to pairs of node id and stored text, so a stale text shows up as well as a missing or
  // extra node.
  std::map<std::string, std::set<std::pair<uint64_t, std::string>>> gist;
  // Field to the ids in its graph. Links, levels and parameters are left out, so two graphs over
  // the same nodes compare equal here even when they were built in a different order.
  std::map<std::string, std::set<uint64_t>> hnsw;
  std::map<std::string, std::string> search;  // collection -> record bytes
  // Compares the five maps member by member. An entry with an empty value differs from no entry at
  // all, which is why observe() has to decide for each kind whether an empty index counts.
  bool operator==(const Registries&) const = default;
};

// Printed by gtest when a comparison fails. It shows names and sizes rather than contents, so two
// unequal values can print the same text, for example when one id was swapped for another.
std::ostream& operator<<(std::ostream& os, const Registries& r) {
  os << "gin{";
  for (const auto& [f, ids] : r.gin) os << f << ":" << ids.size() << " ";
  os << "} bm25{";
  for (const auto& [f, w] : r.bm25) os << f << " ";
  os << "} gist{";
  for (const auto& [p, docs] : r.gist) os << p << ":" << docs.size() << " ";
  os << "} hnsw{";
  for (const auto& [f, ids] : r.hnsw) os << f << ":" << ids.size() << " ";
  os << "} search{";
  for (const auto& [c, bytes] : r.search) os << c << ":" << bytes.size() << " ";
  return os << "}";
}

// BM25 indexes are compared through searches for these words alone. A difference in any other word
// goes unnoticed, so an event meant to check BM25 should write or remove at least one of them.
const std::vector<std::string> kWords = {"apple", "green", "red", "tree", "misc", "fresh", "river", "stone"};

Registries observe(CoreDB& db) {
  // As saving "search.bin" does: every read follows the writes (the search
  // index tests check those reads), and the folded index is byte for byte
  // what a build from the members gives.
  core::fold_search_indexes(db);
  // From here on the registries are read without being changed. The fold above does change the
  // engine, so a test that looks at pending search writes must do so before it calls observe().
  Registries r;
  for (const auto& [field, index] : parts_of(db).gin_indexes) {
    // Every document the index holds: a pattern without trigrams lists them.
    std::vector<uint64_t> ids;
    for (uint64_t id : index.ilike("%")) {
      // An id counts only while its node exists, so leftovers an index may still list for a
      // removed node do not make two registries differ.
      if (parts_of(db).nodes.contains(id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    // A GIN index without live documents is treated like no index, since a fresh build and step by
    // step upkeep may differ in whether the empty one exists.
    if (!ids.empty()) r.gin[field] = ids;
  }
  for (const auto& [field, index] : parts_of(db).bm25_indexes) {
    auto& words = r.bm25[field];
    for (const auto& w : kWords) {
      std::vector<uint64_t> ids;
      // The limit of 100 is above the number of slugs the tests use with observe(), so it cuts off
      // no hit. Hits are sorted by id afterwards, and scores are dropped from the comparison.
      for (const auto& hit : index.search(w, 100)) ids.push_back(hit.id);
      std::sort(ids.begin(), ids.end());
      if (!ids.empty()) words[w] = ids;
    }
    // The reference `words` points into the map and is invalid after this erase, so the erase has
    // to stay the last step of the loop body.
    if (words.empty()) r.bm25.erase(field);
  }
  core::ReadView(db).for_each_gist_index([&](const std::string& path, const text_index::gist::GiSTIndex& index) {
    // Creates the entry even if no text is found below, so an empty GiST index, unlike an empty
    // GIN or BM25 one, still counts as present.
    auto& docs = r.gist[path];
    for (const auto& slug : kSlugs) {
      // The id is derived from the slug whether or not such a node is stored; for one the index
      // does not hold, text() gives null and the slug is skipped.
      uint64_t id = db.node_id(slug);
      if (const std::string* text = index.text(id)) docs.emplace(id, *text);
    }
    // Catches entries the slug loop cannot see: an index holding a node outside kSlugs has a
    // larger size than the number of texts collected.
    EXPECT_EQ(docs.size(), index.size()) << path;
  });
  for (const auto& [field, graph] : parts_of(db).hnsw_indexes) {
    auto& ids = r.hnsw[field];
    graph.for_each_node([&](uint64_t id, const auto&) { ids.insert(id); });
  }
  for (const auto& [coll, index] : parts_of(db).search_indexes) {
    StringSink sink;
    // The serialized form stands for the whole index, so the comparison covers everything that
    // would be written to disk, including the order it is written in.
    index.write_binary(sink);
    r.search[coll] = sink.bytes();
  }
  return r;
}

// What building every declared index from scratch gives on the same data.
// Field-keyed indexes no table declares any more are left in place by the
// engine; they are rebuilt over all nodes here as well.
Registries fresh(CoreDB& db) {
  // The names are collected before the clears below. Afterwards nothing in the registries would
  // tell which indexes had existed without a declaration, and the last three loops could not bring
  // them back.
  std::vector<std::string> gin = core::gin_fields(db), bm25 = core::bm25_fields(db), hnsw;
  for (const auto& [field, graph] : parts_of(db).hnsw_indexes) hnsw.push_back(field);
  // This replaces the registries of the engine passed in rather than working on a copy. What an
  // event left behind has to be observed and kept before fresh() is called.
  parts_of(db).gin_indexes.clear();
  parts_of(db).bm25_indexes.clear();
  parts_of(db).hnsw_indexes.clear();
  parts_of(db).search_indexes.clear();
  core::rebuild_declared_bm25_indexes(db);
  core::rebuild_declared_gin_indexes(db);
  core::rebuild_declared_hnsw_indexes(db);
  core::rebuild_declared_search_indexes(db);
  for (const auto& f : bm25) {
    // Indexes the declared rebuild has already made are skipped; what remains are the fields that
    // had an index but have no declaring table.
    if (!parts_of(db).bm25_indexes.contains(f)) core::build_bm25_index(db, f);
  }
  for (const auto& f : gin) {
    if (!parts_of(db).gin_indexes.contains(f)) core::build_gin_index(db, f);
  }
  for (const auto& f : hnsw) {
    // A graph without a declaring table is rebuilt with 16 and 200, whatever it had before. That
    // cannot upset the comparison, because observe() takes just the node ids from a graph.
    if (!parts_of(db).hnsw_indexes.contains(f)) core::build_hnsw_index(db, f, 16, 200);
  }
  // Text indexes are rebuilt only once GiST is active; otherwise the rebuild would add entries the
  // engine under test has no reason to hold.
  if (parts_of(db).gist_active) core::rebuild_text_indexes(db);
  return observe(db);
}

// docs: GIN on title, BM25 on body, HNSW on emb, search over [title, body].
// notes: GIN on note, search over [note]. misc declares nothing.
std::unique_ptr<CoreDB> small_engine() {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "docs", IndexMethod::Gin, {"title"});
  declare(*db, "docs", IndexMethod::Bm25, {"body"});
  declare(*db, "docs", IndexMethod::Hnsw, {"emb"});
  declare(*db, "docs", IndexMethod::Search, {"title", "body"});
  declare(*db, "notes", IndexMethod::Gin, {"note"});
  declare(*db, "notes", IndexMethod::Search, {"note"});
  // declare() records indexes but no columns, so the columns are added by hand here. The ALTER
  // TABLE events later drop and rename them by name.
  for (const char* f : {"title", "body"}) table(*db, "docs").fields.emplace_back().name = f;
  table(*db, "notes").fields.emplace_back().name = "note";
  put(*db, "docs/a", R"({"_collection":"docs","title":"Alpha river","body":"green apple tree"})");
  put(*db, "docs/b", R"({"_collection":"docs","title":"Beta stone","body":"red apple","tags":["x-ray"]})");
  // The body is a number in a field declared for both BM25 and search, so the builds and the
  // writes must agree on a value that is not text.
  put(*db, "docs/c", R"({"_collection":"docs","title":"Gamma","body":7})");
  put(*db, "notes/x", R"({"_collection":"notes","note":"river notes","title":"Noted"})");
  // This node has fields that other collections index, while its own collection declares nothing.
  // It shows whether upkeep after a write and a full build treat such a node alike.
  put(*db, "misc/m", R"({"_collection":"misc","body":"apple misc","note":"stray note"})");
  db->put_vector("docs/a", "emb", std::vector<float>{1, 0, 0});
  db->put_vector("docs/b", "emb", std::vector<float>{0, 1, 0});
  // Same field name as the HNSW declaration of docs, but a node of another collection.
  db->put_vector("misc/m", "emb", std::vector<float>{0, 0, 1});
  // No table declares emb2 yet, so this vector is merely stored. The event that creates an HNSW
  // index on emb2 needs it to have something to build from.
  db->put_vector("docs/a", "emb2", std::vector<float>{1, 1});
  core::rebuild_text_indexes(*db);
  fresh(*db);  // every declared index built, as CREATE INDEX left them
  return db;
}

// ---- the events -----------------------------------------------------------------------------

schema::AlterTableOp alter(schema::AlterTableOp::Variant op) { return schema::AlterTableOp{std::move(op)}; }

// One change to the engine together with the name shown in the failure trace. The change may hold
// expectations of its own, such as the number of rows a statement reports.
struct Event {
  const char* name;
  std::function<void(CoreDB&)> apply;
};

// Each entry runs on its own small_engine(), so entries do not build on each other and their order
// has no meaning. A new entry that writes text under a new slug also needs that slug in kSlugs.
const Event kEvents[] = {
    {"put of a new node", [](CoreDB& db) {
       put(db, "docs/new", R"({"_collection":"docs","title":"Fresh river","body":"fresh apple"})");
     }},
    {"overwrite changing every text", [](CoreDB& db) {
       // The array in `tags` puts text below the top level of the document, on a path the old
       // version of docs/a did not have.
       put(db, "docs/a", R"({"_collection":"docs","title":"Stone age","body":"red tree","tags":["new"]})");
     }},
    {"overwrite dropping the indexed fields", [](CoreDB& db) { put(db, "docs/b", R"({"_collection":"docs"})"); }},
    {"node moving to another collection", [](CoreDB& db) {
       // The slug, and so the node id, stays the same while `_collection` changes. The search
       // index of docs must lose the node and that of notes must gain it in one write.
       put(db, "docs/a", R"({"_collection":"notes","note":"moved river","title":"Alpha river"})");
     }},
    {"put into an undeclared collection", [](CoreDB& db) {
       put(db, "misc/m", R"({"_collection":"misc","title":"Stray river","body":"misc tree"})");
     }},
    {"bulk insert", [](CoreDB& db) {
       std::vector<BulkRow> rows;
       rows.push_back({"bulk/1", json::parse(R"({"_collection":"docs","title":"Bulk river","body":"green"})")});
       // An overwrite placed between two inserts, with rows of two collections in the same call,
       // so the bulk path has to take old entries out as well as add new ones.
       rows.push_back({"docs/c", json::parse(R"({"_collection":"docs","title":"Gamma two","body":"tree"})")});
       rows.push_back({"bulk/2", json::parse(R"({"_collection":"notes","note":"bulk note"})")});
       db.put_value_bulk(std::move(rows));
     }},
    {"remove", [](CoreDB& db) { db.remove("docs/a"); }},
    {"remove of a node with no declared index", [](CoreDB& db) { db.remove("misc/m"); }},
    {"deferred batch", [](CoreDB& db) {
       // Passing true turns on deferral, which close() has to end: the test checks after the event
       // that defer_index is off and that no BM25 or GIN index is left dirty.
       BatchScope batch(db, true);
       put(db, "docs/new", R"({"_collection":"docs","title":"Fresh","body":"fresh red"})");
       put(db, "docs/a", R"({"_collection":"docs","title":"Alpha again","body":"green"})");
       db.remove("docs/b");
       put(db, "notes/y", R"({"_collection":"notes","note":"deferred note"})");
       batch.close();
     }},
    {"vector of a declared field", [](CoreDB& db) {
       // Three cases: docs/c gets its first vector, docs/a replaces one already in the graph, and
       // v/only has a vector although no document was ever put under that slug.
       db.put_vector("docs/c", "emb", std::vector<float>{1, 1, 0});
       db.put_vector("docs/a", "emb", std::vector<float>{0, 1, 1});
       db.put_vector("v/only", "emb", std::vector<float>{0.5, 0, 1});
     }},
    {"vector of an undeclared field", [](CoreDB& db) { db.put_vector("docs/b", "raw", std::vector<float>{1}); }},
    {"CREATE INDEX gin", [](CoreDB& db) { db.apply_index("docs", IndexMethod::Gin, {"body"}); }},
    {"CREATE INDEX bm25", [](CoreDB& db) { db.apply_index("notes", IndexMethod::Bm25, {"note"}); }},
    {"CREATE INDEX gist, then writes", [](CoreDB& db) {
       db.apply_index("notes", IndexMethod::Gist, {"title"});
       // Writes after the build, with nested text in `extra`, a put into a collection other than
       // the declaring one and a remove, check the upkeep of the index and not just its first
       // build.
       put(db, "notes/y", R"({"_collection":"notes","title":"Deep Title","extra":{"k":"nested"}})");
       put(db, "docs/b", R"({"_collection":"docs","title":"Beta"})");
       db.remove("docs/a");
     }},
    {"CREATE INDEX search on a collection without documents, then a document", [](CoreDB& db) {
       db.apply_index("later", IndexMethod::Search, {"title"});
       // Declaring search on a collection without members makes no index yet. The put that follows
       // must bring it about, which the comparison with a fresh build then checks.
       EXPECT_FALSE(parts_of(db).search_indexes.contains("later"));
       put(db, "later/1", R"({"_collection":"later","title":"first later"})");
     }},
    {"second search list of a collection", [](CoreDB& db) { db.apply_index("notes", IndexMethod::Search, {"title"}); }},
    {"CREATE INDEX hnsw on stored vectors", [](CoreDB& db) { db.apply_index("docs", IndexMethod::Hnsw, {"emb2"}); }},
    {"DROP INDEX gin", [](CoreDB& db) { EXPECT_TRUE(db.drop_index_raw("docs", IndexMethod::Gin, "title")); }},
    {"DROP INDEX gist ends the gin declaration", [](CoreDB& db) {
       // small_engine() declares `note` as GIN and not as GiST, yet a drop by the GiST method is
       // expected to find that declaration.
       EXPECT_TRUE(db.drop_index_raw("notes", IndexMethod::Gist, "note"));
     }},
    {"DROP INDEX bm25", [](CoreDB& db) { EXPECT_TRUE(db.drop_index_raw("docs", IndexMethod::Bm25, "body")); }},
    {"DROP INDEX search", [](CoreDB& db) { EXPECT_TRUE(db.drop_index_raw("docs", IndexMethod::Search, "body")); }},
    {"DROP INDEX hnsw", [](CoreDB& db) { EXPECT_TRUE(db.drop_index_raw("docs", IndexMethod::Hnsw, "emb")); }},
    {"ALTER TABLE DROP COLUMN", [](CoreDB& db) {
       // The result is the number of documents changed: notes/x is the one member of notes, hence
       // 1.
       EXPECT_EQ(sql::alter_table(db, "notes", alter(schema::AlterTableOp::DropColumn{"note", false})), 1u);
     }},
    {"ALTER TABLE DROP COLUMN of a searched and bm25 column", [](CoreDB& db) {
       // All three documents of docs carry a body, including docs/c where it is the number 7,
       // hence 3.
       EXPECT_EQ(sql::alter_table(db, "docs", alter(schema::AlterTableOp::DropColumn{"body", false})), 3u);
     }},
    {"ALTER TABLE RENAME COLUMN of indexed columns", [](CoreDB& db) {
       EXPECT_EQ(sql::alter_table(db, "docs", alter(schema::AlterTableOp::RenameColumn{"title", "heading"})), 3u);
       // The second rename meets a search list that the first has already changed from [title,
       // body] to [heading, body], so each rename must keep the other field of the list intact.
       EXPECT_EQ(sql::alter_table(db, "docs", alter(schema::AlterTableOp::RenameColumn{"body", "text"})), 3u);
     }},
    {"ALTER TABLE RENAME TO", [](CoreDB& db) {
       EXPECT_EQ(sql::alter_table(db, "notes", alter(schema::AlterTableOp::RenameTable{"memos"})), 1u);
       // The collection comes from `_collection` and not from the slug, so notes/y joins the
       // renamed table although its slug still begins with the old name.
       put(db, "notes/y", R"({"_collection":"memos","note":"river memo"})");
     }},
    {"DROP TABLE", [](CoreDB& db) { EXPECT_EQ(db.drop_table_raw("notes"), 1u); }},
};

TEST(IndexLifecycle, EveryEventLeavesTheRegistriesAsAFreshBuild) {
  for (const Event& e : kEvents) {
    SCOPED_TRACE(e.name);
    auto db = small_engine();
    ASSERT_EQ(observe(*db), fresh(*db)) << "before the event";
    e.apply(*db);
    // Checked before observe(), which folds pending work. BM25 and GIN must already be settled
    // when the event returns, while search writes may still be waiting.
    EXPECT_TRUE(parts_of(*db).dirty_bm25.empty() && parts_of(*db).dirty_gin.empty());
    EXPECT_FALSE(parts_of(*db).defer_index);
    // Kept in a variable because fresh() rebuilds the registries of the same engine; read after
    // that, the value would show the rebuilt state and not what the event left.
    Registries seen = observe(*db);
    // The fold inside observe() must have used up the noted search writes, so nothing is pending
    // when the rebuild starts.
    EXPECT_TRUE(parts_of(*db).dirty_search.empty() && parts_of(*db).search_writes.empty());
    EXPECT_EQ(seen, fresh(*db));
  }
}

// Replayed statements build nothing; the open rebuilds after a replay with
// node changes and loads both files otherwise.
TEST(IndexLifecycle, OpenRebuildsAfterNodeChangesAndLoadsOtherwise) {
  TempDir d;
  Registries before;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    schema::TableSchema docs;
    docs.collection = "docs";
    docs.indexes.fulltext = {"title"};
    docs.indexes.bm25 = {"body"};
    docs.indexes.vector = {"emb"};
    // Two search lists on one collection, the shorter one contained in the longer, so the saved
    // and loaded index has to cover more than a single list.
    docs.indexes.search = {{"title"}, {"title", "body"}};
    db->create_table(docs);
    put(*db, "docs/a", R"({"_collection":"docs","title":"Alpha river","body":"green apple"})");
    put(*db, "docs/b", R"({"_collection":"docs","title":"Beta","body":"red apple"})");
    db->put_vector("docs/a", "emb", std::vector<float>{1, 0});
    db->put_vector("docs/b", "emb", std::vector<float>{0, 1});
    // The removed node had a vector, a title and a body, so a replay must take it out of every
    // kind of index and not just skip the document.
    db->remove("docs/b");
    put(*db, "docs/c", R"({"_collection":"docs","title":"Gamma","body":"green"})");
    db->put_vector("docs/c", "emb", std::vector<float>{1, 1});
    // Taken from a full build, so the next two opens are measured against the declarations and not
    // against whatever the live upkeep produced. No compaction follows, so the changes stay in the
    // log for the next open.
    before = fresh(*db);
  }
  {
    auto db = CoreDB::open(d.path(), engine::hooks());  // replays node changes: everything rebuilt
    EXPECT_EQ(observe(*db), before);
    // No compaction has run at this point, yet the file is expected to exist once the open has
    // rebuilt the indexes.
    EXPECT_TRUE(path_exists(d.file("search.bin")));
    // Moves the state into the snapshot and leaves no node changes in the log, which puts the next
    // open on the loading path.
    db->compact();
  }
  {
    auto db = CoreDB::open(d.path(), engine::hooks());  // clean: loaded, graphs from the snapshot
    EXPECT_EQ(observe(*db), before);
    EXPECT_EQ(observe(*db), fresh(*db));
  }
}

// ---- HNSW on the engine ---------------------------------------------------------------------

TEST(HnswOnEngine, PutVectorInsertsIntoDeclaredFieldsOnly) {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "docs", IndexMethod::Hnsw, {"emb", "tuned"});
  // Gives `tuned` parameters of its own before any vector arrives, while `emb` keeps none. The
  // first vector of each field must then make graphs with 4 and 16 links.
  db->apply_index("docs", IndexMethod::Hnsw, {"tuned"}, schema::HnswParams{4, 50, 40});
  db->put_vector("docs/a", "emb", std::vector<float>{1, 0});
  db->put_vector("docs/a", "tuned", std::vector<float>{1, 0});
  // No index names this field, so the vector is stored without a graph being made for it.
  db->put_vector("docs/a", "free", std::vector<float>{1, 0});
  ASSERT_TRUE(parts_of(*db).hnsw_indexes.contains("emb"));
  EXPECT_EQ(parts_of(*db).hnsw_indexes.at("emb").m(), 16u);
  EXPECT_EQ(parts_of(*db).hnsw_indexes.at("tuned").m(), 4u);
  EXPECT_EQ(parts_of(*db).hnsw_params.at("emb"), std::make_pair(size_t{16}, size_t{200}));  // what it was made with
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.contains("free"));
  for (int i = 0; i < 40; ++i) {
    db->put_vector("docs/" + std::to_string(i), "emb", std::vector<float>{float(i), 1.0f});
  }
  db->put_vector("docs/3", "emb", std::vector<float>{-1, -1});  // re-inserted, not added twice
  const auto& g = parts_of(*db).hnsw_indexes.at("emb");
  // docs/a plus docs/0 to docs/39 gives 41; the second write to docs/3 must not raise it to 42.
  EXPECT_EQ(g.size(), 41u);
  EXPECT_TRUE(g.contains(db->node_id("docs/3")));
  std::vector<float> q{-1, -1};
  // The query equals the new vector of docs/3, so that node has to come first. The search is
  // handed the vector store as well, so graph and store must agree on the replaced vector.
  EXPECT_EQ(g.search(q, parts_of(*db).vector_stores.at("emb"), 1, 50).at(0), db->node_id("docs/3"));
  // Until now docs/3 had a vector but no document; the put gives it one before the remove. It
  // never had a `tuned` vector, so the remove also meets a graph that does not hold the node.
  db->put("docs/3", "{}");
  db->remove("docs/3");
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.at("emb").contains(db->node_id("docs/3")));
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.at("tuned").contains(db->node_id("docs/3")));
}

// An open keeps the graphs the snapshot saved through log entries that
// touch no vector, and applies those that do to them: the graph after an
// open is the graph before the close.
TEST(HnswOnEngine, OpenKeepsTheSavedGraphsAndFollowsTheLog) {
  TempDir d;
  // Declared outside the blocks because it holds a copy of the graph that must outlive the engine
  // it was taken from.
  vector::hnsw::HnswGraph live;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    engine::execute(*db, "CREATE TABLE docs (emb VECTOR)");
    engine::execute(*db, "CREATE INDEX ON docs USING hnsw (emb) WITH (m = 4, ef_construction = 20)");
    // The pair (i % 7, i % 3) repeats after 21 rows, so rows 0 and 21 both store [0, 0, 1]. Many
    // distances are therefore equal, and the order in which ties are settled must also survive the
    // save and the load.
    for (int i = 0; i < 50; ++i) {
      engine::execute(*db, "INSERT INTO docs (_key, emb) VALUES ('" + std::to_string(i) + "', [" + std::to_string(i % 7) +
                  ", " + std::to_string(i % 3) + ", 1])");
    }
    db->compact();
    // Written after the compaction, so the next open finds a log entry to replay that has no
    // vector in it and must not cause the saved graph to be rebuilt.
    put(*db, "other/x", R"({"_collection":"other","n":1})");
    live = parts_of(*db).hnsw_indexes.at("emb");
  }
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    EXPECT_TRUE(parts_of(*db).hnsw_indexes.at("emb") == live);
    put(*db, "docs/new", R"({"_collection":"docs","emb":[0.5,0.5,0.5]})");
    engine::execute(*db, "UPDATE docs SET emb = [3, 1, 2] WHERE _key = '4'");
    db->remove("docs/9");
    live = parts_of(*db).hnsw_indexes.at("emb");
    // 50 rows, plus docs/new, minus docs/9, is 50 again; the update of row 4 replaces its vector
    // and leaves the count alone.
    EXPECT_EQ(live.size(), 50u);
  }
  // The second session did not compact, so its insert, update and remove are in the log, and this
  // open has to apply them to the graph saved in the first session.
  auto db = CoreDB::open(d.path(), engine::hooks());
  EXPECT_TRUE(parts_of(*db).hnsw_indexes.at("emb") == live);
}

TEST(HnswOnEngine, BuildOfAnEmptyStoreGivesAnEmptyGraph) {
  auto db = CoreDB::create(engine::hooks());
  // The inner handler checks the message and throws the same exception on, because EXPECT_THROW
  // itself only looks at the type. A field without any vector store is an error, unlike the empty
  // store made below.
  EXPECT_THROW(
      {
        try {
          core::build_hnsw_index(*db, "emb", 16, 200);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "no vectors stored for field 'emb'");
          throw;
        }
      },
      Error);
  // A build that failed must not leave parameters behind, since a later graph for the field would
  // take them up.
  EXPECT_FALSE(parts_of(*db).hnsw_params.contains("emb"));
  // Makes a store with no vectors in it, which is enough for the build to succeed with a graph of
  // size 0 and to record its parameters.
  db->ensure_vector_store("emb");
  core::build_hnsw_index(*db, "emb", 8, 100);
  EXPECT_EQ(parts_of(*db).hnsw_indexes.at("emb").size(), 0u);
  EXPECT_EQ(parts_of(*db).hnsw_params.at("emb"), std::make_pair(size_t{8}, size_t{100}));
}

TEST(HnswOnEngine, RebuildForRemainingDeclarers) {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "a", IndexMethod::Hnsw, {"emb"});
  declare(*db, "b", IndexMethod::Hnsw, {"emb"});
  for (const char* slug : {"a/1", "a/2", "b/1", "c/1"}) {
    // The collection is the first letter of the slug: "a/1" belongs to "a".
    std::string coll(slug, 1);
    put(*db, slug, R"({"_collection":")" + coll + R"("})");
    // The vector is made of two character codes, which keeps the four apart: a/1 gives {49, 97}
    // and c/1 gives {49, 99}.
    db->put_vector(slug, "emb", std::vector<float>{float(slug[2]), float(slug[0])});
  }
  core::build_hnsw_index(*db, "emb", 8, 64);
  // A plain build takes every stored vector of the field, so c/1 is included although its
  // collection declares nothing.
  EXPECT_EQ(parts_of(*db).hnsw_indexes.at("emb").size(), 4u);
  table(*db, "a").indexes.undeclare(IndexMethod::Hnsw, "emb");
  // With "a" out, "b" is the one declaring table left, so the rebuild keeps only b/1. Besides the
  // two nodes of "a" it also drops c/1, which the plain build had taken in.
  core::rebuild_hnsw_for_remaining(*db, "emb");
  std::set<uint64_t> ids;
  parts_of(*db).hnsw_indexes.at("emb").for_each_node([&](uint64_t id, const auto&) { ids.insert(id); });
  EXPECT_EQ(ids, std::set<uint64_t>{db->node_id("b/1")});
  EXPECT_EQ(parts_of(*db).hnsw_indexes.at("emb").m(), 8u);  // the field keeps its parameters
  EXPECT_EQ(parts_of(*db).hnsw_params.at("emb"), std::make_pair(size_t{8}, size_t{64}));
  table(*db, "b").indexes.undeclare(IndexMethod::Hnsw, "emb");
  core::rebuild_hnsw_for_remaining(*db, "emb");
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.contains("emb"));
  // The graph goes with its last declaring table, but the recorded parameters stay.
  EXPECT_EQ(parts_of(*db).hnsw_params.at("emb"), std::make_pair(size_t{8}, size_t{64}));
  // A declaring table whose members have no vector: the graph goes too.
  declare(*db, "b", IndexMethod::Hnsw, {"emb"});
  db->remove("b/1");
  // The store still has the vectors of a/1, a/2 and c/1, so this makes a graph that the next call
  // then has to remove, "b" having no member left with a vector.
  core::build_hnsw_index(*db, "emb", 8, 64);
  core::rebuild_hnsw_for_remaining(*db, "emb");
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.contains("emb"));
}

// ---- deferred maintenance ---------------------------------------------------------------------

TEST(DeferredIndexes, FlushRebuildsEachDirtyIndexOnceAndClearsTheFlag) {
  auto db = small_engine();
  // Held in an optional so that a second batch can be started in the same variable further down,
  // after the first has been closed.
  std::optional<BatchScope> batch(std::in_place, *db, true);
  for (int i = 0; i < 20; ++i) {
    put(*db, "docs/" + std::to_string(i), R"({"_collection":"docs","title":"river )" + std::to_string(i) +
                                              R"(","body":"apple"})");
  }
  db->remove("notes/x");
  // BM25 and GIN follow each single write at once; search indexes note
  // the nodes.
  EXPECT_TRUE(parts_of(*db).dirty_bm25.empty());
  EXPECT_TRUE(parts_of(*db).dirty_gin.empty());
  // 20 puts and one remove: removed nodes are noted as well, because the search index still has to
  // drop them.
  EXPECT_EQ(parts_of(*db).search_writes.size(), 21u);
  // Until the flush the search index still describes the data before the batch.
  EXPECT_EQ(parts_of(*db).search_indexes.at("docs").doc_count, 3u);
  batch->close();
  EXPECT_FALSE(parts_of(*db).defer_index);
  EXPECT_TRUE(parts_of(*db).dirty_bm25.empty() && parts_of(*db).dirty_gin.empty());
  // Search indexes follow the noted nodes at their next read, once.
  EXPECT_EQ(parts_of(*db).search_writes.size(), 21u);
  db->settle_search_indexes();
  EXPECT_TRUE(parts_of(*db).search_writes.empty() && parts_of(*db).dirty_search.empty());
  // The 3 documents from before the batch plus 20 new ones.
  EXPECT_EQ(parts_of(*db).search_indexes.at("docs").doc_count, 23u);
  // notes/x was the only member of notes; its index stays in place with no documents in it.
  EXPECT_EQ(parts_of(*db).search_indexes.at("notes").doc_count, 0u);
  Registries seen = observe(*db);
  EXPECT_EQ(seen, fresh(*db));
  // With nothing dirty the flush only clears the flag.
  batch.emplace(*db, true);
  EXPECT_TRUE(parts_of(*db).defer_index);
  batch->close();
  EXPECT_FALSE(parts_of(*db).defer_index);
}

// ---- "search.bin" ---------------------------------------------------------------------------

search::index::SearchIndex sample_index(std::vector<std::string> fields) {
  // Each document has two texts, one for each field position, with empty texts and letters outside
  // ASCII among them. Callers vary the field names to get records that match the declaration in
  // search_engine() or differ from it.
  std::vector<search::index::SearchDocument> docs = {
      {11, {"héllo wörld alpha", "x"}}, {12, {"alpha beta", ""}}, {13, {"", "gamma delta alpha"}}};
  return search::index::SearchIndex::build(std::move(fields), docs);
}

std::string file_image(const std::vector<std::pair<std::string, search::index::SearchIndex>>& records) {
  StringSink sink;
  // Layout: an 8 byte mark, a u32 record count, then for each record its name with a length in
  // front and the index bytes. The offsets in the damage test are worked out from this order and
  // must change with it. Records are a list and not a map, so a name can occur twice.
  sink.write("MVSRCH01", 8);
  put_u32(sink, static_cast<uint32_t>(records.size()));
  for (const auto& [name, index] : records) {
    search::disk::write_string(sink, name);
    index.write_binary(sink);
  }
  return sink.bytes();
}

// An engine declaring search over [t, u] on "docs" and "more", with an index
// of its own that a refused file must leave in place.
std::unique_ptr<CoreDB> search_engine() {
  auto db = CoreDB::create(engine::hooks());
  declare(*db, "docs", IndexMethod::Search, {"t", "u"});
  declare(*db, "more", IndexMethod::Search, {"t", "u"});
  // Built once and copied into each engine, because the refusal test makes a new engine for every
  // damaged file.
  static const search::index::SearchIndex mine = sample_index({"t"});
  parts_of(*db).search_indexes.insert_or_assign("mine", mine);
  return db;
}

// Without the syncs of write_atomic: the refusal table writes a file per case.
void put_file(const std::string& path, std::string_view bytes) {
  File f = File::create(path);
  f.write_all(bytes);
}

std::set<std::string> names(const CoreDB& db) {
  std::set<std::string> out;
  for (const auto& [name, index] : parts_of(db).search_indexes) out.insert(name);
  return out;
}

TEST(SearchBin, RoundTripAndRepeatedNameKeepsTheLater) {
  TempDir d;
  auto a = sample_index({"t", "u"});
  std::vector<search::index::SearchDocument> other = {{99, {"other words", "here"}}};
  auto b = search::index::SearchIndex::build({"t", "u"}, other);
  // "docs" occurs twice with different contents; afterwards its ids must be {99}, which come from
  // the second record.
  write_atomic(d.path(), "search.bin", file_image({{"docs", a}, {"docs", b}, {"more", a}}));
  auto db = search_engine();
  ASSERT_TRUE(core::search_index_kind().load_file(*db, d.file("search.bin")));
  EXPECT_EQ(names(*db), (std::set<std::string>{"docs", "more", "mine"}));
  EXPECT_EQ(parts_of(*db).search_indexes.at("docs").doc_ids, std::vector<uint64_t>{99});
  const auto& m = parts_of(*db).search_indexes.at("more");
  EXPECT_EQ(m.doc_ids, a.doc_ids);
  EXPECT_EQ(m.field_lens, a.field_lens);
  EXPECT_EQ(m.term_map, a.term_map);
  EXPECT_EQ(m.bitmaps, a.bitmaps);
  EXPECT_EQ(m.term_fields, a.term_fields);
  EXPECT_EQ(m.term_positions, a.term_positions);
  // Document 13 is the third one in the sample, so its position, counted from zero, is 2. This map
  // is checked by a known value besides the members compared above.
  EXPECT_EQ(m.doc_index.at(13), 2u);
  EXPECT_EQ(m.search("alpha"), a.search("alpha"));
  // A file of only the header loads and changes nothing.
  write_atomic(d.path(), "search.bin", file_image({}));
  auto again = search_engine();
  EXPECT_TRUE(core::search_index_kind().load_file(*again, d.file("search.bin")));
  EXPECT_EQ(names(*again), std::set<std::string>{"mine"});
}

TEST(SearchBin, RecordsForOtherDeclarationsAreNotTakenOver) {
  TempDir d;
  // "docs" has fields [t] where the table declares [t, u], and "gone" has matching fields but no
  // table. Both are passed over without refusing the file, so "more" is still loaded.
  write_atomic(d.path(), "search.bin",
               file_image({{"docs", sample_index({"t"})}, {"gone", sample_index({"t", "u"})},
                           {"more", sample_index({"t", "u"})}}));
  auto db = search_engine();
  ASSERT_TRUE(core::search_index_kind().load_file(*db, d.file("search.bin")));
  EXPECT_EQ(names(*db), (std::set<std::string>{"more", "mine"}));
}

TEST(SearchBin, DamagedFilesAreRefusedWholeAndSilently) {
  // One file per case: kept in memory-backed storage when there is some.
  char tmpl[] = "/dev/shm/morvane-sbin-XXXXXX";
  // mkdtemp writes the final name into tmpl and returns a pointer to it, or null when the
  // directory cannot be made there; the test then falls back to the scratch directory.
  const char* shm = mkdtemp(tmpl);
  TempDir disk;
  const std::string dir = shm != nullptr ? std::string(shm) : disk.path();
  struct Cleanup {
    std::string path;
    bool owned;
    // Removes the directory on every way out of the test, but only the one made by mkdtemp; the
    // scratch directory looks after itself.
    ~Cleanup() {
      if (owned) remove_all(path);
    }
  } cleanup{dir, shm != nullptr};
  const std::string path = join_path(dir, "search.bin");
  const std::string good = file_image({{"docs", sample_index({"t", "u"})}, {"more", sample_index({"t", "u"})}});
  std::vector<std::pair<std::string, std::string>> cases;
  cases.emplace_back("empty", "");
  cases.emplace_back("file magic", "MVSRCH00" + good.substr(8));
  std::string bad_magic = good;
  // 8 for the file mark, 4 for the count, 2 for the name length and 4 for "docs" put the first
  // record at byte 18. Adding 7 reaches the last byte of its 8 byte mark, at 25.
  bad_magic[8 + 4 + 2 + 4 + 7] = '3';
  cases.emplace_back("record magic", bad_magic);
  std::string bad_version = good;
  // Byte 26, directly behind the record mark, where the version starts.
  bad_version[8 + 4 + 2 + 4 + 8] = 3;
  cases.emplace_back("record version", bad_version);
  std::string bad_name = good;
  // Byte 14 is the first letter of "docs"; 0xff cannot occur anywhere in UTF-8.
  bad_name[8 + 4 + 2] = char(0xff);
  cases.emplace_back("name not UTF-8", bad_name);
  std::string bad_field = good;
  // Byte 34 is the single letter of the field "t": record start 18, then 8 for the mark, 4 for the
  // version, 2 for the field count and 2 for the length. 0xc3 opens a two byte character, which a
  // one byte string cannot finish.
  bad_field[8 + 4 + 2 + 4 + 8 + 4 + 2 + 2] = char(0xc3);
  cases.emplace_back("field not UTF-8", bad_field);
  std::string huge_docs = good;
  // Two field names of 3 bytes each, a u16 length and one letter, follow the field count, so the
  // document count is at byte 38. The bytes written there read as 2147483647 in little-endian
  // order, far more than the file can hold.
  const size_t nd_at = 8 + 4 + 2 + 4 + 8 + 4 + 2 + 3 + 3;
  huge_docs.replace(nd_at, 4, std::string("\xff\xff\xff\x7f", 4));
  cases.emplace_back("huge document count", huge_docs);
  std::string huge_count = good;
  huge_count.replace(8, 4, std::string("\xff\xff\xff\xff", 4));
  cases.emplace_back("huge index count", huge_count);
  // Every byte of the first record's stored bitmaps set to 0xff in turn.
  const search::index::SearchIndex idx = sample_index({"t", "u"});
  StringSink record;
  idx.write_binary(record);
  const size_t record_at = 8 + 4 + 2 + 4;
  const size_t maps_at = record_at + record.bytes().size() - 200;
  // The step of 7 takes 29 positions out of the last 200 bytes of the record. The subtraction
  // above relies on the record being at least 200 bytes long.
  for (size_t i = maps_at; i < record_at + record.bytes().size(); i += 7) {
    std::string s = good;
    s[i] = char(0xff);
    cases.emplace_back("byte " + std::to_string(i), s);
  }
  // Every proper prefix of the file, from nothing up to one byte short. In the later cuts the
  // first record is complete and only the second is broken.
  for (size_t cut = 0; cut < good.size(); ++cut) cases.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
  testing::internal::CaptureStderr();
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    put_file(path, bytes);
    auto db = search_engine();
    bool loaded = core::search_index_kind().load_file(*db, path);
    if (what.rfind("byte ", 0) == 0 && loaded) continue;  // a flipped byte inside a value may still read
    EXPECT_FALSE(loaded);
    // Nothing may be taken over from a refused file, not even a first record that was read without
    // trouble, and the index the engine had before must still be there.
    EXPECT_EQ(names(*db), std::set<std::string>{"mine"});
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto db = search_engine();
  // A path with no file behind it is reported by the return value as well, not by an exception.
  EXPECT_FALSE(core::search_index_kind().load_file(*db, join_path(dir, "missing.bin")));
}

TEST(SearchBin, OverlongTextFailsTheSaveWhole) {
  TempDir d;
  auto db = CoreDB::create(engine::hooks());
  // An engine made with create() gets its directory and log by hand here, so that the index files
  // have a place to be saved to.
  parts_of(*db).dir = d.path();
  parts_of(*db).wal.install(storage::wal::WalWriter::open_with_format(d.file("wal.log"), true));
  declare(*db, "docs", IndexMethod::Search, {"t"});
  put(*db, "docs/a", R"({"_collection":"docs","t":"short words"})");
  snapshot::save_index_files(*db);
  ASSERT_TRUE(path_exists(d.file("search.bin")));
  // A single term longer than a u16 length can say.
  put(*db, "docs/b", R"({"_collection":"docs","t":")" + std::string(70000, 'a') + R"("})");
  // 70000 bytes exceed the 65535 a u16 can hold. save_file() reports this by throwing and leaves
  // the earlier file where it was.
  EXPECT_THROW(core::search_index_kind().save_file(*db, d.path()), IoError);
  EXPECT_TRUE(path_exists(d.file("search.bin")));
  // The outer save does not pass the error on. It removes the earlier file instead, which
  // describes docs/a alone and would be wrong for the data with docs/b.
  snapshot::save_index_files(*db);
  EXPECT_FALSE(path_exists(d.file("search.bin")));  // no stale file left to load
}

// ---- stale index files --------------------------------------------------------------------

void crash_at(int step) {
  // The lambda captures nothing, so the step reaches it through the environment. _exit ends the
  // process at once without running destructors, which leaves the files as they are at that step.
  snapshot::set_compaction_crash_point([](snapshot::CompactionPoint s) {
    if (static_cast<int>(s) == std::atoi(std::getenv("MORVANE_CRASH_STEP"))) _exit(0);
  });
  setenv("MORVANE_CRASH_STEP", std::to_string(step).c_str(), 1);
}

TEST(IndexFiles, CompactionKilledAtAnyStepLeavesNoStaleFile) {
  for (int step = 1; step <= static_cast<int>(snapshot::CompactionPoint::kLogRotated); ++step) {
    SCOPED_TRACE(step);
    TempDir d;
    {
      auto db = CoreDB::open(d.path(), engine::hooks());
      schema::TableSchema docs;
      docs.collection = "docs";
      docs.indexes.fulltext = {"title"};
      docs.indexes.search = {{"title"}};
      db->create_table(docs);
      put(*db, "docs/a", R"({"_collection":"docs","title":"first river"})");
      // Leaves both index files on disk describing docs/a alone. These are the files that would be
      // stale if a later compaction stopped halfway and they were loaded.
      db->compact();
    }
    // The block above has closed its engine, so the child is the only one to open the directory
    // until the parent has waited for it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      crash_at(step);
      auto db = CoreDB::open(d.path(), engine::hooks());
      db->put("docs/b", R"({"_collection":"docs","title":"second river"})");
      db->compact();
      // Reached only if the chosen step never came up. The code 3 differs from the 0 of the crash
      // point, so the parent fails the test instead of passing a run that was not interrupted.
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto db = CoreDB::open(d.path(), engine::hooks());
    ASSERT_TRUE(db->contains("docs/b"));
    EXPECT_EQ(db->check_invariants().value_or(""), "");
    // An index file from before the second put would give 1 here and would not find "second" in
    // the search below.
    EXPECT_EQ(parts_of(*db).search_indexes.at("docs").doc_count, 2u);
    EXPECT_EQ(core::gin_ilike(*db, "title", "%second%"), std::vector<uint64_t>{db->node_id("docs/b")});
  }
}

FaultDecision fail_renames_of_index_files(FaultOp op, const std::string& path, size_t) {
  // Index files are written under a .tmp name and then renamed into place. Refusing just the
  // rename with EIO lets the new content be written but never take the place of the old file;
  // other operations get the default decision.
  if (op == FaultOp::kRename && (path.ends_with("gin.bin.tmp") || path.ends_with("search.bin.tmp"))) {
    return FaultDecision{EIO, SIZE_MAX};
  }
  return FaultDecision{};
}

TEST(IndexFiles, AFailedSaveRemovesTheOldFile) {
  TempDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    schema::TableSchema docs;
    docs.collection = "docs";
    docs.indexes.fulltext = {"title"};
    docs.indexes.search = {{"title"}};
    db->create_table(docs);
    put(*db, "docs/a", R"({"_collection":"docs","title":"first river"})");
    db->compact();
    ASSERT_TRUE(path_exists(d.file("gin.bin")) && path_exists(d.file("search.bin")));
    // From here the files saved by the first compaction no longer match the data, so keeping them
    // after the failed renames would be wrong.
    put(*db, "docs/b", R"({"_collection":"docs","title":"second river"})");
    set_fault_hook(&fail_renames_of_index_files);
    db->compact();
    // The hook is process-wide, so it is cleared before the open below and before any later test
    // saves an index file.
    set_fault_hook(nullptr);
    EXPECT_FALSE(path_exists(d.file("gin.bin")));
    EXPECT_FALSE(path_exists(d.file("search.bin")));
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  // With both index files gone, the open has to build the indexes from the documents, and both
  // must be found.
  EXPECT_EQ(parts_of(*db).search_indexes.at("docs").doc_count, 2u);
  EXPECT_EQ(core::gin_ilike(*db, "title", "%second%"), std::vector<uint64_t>{db->node_id("docs/b")});
}

}  // namespace
}  // namespace morvane

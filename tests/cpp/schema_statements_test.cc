// Schema statements on the engine: what each one logs and when (read back
// from "wal.log"), the structures each index method builds, the appliers
// during replay, and a compaction that fails under COMPACT.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/wal_glue.h"
#include "test_parts.h"
#include "core/read_view.h"
#include "core/text_index_upkeep.h"
#include "engine/database.h"
#include "schema/alter_table.h"
#include "sql/lexer/sql_error.h"
#include "schema/schema.h"
#include "storage/wal/log_file.h"
#include "storage_test_util.h"

namespace morvane {
namespace {

using schema::IndexMethod;
using storage::wal::WalEntry;
using TempDir = testutil::ScratchDir;
namespace wal = storage::wal;

// Opens the log by its path a second time, beside the handle that may be writing it, so it returns
// what has reached the file. The sequence argument of the callback is not used.
std::vector<WalEntry> log_entries(const TempDir& d) {
  std::vector<WalEntry> got;
  (void)wal::WalReader::open(d.file("wal.log")).replay_all([&](WalEntry&& e, uint64_t) { got.push_back(std::move(e)); });
  return got;
}

// The entries a statement adds to the log.
std::vector<WalEntry> logged_by(CoreDB& db, const TempDir& d, const std::string& sql) {
  // The new entries are found by position: what lies past the old count was added by the
  // statement. This needs a log that only grows during the call. COMPACT starts a fresh log, which
  // could be shorter than the old count, so it must not be run through this helper.
  const size_t before = log_entries(d).size();
  // Refused statements are among the cases, and some of them still log an entry, so SqlError is
  // swallowed. Other errors, such as FatalError, go on to fail the test.
  try {
    engine::execute(db, sql);
  } catch (const sql::SqlError&) {
  }
  std::vector<WalEntry> all = log_entries(d);
  return std::vector<WalEntry>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

// The two records differ on purpose for the index tests: both have a title and a number, but just
// docs/a has a point and a vector. No table is declared here, so callers that need a schema must
// create it themselves.
void put_docs(CoreDB& db) {
  db.put("docs/a", R"({"_collection":"docs","title":"Alpha river","n":1,"loc":{"type":"Point","coordinates":[4.9,52.3]}})");
  db.put("docs/b", R"({"_collection":"docs","title":"Beta stone","n":2})");
  db.put_vector("docs/a", "emb", std::vector<float>{1, 0});
}

TEST(SchemaStatements, EachStatementLogsWhatItMust) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  put_docs(*db);
  // The expected schema text comes from running the same statement in a separate in-memory
  // database, so the fields added to each schema need not be spelled out here.
  const std::string users_schema = [] {
    auto probe = CoreDB::create(engine::hooks());
    engine::execute(*probe, "CREATE TABLE users (name TEXT)");
    return parts_of(*probe).schemas.at("users").to_json();
  }();
  struct Case {
    const char* sql;
    std::vector<WalEntry> entries;
  };
  // The cases run in this order on one database and build on each other. The gin index on title
  // and n is declared first, so REINDEX with gin on title adds nothing, while bm25 on title is new
  // and is logged. Dropping n through gist removes the declaration gin made, since the two share a
  // list, and that is why the next DROP INDEX with gin on n is refused.
  const std::vector<Case> cases = {
      {"CREATE TABLE users (name TEXT)", {wal::CreateTable{"users", users_schema}}},
      {"CREATE INDEX i ON docs USING gin (title, n)", {wal::CreateIndex{"docs", "gin", {"title", "n"}}}},
      // A pure rebuild writes nothing; one that declares a new field is
      // logged as the declaration it makes.
      {"REINDEX ON docs USING gin (title)", {}},
      {"REINDEX ON docs USING bm25 (title)", {wal::CreateIndex{"docs", "bm25", {"title"}}}},
      {"REINDEX ON fresh USING btree (n)", {wal::CreateIndex{"fresh", "btree", {"n"}}}},
      {"REINDEX ON fresh USING btree (n)", {}},
      {"DROP INDEX ON docs USING gist (n)", {wal::DropIndex{"docs", "gist", "n"}}},
      // Refused: nothing logged.
      {"DROP INDEX ON docs USING gin (n)", {}},
      {"DROP INDEX IF EXISTS ON docs USING gin (n)", {}},
      {"DROP TABLE nothing", {}},
      {"DROP TABLE IF EXISTS nothing", {}},
      // ALTER TABLE is logged before its checks, refused or not.
      {"ALTER TABLE users ADD COLUMN age INTEGER",
       {wal::AlterTable{"users", R"({"op":"add_column","def":{"name":"age","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null}})"}}},
      {"ALTER TABLE users DROP COLUMN nope", {wal::AlterTable{"users", R"({"op":"drop_column","name":"nope","if_exists":false})"}}},
      {"ALTER TABLE ghost RENAME TO users", {wal::AlterTable{"ghost", R"({"op":"rename_table","new_name":"users"})"}}},
      {"SET WAL_SYNC = os", {}},
      {"SET WAL_MODE = logical", {}},
      {"DROP TABLE users", {wal::DropTable{"users"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(logged_by(*db, d, c.sql), c.entries);
  }
  EXPECT_EQ(parts_of(*db).wal.sync_mode(), 2);
  // The setting has to reach the writer that is already open, not just the stored configuration.
  EXPECT_EQ(parts_of(*db).wal.writer()->sync_mode, 2);
  EXPECT_TRUE(parts_of(*db).wal.logical());
  // COMPACT leaves a fresh log with no entry of its own.
  EXPECT_EQ(engine::execute(*db, "COMPACT"), 0u);
  EXPECT_TRUE(log_entries(d).empty());
  // The sync mode set earlier must still hold for the writer after compaction has replaced the
  // log.
  EXPECT_EQ(parts_of(*db).wal.writer()->sync_mode, 2);
}

// A second CREATE TABLE replaces the fields but carries over the declared indexes. The entry it
// logs must already contain them, because replay takes the schema from that text.
TEST(SchemaStatements, CreateTableOverAnExistingSchemaKeepsItsIndexes) {
  TempDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    put_docs(*db);
    engine::execute(*db, "CREATE TABLE docs (title TEXT)");
    engine::execute(*db, "CREATE INDEX ON docs USING gin (title)");
    engine::execute(*db, "CREATE INDEX ON docs USING btree (n)");
    // This is a copy, not a reference, since the next statement replaces the schema it is read
    // from.
    auto before = parts_of(*db).schemas.at("docs").indexes;
    auto entries = logged_by(*db, d, "CREATE TABLE docs (title TEXT, n INTEGER)");
    // Stops the test here if the count is wrong, because entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    auto logged = schema::TableSchema::from_json(std::get<wal::CreateTable>(entries[0]).schema_json);
    EXPECT_EQ(logged.indexes, before);
    // Two of the five fields are the declared title and n; the other three are in the schema
    // without being asked for.
    EXPECT_EQ(logged.fields.size(), 5u);
    EXPECT_EQ(parts_of(*db).schemas.at("docs"), logged);
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  const auto& hint = parts_of(*db).schemas.at("docs").indexes;
  EXPECT_EQ(hint.fulltext, std::vector<std::string>{"title"});
  EXPECT_EQ(hint.range, std::vector<std::string>{"n"});
  // The GIN structure is present after the reopen, although replaying its entry alone only
  // declares it, as ReplayDeclaresAndBuildsOnlyFieldIndexes shows.
  EXPECT_TRUE(parts_of(*db).gin_indexes.contains("title"));
  EXPECT_TRUE(parts_of(*db).btree_indexes.contains(BtreeId{seahash("docs"), "n"}));
}

// A log write that fails is fatal; whether the change was applied by then
// shows which came first.
FaultDecision fail_log_writes(FaultOp op, const std::string& path, size_t) {
  // Fails writes to the log alone. Other operations and other files get the default decision, so
  // the database can still do the rest of its work.
  FaultDecision f;
  if (op == FaultOp::kWrite && path.ends_with("wal.log")) f.error = EIO;
  return f;
}

// Keeps a fault hook set for one scope. The hook is global, so it has to be cleared even when an
// exception leaves the scope, or later file operations would fail too. The destructor sets it to
// null and does not bring back an earlier hook, so guards must not be nested.
struct HookGuard {
  explicit HookGuard(FaultHook h) { set_fault_hook(h); }
  ~HookGuard() { set_fault_hook(nullptr); }
};

// A schema statement whose log append fails changes nothing, in the handle
// or after the next open.
TEST(SchemaStatements, LogBeforeApply) {
  struct Case {
    const char* sql;
    std::function<bool(const CoreDB&)> applied;
  };
  const uint64_t docs = seahash("docs");
  // Each check looks for a visible trace of the statement's effect and must be false both after
  // the failure and after a reopen. For the column rename that trace is the text "name" in quotes,
  // which the record does not contain beforehand.
  const std::vector<Case> cases = {
      {"CREATE TABLE users (name TEXT)", [](const CoreDB& db) { return parts_of(db).schemas.contains("users"); }},
      {"CREATE INDEX ON docs USING btree (n)",
       [&](const CoreDB& db) { return parts_of(db).btree_indexes.contains(BtreeId{docs, "n"}); }},
      {"DROP TABLE docs", [](const CoreDB& db) { return !db.contains("docs/a"); }},
      {"ALTER TABLE docs RENAME COLUMN title TO name",
       [](const CoreDB& db) { return db.get("docs/a")->find("\"name\"") != std::string::npos; }},
      {"DROP INDEX ON docs USING gin (title)",
       [](const CoreDB& db) { return parts_of(db).schemas.at("docs").indexes.fulltext.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case gets its own directory and database, so a handle left behind by a fatal error is
    // not used for the next statement.
    TempDir d;
    auto db = CoreDB::open(d.path(), engine::hooks());
    put_docs(*db);
    engine::execute(*db, "CREATE TABLE docs (title TEXT, n INTEGER)");
    // The declaration must be in place before faults begin, or DROP INDEX would be refused for
    // lack of an index and never reach the log.
    engine::execute(*db, "CREATE INDEX ON docs USING gin (title)");
    {
      // The guard covers just the statement under test. The setup above writes to the log, and the
      // reopen below must run without injected faults.
      HookGuard guard(&fail_log_writes);
      EXPECT_THROW(engine::execute(*db, c.sql), FatalError);
    }
    EXPECT_FALSE(c.applied(*db));
    // Closes the first handle before the same directory is opened again. The second check then
    // sees what the files hold, not what was in memory.
    db.reset();
    EXPECT_FALSE(c.applied(*CoreDB::open(d.path(), engine::hooks())));
  }
}

// Lets the temporary payload file be written and then refuses the rename that would put it in
// place, so compaction fails at that late step.
FaultDecision fail_payload_tmp_rename(FaultOp op, const std::string& path, size_t) {
  FaultDecision f;
  if (op == FaultOp::kRename && path.ends_with("payloads.bin.tmp")) f.error = EACCES;
  return f;
}

// Both statements compact the database, the second because it changes the log format. A failure
// there must reach the caller as an SqlError of kind TransactionError, unlike a failed log append,
// which is a FatalError.
TEST(SchemaStatements, FailedCompactionIsATransactionError) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  put_docs(*db);
  for (const char* sql : {"COMPACT", "SET WAL_FORMAT = json"}) {
    SCOPED_TRACE(sql);
    HookGuard guard(&fail_payload_tmp_rename);
    try {
      engine::execute(*db, sql);
      // Without this line a statement that raised no error would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const sql::SqlError& e) {
      EXPECT_EQ(e.kind(), sql::SqlError::Kind::TransactionError);
      const std::string prefix = std::string("transaction error: ") + (sql[0] == 'C' ? "COMPACT" : "SET WAL_FORMAT") +
                                 " failed: ";
      EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
    }
  }
  // The setting stays as asked although its compaction failed.
  EXPECT_FALSE(parts_of(*db).wal.binary());
  // The database must still answer reads after the two failed compactions.
  EXPECT_TRUE(db->get("docs/b").has_value());
}

TEST(SchemaStatements, EveryMethodBuildsItsStructure) {
  auto db = CoreDB::create(engine::hooks());
  put_docs(*db);
  const uint64_t docs = seahash("docs");
  struct Case {
    const char* sql;
    std::function<bool(const CoreDB&)> built;
  };
  // The structures are keyed in different ways. Btree and hash indexes share one map, keyed by the
  // collection's hash and the field; gin, bm25 and hnsw go by field name alone; search has one
  // index per collection; and there is a single spatial grid. The checks must look under the right
  // key, or a missing structure could be mistaken for one under another name.
  const std::vector<Case> cases = {
      {"CREATE INDEX ON docs USING btree (n)", [&](const CoreDB& c) { return parts_of(c).btree_indexes.contains(BtreeId{docs, "n"}); }},
      {"CREATE INDEX ON docs USING hash (title)",
       [&](const CoreDB& c) { return parts_of(c).btree_indexes.contains(BtreeId{docs, "title"}); }},
      {"CREATE INDEX ON docs USING gin (title)", [](const CoreDB& c) { return parts_of(c).gin_indexes.contains("title"); }},
      {"CREATE INDEX ON docs USING gist (title)",
       [](const CoreDB& c) { return core::ReadView(c).gist_index("title") != nullptr; }},
      {"CREATE INDEX ON docs USING bm25 (title)", [](const CoreDB& c) { return parts_of(c).bm25_indexes.contains("title"); }},
      {"CREATE INDEX ON docs USING spatial (loc)",
       [](const CoreDB& c) { return parts_of(c).spatial_grid.has_value(); }},
      {"CREATE INDEX ON docs USING hnsw (emb)", [](const CoreDB& c) { return parts_of(c).hnsw_indexes.contains("emb"); }},
      {"CREATE INDEX ON docs USING search (title)", [](const CoreDB& c) { return parts_of(c).search_indexes.contains("docs"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(engine::execute(*db, c.sql), 1u);
    EXPECT_TRUE(c.built(*db));
  }
  const schema::IndexHint& hint = parts_of(*db).schemas.at("docs").indexes;
  // "_key" is listed although no statement here asked for it, so the test expects it ahead of the
  // declared title.
  EXPECT_EQ(hint.hash, (std::vector<std::string>{"_key", "title"}));
  // GIN and GIST share one list; dropping through GIST ends the GIN declaration.
  EXPECT_EQ(hint.fulltext, std::vector<std::string>{"title"});
  // The statement accepts the method name in upper case. A log entry does not: the replay test
  // below shows "GIN" being passed over there.
  EXPECT_EQ(engine::execute(*db, "DROP INDEX ON docs USING GIST (title)"), 1u);
  EXPECT_TRUE(parts_of(*db).schemas.at("docs").indexes.fulltext.empty());
  EXPECT_FALSE(parts_of(*db).gin_indexes.contains("title"));
  // HNSW on a field without vectors is declared and builds no graph.
  EXPECT_EQ(engine::execute(*db, "CREATE INDEX ON docs USING hnsw (nothing)"), 1u);
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.contains("nothing"));
  // A second search list is refused by the statement. Lists that an older
  // log declared are kept in the order given; an equal list is not added
  // twice.
  EXPECT_THROW(engine::execute(*db, "CREATE INDEX ON docs USING search (n, title)"), sql::SqlError);
  // Applies the declaration directly, since the statement would refuse a second list. The repeated
  // CREATE INDEX that follows must then leave two lists and not three.
  db->apply_index("docs", schema::IndexMethod::Search, {"n", "title"});
  engine::execute(*db, "CREATE INDEX ON docs USING search (title)");
  EXPECT_EQ(parts_of(*db).schemas.at("docs").indexes.search,
            (std::vector<std::vector<std::string>>{{"title"}, {"n", "title"}}));
  // Dropping one field of a list ends every list holding it.
  EXPECT_EQ(engine::execute(*db, "DROP INDEX ON docs USING search (n)"), 1u);
  EXPECT_EQ(parts_of(*db).schemas.at("docs").indexes.search, (std::vector<std::vector<std::string>>{{"title"}}));
  // DROP INDEX USING HASH leaves the field index in place.
  EXPECT_EQ(engine::execute(*db, "DROP INDEX ON docs USING hash (title)"), 1u);
  EXPECT_TRUE(parts_of(*db).btree_indexes.contains(BtreeId{docs, "title"}));
  EXPECT_EQ(engine::execute(*db, "DROP INDEX ON docs USING btree (n)"), 1u);
  EXPECT_FALSE(parts_of(*db).btree_indexes.contains(BtreeId{docs, "n"}));
  // DROP TABLE takes the nodes, the schema and every per-collection index.
  db->link("docs/a", "docs/b", "next");
  // Marks a rebuild as pending by hand, so that the check after DROP TABLE shows the mark being
  // cleared and not merely absent from the start.
  parts_of(*db).dirty_search.insert("docs");
  // The result counts the two dropped records. The link made above joins them, so the edge count
  // must also fall to zero.
  EXPECT_EQ(engine::execute(*db, "DROP TABLE docs"), 2u);
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(db->edge_count(), 0u);
  EXPECT_FALSE(parts_of(*db).schemas.contains("docs"));
  EXPECT_TRUE(parts_of(*db).btree_indexes.empty());
  EXPECT_FALSE(parts_of(*db).search_indexes.contains("docs"));
  EXPECT_TRUE(parts_of(*db).dirty_search.empty());
  // Index upkeep must not be left deferred once the drop is done, or the flag would affect later
  // writes.
  EXPECT_FALSE(parts_of(*db).defer_index);
}

TEST(SchemaStatements, ReplayDeclaresAndBuildsOnlyFieldIndexes) {
  auto db = CoreDB::create(engine::hooks());
  put_docs(*db);
  // The entries are applied by hand here, so the replaying state that an open would set has to be
  // switched on before them and off after them.
  parts_of(*db).wal.set_replaying(true);
  core::replay(*db, wal::CreateIndex{"docs", "gin", {"title"}});
  core::replay(*db, wal::CreateIndex{"docs", "btree", {"n"}});
  core::replay(*db, wal::CreateIndex{"docs", "GIN", {"n"}});  // unknown method text: passed over
  // An entry that is not valid JSON, like the next one naming a column that does not exist, must
  // not stop the replay.
  core::replay(*db, wal::AlterTable{"docs", "not json"});
  core::replay(*db, wal::AlterTable{"docs", R"({"op":"drop_column","name":"x","if_exists":false})"});
  parts_of(*db).wal.set_replaying(false);
  const auto& hint = parts_of(*db).schemas.at("docs").indexes;
  EXPECT_EQ(hint.fulltext, std::vector<std::string>{"title"});
  EXPECT_EQ(hint.range, std::vector<std::string>{"n"});
  // Replay records the gin declaration without building the index, while the btree on n, checked
  // next, is built at once.
  EXPECT_FALSE(parts_of(*db).gin_indexes.contains("title"));
  EXPECT_TRUE(parts_of(*db).btree_indexes.contains(BtreeId{seahash("docs"), "n"}));
}

TEST(SchemaStatements, DropColumnRecomputesSpatialSummaries) {
  auto db = CoreDB::create(engine::hooks());
  put_docs(*db);
  engine::execute(*db, "CREATE TABLE docs (title TEXT, loc GEO)");
  engine::execute(*db, "CREATE INDEX ON docs USING spatial (loc)");
  const uint64_t a = db->node_id("docs/a");
  // This and the next check confirm that the summary and the grid entry exist beforehand. Without
  // them the checks after the drop would pass even if nothing had been indexed.
  ASSERT_TRUE(parts_of(*db).nodes.at(a).spatial_meta.has_value());
  // The point is stored as [4.9, 52.3], longitude first as in GeoJSON, while this call takes the
  // latitude first.
  ASSERT_FALSE(parts_of(*db).spatial_grid->candidates_containing_point(52.3, 4.9).empty());
  // One record is changed, since docs/b has no loc.
  EXPECT_EQ(engine::execute(*db, "ALTER TABLE docs DROP COLUMN loc"), 1u);
  EXPECT_FALSE(parts_of(*db).nodes.at(a).spatial_meta.has_value());
  EXPECT_TRUE(parts_of(*db).spatial_grid->candidates_containing_point(52.3, 4.9).empty());
  EXPECT_FALSE(parts_of(*db).spatial_grid->items().contains(a));
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Renames a column and then the table on the same data, and checks that declarations, build
// versions and built structures follow the new name and leave nothing under the old one.
TEST(SchemaStatements, RenamesCarryIndexBookkeeping) {
  auto db = CoreDB::create(engine::hooks());
  put_docs(*db);
  engine::execute(*db, "CREATE TABLE docs (title TEXT, n INTEGER)");
  engine::execute(*db, "CREATE INDEX ON docs USING gin (title)");
  engine::execute(*db, "CREATE INDEX ON docs USING bm25 (title)");
  engine::execute(*db, "CREATE INDEX ON docs USING search (title, n)");
  ASSERT_TRUE(parts_of(*db).schemas.at("docs").indexes.build_versions.contains("gin:title"));
  EXPECT_EQ(engine::execute(*db, "ALTER TABLE docs RENAME COLUMN title TO heading"), 2u);
  const schema::IndexHint& hint = parts_of(*db).schemas.at("docs").indexes;
  EXPECT_EQ(hint.search, (std::vector<std::vector<std::string>>{{"heading", "n"}}));
  // The two counts are added so that zero proves both old keys are gone.
  EXPECT_EQ(hint.build_versions.count("gin:title") + hint.build_versions.count("bm25:title"), 0u);
  EXPECT_EQ(hint.build_versions.at("gin:heading"), 2u);
  EXPECT_EQ(hint.build_versions.at("bm25:heading"), 1u);
  // No table declares the old name any more: its text indexes are gone.
  EXPECT_FALSE(parts_of(*db).gin_indexes.contains("title"));
  EXPECT_FALSE(parts_of(*db).bm25_indexes.contains("title"));
  // The indexes must hold content under the new name, not just exist: "river" occurs in the title
  // of docs/a and, below, "stone" in that of docs/b.
  EXPECT_EQ(core::gin_ilike(*db, "heading", "%river%"), std::vector<uint64_t>{db->node_id("docs/a")});
  EXPECT_EQ(parts_of(*db).bm25_indexes.at("heading").search("stone", 10).size(), 1u);
  EXPECT_EQ(parts_of(*db).search_indexes.at("docs").doc_count, 2u);

  // RENAME TO moves the search index and a pending rebuild with the schema,
  // and the field indexes, re-keyed where they index the collection name.
  engine::execute(*db, "CREATE INDEX ON docs USING btree (_collection, n)");
  // Set by hand so that the rename has a pending rebuild to carry over to "papers".
  parts_of(*db).dirty_search.insert("docs");
  EXPECT_EQ(engine::execute(*db, "ALTER TABLE docs RENAME TO papers"), 2u);
  EXPECT_FALSE(parts_of(*db).search_indexes.contains("docs"));
  EXPECT_TRUE(parts_of(*db).search_indexes.contains("papers"));
  EXPECT_EQ(parts_of(*db).dirty_search, StrSet{"papers"});
  EXPECT_EQ(*db->collection_members(seahash("papers")),
            (std::vector<uint64_t>{db->node_id("docs/a"), db->node_id("docs/b")}));
  // The old name must give a null pointer, not an empty list.
  EXPECT_EQ(db->collection_members(seahash("docs")), nullptr);
  EXPECT_EQ(parts_of(*db).nodes.at(db->node_id("docs/b")).collection, "papers");
  const uint64_t papers = seahash("papers");
  EXPECT_EQ(parts_of(*db).btree_indexes.at(BtreeId{papers, "n"}).size(), 2u);
  const BtreeIndex& by_collection = parts_of(*db).btree_indexes.at(BtreeId{papers, "_collection"});
  // Two records share one collection name, so the index has a single key, while n has two keys for
  // the values 1 and 2. That key must be "papers": moving the index under its new identifier
  // without updating its content would leave "docs" in it.
  ASSERT_EQ(by_collection.size(), 1u);
  EXPECT_EQ(by_collection.begin()->first, *core::FieldKey::from_json(json::Value("papers")));
  EXPECT_FALSE(parts_of(*db).btree_indexes.contains(BtreeId{seahash("docs"), "n"}));
}

}  // namespace
}  // namespace morvane

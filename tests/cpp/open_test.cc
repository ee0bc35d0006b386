/*
 * Opens a CoreDB on a temporary directory and checks what lasts and what it costs: log syncs per
 * change, the vectors and schemas a reopen restores, the size of vector files, and how read errors
 * and refused entries surface. A reopen is made by destroying one CoreDB, through a scope or
 * reset(), before opening the next on the same path. Tests that count or fail I/O install a
 * process-wide fault hook, which shares its counter or switch with the test through a file-level
 * atomic.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/file.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "engine/database.h"
#include "test_parts.h"
#include "schema/schema.h"
#include "storage/wal/log_file.h"

namespace morvane {
namespace {

// Declared first in each test, so that it is destroyed last: the database closes before its
// directory is deleted.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/morvane-open-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::atomic<int> g_log_syncs{0};

// Returns a default decision with no error set, so the sync itself goes ahead. The path test keeps
// syncs of other files out of the count.
FaultDecision count_log_syncs(FaultOp op, const std::string& path, size_t) {
  if (op == FaultOp::kSync && path.ends_with("wal.log")) ++g_log_syncs;
  return {};
}

// Removes the hook on every way out of a test, a thrown exception included, so it cannot leak into
// the next one. Being declared after the database, it is gone before the database closes.
struct HookGuard {
  explicit HookGuard(FaultHook h) { set_fault_hook(h); }
  ~HookGuard() { set_fault_hook(nullptr); }
};

TEST(DirectoryOpen, OneLogSyncPerChangeAndPerBatch) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  HookGuard guard(&count_log_syncs);
  // Zeroes the counter before each change, so every expectation below stands alone and does not
  // depend on the syncs of earlier lines.
  auto syncs_of = [&](auto&& change) {
    g_log_syncs = 0;
    change();
    return g_log_syncs.load();
  };
  // The first append also grows the log, syncing its zero tail once.
  EXPECT_EQ(syncs_of([&] { db->put("c/a", "{}"); }), 2);
  EXPECT_EQ(syncs_of([&] { db->put("c/a", "{}"); }), 1);
  EXPECT_EQ(syncs_of([&] { db->link("c/a", "c/b", "t"); }), 1);
  EXPECT_EQ(syncs_of([&] { db->link_meta("c/a", "c/b", "t", R"({"w":1})"); }), 1);
  EXPECT_EQ(syncs_of([&] { db->unlink("c/a", "c/b", "t"); }), 1);
  std::vector<float> v{1, 2, 3};
  EXPECT_EQ(syncs_of([&] { db->put_vector("c/a", "emb", v); }), 1);
  EXPECT_EQ(syncs_of([&] { db->remove("c/a"); }), 1);
  std::vector<BulkRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({"c/" + std::to_string(i), json::parse("{}")});
  // Five rows go in as one batch, so they cost one sync and not five.
  EXPECT_EQ(syncs_of([&] { db->put_value_bulk(std::move(rows)); }), 1);
  parts_of(*db).wal.set_sync_deferred(true);
  EXPECT_EQ(syncs_of([&] { db->put("c/x", "{}"); db->put("c/y", "{}"); }), 0);
  parts_of(*db).wal.set_sync_deferred(false);
  // Deferral was switched off outside the count, so the one sync seen here is made by flush
  // itself.
  EXPECT_EQ(syncs_of([&] { db->log().flush(); }), 1);
}

TEST(DirectoryOpen, VectorsAndSchemasSurviveReopen) {
  TempDir d;
  std::vector<float> a{1.5f, -2.0f, 3.25f}, b{0.5f, 0.25f, 0.125f};
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    db->put("c/a", "{}");
    db->put("c/b", "{}");
    db->put_vector("c/a", "emb", a);
    db->put_vector("c/b", "emb", b);
    // Overwrites the vector of c/b. After a reopen it must read as `a`, and the store must count
    // two vectors, not three.
    db->put_vector("c/b", "emb", a);
    schema::TableSchema s;
    s.collection = "people";
    // The entry's own name differs from the collection inside the JSON; the lookup below shows
    // that the schema is filed under the collection, "people".
    db->log().write(storage::wal::CreateTable{"ignored", s.to_json()});
  }
  // The second round opens what the first reopen left behind, so a reopen that spoiled its own
  // files would show here.
  for (int round = 0; round < 2; ++round) {
    auto db = CoreDB::open(d.path(), engine::hooks());
    auto it = parts_of(*db).vector_stores.find("emb");
    ASSERT_NE(it, parts_of(*db).vector_stores.end());
    EXPECT_TRUE(it->second.is_file());
    // Vectors are keyed by the seahash of the slug, not by the slug.
    auto va = it->second.get(seahash("c/a"));
    auto vb = it->second.get(seahash("c/b"));
    ASSERT_TRUE(va && vb);
    EXPECT_EQ(std::vector<float>(va->begin(), va->end()), a);
    EXPECT_EQ(std::vector<float>(vb->begin(), vb->end()), a);
    EXPECT_EQ(it->second.size(), 2u);
    ASSERT_TRUE(parts_of(*db).schemas.contains("people"));
    EXPECT_EQ(parts_of(*db).schemas.find("people")->second.collection, "people");
  }
  // Reopening does not pile up records in the vector file.
  auto size = file_size(join_path(d.path(), "vectors_emb.bin"));
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
  }
  EXPECT_EQ(file_size(join_path(d.path(), "vectors_emb.bin")), size);
}

TEST(DirectoryOpen, ReopenAfterCompactionDoesNotGrowVectorFiles) {
  TempDir d;
  const std::string file = join_path(d.path(), "vectors_emb.bin");
  std::vector<float> a{1, 2, 3}, b{4, 5, 6};
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    db->put("c/a", "{}");
    db->put("c/b", "{}");
    db->put_vector("c/a", "emb", a);
    // Compacting here splits the history: the first vector of c/a comes before the snapshot, while
    // that of c/b and the newer one of c/a come after it.
    db->compact();
    db->put_vector("c/b", "emb", b);
    db->put_vector("c/a", "emb", b);
  }
  std::optional<uint64_t> first;
  for (int round = 0; round < 3; ++round) {
    auto db = CoreDB::open(d.path(), engine::hooks());
    auto& store = parts_of(*db).vector_stores.find("emb")->second;
    EXPECT_EQ(std::vector<float>(store.get(seahash("c/a"))->begin(), store.get(seahash("c/a"))->end()), b);
    EXPECT_EQ(store.size(), 2u);
    // Closes the database before measuring, so that anything written on close is counted in the
    // size.
    db.reset();
    // The baseline is the size after the first reopen, not before it; only the later rounds must
    // leave it unchanged.
    if (!first) first = file_size(file);
    EXPECT_EQ(file_size(file), first) << round;
  }
  // A file that no longer holds what the snapshot recorded is refused and
  // left as it is: the log no longer has those vectors.
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    db->compact();
    db->put_vector("c/b", "emb", a);
  }
  std::string bytes = read_file(file);
  // Flips one bit and keeps the length, so a check of the file's size alone would not notice the
  // damage.
  bytes[0] ^= 1;
  {
    File f = File::open(file, File::kWrite);
    f.pwrite_all(bytes, 0);
  }
  try {
    CoreDB::open(d.path(), engine::hooks());
    ADD_FAILURE() << "a damaged vector file was opened";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("`" + file + "` is damaged"), std::string::npos) << e.what();
  }
  // Comparing every byte shows that the refused open neither repaired nor truncated the file.
  EXPECT_EQ(read_file(file), bytes);
}

std::atomic<bool> g_fail_payload_reads{false};

// The flag lets the hook stay installed while the test turns failures on and off. EIO is 5 on
// Linux, hence the "os error 5" looked for below.
FaultDecision fail_payload_reads(FaultOp op, const std::string& path, size_t) {
  FaultDecision d;
  if (op == FaultOp::kRead && g_fail_payload_reads && path.ends_with("payloads.bin")) d.error = EIO;
  return d;
}

TEST(DirectoryOpen, PayloadReadErrorIsAnErrorNamingTheSlug) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  db->put("c/a", R"({"v":1})");
  HookGuard guard(&fail_payload_reads);
  g_fail_payload_reads = true;
  try {
    db->get("c/a");
    ADD_FAILURE() << "read error passed over";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("`c/a`"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("os error 5"), std::string::npos) << e.what();
  }
  // Membership is still answered while payload reads fail, so the failed get did not drop the
  // record.
  EXPECT_TRUE(db->contains("c/a"));
  g_fail_payload_reads = false;
  EXPECT_NE(db->get("c/a")->find("\"v\":1"), std::string::npos);
}

TEST(DirectoryOpen, RemovedVectorStaysRemovedAndOddFieldNamesStayInMemory) {
  TempDir d;
  std::vector<float> a{1, 2};
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    db->put("c/a", "{}");
    db->put_vector("c/a", "emb", a);
    db->put_vector("c/a", "../escape", a);
  }
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    db->remove("c/a");
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  // The field's store is still there after the removal; only the vector is gone.
  EXPECT_FALSE(parts_of(*db).vector_stores.find("emb")->second.get(seahash("c/a")).has_value());
  auto odd = parts_of(*db).vector_stores.find("../escape");
  ASSERT_NE(odd, parts_of(*db).vector_stores.end());
  EXPECT_FALSE(odd->second.is_file());
  // A field name used unchecked as a path could climb out of the directory, so the parent is
  // checked as well.
  EXPECT_FALSE(path_exists(join_path(std::filesystem::path(d.path()).parent_path().string(), "escape.bin")));
}

TEST(DirectoryOpen, RefusedEntriesAreNotAppliedOrLogged) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  db->put("c/a", "{}");
  std::vector<float> bad{1.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_THROW(db->put_vector("c/a", "emb", bad), storage::wal::EntryRefused);
  auto it = parts_of(*db).vector_stores.find("emb");
  // Both outcomes are accepted: no store was created for the field, or one exists without this
  // vector.
  EXPECT_TRUE(it == parts_of(*db).vector_stores.end() || !it->second.get(seahash("c/a")).has_value());
  // The filler alone is as long as the largest frame payload, so the JSON around it pushes the
  // entry over the limit.
  std::string huge = "{\"x\":\"" + std::string(storage::wal::kMaxFramePayload, 'y') + "\"}";
  EXPECT_THROW(db->put("c/big", huge), Error);
  EXPECT_FALSE(db->contains("c/big"));
  // The checks above see only memory. Reopening rebuilds the state from disk and so shows that the
  // refused put was not logged either.
  db.reset();
  auto again = CoreDB::open(d.path(), engine::hooks());
  EXPECT_TRUE(again->contains("c/a"));
  EXPECT_FALSE(again->contains("c/big"));
}

}  // namespace
}  // namespace morvane

/*
 * Checks that a database survives being written to a snapshot and reopened: the JSON record and
 * its reader, compaction of the log into a snapshot, index restoration, and recovery from a
 * process that dies midway. The round-trip tests fill a database, reduce its contents to one
 * sorted text, compact, reopen the same directory and compare the texts. Each open database is
 * closed before its directory is opened again, so a reopened one shows only what reached the disk.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include "common/file.h"
#include "common/json.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/hnsw_upkeep.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "snapshot/compaction.h"
#include "snapshot/snapshot_load.h"
#include "test_parts.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "schema/schema.h"

namespace morvane {
namespace {

using snapshot::read_snapshot_json;
using snapshot::Snapshot;

// Owns a fresh directory and deletes it with its contents on destruction. Tests declare it before
// the database, so reverse destruction order closes the database first.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/morvane-snap-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SnapshotRecord, EmptyDatabaseBuildsTheMinimalRecord) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  // Flags, nodes, edges and schemas are written even when false or empty, while index and vector
  // sections are left out altogether.
  EXPECT_EQ(snapshot::write_snapshot_json(snapshot::build_snapshot(*db)),
            R"({"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,)"
            R"("nodes":[],"edges":[],"schemas":[]})");
  EXPECT_EQ(snapshot::snapshot_probe(snapshot::snapshot_header_bytes(3)), std::make_pair(3u, size_t{16}));
  EXPECT_EQ(snapshot::snapshot_probe("MVSNAP\x01\x00\x03\x00\x00\x00\x00\x00\x00\x00{}"), std::make_pair(1u, size_t{0}));
  // The explicit length keeps the embedded zero bytes. Eleven bytes are fewer than the 16 of a
  // full header, so the probe falls back to version 1 and offset 0.
  EXPECT_EQ(snapshot::snapshot_probe(std::string("MVSNAP\0\0\x03\0\0", 11)), std::make_pair(1u, size_t{0}));
}

TEST(SnapshotRecord, ReaderRules) {
  const std::string base = R"("version":3,"nodes":[],"edges":[])";
  // Whitespace after the closing brace is accepted, and flags missing from the text read as false.
  Snapshot s = read_snapshot_json("{" + base + "}  \n");
  EXPECT_FALSE(s.is_disk_backed || s.has_vector_files || s.topology_in_files);
  EXPECT_FALSE(s.schemas.has_value());
  // A null section counts as absent, whereas an empty array is present and empty.
  EXPECT_FALSE(read_snapshot_json("{" + base + R"(,"schemas":null})").schemas.has_value());
  EXPECT_TRUE(read_snapshot_json("{" + base + R"(,"schemas":[]})").schemas->empty());
  EXPECT_NO_THROW(read_snapshot_json("{" + base + R"(,"gin_indexes":{"a":[1,{"b":null}]},"zzz":[[[]]]})"));

  // Edges may come before nodes. The offset is the largest 64-bit value, which a detour through
  // double would round, and the length is the largest 32-bit value.
  s = read_snapshot_json(R"({"version":3,"is_disk_backed":true,"edges":[["a/1","b/2","t",null]],"nodes":[)"
                         R"({"slug":"a/1","payload_offset":18446744073709551615,"payload_len":4294967295},)"
                         R"({"slug":"a/2","payload":null}]})");
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(*s.nodes[0].payload_offset, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*s.nodes[0].payload_len, 4294967295u);
  EXPECT_FALSE(s.nodes[1].payload.has_value());
  ASSERT_EQ(s.edges.size(), 1u);
  EXPECT_EQ(s.edges[0].edge_type, "t");
  EXPECT_FALSE(s.edges[0].meta.has_value());

  // An index entry without its own settings reads as version 0, m 16 and ef_construction 200. The
  // m of 4 inside the graph does not stand in for the missing one.
  s = read_snapshot_json("{" + base + R"(,"hnsw_indexes":[{"field":"v","graph":{"m":4,"m_max0":8,"level_mult":0.5,"nodes":{},"entry_point":null}}],)"
                         R"("vectors":[{"slug":"a/1","field":"v","data":[1,0.5]}]})");
  EXPECT_EQ(s.hnsw_indexes->at(0).version, 0u);
  EXPECT_EQ(s.hnsw_indexes->at(0).m, 16u);
  EXPECT_EQ(s.hnsw_indexes->at(0).ef_construction, 200u);
  EXPECT_EQ(s.vectors->at(0).data, (std::vector<float>{1.0f, 0.5f}));

  // Covers missing required keys, repeated keys (even gin_indexes, whose value may have any
  // shape), a fractional or negative version, a length one past 32 bits, a null vector component,
  // a fifth edge element, trailing text and empty input.
  const char* refused[] = {
      R"({"nodes":[],"edges":[]})",
      R"({"version":3,"edges":[]})",
      R"({"version":3,"nodes":[],"edges":[],"nodes":[]})",
      R"({"version":3,"nodes":[],"edges":[],"gin_indexes":1,"gin_indexes":2})",
      R"({"version":3.0,"nodes":[],"edges":[]})",
      R"({"version":-1,"nodes":[],"edges":[]})",
      R"({"version":3,"nodes":[{"slug":"a","payload_len":4294967296}],"edges":[]})",
      R"({"version":3,"nodes":[],"edges":[],"vectors":[{"slug":"a","field":"v","data":[null]}]})",
      R"({"version":3,"nodes":[],"edges":[["a","b","t",null,5]]})",
      R"({"version":3,"nodes":[],"edges":[]} x)",
      "",
  };
  for (const char* text : refused) EXPECT_THROW(read_snapshot_json(text), JsonError) << text;
}

struct Fixture {
  std::vector<std::pair<std::string, std::string>> nodes;
};

// Needs n of at least 3, so that c/0, c/1 and c/2 exist for the links. The repeated link puts the
// handling of duplicate edges into the compared state.
void populate(CoreDB& db, int n) {
  for (int i = 0; i < n; ++i) {
    db.put("c/" + std::to_string(i), R"({"_collection":"c","i":)" + std::to_string(i) + "}");
  }
  db.link("c/0", "c/1", "t");
  db.link("c/0", "c/1", "t");
  db.link_meta("c/1", "c/2", "w", R"({"w":2.5,"ok":true})");
  std::vector<float> v{1.0f, 2.0f};
  db.put_vector("c/0", "emb", v);
}

// What a reopened database must show: nodes with their texts as parsed values,
// edges with their order and metadata.
std::string state_of(CoreDB& db) {
  std::vector<std::string> lines;
  for (const auto& [id, node] : parts_of(db).nodes) {
    const std::string& slug = node.slug;
    auto text = db.get(slug);
    // Parsing and printing again makes two texts equal when they differ only in formatting. A node
    // without a text shows as null.
    lines.push_back(slug + "=" + (text ? json::to_string(json::parse(*text)) : "null"));
    if (const auto* out = core::ReadView(db).fwd_edges(id)) {
      std::string e = slug + "->";
      // Edges stay in stored order within their line, so a reordering shows up as a difference
      // even though the lines are sorted later.
      for (const auto& a : *out) {
        auto meta = db.edge_meta(a);
        e += std::to_string(a.peer) + ":" + std::to_string(a.edge_type) + ":" +
             (meta ? json::to_string(*meta) : "-") + ";";
      }
      lines.push_back(e);
    }
  }
  for (const auto& [field, store] : parts_of(db).vector_stores) {
    store.iter([&](uint64_t id, std::span<const float> v) {
      // A vector contributes its field, id and number of components; its values are not part of
      // the text.
      lines.push_back(field + ":" + std::to_string(id) + ":" + std::to_string(v.size()));
    });
  }
  // Sorting removes the iteration order of the containers, which may change after a reopen.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(Compaction, ReopenGivesTheSameStateAndOnlyTheHeaderIsLogged) {
  TempDir d;
  std::string before;
  std::string graph;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    populate(*db, 20);
    schema::TableSchema s;
    s.collection = "c";
    db->create_table(s);
    core::build_field_index(*db, "c", "i");
    core::build_hnsw_index(*db, "emb", 8, 50);
    // The graph is kept as JSON so that the reopened index can be shown to be the same graph, not
    // merely one over the same vectors.
    graph = parts_of(*db).hnsw_indexes.find("emb")->second.to_json();
    before = state_of(*db);
    db->compact();
    EXPECT_EQ(state_of(*db), before);
    EXPECT_EQ(file_size(join_path(d.path(), "wal.log")), 8u);
    EXPECT_FALSE(path_exists(join_path(d.path(), "compact.commit")));
    // This write lands in the log after the snapshot, so the reopen has to combine both sources.
    // It adds no vector, so the saved graph remains the expected one.
    db->put("c/late", "{}");
    before = state_of(*db);
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  EXPECT_EQ(state_of(*db), before);
  EXPECT_TRUE(parts_of(*db).schemas.contains("c"));
  EXPECT_TRUE(parts_of(*db).btree_indexes.contains(BtreeId{seahash("c"), "i"}));
  EXPECT_TRUE(parts_of(*db).vector_stores.find("emb")->second.is_file());
  ASSERT_TRUE(parts_of(*db).hnsw_indexes.contains("emb"));
  EXPECT_EQ(parts_of(*db).hnsw_indexes.find("emb")->second.to_json(), graph);
  EXPECT_EQ(parts_of(*db).hnsw_params.find("emb")->second, std::make_pair(size_t{8}, size_t{50}));
}

TEST(SnapshotRecord, HnswOfAnOlderVersionIsRebuiltFromTheVectors) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  std::vector<float> v{1.0f, 0.0f};
  db->put_vector("c/a", "emb", v);
  // The entry for emb has no version and so reads as 0, like the explicit 0 of the second entry.
  // Both graphs are empty, and only emb has vectors in the database.
  Snapshot s = read_snapshot_json(
      R"({"version":3,"nodes":[],"edges":[],"hnsw_indexes":[)"
      R"({"field":"emb","graph":{"m":4,"m_max0":8,"level_mult":0.5,"nodes":{},"entry_point":null}},)"
      R"({"field":"none","version":0,"graph":{"m":4,"m_max0":8,"level_mult":0.5,"nodes":{},"entry_point":null}}]})");
  snapshot::load_snapshot_parts(*db, std::move(s), false);
  ASSERT_TRUE(parts_of(*db).hnsw_indexes.contains("emb"));
  // The loaded graph had no nodes, so finding the id of c/a, the hash of its slug, proves that the
  // index was built from the stored vector.
  EXPECT_NE(parts_of(*db).hnsw_indexes.find("emb")->second.to_json().find(std::to_string(seahash("c/a"))), std::string::npos);
  EXPECT_EQ(parts_of(*db).hnsw_params.find("emb")->second, std::make_pair(size_t{16}, size_t{200}));
  // With no vectors to rebuild from, the outdated entry yields no index.
  EXPECT_FALSE(parts_of(*db).hnsw_indexes.contains("none"));
}

TEST(Compaction, AutomaticTriggerCountsWritesOutsideDeferredSync) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  parts_of(*db).autocompact_wal_bytes = 1000;
  // The padding alone is 63 * 40 = 2520 characters against a limit of 1000, yet nothing is
  // compacted, because the size is acted on only at the 64th counted write.
  for (int i = 0; i < 63; ++i) db->put("c/" + std::to_string(i), R"({"pad":")" + std::string(40, 'x') + "\"}");
  EXPECT_FALSE(path_exists(join_path(d.path(), "snapshot.json")));
  parts_of(*db).wal.set_sync_deferred(true);
  // If these ten writes counted, the first of them would be the 64th and would leave a snapshot
  // behind.
  for (int i = 0; i < 10; ++i) db->put("d/" + std::to_string(i), "{}");
  parts_of(*db).wal.set_sync_deferred(false);
  EXPECT_FALSE(path_exists(join_path(d.path(), "snapshot.json")));
  db->put("c/64", "{}");  // the 64th counted write
  EXPECT_TRUE(path_exists(join_path(d.path(), "snapshot.json")));
  EXPECT_EQ(file_size(join_path(d.path(), "wal.log")), 8u);
}

// A child process compacts and dies at one step; the parent reopens.
void crash_at(int step) {
  // The callback captures nothing, so the step reaches it through the environment, which must be
  // set before a compaction runs.
  snapshot::set_compaction_crash_point([](snapshot::CompactionPoint s) {
    // _exit skips destructors, so nothing is closed in an orderly way and the directory remains
    // for the parent. Status 0 means that the chosen step was reached.
    if (static_cast<int>(s) == std::atoi(std::getenv("MORVANE_CRASH_STEP"))) _exit(0);
  });
  setenv("MORVANE_CRASH_STEP", std::to_string(step).c_str(), 1);
}

TEST(Compaction, KilledAtEveryStepReopensWithEveryWrite) {
  // The loop relies on kLogRotated being the last step; one added after it would not be exercised.
  for (int step = 1; step <= static_cast<int>(snapshot::CompactionPoint::kLogRotated); ++step) {
    // With a late write the dying process's log has grown a zero tail, which
    // the covered-prefix mark and the rotation must see past.
    for (auto [compacted_before, late_write] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      TempDir d;
      std::string expected;
      {
        auto db = CoreDB::open(d.path(), engine::hooks());
        populate(*db, 10);
        if (compacted_before) {
          db->compact();
          db->link("c/0", "c/1", "t");
          db->put("c/3", R"({"changed":true})");
          db->remove("c/4");
          // The vector file grows past what the snapshot recorded; the
          // dying compaction writes a shorter one, which only its commit
          // may put in place.
          std::vector<float> w{3.0f, 4.0f};
          db->put_vector("c/0", "emb", w);
        }
        // Taken before the scope closes the database, so the parent has none open when it forks.
        expected = state_of(*db);
      }
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        crash_at(step);
        auto db = CoreDB::open(d.path(), engine::hooks());
        if (late_write) db->put("c/late", "{}");
        db->compact();
        // Reached only if compaction finished without hitting the chosen step; the parent reports
        // status 3 as a step not reached.
        _exit(3);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << step;
      EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << step << " not reached";
      auto db = CoreDB::open(d.path(), engine::hooks());
      if (late_write) {
        EXPECT_TRUE(db->contains("c/late")) << "step " << step;
        // Once the late write is shown to have survived, it is removed so that one expected state
        // serves all four combinations.
        db->remove("c/late");
      }
      EXPECT_EQ(state_of(*db), expected) << "step " << step << " compacted_before " << compacted_before
                                         << " late_write " << late_write;
      EXPECT_EQ(db->check_invariants().value_or(""), "") << "step " << step;
      db->put("c/after", "{}");
      // Closing before the second open shows that the recovered log still accepts a write and
      // replays it.
      db.reset();
      auto again = CoreDB::open(d.path(), engine::hooks());
      EXPECT_TRUE(again->contains("c/after"));
    }
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(Compaction, BinaryRecordsAreCarriedOverAndDamagedOnesKeepTheirBytes) {
  TempDir d;
  const std::string payload_path = join_path(d.path(), "payloads.bin");
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    populate(*db, 30);
    db->compact();
  }
  const std::string first = read_file(payload_path);
  std::string before;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    before = state_of(*db);
    db->compact();
    EXPECT_EQ(state_of(*db), before);
  }
  // The records were carried over, not re-encoded (same bytes, maybe in
  // another order).
  const std::string second = read_file(payload_path);
  EXPECT_EQ(second.size(), first.size());
  // Damage one record's body: its checksum no longer matches.
  std::string damaged = second;
  // The XOR changes one byte near the end and leaves the file length alone, so the size comparison
  // at the end still holds.
  damaged[second.size() - 3] ^= 0x55;
  write_atomic(d.path(), "payloads.bin", damaged);
  std::string with_damage;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    with_damage = state_of(*db);
    // Guards the test itself: if the damage were invisible, the later comparisons would prove
    // nothing.
    EXPECT_NE(with_damage, before);
    db->compact();
    EXPECT_EQ(state_of(*db), with_damage);
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  EXPECT_EQ(state_of(*db), with_damage);
  // An unchanged size shows that compaction kept the bytes of the unreadable record instead of
  // dropping it.
  EXPECT_EQ(read_file(payload_path).size(), first.size());
}

}  // namespace
}  // namespace morvane

// Failed system calls during log appends and compaction, injected through the
// file layer's hook: no acknowledged change may be lost, no refused change
// may come back, and no failure may leave the engine reading the wrong bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/file.h"
#include "common/seahash.h"
#include "core/batch_scope.h"
#include "core/core_db.h"
#include "snapshot/compaction.h"
#include "test_parts.h"
#include "engine/database.h"
#include "query/select/execute.h"
#include "storage_test_util.h"

namespace morvane {
namespace {

using testutil::ScratchDir;

// Fails the n-th operation of one kind on paths ending in `suffix` (any path
// when empty); a failing write puts down `partial` bytes first.
struct Injection {
  FaultOp op = FaultOp::kWrite;
  int nth = -1;
  size_t partial = 0;
  std::string suffix;
  std::atomic<int> seen{0};
  // A second operation that fails every time (none when `also_suffix` is empty).
  FaultOp also_op = FaultOp::kWrite;
  std::string also_suffix;
};
Injection g_inj;

FaultDecision inject(FaultOp op, const std::string& path, size_t) {
  if (op == g_inj.op && (g_inj.suffix.empty() || path.ends_with(g_inj.suffix))) {
    if (g_inj.seen++ == g_inj.nth) return {EIO, g_inj.partial};
  }
  if (!g_inj.also_suffix.empty() && op == g_inj.also_op && path.ends_with(g_inj.also_suffix)) return {EIO, 0};
  return {};
}

struct Hook {
  Hook(FaultOp op, int nth, std::string suffix = "", size_t partial = 0) {
    g_inj.op = op;
    g_inj.nth = nth;
    g_inj.partial = partial;
    g_inj.suffix = std::move(suffix);
    g_inj.seen = 0;
    g_inj.also_suffix.clear();
    set_fault_hook(&inject);
  }
  ~Hook() { set_fault_hook(nullptr); }
};

using Docs = std::map<std::string, std::string>;

Docs docs_of(const CoreDB& db, const Docs& expected) {
  Docs out;
  for (const auto& [slug, text] : expected) {
    auto got = db.get(slug);
    if (!got) continue;
    try {
      out[slug] = json::to_string(json::parse(*got));
    } catch (const JsonError&) {
      out[slug] = "unreadable: " + *got;
    }
  }
  return out;
}

// Distinct documents (so that a node reading another node's record shows),
// overwrites, a removal and edges; compacted once so that the failing
// compaction starts from an already compacted directory.
Docs fill(CoreDB& db) {
  Docs docs;
  auto put = [&](const std::string& slug, const std::string& text) {
    db.put(slug, text);
    docs[slug] = json::to_string(json::parse(*db.get(slug)));
  };
  for (int i = 0; i < 12; ++i) put("c/" + std::to_string(i), R"({"_collection":"c","n":)" + std::to_string(i) + "}");
  db.link("c/0", "c/1", "t");
  db.compact();
  for (int i = 0; i < 12; i += 3) {
    put("c/" + std::to_string(i), R"({"_collection":"c","n":)" + std::to_string(100 + i) + R"(,"s":"x"})");
  }
  db.remove("c/5");
  docs.erase("c/5");
  db.link("c/2", "c/3", "u");
  return docs;
}

bool has_tmp_file(const std::string& dir) {
  for (const auto& name : list_dir(dir)) {
    if (name.ends_with(".tmp")) return true;
  }
  return false;
}

// Every operation of each kind a compaction performs fails once in turn. After
// the failure every read gives the node's own document, the next change is
// logged (it is there after a reopen), and temporary files are left only when
// the compaction committed (the next open needs them).
TEST(CompactionFailures, EveryFailedStepKeepsReadsAndLogging) {
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename, FaultOp::kTruncate}) {
    int count = 0;
    {
      ScratchDir d;
      auto db = CoreDB::open(d.path(), engine::hooks());
      fill(*db);
      Hook h(op, -1);
      db->compact();
      count = g_inj.seen;
    }
    for (int n = 0; n < count; ++n) {
      SCOPED_TRACE("operation kind " + std::to_string(static_cast<int>(op)) + ", failing #" + std::to_string(n));
      ScratchDir d;
      Docs docs;
      {
        auto db = CoreDB::open(d.path(), engine::hooks());
        docs = fill(*db);
        bool failed = false;
        {
          Hook h(op, n);
          try {
            db->compact();
          } catch (const Error&) {
            failed = true;
          }
        }
        EXPECT_EQ(docs_of(*db, docs), docs);
        if (failed && !path_exists(d.file("compact.commit"))) {
          EXPECT_FALSE(has_tmp_file(d.path()));
        }
        db->put("c/after", R"({"_collection":"c","late":true})");
        docs["c/after"] = json::to_string(json::parse(*db->get("c/after")));
        db->link("c/after", "c/0", "t");
        EXPECT_EQ(docs_of(*db, docs), docs);
      }
      auto db = CoreDB::open(d.path(), engine::hooks());
      EXPECT_EQ(docs_of(*db, docs), docs);
      EXPECT_EQ(db->check_invariants().value_or(""), "");
      EXPECT_EQ(db->edge_count(), 3u);
      db->compact();
      EXPECT_EQ(docs_of(*db, docs), docs);
    }
  }
}

// A live record that cannot be read fails the compaction before its commit
// point, naming a node: no node is given a location in the new file for
// bytes that were not written there. Once the records read again, the next
// compaction goes through.
TEST(CompactionFailures, UnreadableRecordFailsTheCompaction) {
  ScratchDir d;
  Docs docs;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    for (int i = 0; i < 5; ++i) {
      const std::string slug = "c/" + std::to_string(i);
      db->put(slug, R"({"_collection":"c","n":)" + std::to_string(i) + "}");
      docs[slug] = json::to_string(json::parse(*db->get(slug)));
    }
    {
      Hook h(FaultOp::kRead, -1, "/payloads.bin");
      g_inj.also_op = FaultOp::kRead;
      g_inj.also_suffix = "/payloads.bin";
      try {
        db->compact();
        ADD_FAILURE() << "the compaction went through without the records";
      } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("`c/"), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(has_tmp_file(d.path()));
    EXPECT_EQ(docs_of(*db, docs), docs);
    db->compact();
    EXPECT_EQ(docs_of(*db, docs), docs);
  }
  EXPECT_EQ(docs_of(*CoreDB::open(d.path(), engine::hooks()), docs), docs);
}

// A compaction step made to fail: the n-th operation of a kind on paths
// ending in `suffix`.
struct First {
  const char* name;
  FaultOp op;
  int nth;
  const char* suffix;
};

// A compaction that fails after its commit point leaves its switch to be
// finished. The next compaction on the handle finishes it before writing
// any file of its own, so neither that compaction's failure nor a crash in
// its middle mixes the files of the two; every change acknowledged in
// between survives.
TEST(CompactionFailures, FailureAfterCommitIsFinishedByTheNextCompaction) {
  const First firsts[] = {
      {"a topology file's rename", FaultOp::kRename, 0, "/adj_fwd.bin.tmp"},
      {"the snapshot's rename", FaultOp::kRename, 0, "/snapshot.json.tmp"},
      {"the log's rename", FaultOp::kRename, 0, "/wal.log"},
      {"the new log's creation", FaultOp::kOpen, 1, "/wal.log"},  // the first open reads the old log's mark
  };
  enum class Next { kFails, kSucceeds, kDies };
  for (const First& first : firsts) {
    for (Next next : {Next::kFails, Next::kSucceeds, Next::kDies}) {
      SCOPED_TRACE(std::string(first.name) + ", next compaction " +
                   (next == Next::kFails ? "fails" : next == Next::kSucceeds ? "succeeds" : "dies"));
      ScratchDir d;
      Docs docs;
      {
        auto db = CoreDB::open(d.path(), engine::hooks());
        docs = fill(*db);
        {
          Hook h(first.op, first.nth, first.suffix);
          EXPECT_THROW(db->compact(), Error);
        }
        EXPECT_EQ(docs_of(*db, docs), docs);
        db->put("c/late", R"({"_collection":"c","late":true})");
        docs["c/late"] = json::to_string(json::parse(*db->get("c/late")));
        db->link("c/late", "c/0", "t");
        if (next == Next::kFails) {
          Hook h(FaultOp::kOpen, 0, "/payloads.bin.tmp");
          EXPECT_THROW(db->compact(), Error);
        } else if (next == Next::kSucceeds) {
          db->compact();
        } else {
          pid_t pid = fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            snapshot::set_compaction_crash_point([](snapshot::CompactionPoint point) {
              if (point == snapshot::CompactionPoint::kPayloadsWritten) _exit(0);
            });
            try {
              db->compact();
            } catch (const Error&) {
            }
            _exit(3);
          }
          int status = 0;
          waitpid(pid, &status, 0);
          ASSERT_TRUE(WIFEXITED(status));
          EXPECT_EQ(WEXITSTATUS(status), 0);
          db->abandon();
        }
        if (next != Next::kDies) {
          EXPECT_EQ(docs_of(*db, docs), docs);
        }
      }
      auto db = CoreDB::open(d.path(), engine::hooks());
      EXPECT_EQ(docs_of(*db, docs), docs);
      EXPECT_EQ(db->check_invariants().value_or(""), "");
      EXPECT_EQ(db->edge_count(), 3u);
      EXPECT_FALSE(path_exists(d.file("compact.commit")));
      db->compact();
      EXPECT_EQ(docs_of(*db, docs), docs);
    }
  }
}

// Vectors written after a compaction failed past its commit point, while
// the vector stores still read their old files, are read back (by the
// store, VECTOR_NEAR and SELECT) until and after the switch is finished,
// whether the next compaction or the next open finishes it.
TEST(CompactionFailures, VectorsWrittenBeforeTheSwitchIsFinishedStayReadable) {
  const First firsts[] = {
      {"a topology file's rename", FaultOp::kRename, 0, "/adj_fwd.bin.tmp"},
      {"the vector file's rename", FaultOp::kRename, 0, "/vectors_emb.bin.tmp"},
      {"the snapshot's rename", FaultOp::kRename, 0, "/snapshot.json.tmp"},
      {"the log's rename", FaultOp::kRename, 0, "/wal.log"},
  };
  const std::map<std::string, std::vector<float>> want = {
      {"c/0", {0.0f, 9.0f}}, {"c/1", {1.0f, 1.0f}}, {"c/new", {9.0f, 0.0f}}};
  auto check = [&](const CoreDB& db, const char* when) {
    SCOPED_TRACE(when);
    const auto& store = parts_of(db).vector_stores.at("emb");
    for (const auto& [slug, v] : want) {
      auto got = store.get(db.node_id(slug));
      ASSERT_TRUE(got) << slug;
      EXPECT_EQ(std::vector<float>(got->begin(), got->end()), v) << slug;
    }
    EXPECT_EQ(engine::query(db, "SELECT * FROM c WHERE VECTOR_NEAR(emb, [9, 0], 1)").collect_hashes(),
              std::vector<uint64_t>{db.node_id("c/new")});
    EXPECT_EQ(engine::query(db, "SELECT * FROM c WHERE VECTOR_NEAR(emb, [0, 9], 1)").collect_hashes(),
              std::vector<uint64_t>{db.node_id("c/0")});
    auto rows = engine::query(db, "SELECT emb FROM c WHERE _key = 'new'").collect();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].payload);
    EXPECT_EQ(json::to_string(*rows[0].payload), R"({"emb":[9.0,0.0]})");
    EXPECT_EQ(db.check_invariants().value_or(""), "");
  };
  for (const First& first : firsts) {
    for (bool by_compaction : {true, false}) {
      SCOPED_TRACE(std::string(first.name) + (by_compaction ? ", finished by the next compaction" : ", by the open"));
      ScratchDir d;
      {
        auto db = CoreDB::open(d.path(), engine::hooks());
        engine::execute(*db, "CREATE TABLE c (emb VECTOR)");
        for (int i = 0; i < 6; ++i) {
          const std::string slug = "c/" + std::to_string(i);
          db->put(slug, R"({"_collection":"c"})");
          db->put_vector(slug, "emb", std::vector<float>{float(i), 1.0f});
        }
        db->compact();
        {
          Hook h(first.op, first.nth, first.suffix);
          EXPECT_THROW(db->compact(), Error);
        }
        ASSERT_TRUE(path_exists(d.file("compact.commit")));
        db->put_vector("c/0", "emb", std::vector<float>{0.0f, 9.0f});
        db->put("c/new", R"({"_collection":"c"})");
        db->put_vector("c/new", "emb", std::vector<float>{9.0f, 0.0f});
        check(*db, "before the switch is finished");
        if (by_compaction) {
          db->compact();
          check(*db, "after the next compaction");
        }
      }
      auto db = CoreDB::open(d.path(), engine::hooks());
      check(*db, "reopened");
      db->compact();
      check(*db, "compacted again");
      db.reset();
      check(*CoreDB::open(d.path(), engine::hooks()), "reopened again");
    }
  }
}

// A commit marker whose directory sync fails, and which then cannot be
// removed either, stands: the compaction has committed and the handle goes
// on from the new files. Every directory sync of a compaction fails in turn
// while the marker cannot be removed; the next compaction goes through.
TEST(CompactionFailures, MarkerThatCannotBeTakenBackCommits) {
  int count = 0;
  {
    ScratchDir d;
    auto db = CoreDB::open(d.path(), engine::hooks());
    fill(*db);
    Hook h(FaultOp::kSync, -1, d.path());
    db->compact();
    count = g_inj.seen;
  }
  for (int n = 0; n < count; ++n) {
    SCOPED_TRACE("directory sync #" + std::to_string(n));
    ScratchDir d;
    Docs docs;
    {
      auto db = CoreDB::open(d.path(), engine::hooks());
      docs = fill(*db);
      {
        Hook h(FaultOp::kSync, n, d.path());
        g_inj.also_op = FaultOp::kRemove;
        g_inj.also_suffix = "/compact.commit";
        try {
          db->compact();
        } catch (const Error&) {
        }
      }
      EXPECT_EQ(docs_of(*db, docs), docs);
      db->put("c/after", R"({"_collection":"c","late":true})");
      docs["c/after"] = json::to_string(json::parse(*db->get("c/after")));
      EXPECT_NO_THROW(db->compact());
      EXPECT_EQ(docs_of(*db, docs), docs);
    }
    EXPECT_EQ(docs_of(*CoreDB::open(d.path(), engine::hooks()), docs), docs);
  }
}

// A log rotation that fails and cannot be undone leaves no writer: later
// writes fail loudly instead of being acknowledged without a log, and the
// next open finishes the compaction with every earlier change.
TEST(CompactionFailures, RotationThatCannotBeUndoneRefusesLaterWrites) {
  ScratchDir d;
  Docs docs;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    docs = fill(*db);
    {
      Hook h(FaultOp::kOpen, 1, "/wal.log");  // the new log, after the mark read the old one
      g_inj.also_op = FaultOp::kRename;
      g_inj.also_suffix = "/wal.old";
      EXPECT_THROW(db->compact(), IoError);
    }
    EXPECT_EQ(docs_of(*db, docs), docs);
    EXPECT_THROW(db->put("c/lost", "{}"), FatalError);
    EXPECT_FALSE(db->contains("c/lost"));
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  EXPECT_EQ(docs_of(*db, docs), docs);
  EXPECT_FALSE(db->contains("c/lost"));
  db->put("c/next", "{}");
  EXPECT_TRUE(db->contains("c/next"));
}

// A log append whose write or sync fails is cut away: the change is refused
// and never comes back, and the changes acknowledged after it survive the
// next open (no torn frame in front of them).
TEST(LogFailures, FailedAppendOrSyncIsCutAway) {
  struct Case {
    const char* name;
    FaultOp op;
    size_t partial;
  };
  const Case cases[] = {
      {"write fails after part of the frame", FaultOp::kWrite, 5},
      {"write fails before any byte", FaultOp::kWrite, 0},
      {"sync fails", FaultOp::kSync, 0},
  };
  const std::vector<std::pair<const char*, std::function<void(CoreDB&)>>> changes = {
      {"put", [](CoreDB& db) { db.put("c/x", R"({"v":1})"); }},
      {"batch", [](CoreDB& db) {
         std::vector<BulkRow> rows;
         rows.push_back({"c/x", json::parse(R"({"v":1})")});
         rows.push_back({"c/y", json::parse(R"({"v":2})")});
         db.put_value_bulk(std::move(rows));
       }},
      {"link", [](CoreDB& db) { db.link("c/a", "c/x", "t"); }},
  };
  for (const Case& c : cases) {
    for (const auto& [what, change] : changes) {
      SCOPED_TRACE(std::string(c.name) + ", " + what);
      ScratchDir d;
      {
        auto db = CoreDB::open(d.path(), engine::hooks());
        db->put("c/a", "{}");
        {
          Hook h(c.op, 0, "/wal.log", c.partial);
          EXPECT_THROW(change(*db), FatalError);
        }
        EXPECT_FALSE(db->contains("c/x"));
        EXPECT_EQ(db->edge_count(), 0u);
        db->put("c/b", "{}");
      }
      auto db = CoreDB::open(d.path(), engine::hooks());
      EXPECT_TRUE(db->contains("c/a"));
      EXPECT_TRUE(db->contains("c/b"));
      EXPECT_FALSE(db->contains("c/x"));
      EXPECT_FALSE(db->contains("c/y"));
      EXPECT_EQ(db->edge_count(), 0u);
      for (const auto& name : list_dir(d.path())) EXPECT_FALSE(name.starts_with("wal.damaged-")) << name;
    }
  }
}

// A disk too full for the log's next whole growth step still takes the
// frames that fit: the log grows by what each frame needs.
TEST(LogFailures, FullDiskStillTakesFramesThatFit) {
  ScratchDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    set_fault_hook([](FaultOp op, const std::string& path, size_t len) -> FaultDecision {
      if (op == FaultOp::kWrite && path.ends_with("/wal.log") && len >= (size_t{1} << 20)) return {ENOSPC, 0};
      return {};
    });
    for (int i = 0; i < 50; ++i) db->put("c/" + std::to_string(i), R"({"n":)" + std::to_string(i) + "}");
    set_fault_hook(nullptr);
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(db->contains("c/" + std::to_string(i))) << i;
}

// When the torn frame cannot be cut away either, every later change on the
// handle is refused (an ordinary error, nothing applied) until it is opened
// again; the open then sets the damaged tail aside and keeps what came before.
TEST(LogFailures, TornFrameThatCannotBeCutRefusesLaterWrites) {
  ScratchDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    db->put("c/a", "{}");
    {
      Hook h(FaultOp::kWrite, 0, "/wal.log", 5);
      g_inj.also_op = FaultOp::kTruncate;
      g_inj.also_suffix = "/wal.log";
      EXPECT_THROW(db->put("c/x", "{}"), FatalError);
    }
    try {
      db->put("c/b", "{}");
      ADD_FAILURE() << "a write after an uncut torn frame was accepted";
    } catch (const FatalError&) {
      ADD_FAILURE() << "the refusal is an ordinary error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("opened again"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db->contains("c/b"));
    EXPECT_THROW(db->link("c/a", "c/a", "t"), Error);
    EXPECT_EQ(db->edge_count(), 0u);
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  EXPECT_TRUE(db->contains("c/a"));
  EXPECT_FALSE(db->contains("c/x"));
  db->put("c/b", "{}");
  EXPECT_TRUE(db->contains("c/b"));
}

// After a failed automatic compaction the next attempt waits until the log
// has grown by another threshold, instead of rewriting every payload at each
// 64th write.
TEST(CompactionFailures, FailedAutomaticCompactionWaitsForMoreLog) {
  ScratchDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  constexpr uint64_t kThreshold = 256 * 1024;
  parts_of(*db).autocompact_wal_bytes = kThreshold;
  uint64_t log = 0;
  int attempts = 0;
  {
    // Every compaction fails at its first file; the hook counts them.
    Hook h(FaultOp::kOpen, -1, "/payloads.bin.tmp");
    g_inj.also_op = FaultOp::kOpen;
    g_inj.also_suffix = "/payloads.bin.tmp";
    const std::string filler(1000, 'x');
    for (int i = 0; i < 2048; ++i) db->put("c/" + std::to_string(i % 50), R"({"f":")" + filler + R"("})");
    log = *file_size(d.file("wal.log"));
    attempts = g_inj.seen;
  }
  EXPECT_GE(attempts, 1);
  EXPECT_LE(static_cast<uint64_t>(attempts), log / kThreshold + 1);
  EXPECT_FALSE(has_tmp_file(d.path()));
}

// Fails every open of payloads.bin.tmp with g_open_errno (kOutOfMemory:
// as memory running out does), counting them.
constexpr int kOutOfMemory = -1;
int g_open_errno = EIO;
std::atomic<int> g_failed_opens{0};
FaultDecision fail_payload_rewrite(FaultOp op, const std::string& path, size_t) {
  if (op != FaultOp::kOpen || !path.ends_with("/payloads.bin.tmp")) return {};
  ++g_failed_opens;
  if (g_open_errno == kOutOfMemory) throw std::bad_alloc();
  return {g_open_errno, 0};
}

// A disk that keeps failing automatic compactions is told on stderr, once for
// each kind of failure, while the retries go on at their schedule; a success
// starts the telling afresh.
TEST(CompactionFailures, FailedAutomaticCompactionIsToldOncePerKind) {
  ScratchDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  parts_of(*db).autocompact_wal_bytes = 64 * 1024;
  const std::string filler(1000, 'x');
  int n = 0;
  // Enough writes for several automatic attempts; what they print.
  auto write_a_while = [&](int error) {
    g_open_errno = error;
    g_failed_opens = 0;
    if (error) set_fault_hook(&fail_payload_rewrite);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 512; ++i, ++n) db->put("c/" + std::to_string(n % 50), R"({"f":")" + filler + R"("})");
    set_fault_hook(nullptr);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string told = "morvane: automatic compaction of `" + d.path() + "` failed: ";
  const std::string retry = "; the log keeps growing, and compaction is tried again once it has grown by another "
                            "65536 bytes (or at the next compact()).\n";

  std::string err = write_a_while(EIO);
  EXPECT_GE(g_failed_opens.load(), 3);
  EXPECT_EQ(err, told + "Input/output error (os error 5)" + retry);
  // Another kind of failure is told too.
  err = write_a_while(ENOSPC);
  EXPECT_GE(g_failed_opens.load(), 3);
  EXPECT_EQ(err, told + "No space left on device (os error 28)" + retry);
  // Memory that runs out is a failure like these: the writes succeed, and
  // the attempts go on at their schedule.
  err = write_a_while(kOutOfMemory);
  EXPECT_GE(g_failed_opens.load(), 3);
  EXPECT_EQ(err, told + "out of memory" + retry);
  // Once the disk recovers, the next scheduled attempt compacts.
  const uint64_t grown = *file_size(d.file("wal.log"));
  EXPECT_EQ(write_a_while(0), "");
  EXPECT_LT(*file_size(d.file("wal.log")), grown);
  EXPECT_EQ(write_a_while(EIO), told + "Input/output error (os error 5)" + retry);
}

// Every node's document (normalised) and the number of edges: what a handle
// shows, to compare with what the next open shows.
struct Visible {
  Docs docs;
  uint64_t edges = 0;
  bool operator==(const Visible&) const = default;
  friend void PrintTo(const Visible& v, std::ostream* os) {
    *os << v.edges << " edges";
    for (const auto& [slug, doc] : v.docs) *os << "\n  " << slug << " " << doc;
  }
};

// Times left out, so that two runs of the same statements compare equal;
// each node's vectors are listed after its document.
Visible visible(const CoreDB& db) {
  Visible v;
  for (const auto& [id, node] : parts_of(db).nodes) {
    auto got = db.get(node.slug);
    std::string& doc = v.docs[node.slug];
    if (!got) {
      doc = "unreadable";
      continue;
    }
    json::Value value = json::parse(*got);
    value.as_object().erase("_created_unix");
    value.as_object().erase("_updated_unix");
    doc = json::to_string(value);
    for (const auto& [field, store] : parts_of(db).vector_stores) {
      if (auto vec = store.get(id)) doc += " " + field + "=" + std::to_string((*vec)[0]);
    }
  }
  v.edges = db.edge_count();
  return v;
}

std::vector<std::string> slugs_of(const CoreDB& db, const std::string& sql) {
  std::vector<std::string> out;
  for (uint64_t id : engine::query(db, sql).collect_hashes()) out.push_back(db.node_data(id)->slug);
  std::sort(out.begin(), out.end());
  return out;
}

// A statement or COMMIT whose log write or sync fails closes its batch all
// the same: the deferral flags and the log group are cleared and the text
// index follows later writes. Its entries stand or fall together: the next
// open shows the database as it was before the statement or as the whole
// statement left it, never a part of it (a document without its vector). A
// handle that goes on accepting changes shows what the next open shows.
// Every write and sync of the log during the statement fails in turn.
TEST(LogFailures, FailedStatementOrCommitClosesItsBatch) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> statements = {
      {"multi-row INSERT", {"INSERT INTO t (_key, s) VALUES ('x', 'apple pie'), ('y', 'pear tart')"}},
      {"single-row INSERT with a vector", {"INSERT INTO t (_key, s, emb) VALUES ('a', 'apple', [2, 2])"}},
      {"DELETE", {"DELETE FROM t WHERE s LIKE '%old%'"}},
      {"edge INSERT", {"INSERT ('t/a')-[:e]->('t/b'), ('t/b')-[:e]->('t/c')"}},
      {"COMMIT",
       {"BEGIN", "INSERT INTO t (_key, s) VALUES ('x', 'apple pie')", "DELETE FROM t WHERE _key = 'a'",
        "INSERT INTO t (_key, s) VALUES ('y', 'pear tart'), ('z', 'plum')", "COMMIT"}},
  };
  auto setup = [](const std::string& dir) {
    auto db = CoreDB::open(dir, engine::hooks());
    engine::execute(*db, "CREATE TABLE t (s TEXT)");
    engine::execute(*db, "CREATE INDEX ON t USING gin (s)");
    for (const char* k : {"a", "b", "c"}) {
      engine::execute(*db, std::string("INSERT INTO t (_key, s, emb) VALUES ('") + k + "', 'old " + k + "', [1, 1])");
    }
  };
  for (const auto& [name, sql] : statements) {
    for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
      int count = 0;
      Visible whole;
      {
        ScratchDir d;
        setup(d.path());
        auto db = CoreDB::open(d.path(), engine::hooks());
        Hook h(op, -1, "/wal.log");
        for (const auto& s : sql) engine::execute(*db, s);
        count = g_inj.seen;
        whole = visible(*db);
      }
      ASSERT_GT(count, 0) << name;
      for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(std::string(name) + (op == FaultOp::kWrite ? ", write #" : ", sync #") + std::to_string(n));
        ScratchDir d;
        setup(d.path());
        Visible before, shown;
        bool accepted = false;
        {
          auto db = CoreDB::open(d.path(), engine::hooks());
          before = visible(*db);
          {
            Hook h(op, n, "/wal.log");
            try {
              for (const auto& s : sql) engine::execute(*db, s);
            } catch (const FatalError&) {
            }
          }
          EXPECT_FALSE(in_batch(*db));
          EXPECT_FALSE(db->transaction().open());
          shown = visible(*db);
          // A COMMIT whose end cannot be synced has run every statement: all
          // of them are taken back, and the handle shows none.
          if (std::string_view(name) == "COMMIT" && op == FaultOp::kSync && n == count - 1) {
            EXPECT_EQ(shown, before);
          }
          try {
            engine::execute(*db, "INSERT INTO t (_key, s) VALUES ('after', 'zebra crossing')");
            accepted = true;
          } catch (const Error&) {
          }
          EXPECT_EQ(slugs_of(*db, "SELECT * FROM t WHERE s LIKE '%zebra%'"),
                    accepted ? std::vector<std::string>{"t/after"} : std::vector<std::string>{});
        }
        auto db = CoreDB::open(d.path(), engine::hooks());
        Visible reopened = visible(*db);
        EXPECT_EQ(db->check_invariants().value_or(""), "");
        if (accepted) {
          EXPECT_EQ(reopened.docs.erase("t/after"), size_t{1});
          EXPECT_EQ(reopened, shown);
        }
        EXPECT_TRUE(reopened == before || reopened == whole) << ::testing::PrintToString(reopened);
      }
    }
  }
}

// A COMMIT whose end cannot be made durable (the log's last write or sync
// during it fails) is taken back whole and its group cut from the log, which
// then matches the handle again: later writes go on and last. When the cut
// itself fails, every later change is refused with an error that names the
// failure and asks for a new open; the open then shows the COMMIT whole or
// not at all (its frames were written, their sync failed).
TEST(LogFailures, CommitWhoseEndFailsIsTakenBackAndWritesGoOn) {
  const std::vector<std::string> commit = {
      "BEGIN", "INSERT INTO t (_key, s, emb) VALUES ('x', 'apple pie', [3, 3])", "DELETE FROM t WHERE _key = 'a'",
      "UPDATE t SET s = 'pear tart' WHERE _key = 'b'", "INSERT ('t/b')-[:e]->('t/c')", "COMMIT"};
  auto setup = [](const std::string& dir) {
    auto db = CoreDB::open(dir, engine::hooks());
    engine::execute(*db, "CREATE TABLE t (s TEXT)");
    engine::execute(*db, "CREATE INDEX ON t USING gin (s)");
    engine::execute(*db, "INSERT INTO t (_key, s, emb) VALUES ('a', 'old a', [1, 1]), ('b', 'old b', [2, 2]), "
                         "('c', 'old c', [1, 2])");
  };
  struct Case {
    const char* name;
    FaultOp op;
    bool cut_fails;
  };
  for (const Case& c : {Case{"the last sync fails", FaultOp::kSync, false},
                        Case{"the last write fails", FaultOp::kWrite, false},
                        Case{"the last sync fails, then the cut", FaultOp::kSync, true}}) {
    SCOPED_TRACE(c.name);
    int count = 0;
    Visible before, whole;
    {
      ScratchDir w;
      setup(w.path());
      auto db = CoreDB::open(w.path(), engine::hooks());
      Hook h(c.op, -1, "/wal.log");
      for (const auto& s : commit) engine::execute(*db, s);
      count = g_inj.seen;
      whole = visible(*db);
    }
    ASSERT_GT(count, 0);
    ScratchDir d;
    setup(d.path());
    {
      auto db = CoreDB::open(d.path(), engine::hooks());
      before = visible(*db);
      {
        Hook h(c.op, count - 1, "/wal.log");
        if (c.cut_fails) {
          g_inj.also_op = FaultOp::kTruncate;
          g_inj.also_suffix = "/wal.log";
        }
        for (size_t i = 0; i + 1 < commit.size(); ++i) engine::execute(*db, commit[i]);
        EXPECT_THROW(engine::execute(*db, "COMMIT"), FatalError);
      }
      EXPECT_FALSE(db->transaction().open());
      EXPECT_EQ(visible(*db), before);
      const std::string after = "INSERT INTO t (_key, s) VALUES ('after', 'zebra crossing')";
      if (!c.cut_fails) {
        engine::execute(*db, after);
        engine::execute(*db, "INSERT ('t/a')-[:e]->('t/after')");
        EXPECT_EQ(slugs_of(*db, "SELECT * FROM t WHERE s LIKE '%zebra%'"), std::vector<std::string>{"t/after"});
      } else {
        try {
          engine::execute(*db, after);
          ADD_FAILURE() << "a write after a failed cut was accepted";
        } catch (const FatalError&) {
          ADD_FAILURE() << "the refusal is an ordinary error";
        } catch (const Error& e) {
          const std::string why = e.what();
          EXPECT_NE(why.find("could not be cut back"), std::string::npos) << why;
          EXPECT_NE(why.find("Input/output error"), std::string::npos) << why;
          EXPECT_NE(why.find("opened again"), std::string::npos) << why;
        }
        EXPECT_FALSE(db->contains("t/after"));
      }
    }
    auto db = CoreDB::open(d.path(), engine::hooks());
    Visible reopened = visible(*db);
    EXPECT_EQ(db->check_invariants().value_or(""), "");
    if (c.cut_fails) {
      EXPECT_TRUE(reopened == before || reopened == whole) << ::testing::PrintToString(reopened);
    } else {
      EXPECT_EQ(reopened.docs.erase("t/after"), size_t{1});
      EXPECT_EQ(reopened.edges, before.edges + 1);
      reopened.edges = before.edges;
      EXPECT_EQ(reopened, before);
    }
  }
  // The end of a multi-row statement whose sync fails cuts changes the
  // handle shows: a later COMMIT, refused and taken back, does not lift
  // the refusal.
  const std::string rows = "INSERT INTO t (_key, s) VALUES ('x', 'kiwi'), ('y', 'lime')";
  int syncs = 0;
  {
    ScratchDir w;
    setup(w.path());
    auto twin = CoreDB::open(w.path(), engine::hooks());
    Hook h(FaultOp::kSync, -1, "/wal.log");
    engine::execute(*twin, rows);
    syncs = g_inj.seen;
  }
  ScratchDir d;
  setup(d.path());
  auto db = CoreDB::open(d.path(), engine::hooks());
  {
    Hook h(FaultOp::kSync, syncs - 1, "/wal.log");
    EXPECT_THROW(engine::execute(*db, rows), FatalError);
  }
  EXPECT_TRUE(db->contains("t/x"));
  EXPECT_THROW(engine::execute(*db, "INSERT INTO t (_key, s) VALUES ('w', 'date')"), Error);
  engine::execute(*db, "BEGIN");
  engine::execute(*db, "INSERT INTO t (_key, s) VALUES ('z', 'fig')");
  EXPECT_THROW(engine::execute(*db, "COMMIT"), Error);
  EXPECT_THROW(engine::execute(*db, "INSERT INTO t (_key, s) VALUES ('after', 'zebra')"), Error);
  EXPECT_FALSE(db->contains("t/after"));
}

// A write or removal whose node's previous record cannot be read still takes
// the node out of the field index under its old value: the index answers
// for the new version only, now and after the next compaction.
TEST(ReadFailures, UnreadablePreviousVersionLeavesNoStaleIndexKey) {
  const auto put_five = [](CoreDB& db) { db.put("t/x", R"({"_collection":"t","n":5})"); };
  // (name, change made while reads fail): a removed node is written again
  // afterwards, and must not come back under its old key.
  const std::vector<std::pair<const char*, std::function<void(CoreDB&)>>> changes = {
      {"put", put_five},
      {"batch",
       [](CoreDB& db) {
         std::vector<BulkRow> rows;
         rows.push_back({"t/x", json::parse(R"({"_collection":"t","n":5})")});
         db.put_value_bulk(std::move(rows));
       }},
      {"remove", [](CoreDB& db) { db.remove("t/x"); }},
  };
  // A key list of more than 32 ids notes its removals and makes them later:
  // one is noted there before the failing change.
  for (int others : {1, 40}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(others) + " other nodes under the key");
      ScratchDir d;
      auto db = CoreDB::open(d.path(), engine::hooks());
      engine::execute(*db, "CREATE TABLE t (n REAL)");
      engine::execute(*db, "CREATE INDEX ON t USING btree (n)");
      std::vector<std::string> rest;
      std::string insert = "INSERT INTO t (_key, n) VALUES ('x', 50)";
      for (int i = 0; i <= others; ++i) {
        insert += ", ('y" + std::to_string(i) + "', 50)";
        if (i > 0) rest.push_back("t/y" + std::to_string(i));
      }
      engine::execute(*db, insert);
      db->remove("t/y0");
      std::sort(rest.begin(), rest.end());
      {
        Hook h(FaultOp::kRead, -1, "/payloads.bin");
        g_inj.also_op = FaultOp::kRead;
        g_inj.also_suffix = "/payloads.bin";
        change(*db);
      }
      if (!db->contains("t/x")) put_five(*db);
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(slugs_of(*db, "SELECT * FROM t WHERE n = 50"), rest);
        EXPECT_EQ(slugs_of(*db, "SELECT * FROM t WHERE n = 5"), std::vector<std::string>{"t/x"});
        db->compact();
        db.reset();
        db = CoreDB::open(d.path(), engine::hooks());
      }
    }
  }
}

// An open that cannot list the directory (out of descriptors, say) fails
// with the error rather than passing over the vector files, and leaves them
// as they were: the next open has every vector.
TEST(OpenFailures, FailedListingKeepsTheVectorFiles) {
  ScratchDir d;
  auto vector_count = [](const CoreDB& db) {
    size_t n = 0;
    parts_of(db).vector_stores.find("emb")->second.iter([&](uint64_t, std::span<const float>) { ++n; });
    return n;
  };
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    for (int i = 0; i < 20; ++i) db->put_vector("c/" + std::to_string(i), "emb", std::vector<float>{1.0f, float(i)});
    db->compact();
    db->put_vector("c/20", "emb", std::vector<float>{1.0f, 20.0f});
  }
  static std::string dir;
  dir = d.path();
  set_fault_hook([](FaultOp op, const std::string& path, size_t) -> FaultDecision {
    if (op == FaultOp::kOpen && path == dir) return {EMFILE};  // the directory's listing
    return {};
  });
  try {
    CoreDB::open(d.path(), engine::hooks());
    ADD_FAILURE() << "opened without its vector files";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("os error " + std::to_string(EMFILE)), std::string::npos) << e.what();
  }
  set_fault_hook(nullptr);
  EXPECT_EQ(vector_count(*CoreDB::open(d.path(), engine::hooks())), 21u);
}

// A change whose apply step fails after it was logged (its payload, vector
// or edge metadata write) leaves the log holding what the handle does not
// show. Every later change and compaction is refused, since a compaction
// would drop the logged change for good; the next open shows each change
// whole or not at all (a document never without its vector).
TEST(LogFailures, ApplyFailureAfterLoggingRefusesLaterChangesUntilReopen) {
  auto state = [](const CoreDB& db) {
    auto doc = json::parse(*db.get("docs/a"));
    auto v = parts_of(db).vector_stores.find("emb")->second.get(db.node_id("docs/a"));
    std::string out = doc.get("s")->as_string() + " " + (v ? std::to_string((*v)[0]) : "none");
    for (const auto& e : parts_of(db).edges.out_edges(db.node_id("docs/a"))) {
      if (auto meta = db.edge_meta(e)) out += " " + json::to_string(*meta);
    }
    return out;
  };
  auto setup = [](const std::string& dir) {
    auto db = CoreDB::open(dir, engine::hooks());
    engine::execute(*db, "INSERT INTO docs (_key, s, emb) VALUES ('a', 'old', [1, 1])");
    engine::execute(*db, "INSERT ('docs/a')-[:e {w: 1}]->('docs/b')");
  };
  // (file whose write fails, statement)
  const std::pair<const char*, const char*> cases[] = {
      {"/payloads.bin", "INSERT INTO docs (_key, s) VALUES ('a', 'new'), ('b', 'new')"},
      {"/vectors_emb.bin", "INSERT INTO docs (_key, s, emb) VALUES ('a', 'new', [2, 2])"},
      {"/edge_meta.bin", "INSERT ('docs/a')-[:e {w: 2}]->('docs/c')"},
  };
  for (const auto& [file, sql] : cases) {
    SCOPED_TRACE(sql);
    std::string whole;
    {
      ScratchDir d;
      setup(d.path());
      auto db = CoreDB::open(d.path(), engine::hooks());
      engine::execute(*db, sql);
      whole = state(*db);
    }
    ScratchDir d;
    setup(d.path());
    std::string before;
    {
      auto db = CoreDB::open(d.path(), engine::hooks());
      before = state(*db);
      {
        Hook h(FaultOp::kWrite, 0, file);
        EXPECT_THROW(engine::execute(*db, sql), FatalError);
      }
      EXPECT_THROW(db->put("docs/later", "{}"), Error);
      EXPECT_FALSE(db->contains("docs/later"));
      EXPECT_THROW(db->compact(), Error);
    }
    auto db = CoreDB::open(d.path(), engine::hooks());
    const std::string after = state(*db);
    EXPECT_TRUE(after == before || after == whole) << after << "\n  before: " << before << "\n  whole: " << whole;
    EXPECT_FALSE(db->contains("docs/later"));
  }
}

// The n-th write or sync (by `g_die.op`) of the log ends the process there.
struct {
  FaultOp op = FaultOp::kWrite;
  int nth = -1;
  int seen = 0;
} g_die;

FaultDecision die_at(FaultOp op, const std::string& path, size_t) {
  if (op == g_die.op && path.ends_with("/wal.log") && g_die.seen++ == g_die.nth) _exit(0);
  return {};
}

// A single-row INSERT with a vector column logs the document and its vector
// as one group: a process that dies at any write or sync of the log leaves,
// after the next open, both changes or neither.
TEST(LogFailures, DeathInSingleRowInsertKeepsDocumentAndVectorTogether) {
  auto state = [](const CoreDB& db) {
    auto doc = json::parse(*db.get("docs/a"));
    auto v = parts_of(db).vector_stores.find("emb")->second.get(db.node_id("docs/a"));
    return doc.get("s")->as_string() + " " + (v ? std::to_string((*v)[0]) + "," + std::to_string((*v)[1]) : "none");
  };
  const std::string old_state = "old 1.000000,0.000000";
  const std::string new_state = "new 0.000000,1.000000";
  const char* insert = "INSERT INTO docs (_key, s, emb) VALUES ('a', 'new', [0, 1])";
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
    int count = 0;
    {
      ScratchDir d;
      engine::execute(*CoreDB::open(d.path(), engine::hooks()), "INSERT INTO docs (_key, s, emb) VALUES ('a', 'old', [1, 0])");
      auto db = CoreDB::open(d.path(), engine::hooks());
      Hook h(op, -1, "/wal.log");
      engine::execute(*db, insert);
      count = g_inj.seen;
      EXPECT_EQ(state(*db), new_state);
    }
    for (int n = 0; n < count; ++n) {
      SCOPED_TRACE((op == FaultOp::kWrite ? "write #" : "sync #") + std::to_string(n));
      ScratchDir d;
      engine::execute(*CoreDB::open(d.path(), engine::hooks()), "INSERT INTO docs (_key, s, emb) VALUES ('a', 'old', [1, 0])");
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto db = CoreDB::open(d.path(), engine::hooks());
        g_die = {op, n, 0};
        set_fault_hook(&die_at);
        engine::execute(*db, insert);
        _exit(3);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      auto db = CoreDB::open(d.path(), engine::hooks());
      const std::string got = state(*db);
      EXPECT_TRUE(got == old_state || got == new_state) << got;
    }
  }
}

// In memory, records no node refers to are dropped: by compact(), and on
// their own once they outweigh the live ones.
TEST(MemoryReclaim, DeadRecordsAreDropped) {
  auto db = CoreDB::create(engine::hooks());
  const std::string filler(1000, 'y');
  for (int i = 0; i < 5000; ++i) db->put("c/one", R"({"i":)" + std::to_string(i) + R"(,"f":")" + filler + R"("})");
  db->put("c/two", R"({"keep":true})");
  db->put("c/gone", R"({"keep":false})");
  db->remove("c/gone");
  auto live = [&] {
    uint64_t n = 0;
    for (const auto& [id, node] : parts_of(*db).nodes) n += node.payload_len;
    return n;
  };
  EXPECT_LE(parts_of(*db).payloads.end(), 2 * live() + 65536 + 2048);
  db->compact();
  EXPECT_EQ(parts_of(*db).payloads.end(), live());
  EXPECT_EQ(parts_of(*db).dead_payload_bytes, 0u);
  EXPECT_NE(db->get("c/one")->find(R"("i":4999)"), std::string::npos);
  EXPECT_NE(db->get("c/two")->find(R"("keep":true)"), std::string::npos);
  EXPECT_FALSE(db->contains("c/gone"));

  for (int i = 0; i < 1000; ++i) {
    db->link("c/" + std::to_string(i), "c/one", "t");
    db->unlink("c/" + std::to_string(i), "c/one", "t");
  }
  EXPECT_TRUE(parts_of(*db).edges.fwd.empty());
  EXPECT_TRUE(parts_of(*db).edges.rev.empty());
}

}  // namespace
}  // namespace morvane

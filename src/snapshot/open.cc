// Opening a database directory: lock, stores, last compacted state, log
// replay, log writer, indexes, vector files.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "common/crc.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/json.h"
#include "common/utf8.h"
#include "core/core_db.h"
#include "core/hnsw_upkeep.h"
#include "core/index_kind.h"
#include "core/search_upkeep.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"
#include "core/topology_load.h"
#include "core/wal_glue.h"
#include "core/write_support.h"
#include "snapshot/compaction.h"
#include "snapshot/compaction_steps.h"
#include "snapshot/open.h"
#include "snapshot/parts_access.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "snapshot/snapshot_load.h"
#include "storage/mvbin.h"
#include "storage/vecstore.h"
#include "storage/wal/log_file.h"

namespace morvane {

namespace {

using storage::wal::WalEntry;

// A refusal of the open whose text is complete as it stands.
class OpenRefusal : public IoError {
 public:
  explicit OpenRefusal(const std::string& message) : IoError(message) {}
};

constexpr uint64_t kLargeSnapshotBytes = 524'288'000;

// Entries after which the saved index files no longer describe the
// database: node changes, and index or table changes, whose declared
// indexes must exist after the open.
bool invalidates_saved_indexes(const WalEntry& e) {
  using namespace storage::wal;
  return is_node_changing(e) || std::holds_alternative<CreateIndex>(e) || std::holds_alternative<DropIndex>(e) ||
         std::holds_alternative<DropTable>(e) || std::holds_alternative<AlterTable>(e);
}

void cut_log(const std::string& log_path, uint64_t at) {
  File log = File::open(log_path, File::kWrite);
  log.truncate(at);
  log.fdatasync();
}

// Where a log whose tail cannot be replayed is cut, and where the cut bytes
// are kept: "wal.damaged-<unix ms>.bin" beside the log. The zeros that end
// the file are its preallocated room, not part of the damage.
void set_aside_log_tail(const std::string& dir, const std::string& log_path, uint64_t cut) {
  std::string bytes = read_file(log_path);
  if (cut >= bytes.size()) return;
  size_t end = bytes.size();
  while (end > cut && bytes[end - 1] == '\0') --end;
  std::string name = "wal.damaged-" + std::to_string(now_unix_ms()) + ".bin";
  write_atomic(dir, name, std::string_view(bytes).substr(cut, end - cut));
  cut_log(log_path, cut);
  std::fprintf(stderr, "morvane: the unreplayable tail of `%s` (%llu bytes) was moved to `%s`.\n",
               log_path.c_str(), static_cast<unsigned long long>(end - cut), join_path(dir, name).c_str());
}

// The node count "nodes.bin" declares, 0 when it cannot be read.
uint64_t topology_node_count(const std::string& dir) {
  try {
    File f = File::open_read(join_path(dir, "nodes.bin"));
    unsigned char head[24];
    if (f.pread(head, sizeof head, 0) != sizeof head) return 0;
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | head[16 + i];
    return n;
  } catch (const IoError&) {
    return 0;
  }
}

// What "snapshot.json" says, read and checked against the directory.
struct SnapshotFacts {
  bool have = false;
  bool disk_backed = false;
  bool vector_files = false;
  bool topology_in_files = false;
  bool large = false;
  bool nodes_bin = false;  // whether "nodes.bin" exists
  snapshot::Snapshot snap;
};

IoError snapshot_refusal(const std::string& snap_path, const std::string& why) {
  return IoError("cannot read `" + snap_path + "`: " + why + "; the database was not opened and nothing was changed");
}

// Reads "snapshot.json" when there is one. A newer format is refused, and so
// is a file that does not read: opening without it would discard the
// payload records and state it holds.
SnapshotFacts read_snapshot_file(const std::string& path) {
  SnapshotFacts s;
  const std::string snap_path = join_path(path, "snapshot.json");
  s.nodes_bin = path_exists(join_path(path, "nodes.bin"));
  const auto snap_size = file_size(snap_path);
  if (!snap_size) return s;
  File f = File::open_read(snap_path);
  char head[snapshot::kSnapshotHeaderSize];
  size_t got = 0;
  try {
    got = f.pread(head, sizeof head, 0);
  } catch (const IoError&) {
    got = 0;
  }
  auto [version, header_len] = snapshot::snapshot_probe(std::string_view(head, got));
  if (version > snapshot::kSnapshotVersion) {
    throw OpenRefusal(snapshot::newer_format_msg("snapshot", version, snapshot::kSnapshotVersion));
  }
  std::string text = f.read_all();
  std::string_view body = std::string_view(text).substr(std::min(header_len, text.size()));
  auto newer = [&](uint64_t v) {
    return OpenRefusal(snapshot::newer_format_msg("snapshot", v, snapshot::kSnapshotVersion));
  };
  const uint32_t want_crc = snapshot::snapshot_header_crc(std::string_view(head, got));
  if (want_crc != 0 && crc32(body) != want_crc) {
    throw snapshot_refusal(snap_path, "checksum mismatch (the file is damaged)");
  }
  try {
    s.snap = snapshot::read_snapshot_json(body);
  } catch (const JsonError& e) {
    // A newer writer's record may not read as ours: its version decides.
    try {
      json::Value loose = json::parse(body);
      uint64_t v = 0;
      if (const json::Value* ver = loose.get("version"); ver && ver->get_u64(v) && v > snapshot::kSnapshotVersion) {
        throw newer(v);
      }
    } catch (const JsonError&) {
    }
    throw snapshot_refusal(snap_path, e.what());
  }
  if (s.snap.version > snapshot::kSnapshotVersion) throw newer(s.snap.version);
  s.have = true;
  s.disk_backed = s.snap.is_disk_backed;
  s.vector_files = s.snap.has_vector_files;
  s.topology_in_files = s.snap.topology_in_files;
  s.large = *snap_size > kLargeSnapshotBytes;
  return s;
}

// Flags that contradict the directory come from damage (a member name that
// no longer reads takes its default): acting on them would drop payload
// records or hide every compacted node.
void check_snapshot_flags(const std::string& path, const SnapshotFacts& s) {
  if (!s.have) return;
  const std::string snap_path = join_path(path, "snapshot.json");
  if (s.topology_in_files && !s.disk_backed) {
    throw snapshot_refusal(snap_path, "the nodes are said to be in topology files but their payloads not on disk");
  }
  if (!s.topology_in_files && s.nodes_bin && s.snap.nodes.empty() && s.snap.edges.empty() &&
      topology_node_count(path) > 0) {
    throw snapshot_refusal(snap_path,
                           "it holds no nodes and says the topology files are not in use, but `nodes.bin` lists some");
  }
  if (!s.disk_backed) {
    for (const auto& n : s.snap.nodes) {
      if (!n.payload && (n.payload_offset || n.payload_len)) {
        throw snapshot_refusal(snap_path,
                               "node `" + n.slug + "` points into `payloads.bin` of a snapshot said not to use it");
      }
    }
  }
}

// Every vector record the snapshot counts on must still be in its file:
// after a compaction the log no longer holds those vectors, so a file cut
// short, emptied, damaged or removed would lose them for good (and k-NN
// would silently rank other nodes).
void check_vector_files(const std::string& path, const std::vector<snapshot::SnapVectorFile>& marks) {
  for (const auto& v : marks) {
    auto name = storage::vecstore::file_name_for(v.field);
    if (!name) continue;
    const std::string file = join_path(path, *name);
    const auto size = file_size(file);
    const snapshot::WalCovered found =
        size && *size >= v.mark.len ? snapshot::file_prefix_mark(file, v.mark.len) : snapshot::WalCovered{};
    if (auto fault = snapshot::vector_file_fault(file, v.mark, size, found)) {
      throw IoError(*fault + "; the database was not opened and nothing was changed");
    }
  }
}

// Vector records written after the snapshot was taken come back from the
// log: each file is cut back to what the snapshot counts.
void cut_vector_files_to_marks(const std::string& path, const std::vector<snapshot::SnapVectorFile>& marks) {
  for (const auto& v : marks) {
    auto name = storage::vecstore::file_name_for(v.field);
    if (!name) continue;
    const std::string file = join_path(path, *name);
    auto size = file_size(file);
    if (!size || *size <= v.mark.len) continue;
    File f = File::open(file, File::kWrite);
    f.truncate(v.mark.len);
  }
}

// What the replay of the log leaves for the rest of the open.
struct ReplayedLog {
  // Whether an entry changed what the saved index files describe.
  bool nodes_changed = false;
  // Where the log's frames end once the replay has cut what it could not
  // read; the writer appends there, in front of any zero tail.
  std::optional<uint64_t> end;
};

ReplayedLog replay_log(CoreDB& db, const std::string& path) {
  ReplayedLog out;
  const std::string log_path = join_path(path, "wal.log");
  if (!path_exists(log_path)) return out;
  EngineLog& log = snapshot::PartsAccess::of(db).wal;
  log.set_replaying(true);
  std::optional<std::vector<WalEntry>> pending;
  uint64_t pending_start = 0;
  // A group started inside an unfinished one: the first was never ended,
  // so what follows it cannot be told apart from its own entries.
  bool nested_begin = false;
  auto reader = storage::wal::WalReader::open(log_path);
  storage::wal::ReplayEnd end = std::move(reader).replay_all([&](WalEntry&& e, uint64_t frame) {
    if (nested_begin) return;
    if (std::holds_alternative<storage::wal::TxnBegin>(e)) {
      if (pending) {
        nested_begin = true;
        return;
      }
      pending.emplace();
      pending_start = frame;
      return;
    }
    if (std::holds_alternative<storage::wal::TxnEnd>(e)) {
      if (!pending) return;
      std::vector<WalEntry> group = std::move(*pending);
      pending.reset();
      for (auto& g : group) {
        if (invalidates_saved_indexes(g)) out.nodes_changed = true;
        core::replay(db, std::move(g));
      }
      return;
    }
    if (pending) {
      pending->push_back(std::move(e));
      return;
    }
    if (invalidates_saved_indexes(e)) out.nodes_changed = true;
    core::replay(db, std::move(e));
  });
  log.set_replaying(false);
  // What a crash leaves at the end of the log is no damage: a group whose
  // end was never written (a COMMIT or a multi-row statement that was
  // stopped), and a last frame cut short. Neither was acknowledged; both
  // are cut away without a word. Damage is anything else: a bad frame
  // with written bytes after it, or a group started inside an unfinished
  // one. It is cut away too, and kept beside the log.
  const bool damaged = nested_begin || (end.corrupted && !end.torn);
  uint64_t cut = UINT64_MAX;
  if (pending) cut = pending_start;
  if (end.corrupted) cut = std::min(cut, end.good_end);
  if (nested_begin) {
    std::fprintf(stderr,
                 "morvane: WAL at `%s` had a transaction started inside an unfinished one — replayed up to the "
                 "unfinished one.\n",
                 log_path.c_str());
  } else if (damaged) {
    std::fprintf(stderr,
                 "morvane: WAL at `%s` had a corrupted frame — replayed up to last good entry. Run compact() "
                 "to clean up.\n",
                 log_path.c_str());
  }
  // Entries appended behind a bad frame or a dangling TxnBegin would never
  // replay: cut the log there.
  out.end = end.good_end;
  if (cut != UINT64_MAX && damaged) {
    set_aside_log_tail(path, log_path, cut);
    out.end = cut;
  } else if (cut != UINT64_MAX) {
    cut_log(log_path, cut);
    out.end = cut;
  } else if (end.zero_tail) {
    // The preallocated rest of the file is no damage: it stays, and the
    // writer fills it.
  } else if (auto size = file_size(log_path); size && *size > end.good_end) {
    // A frame header torn by a crash (1 to 7 bytes) ends the replay
    // cleanly, but frames appended behind it would be read as part of it:
    // it never held an acknowledged change, so it is cut away.
    cut_log(log_path, end.good_end);
  }
  return out;
}

// The steps of open; `step` names the one running.
std::unique_ptr<CoreDB> open_steps(const std::string& path, const EngineHooks& hooks, std::string& step) {
  // The directory and its exclusive lock.
  create_dirs(path);
  step = "taking the lock";
  std::optional<File> locked = File::open_locked(join_path(path, "db.lock"));
  if (!locked) throw OpenRefusal("database is locked by another process");
  File lock = std::move(*locked);

  step = "opening the edge store";
  std::unique_ptr<CoreDB> db = CoreDB::create(hooks);
  auto& parts = snapshot::PartsAccess::of(*db);
  parts.dir = path;
  parts.lock_fd = lock.fd();
  parts.lock_file = std::move(lock);
  // A log that cannot be read is refused before anything in the directory
  // changes.
  step = "checking the log's header";
  if (path_exists(join_path(path, "wal.log"))) storage::wal::check_log_header(join_path(path, "wal.log"));
  step = "opening the edge store";
  parts.edges = storage::edgestore::EdgeStore::open_compact(path);
  // A compaction that committed but did not finish completes its renames
  // before anything is read.
  step = "finishing an interrupted compaction";
  const bool finish_compaction = snapshot::compaction_was_interrupted(*db);
  if (finish_compaction) snapshot::finish_interrupted_compaction_renames(*db);

  step = "reading the snapshot";
  SnapshotFacts s = read_snapshot_file(path);
  check_snapshot_flags(path, s);

  // Payload records are kept only when something loaded points into them.
  step = "opening payloads.bin";
  const std::string payload_path = join_path(path, "payloads.bin");
  auto payload_size = file_size(payload_path);
  const bool payloads_referenced = (s.have && s.disk_backed) || (!s.have && s.nodes_bin);
  bool keep_payloads = payload_size && payloads_referenced;
  parts.payloads = keep_payloads ? storage::PayloadStore::open_existing(payload_path, *payload_size)
                               : storage::PayloadStore::open_file(payload_path);
  parts.payloads.compress = false;
  parts.payloads.binary_payloads = true;
  parts.payloads.compress_strings = false;

  // The first valid copy of the field table.
  step = "reading the field table";
  parts.payloads.field_table = storage::mvbin::load_field_table(path);

  parts.autocompact_mode = 2;
  parts.autocompact_wal_bytes = 67108864;

  step = "loading the compacted state";
  std::optional<snapshot::WalCovered> covered = s.snap.wal_covered;
  std::vector<snapshot::SnapVectorFile> vector_marks;
  if (s.snap.vector_files) vector_marks = std::move(*s.snap.vector_files);
  bool state_loaded = true;
  if (s.have) {
    snapshot::load_snapshot_parts(*db, std::move(s.snap), !s.topology_in_files);
    if (s.topology_in_files) core::load_topology_files(*db, path);
    snapshot::build_stale_declared_indexes(*db);
  } else if (s.nodes_bin) {
    try {
      core::load_topology_files(*db, path);
    } catch (const Error&) {
      // Without a snapshot the topology files are a best effort: what they
      // gave stays.
      state_loaded = false;
    }
  }

  step = "checking the vector files";
  check_vector_files(path, vector_marks);

  // Every record the loaded nodes point at must lie in "payloads.bin"; the
  // bytes after the last of them are records of logged writes, which the
  // replay appends again, so they are cut away first.
  step = "checking payloads.bin";
  snapshot::check_field_table(*db);
  if (payloads_referenced && state_loaded) {
    try {
      snapshot::check_payload_records(*db);
    } catch (const IoError&) {
      // The refused open leaves no file it created behind.
      if (!payload_size) remove_file_if_exists(payload_path);
      throw;
    }
  }

  // The log of a compaction interrupted after its commit point loses the
  // prefix the new snapshot already holds; the marker goes in any case.
  step = "finishing an interrupted compaction";
  if (finish_compaction) snapshot::finish_interrupted_compaction_log(*db, covered.value_or(snapshot::WalCovered{}));

  step = "opening the vector files";
  cut_vector_files_to_marks(path, vector_marks);
  if (s.vector_files) snapshot::open_vector_files(*db);

  // A large snapshot is rewritten as topology files plus a small one.
  step = "rewriting a large snapshot";
  if (s.large) snapshot::rewrite_large_snapshot(*db);

  step = "replaying the log";
  const ReplayedLog replayed = replay_log(*db, path);

  step = "opening the log writer";
  parts.edges.remap_meta();
  parts.wal.install(storage::wal::WalWriter::open_with_format(join_path(path, "wal.log"), true, replayed.end));
  parts.wal.set_binary(parts.wal.writer()->binary());

  step = "opening the indexes";
  snapshot::open_indexes(*db, replayed.nodes_changed);

  // Vector stores still in memory move into their files.
  step = "moving vector stores into their files";
  snapshot::move_vector_stores_to_files(*db);
  return db;
}

}  // namespace

std::unique_ptr<CoreDB> CoreDB::open(const std::string& path, const EngineHooks& hooks) {
  // Every failure names the directory and the step it stopped at; refusals
  // that already say all there is to say pass through unchanged.
  std::string step = "creating the directory";
  try {
    return open_steps(path, hooks, step);
  } catch (const OpenRefusal&) {
    throw;
  } catch (const Error& e) {
    throw IoError("cannot open the database at `" + path + "` (" + step + "): " + e.what());
  } catch (const FatalError& e) {
    throw IoError("cannot open the database at `" + path + "` (" + step + "): " + e.what());
  }
}

}  // namespace morvane

namespace morvane {

void snapshot::check_payload_records(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  parts.payloads.cut_back(snapshot::check_records_within(db, parts.payloads.end(), join_path(*parts.dir, "payloads.bin")));
}

uint64_t snapshot::check_records_within(const CoreDB& db, uint64_t size, const std::string& file) {
  auto& parts = snapshot::PartsAccess::of(db);
  uint64_t last = 0;
  uint64_t outside = 0;
  const NodeData* furthest = nullptr;
  for (const auto& [id, n] : parts.nodes) {
    if (n.payload_len == 0) continue;
    // Offsets come from files: compare without forming a sum that can wrap.
    const bool inside = n.payload_offset <= size && n.payload_len <= size - n.payload_offset;
    const uint64_t end = inside ? n.payload_offset + n.payload_len : UINT64_MAX;
    if (!inside) ++outside;
    if (!furthest || end > last || (end == last && n.slug > furthest->slug)) furthest = &n;
    last = std::max(last, end);
  }
  if (outside > 0) {
    throw IoError("`" + file + "` is damaged: it holds " + std::to_string(size) + " bytes, but " +
                  std::to_string(outside) + " node records run past its end (among them that of `" +
                  furthest->slug + "`); the database was not opened and nothing was changed");
  }
  return last;
}

void snapshot::check_field_table(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  if (parts.payloads.field_table.size() > 0 || !parts.payloads.is_file()) return;
  // No copy of the table could be read. Binary records name their fields by
  // id only: opening on would read them with no names, and the next
  // compaction would hand their ids to other names.
  for (const auto& [id, n] : parts.nodes) {
    if (n.payload_len == 0) continue;
    auto first = parts.payloads.get_raw_at(n.payload_offset, 1);
    if (first && static_cast<uint8_t>((*first)[0]) == storage::kRecordMvbin) {
      std::string files;
      for (const char* name : storage::mvbin::kFieldTableFiles) {
        files += (files.empty() ? "`" : ", `") + join_path(*parts.dir, name) + "`";
      }
      throw IoError("no valid copy of the field table (" + files + ") remains, but stored records need it; the "
                    "database was not opened and nothing was changed");
    }
  }
}

void snapshot::open_vector_files(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  // A listing that fails (out of descriptors, say) fails the open: passed
  // over, it would leave the files unopened, and the end of the open would
  // replace each of them with the few vectors the log holds.
  for (const auto& name : list_dir(*parts.dir)) {
    auto field = storage::vecstore::field_from_file_name(utf8::to_lossy(name));
    if (!field || parts.vector_stores.contains(*field)) continue;
    // Only names this engine writes: a field whose name could not form a
    // file name never has one.
    if (storage::vecstore::file_name_for(*field) != name) continue;
    parts.vector_stores.insert_or_assign(*field, storage::vecstore::VectorStore::open_disk(*parts.dir, *field));
  }
}

void snapshot::move_vector_stores_to_files(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  std::vector<std::string> fields;
  for (const auto& [field, store] : parts.vector_stores) {
    if (!store.is_file()) fields.push_back(field);
  }
  for (const auto& field : fields) {
    auto name = storage::vecstore::file_name_for(field);
    if (!name) continue;  // stays in memory: the name cannot form a file name
    auto it = parts.vector_stores.find(field);
    bool fits = true;
    it->second.iter([&](uint64_t, std::span<const float> v) { fits = fits && storage::vecstore::VectorStore::fits_file(v); });
    if (!fits) continue;  // a vector the file format cannot hold keeps the field in memory
    // The memory store holds the field's whole state; a file left from an
    // earlier open holds older records that must not come back.
    remove_file_if_exists(join_path(*parts.dir, *name));
    auto disk = storage::vecstore::VectorStore::open_disk(*parts.dir, field);
    it->second.iter([&](uint64_t id, std::span<const float> v) { disk.put(id, v); });
    disk.remap();
    it->second = std::move(disk);
  }
}

}  // namespace morvane

namespace morvane {

void snapshot::open_indexes(CoreDB& db, bool nodes_changed) {
  auto& parts = snapshot::PartsAccess::of(db);
  // Text indexes the replay marked instead of rebuilding them per entry.
  StrSet replay_bm25 = std::exchange(parts.dirty_bm25, {});
  StrSet replay_gin = std::exchange(parts.dirty_gin, {});
  parts.dirty_search.clear();
  parts.search_writes.clear();
  auto declared = [&](std::vector<std::string> schema::IndexHint::*list) {
    StrSet out;
    for (const auto& [name, schema] : parts.schemas) {
      out.insert((schema.indexes.*list).begin(), (schema.indexes.*list).end());
    }
    return out;
  };

  core::rebuild_spatial_grid(db);
  // Fields still to build once the declared ones are done: after a replay
  // that changed nodes, also every index present that no table declares
  // (loaded or built before the replay, so missing the replayed writes).
  StrSet bm25_rest = std::move(replay_bm25);
  StrSet gin_rest = std::move(replay_gin);
  // The kinds whose files are to be written again.
  std::vector<const core::IndexKind*> to_save;
  const core::IndexKind* gin = &core::gin_index_kind();
  if (nodes_changed) {
    core::rebuild_declared_bm25_indexes(db);
    core::rebuild_declared_gin_indexes(db);
    core::rebuild_declared_search_indexes(db);
    for (const core::IndexKind* kind : core::index_kinds()) {
      if (!kind->file_name().empty()) to_save.push_back(kind);
    }
    for (const auto& f : core::bm25_fields(db)) bm25_rest.insert(f);
    for (const auto& f : core::gin_fields(db)) gin_rest.insert(f);
    for (const auto& f : declared(&schema::IndexHint::bm25)) bm25_rest.erase(f);
    for (const auto& f : declared(&schema::IndexHint::fulltext)) gin_rest.erase(f);
  } else {
    for (const core::IndexKind* kind : core::index_kinds()) {
      if (kind->file_name().empty()) continue;
      const bool loaded = kind->load_file(db, join_path(*parts.dir, kind->file_name()));
      if (kind->complete_load(db, loaded)) to_save.push_back(kind);
    }
    // A GIN file that did not load left the declared fields built.
    if (std::find(to_save.begin(), to_save.end(), gin) != to_save.end()) {
      for (const auto& f : declared(&schema::IndexHint::fulltext)) gin_rest.erase(f);
    }
  }
  // HNSW graphs followed the replay entry by entry; a declared field with
  // vectors but no graph gets one.
  core::build_missing_hnsw_indexes(db);
  for (const auto& f : bm25_rest) core::build_bm25_index(db, f);
  for (const auto& f : gin_rest) core::build_gin_index(db, f);
  if (!gin_rest.empty() && std::find(to_save.begin(), to_save.end(), gin) == to_save.end()) to_save.push_back(gin);
  if (!to_save.empty()) snapshot::save_index_files(db, to_save);
  core::refresh_put_kinds(db);
}

}  // namespace morvane

// Compaction: rewrites "payloads.bin", the field table, the vector files, the
// topology files and "snapshot.json", and starts a new "wal.log".
//
// The new payload, vector, topology and snapshot files are first written in
// full under temporary names ("payloads.bin.tmp", "vectors_<field>.bin.tmp",
// "<topology file>.tmp", "snapshot.json.tmp") and synced. Writing "compact.commit" is the commit
// point: before it, a crash leaves the old files and the old log in charge;
// after it, the next open finishes the renames (finish_interrupted_compaction)
// and drops the part of the log the new snapshot already holds, which the
// snapshot names in "wal_covered" (see log_prefix_mark). The
// marker is removed once the log has been rotated. A compaction that fails
// after its commit point, on a handle that stays open, is finished the same
// way by the next compaction of that handle before it writes any file of
// its own; no compaction removes a marker it did not write.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>

#include "common/crc.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/hash_tables.h"
#include "common/parallel.h"
#include "common/quiet_threads.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/index_kind.h"
#include "core/text_index_upkeep.h"
#include "core/topology_load.h"
#include "snapshot/compaction.h"
#include "snapshot/compaction_steps.h"
#include "snapshot/parts_access.h"
#include "snapshot/record_rewrite.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "snapshot/snapshot_load.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"
#include "storage/topology/topology.h"
#include "storage/vecstore.h"
#include "storage/wal/log_file.h"

namespace morvane {

namespace topo = storage::topology;

namespace {

constexpr const char* kCommitMarker = "compact.commit";
constexpr const char* kTmp = ".tmp";
// In memory, dead payload bytes below this are not worth a rewrite.
constexpr uint64_t kReclaimMinBytes = 65536;

// The files switched at the commit point, final names.
std::vector<std::string> switched_files() {
  std::vector<std::string> names{"payloads.bin"};
  for (const char* n : topo::kFileNames) names.emplace_back(n);
  names.emplace_back("snapshot.json");
  return names;
}

void write_synced(const std::string& path, std::string_view bytes) {
  File f = File::create_fresh(path);
  f.write_all(bytes);
  f.fsync();
}

// The topology files but for the payload locations of "nodes.bin", made on
// another thread while the records are rewritten.
struct TopologyFiles {
  topo::TopologyBlob blob;
  std::vector<uint32_t> file_index;
  std::vector<File> written;  // the nine files, under their temporary names
};

// Makes the topology files on another thread and writes each under its
// temporary name as soon as it is made, on the thread that made it, so the
// disk takes the first while the others are still being made and the
// records encoded. The future's destructor waits for the thread, so
// nothing runs on after a failure.
std::future<TopologyFiles> start_topology_files(const CoreDB& db, const std::string& dir) {
  // The files take each collection's members in the order the handle shows
  // them: the removals noted for long lists are made first, here, so that a
  // node that left and joined again is written at its new place.
  core::settle_id_lists(db);
  return start_async([&db, dir] {
    // The gather and the encoder split some hundreds of loops: their parts
    // run on threads kept until the files are made.
    const KeptThreads kept;
    TopologyFiles t;
    t.written.reserve(topo::kFileNames.size());
    for (const char* name : topo::kFileNames) {
      t.written.emplace_back(File::create_fresh(join_path(dir, std::string(name) + kTmp)));
    }
    // "nodes.bin" is written too, with the old locations, and rewritten in
    // place once the new ones are known: filling fresh page-cache pages
    // is the slow part of a write, and this one is then off the path of
    // the records.
    t.blob = gather_topology(db, &t.file_index, [&t](size_t f, std::string& bytes) {
      t.written[f].write_all(bytes);
      if (f == 0) return;
      t.written[f].start_writeback();
      bytes = {};
    });
    return t;
  });
}

// Rewrites "nodes.bin" with the records' new locations and syncs the nine
// topology files.
void finish_topology_files(TopologyFiles t, const snapshot::NewLocs& moved) {
  std::string& node_file = t.blob.nodes;
  // The records come in their old file order, which is no order of the
  // node table: each entry is asked for a few records ahead (its index
  // further ahead still), as every one would otherwise miss the cache.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < moved.size(); ++i) {
    if (i + 2 * kAhead < moved.size()) __builtin_prefetch(&t.file_index[moved[i + 2 * kAhead].pos]);
    if (i + kAhead < moved.size()) topo::prefetch_node(node_file, t.file_index[moved[i + kAhead].pos]);
    const snapshot::NewLoc& m = moved[i];
    topo::set_node_payload(node_file, t.file_index[m.pos], m.offset, m.len);
  }
  topo::seal_file(node_file);
  t.written[0].pwrite_all(node_file, 0);
  t.written[0].start_writeback();
  // Every file's writeback has started before the first fsync, so the
  // syncs overlap rather than queue one by one.
  for (File& f : t.written) f.fsync();
}

// The field table only ever gains names, so older records stay readable
// with the new copies.
void write_field_table_copies(const std::string& dir, const storage::mvbin::FieldTable& table) {
  const std::string frame = table.to_frame();
  for (const char* name : storage::mvbin::kFieldTableFiles) write_atomic(dir, name, frame);
}

// Whether the commit marker stands after a failure on the way to the
// commit point. A marker whose rename went through before its directory
// sync failed would make the next open take the files about to be removed.
// One that cannot be removed stands: every file it names is complete, so
// the compaction has committed after all.
bool marker_stands(const std::string& dir) {
  try {
    remove_file_if_exists(join_path(dir, kCommitMarker));
    return false;
  } catch (const Error&) {
    return path_exists(join_path(dir, kCommitMarker));
  }
}

}  // namespace

// Identifies the first `len` bytes of a log (all of it when len is none) by
// their length and the CRC-32 of their last 64 KiB. A log whose rotation was
// interrupted is the only one that can still match: a rotated log is a bare
// header, so the mark never needs to read a whole large log.
static snapshot::WalCovered log_prefix_mark(const std::string& path, std::optional<uint64_t> len = std::nullopt) {
  return snapshot::file_prefix_mark(path, len);
}

void CoreDB::compact() {
  auto& parts = snapshot::PartsAccess::of(*this);
  core::clear_statement_cache(*this);
  if (!parts.dir) {
    // A remote database is read-only: nothing to rewrite there.
    if (parts.payloads.kind() == storage::PayloadStore::Kind::Memory) snapshot::reclaim_memory(*this);
    return;
  }
  const std::string& d = *parts.dir;
  snapshot::check_compaction_can_start(*this);
  // The new store is opened on the temporary file while it is written, so
  // that nothing is left to open once the compaction has committed: the
  // engine switches to it in one step or not at all.
  std::optional<snapshot::RewrittenRecords> rewritten;
  // The log prefix the new snapshot holds, and whether the marker written
  // at the commit point may exist (the clean-up removes no other).
  snapshot::WalCovered covered;
  bool wrote_marker = false;
  try {
    covered = snapshot::write_compacted_files(*this, rewritten);
    wrote_marker = true;
    write_atomic(d, kCommitMarker, "1");
  } catch (...) {
    if (!wrote_marker || !marker_stands(d)) {
      // Before the commit point the old files are in charge: the temporary
      // ones would only take space (a failing compaction is retried).
      rewritten.reset();
      try {
        for (const auto& name : switched_files()) remove_file_if_exists(join_path(d, name + kTmp));
        for (auto& [field, store] : parts.vector_stores) store.drop_compacted();
      } catch (const Error&) {
        // Left for the next compaction, which writes them afresh.
      }
      throw;
    }
  }
  // From here the new files are in charge. Until the switch below is
  // complete, the next compaction of this handle (or the next open)
  // finishes it from the marker.
  parts.unfinished_compaction = std::make_shared<snapshot::WalCovered>(covered);
  snapshot::crash_point(snapshot::CompactionPoint::kCommitted);
  snapshot::adopt_compacted_payloads(*this, std::move(*rewritten));
  snapshot::switch_to_compacted_files(*this);
  parts.unfinished_compaction.reset();
  snapshot::crash_point(snapshot::CompactionPoint::kLogRotated);
  // The index files were removed before the commit point.
  snapshot::save_index_files(*this);
  snapshot::shrink_maps(*this);
  core::refresh_put_kinds(*this);
}

void snapshot::check_compaction_can_start(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  // A log that refuses changes no longer matches the engine: a compaction
  // would make the engine's state durable in its place.
  if (auto* writer = parts.wal.writer()) writer->check_usable();
  // An earlier compaction that committed is finished before this one writes
  // anything: its temporary files and its marker must not meet ours.
  snapshot::finish_unfinished_compaction(db);
  // Names the topology files cannot hold would fail the compaction after
  // every payload was rewritten: refuse before writing anything.
  for (const auto& [cid, name] : parts.coll_names) CoreDB::check_name_fits("collection", name);
  for (const auto& [type, name] : parts.edges.type_names) CoreDB::check_name_fits("edge type", name);
}

snapshot::WalCovered snapshot::write_compacted_files(CoreDB& db, std::optional<snapshot::RewrittenRecords>& rewritten) {
  auto& parts = snapshot::PartsAccess::of(db);
  const std::string& d = *parts.dir;
  // Node entries stay where they are until the compaction ends: nothing
  // inserts into the node map meanwhile.
  std::future<TopologyFiles> topology = start_topology_files(db, d);
  storage::mvbin::FieldTable table = parts.payloads.field_table;
  rewritten = snapshot::rewrite_payload_records(db, table, d);
  snapshot::crash_point(snapshot::CompactionPoint::kPayloadsWritten);

  if (parts.payloads.binary_payloads && table.size() > 0) write_field_table_copies(d, table);
  parts.payloads.field_table = table;
  snapshot::crash_point(snapshot::CompactionPoint::kFieldTableWritten);

  // Vector files keep only their live records, written beside them; the
  // commit puts them in place, as it does the payload file.
  for (auto& [field, store] : parts.vector_stores) store.write_compacted();
  snapshot::crash_point(snapshot::CompactionPoint::kVectorFilesWritten);

  finish_topology_files(topology.get(), rewritten->moved);
  const snapshot::WalCovered covered = snapshot::write_compacted_snapshot(db);
  snapshot::crash_point(snapshot::CompactionPoint::kSnapshotWritten);

  // The index files describe the state before this compaction; once the
  // log is rotated an open would load them without a replay to correct
  // them. They go before the commit and are written anew at the end.
  snapshot::remove_index_files(db);
  return covered;
}

snapshot::WalCovered snapshot::write_compacted_snapshot(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  const std::string& d = *parts.dir;
  snapshot::Snapshot snap = snapshot::build_snapshot(db);
  snap.is_disk_backed = true;
  snap.topology_in_files = true;
  // The log's length is where its frames end, not its file size: the
  // zero tail after them belongs to no change.
  std::optional<uint64_t> log_len;
  if (auto* writer = parts.wal.writer()) {
    writer->flush();
    log_len = writer->logical_end();
  }
  const snapshot::WalCovered covered = log_prefix_mark(join_path(d, "wal.log"), log_len);
  snap.wal_covered = covered;
  write_synced(join_path(d, std::string("snapshot.json") + kTmp), snapshot::snapshot_file_bytes(snap));
  sync_dir(d);
  return covered;
}

void snapshot::adopt_compacted_payloads(CoreDB& db, snapshot::RewrittenRecords rewritten) {
  auto& parts = snapshot::PartsAccess::of(db);
  // The engine reads the new file at once, through the descriptor it was
  // written with, whatever becomes of the renames.
  // In old file order, which is no order of the node table (see
  // finish_topology_files).
  const snapshot::NewLocs& moved = rewritten.moved;
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < moved.size(); ++i) {
    if (i + kAhead < moved.size()) __builtin_prefetch(moved[i + kAhead].node, 1);
    NodeData& n = *moved[i].node;
    n.payload_offset = moved[i].offset;
    n.payload_len = moved[i].len;
  }
  storage::PayloadStore& fresh = rewritten.store;
  fresh.field_table = parts.payloads.field_table;
  fresh.compress = parts.payloads.compress;
  fresh.binary_payloads = parts.payloads.binary_payloads;
  fresh.compress_strings = parts.payloads.compress_strings;
  parts.payloads = std::move(fresh);
  parts.dead_payload_bytes = 0;
}

void snapshot::switch_to_compacted_files(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  const std::string& d = *parts.dir;
  const std::string log_path = join_path(d, "wal.log");
  try {
    snapshot::finish_interrupted_compaction_renames(db);
    snapshot::crash_point(snapshot::CompactionPoint::kFilesRenamed);
    for (auto& [field, store] : parts.vector_stores) store.adopt_compacted();

    // A new log. The current writer stays in place until the new log is
    // open, so a failure at any step leaves changes logged (to "wal.log",
    // or to "wal.old", which the finishing takes back).
    const std::string old_path = join_path(d, "wal.old");
    const bool had_log = path_exists(log_path);
    if (had_log) rename_path(log_path, old_path);
    snapshot::crash_point(snapshot::CompactionPoint::kOldLogSetAside);
    try {
      storage::wal::WalWriter next = storage::wal::WalWriter::open_with_format(log_path, parts.wal.binary());
      next.sync_mode = parts.wal.sync_mode();
      parts.wal.install(std::move(next));
    } catch (...) {
      if (had_log) {
        try {
          rename_path(old_path, log_path);
        } catch (const Error&) {
          // Neither name can be trusted for later appends: every logged
          // write fails until the switch is finished (next compaction, or
          // the next open), which takes "wal.old" back.
          parts.wal.drop_writer();
        }
      }
      throw;
    }
    sync_dir(d);
    remove_file_if_exists(old_path);
    remove_file_if_exists(join_path(d, kCommitMarker));
    sync_dir(d);
  } catch (const Error& e) {
    throw IoError(std::string("the compaction committed but could not finish: ") + e.what() +
                  "; the next compaction, or the next open, finishes it");
  }
}

void snapshot::reclaim_memory(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  std::vector<storage::PayloadLoc> locs;
  std::vector<NodeData*> owners;
  locs.reserve(parts.nodes.size());
  owners.reserve(parts.nodes.size());
  for (auto& [id, node] : parts.nodes) {
    locs.push_back({node.payload_offset, node.payload_len});
    owners.push_back(&node);
  }
  parts.payloads.keep_only(locs);
  for (size_t i = 0; i < owners.size(); ++i) owners[i]->payload_offset = locs[i].offset;
  parts.dead_payload_bytes = 0;
  snapshot::shrink_maps(db);
}

void snapshot::shrink_maps(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  core::settle_id_lists(db);
  shrink_table(parts.nodes);
  shrink_table(parts.lists.members);
  for (auto& [cid, members] : parts.lists.members) members.shrink_to_fit();
  shrink_table(parts.coll_names);
  parts.edges.fwd.shrink();
  parts.edges.rev.shrink();
  shrink_table(parts.btree_indexes);
  for (auto& [bid, index] : parts.btree_indexes) {
    for (auto& [key, ids] : index) ids.shrink_to_fit();
  }
}

void snapshot::save_index_files(CoreDB& db) { snapshot::save_index_files(db, core::index_kinds()); }

void snapshot::save_index_files(CoreDB& db, std::span<const core::IndexKind* const> kinds) {
  auto& parts = snapshot::PartsAccess::of(db);
  for (const core::IndexKind* kind : core::index_kinds()) {
    if (kind->file_name().empty() || std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    // A file that does not describe the indexes in memory must not stay: an
    // open that replays no node change would trust it. So a failed save
    // removes the old file, and so does a save with no index to write.
    bool saved = false;
    try {
      saved = kind->save_file(db, *parts.dir);
    } catch (const Error&) {
    }
    if (saved) continue;
    try {
      remove_file_if_exists(join_path(*parts.dir, kind->file_name()));
    } catch (const Error&) {
    }
  }
}

void snapshot::remove_index_files(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  for (const core::IndexKind* kind : core::index_kinds()) {
    if (!kind->file_name().empty()) remove_file_if_exists(join_path(*parts.dir, kind->file_name()));
  }
  sync_dir(*parts.dir);
}

namespace {
// Tests only: called at each CompactionPoint.
void (*compaction_crash_point)(snapshot::CompactionPoint point) = nullptr;
}  // namespace

void snapshot::set_compaction_crash_point(void (*point)(CompactionPoint)) { compaction_crash_point = point; }

void snapshot::crash_point(CompactionPoint point) {
  if (compaction_crash_point) compaction_crash_point(point);
}

void snapshot::finish_interrupted_compaction_renames(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  const std::string& d = *parts.dir;
  std::vector<std::string> names = switched_files();
  // The vector files the compaction wrote: "vectors_<field>.bin.tmp".
  for (const std::string& entry : list_dir(d)) {
    if (!entry.ends_with(kTmp)) continue;
    const std::string name = entry.substr(0, entry.size() - std::string_view(kTmp).size());
    const auto field = storage::vecstore::field_from_file_name(name);
    if (field && storage::vecstore::file_name_for(*field) == name) names.push_back(name);
  }
  for (const auto& name : names) {
    const std::string tmp = join_path(d, name + kTmp);
    if (path_exists(tmp)) rename_path(tmp, join_path(d, name));
  }
  sync_dir(d);
}

bool snapshot::compaction_was_interrupted(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  return parts.dir && path_exists(join_path(*parts.dir, kCommitMarker));
}

void snapshot::finish_interrupted_compaction_log(CoreDB& db, const snapshot::WalCovered& covered) {
  auto& parts = snapshot::PartsAccess::of(db);
  const std::string& d = *parts.dir;
  const std::string log_path = join_path(d, "wal.log");
  const std::string old_path = join_path(d, "wal.old");
  // The frames end here: the rest of the file is the writer's zero tail.
  std::optional<uint64_t> end;
  if (auto* writer = parts.wal.writer()) {
    writer->flush();
    end = writer->logical_end();
  }
  // A log moved aside but not yet replaced is still the current one (only
  // a handle without a writer can be in that state).
  if (!path_exists(log_path) && path_exists(old_path)) rename_path(old_path, log_path);
  if (covered.len >= storage::wal::kHeaderSize && log_prefix_mark(log_path, covered.len) == covered) {
    // Keep the header and whatever was logged after the snapshot was taken.
    File log = File::open_read(log_path);
    const uint64_t size = std::min(end.value_or(UINT64_MAX), log.size());
    std::string rest(storage::wal::kHeaderSize + (size - covered.len), '\0');
    log.pread_exact(rest.data(), storage::wal::kHeaderSize, 0);
    log.pread_exact(rest.data() + storage::wal::kHeaderSize, size - covered.len, covered.len);
    write_atomic(d, "wal.log", rest);
    // The writer's file is no longer the log.
    parts.wal.drop_writer();
  }
  remove_file_if_exists(old_path);
  remove_file_if_exists(join_path(d, kCommitMarker));
  sync_dir(d);
}

void snapshot::finish_unfinished_compaction(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  const std::string& d = *parts.dir;
  if (!parts.unfinished_compaction) {
    if (snapshot::compaction_was_interrupted(db)) {
      throw IoError("`" + join_path(d, kCommitMarker) + "` marks a compaction this handle did not make; open the "
                    "database again to finish it");
    }
    return;
  }
  try {
    snapshot::finish_interrupted_compaction_renames(db);
    for (auto& [field, store] : parts.vector_stores) store.adopt_compacted();
    snapshot::finish_interrupted_compaction_log(db, *parts.unfinished_compaction);
    if (!parts.wal.writer()) {
      storage::wal::WalWriter next =
          storage::wal::WalWriter::open_with_format(join_path(d, "wal.log"), parts.wal.binary());
      next.sync_mode = parts.wal.sync_mode();
      parts.wal.install(std::move(next));
    }
  } catch (const Error& e) {
    throw IoError(std::string("an earlier compaction committed but could not be finished: ") + e.what() +
                  "; compaction is refused until it is (the next open finishes it)");
  }
  parts.unfinished_compaction.reset();
  // The index files were removed at its commit point.
  snapshot::save_index_files(db);
}

namespace {

// Reclaims dead records in memory, and compacts a directory database every
// 64th write once its log is over the threshold.
class AutoCompaction final : public CompactionPolicy {
 public:
  void after_write(CoreDB& db) override;
};

void AutoCompaction::after_write(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  // A COMMIT that fails needs the records its changes replaced.
  if (parts.commit_undo) return;
  if (!parts.dir) {
    // In memory, overwritten and removed records are dropped once they
    // outweigh the live ones, so the cost stays proportional to the writes.
    const uint64_t total = parts.payloads.end();
    if (parts.payloads.kind() == storage::PayloadStore::Kind::Memory && parts.dead_payload_bytes >= kReclaimMinBytes &&
        parts.dead_payload_bytes > total - std::min(total, parts.dead_payload_bytes)) {
      snapshot::reclaim_memory(db);
    }
    return;
  }
  if (parts.autocompact_mode != 2 || parts.wal.sync_deferred() || parts.compacting) return;
  if (++parts.writes_since_check < 64) return;
  parts.writes_since_check = 0;
  if (!parts.dir) return;
  std::optional<uint64_t> size;
  if (auto* writer = parts.wal.writer()) {
    size = writer->logical_end();  // the file also holds the zero tail
  } else {
    try {
      size = file_size(join_path(*parts.dir, "wal.log"));
    } catch (const IoError&) {
      return;
    }
  }
  if (!size || *size <= parts.autocompact_wal_bytes || *size <= parts.autocompact_retry_above) return;
  parts.compacting = true;
  // The mark goes on every way out, or no automatic compaction would run
  // again.
  struct Unmark {
    bool& compacting;
    ~Unmark() { compacting = false; }
  } unmark{parts.compacting};
  std::string failure;
  try {
    db.compact();
    parts.autocompact_retry_above = 0;
    parts.autocompact_failure.clear();
    return;
  } catch (const Error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  // The write that triggered the check has succeeded; a failed compaction
  // leaves the previous files in charge. It is tried again once the log
  // has grown by another threshold, not on every later check. A disk that
  // keeps failing would otherwise go unnoticed while the log grows: each
  // new kind of failure is told once on stderr.
  parts.autocompact_retry_above = *size + parts.autocompact_wal_bytes;
  if (parts.autocompact_failure != failure) {
    parts.autocompact_failure = failure;
    std::fprintf(stderr,
                 "morvane: automatic compaction of `%s` failed: %s; the log keeps growing, and compaction is "
                 "tried again once it has grown by another %llu bytes (or at the next compact()).\n",
                 parts.dir->c_str(), failure.c_str(), static_cast<unsigned long long>(parts.autocompact_wal_bytes));
  }
}

AutoCompaction auto_compaction;

}  // namespace

CompactionPolicy* snapshot::automatic_compaction() { return &auto_compaction; }

void snapshot::rewrite_large_snapshot(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  try {
    // The records the load appended must be on disk before files that point
    // at them.
    parts.payloads.sync();
    core::write_topology_files(db, *parts.dir);
    snapshot::Snapshot snap = snapshot::build_snapshot(db);
    write_atomic(*parts.dir, "snapshot.json", snapshot::snapshot_file_bytes(snap));
  } catch (const Error&) {
    // The open goes on with the state it loaded.
  }
}

}  // namespace morvane

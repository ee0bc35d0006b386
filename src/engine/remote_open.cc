// Opening a compacted database from an object-store prefix, read-only.
//
// Order: manifest, snapshot, block cache and remote payload store, field
// table, graph data (the snapshot's own nodes and edges, or the topology
// files), vector files, declared indexes, saved GIN and search indexes,
// spatial grid, HNSW graphs.
// Of the payload bytes, the open reads only the first (which ties later reads
// to the object it came from), and every block through the topology load
// when "spatial.bin" is absent (each node's summary then comes from its
// payload).
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/crc.h"
#include "common/errors.h"
#include "common/file.h"
#include "core/adopt_stores.h"
#include "core/core_db.h"
#include "core/hnsw_upkeep.h"
#include "core/index_kind.h"
#include "core/spatial_upkeep.h"
#include "core/topology_load.h"
#include "engine/cache.h"
#include "engine/remote.h"
#include "snapshot/snapshot.h"
#include "snapshot/open.h"
#include "snapshot/snapshot_header.h"
#include "snapshot/snapshot_load.h"
#include "storage/mvbin.h"
#include "storage/topology/topology.h"
#include "storage/vecstore.h"

namespace morvane {

namespace {

using engine::manifest::Manifest;
using engine::remote::RemoteSync;
namespace topo = storage::topology;

constexpr std::array<const char*, 3> kFieldTableCopies = {"field_table.bin", "field_table.bin.1",
                                                          "field_table.bin.2"};

// Whether the manifest lists the file with more than its 12-byte header.
bool listed_index_file(const Manifest& m, std::string_view name) {
  return std::any_of(m.segments.begin(), m.segments.end(),
                     [&](const auto& s) { return s.name == name && s.size > 12; });
}

// The first valid copy of the field table. Compaction writes mvbin records,
// whose keys are field ids: without the table nearly every payload would
// read as absent. A copy that does not exist or does not validate gives way
// to the next; when none is valid and one could not be fetched, the open
// fails rather than serve every such payload as missing.
storage::mvbin::FieldTable fetch_field_table(RemoteSync& remote) {
  std::optional<std::string> failure;
  for (const char* name : kFieldTableCopies) {
    try {
      std::optional<std::string> bytes = remote.fetch_optional(name);
      if (!bytes) continue;
      if (auto table = storage::mvbin::FieldTable::from_frame(*bytes)) return std::move(*table);
    } catch (const Error& e) {
      if (!failure) failure = e.what();
    }
  }
  if (failure) throw IoError(*failure);
  return storage::mvbin::FieldTable();
}

// The live vectors of a "vectors_<field>.bin" image (format in
// storage/vecstore.h): the latest record of a node wins, a 0-length record
// drops its vector, and a record running past the end (an interrupted
// append) ends the image.
storage::vecstore::VectorStore vectors_from_image(std::string_view bytes) {
  storage::vecstore::VectorStore store = storage::vecstore::VectorStore::memory();
  size_t pos = 0;
  std::vector<float> v;
  while (bytes.size() - pos >= storage::vecstore::kRecordHeader) {
    uint64_t id;
    uint16_t n;
    std::memcpy(&id, bytes.data() + pos, 8);
    std::memcpy(&n, bytes.data() + pos + 8, 2);
    const size_t body = size_t{n} * 4;
    if (bytes.size() - pos - storage::vecstore::kRecordHeader < body) break;
    if (n == 0) {
      store.remove(id);
    } else {
      v.resize(n);
      std::memcpy(v.data(), bytes.data() + pos + storage::vecstore::kRecordHeader, body);
      store.put(id, v);
    }
    pos += storage::vecstore::kRecordHeader + body;
  }
  return store;
}

// Vectors of a database whose snapshot says they live in per-field files.
// A snapshot that records the files (each with the length of vector records
// it counts on) names them, and each must hold those records: there is no log
// to bring missing ones back, and a k-NN search over the rest would silently
// rank other nodes. Records past that length are later writes, whose log
// stays behind. An older snapshot without the record: every such file the
// manifest lists, under a name this engine writes.
void fetch_vector_files(CoreDB& db, RemoteSync& remote, const Manifest& m,
                        const std::optional<std::vector<snapshot::SnapVectorFile>>& marks) {
  if (marks) {
    for (const auto& v : *marks) {
      auto name = storage::vecstore::file_name_for(v.field);
      if (!name || db.has_vector_store(v.field)) continue;
      std::optional<std::string> bytes;
      try {
        bytes = remote.fetch_optional(*name);
      } catch (const Error& e) {
        throw IoError("fetching " + *name + ": " + e.what());
      }
      const std::optional<uint64_t> size = bytes ? std::optional<uint64_t>(bytes->size()) : std::nullopt;
      const snapshot::WalCovered found = size && *size >= v.mark.len ? snapshot::bytes_prefix_mark(*bytes, v.mark.len)
                                                                     : snapshot::WalCovered{};
      if (auto fault = snapshot::vector_file_fault(*name, v.mark, size, found)) {
        throw IoError(*fault + "; the database was not opened");
      }
      if (!bytes) continue;  // a file that held no record
      core::adopt_vector_store(db, v.field, vectors_from_image(std::string_view(*bytes).substr(0, v.mark.len)));
    }
    return;
  }
  for (const auto& seg : m.segments) {
    auto field = storage::vecstore::field_from_file_name(seg.name);
    if (!field || db.has_vector_store(*field)) continue;
    if (storage::vecstore::file_name_for(*field) != seg.name) continue;
    std::string bytes;
    try {
      bytes = remote.fetch_file(seg.name);
    } catch (const Error& e) {
      throw IoError("fetching " + seg.name + ": " + e.what());
    }
    core::adopt_vector_store(db, *field, vectors_from_image(bytes));
  }
}

// Fetches a saved index file the manifest lists and hands its bytes to the
// loader; false when it is not listed, cannot be fetched or does not load.
bool load_listed_index_file(CoreDB& db, RemoteSync& remote, const Manifest& m, const core::IndexKind& kind) {
  const std::string_view name = kind.file_name();
  if (!listed_index_file(m, name)) return false;
  try {
    return kind.load_bytes(db, remote.fetch_file(name));
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

engine::Database engine::remote::open_remote(RemoteSync& remote, uint64_t cache_budget_bytes,
                                            const std::optional<std::string>& cache_dir) {
  // 1-2: the manifest and the payload file's length.
  std::optional<Manifest> manifest = remote.get_manifest();
  if (!manifest) throw IoError("no manifest found on remote");
  const engine::manifest::Segment* payload_seg = manifest->find("payloads.bin");
  const uint64_t payload_len = payload_seg ? payload_seg->size : 0;

  // 3-5: the snapshot.
  std::string snap_bytes = remote.fetch_file("snapshot.json");
  auto [version, header_len] = snapshot::snapshot_probe(snap_bytes);
  if (header_len && version > snapshot::kSnapshotVersion) {
    throw IoError(snapshot::newer_format_msg("snapshot", version, snapshot::kSnapshotVersion));
  }
  const uint32_t snap_crc = snapshot::snapshot_header_crc(snap_bytes);
  if (snap_crc != 0 && crc32(std::string_view(snap_bytes).substr(header_len)) != snap_crc) {
    throw IoError("snapshot.json: checksum mismatch (the file is damaged)");
  }
  snapshot::Snapshot snap;
  try {
    snap = snapshot::read_snapshot_json(std::string_view(snap_bytes).substr(header_len));
  } catch (const JsonError& e) {
    throw IoError(std::string("parsing snapshot: ") + e.what());
  }
  snap_bytes = std::string();

  // 6: the block cache. With a directory the caller's budget bounds the
  // spill files and RAM keeps its default bound.
  auto cache = engine::cache::BlockCache::create(remote.store, remote.prefix, "payloads.bin", payload_len,
                                                 cache_dir ? cache_budget_bytes : 0);
  // The object's first byte names the object every block must come from: one
  // replaced in the bucket after the open is an error, never read as this.
  cache.pin();
  if (cache_dir) {
    cache.origin = remote.store->location() + "\n" + cache.path + "\n" + std::to_string(manifest->generation) +
                   "\n" + std::to_string(payload_len) + "\n" + cache.etag + "\n";
    cache = engine::cache::BlockCache::with_cache_dir(std::move(cache), join_path(*cache_dir, "payloads"));
  } else {
    cache.ram_budget = cache_budget_bytes;
  }

  // 7: the engine over the remote payload store.
  engine::Database db = engine::create_database();
  storage::PayloadStore store =
      storage::PayloadStore::remote(std::make_unique<engine::cache::BlockCache>(std::move(cache)));
  store.field_table = fetch_field_table(remote);
  core::adopt_payload_store(*db, std::move(store));

  // 8: nodes and edges.
  const bool vector_files = snap.has_vector_files;
  std::optional<std::vector<snapshot::SnapVectorFile>> vector_marks = snap.vector_files;
  if (!snap.topology_in_files) {
    snapshot::load_snapshot_parts(*db, std::move(snap), true);
  } else {
    topo::TopologyBlob blob;
    for (size_t f = 0; f < topo::kFileNames.size(); ++f) {
      const char* name = topo::kFileNames[f];
      try {
        if (f < topo::kRequiredFiles) {
          blob.*topo::kFileMembers[f] = remote.fetch_file(name);
        } else if (auto bytes = remote.fetch_optional(name)) {
          // Only a missing optional file counts as empty: one that failed to
          // arrive would silently drop its contents (edge metadata).
          blob.*topo::kFileMembers[f] = std::move(*bytes);
        }
      } catch (const Error& e) {
        throw IoError(std::string("fetching ") + name + ": " + e.what());
      }
      if (!topo::file_crc_ok(blob.*topo::kFileMembers[f])) {
        throw IoError(std::string("topology: corrupt ") + name + ": checksum mismatch");
      }
    }
    snapshot::load_snapshot_parts(*db, std::move(snap), false);
    try {
      core::load_topology_blob(*db, blob);
    } catch (const Error& e) {
      throw IoError(std::string("loading topology files: ") + e.what());
    }
  }
  // A payload file shorter than its records would serve them cut (the
  // manifest gives its length; the blocks are fetched later).
  snapshot::check_records_within(*db, payload_len, "payloads.bin");
  if (vector_files) fetch_vector_files(*db, remote, *manifest, vector_marks);

  // 9-10: indexes. The declared B-tree and BM25 indexes are built once the
  // nodes are loaded. Saved GIN and search indexes are loaded from memory (no
  // file passes through a shared directory); a kind whose file is not listed,
  // cannot be fetched or does not load is rebuilt from its declarations, and
  // a declared search index the file holds no current record for is built.
  // HNSW graphs are the snapshot's, as a local open of the same files keeps
  // them, so both answer alike; a declared field without one gets one.
  snapshot::build_stale_declared_indexes(*db);
  for (const core::IndexKind* kind : core::index_kinds()) {
    if (!kind->file_name().empty()) kind->complete_load(*db, load_listed_index_file(*db, remote, *manifest, *kind));
  }
  core::rebuild_spatial_grid(*db);
  core::build_missing_hnsw_indexes(*db);
  return db;
}

}  // namespace morvane

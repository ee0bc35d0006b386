// Building a Snapshot from the engine and applying one at open.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/crc.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/json.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/hnsw_upkeep.h"
#include "core/id_lists.h"
#include "core/index_kind.h"
#include "core/text_index_upkeep.h"
#include "snapshot/parts_access.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "snapshot/snapshot_load.h"

namespace morvane {

using snapshot::Snapshot;

snapshot::WalCovered snapshot::file_prefix_mark(const std::string& path, std::optional<uint64_t> len) {
  WalCovered mark;
  auto f = File::open_if_exists(path, File::kRead);
  if (!f) return mark;
  const uint64_t size = f->size();
  mark.len = len.value_or(size);
  if (mark.len > size) return WalCovered{mark.len, 0};
  const uint64_t window = std::min<uint64_t>(mark.len, 65536);
  std::string tail(window, '\0');
  f->pread_exact(tail.data(), window, mark.len - window);
  mark.crc32 = crc32(tail);
  return mark;
}

snapshot::WalCovered snapshot::bytes_prefix_mark(std::string_view bytes, uint64_t len) {
  const uint64_t window = std::min<uint64_t>(len, 65536);
  return WalCovered{len, crc32(bytes.substr(len - window, window))};
}

std::optional<std::string> snapshot::vector_file_fault(const std::string& file, const WalCovered& mark,
                                                       std::optional<uint64_t> size, const WalCovered& found) {
  const std::string want = std::to_string(mark.len) + " bytes of vector records";
  if (!size) {
    if (mark.len == 0) return std::nullopt;
    return "`" + file + "` is missing, but the snapshot counts on its " + want;
  }
  if (*size < mark.len) {
    return "`" + file + "` is damaged: it holds " + std::to_string(*size) + " bytes, but the snapshot counts on its " +
           want;
  }
  if (found != mark) return "`" + file + "` is damaged: its " + want + " differ from those the snapshot counts on";
  return std::nullopt;
}

Snapshot snapshot::build_snapshot(const CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  core::settle_id_lists(db);  // the B-tree entries are read whole below
  Snapshot s;
  s.version = snapshot::kSnapshotVersion;
  // Nodes and edges of a directory database live in the topology files,
  // which both callers write just before building.
  s.is_disk_backed = parts.payloads.is_file();
  s.topology_in_files = s.is_disk_backed;

  bool any_memory = false;
  for (const auto& [field, store] : parts.vector_stores) any_memory = any_memory || !store.is_file();
  s.has_vector_files = !parts.vector_stores.empty() && !any_memory;
  if (any_memory) {
    std::vector<snapshot::SnapVector> list;
    size_t skipped = 0;
    for (const auto& entry : parts.vector_stores) {
      // Named copies, not a structured binding: lambdas may not capture
      // those before C++20 compilers caught up (clang 14 builds the fuzzers).
      const std::string& field = entry.first;
      const auto& store = entry.second;
      store.iter([&](uint64_t id, std::span<const float> v) {
        auto node = parts.nodes.find(id);
        if (node == parts.nodes.end()) return;
        // The record has no text for a non-finite component; writing one
        // would make the whole snapshot unreadable.
        for (float f : v) {
          if (!std::isfinite(f)) {
            ++skipped;
            return;
          }
        }
        list.push_back({node->second.slug, field, std::vector<float>(v.begin(), v.end())});
      });
    }
    if (skipped) {
      std::fprintf(stderr, "morvane: %zu vectors with non-finite components were left out of the snapshot.\n",
                   skipped);
    }
    if (!list.empty()) s.vectors = std::move(list);
  }

  if (!parts.hnsw_indexes.empty()) {
    std::vector<snapshot::SnapHnsw> list;
    list.reserve(parts.hnsw_indexes.size());
    for (const auto& [field, graph] : parts.hnsw_indexes) {
      auto p = parts.hnsw_params.find(field);
      snapshot::SnapHnsw h;
      h.field = field;
      h.version = 1;
      h.m = p != parts.hnsw_params.end() ? p->second.first : 16;
      h.ef_construction = p != parts.hnsw_params.end() ? p->second.second : 200;
      h.graph = graph;
      list.push_back(std::move(h));
    }
    s.hnsw_indexes = std::move(list);
  }

  if (parts.payloads.is_file() && !parts.btree_indexes.empty()) {
    std::vector<snapshot::SnapBtree> list;
    list.reserve(parts.btree_indexes.size());
    for (const auto& [key, index] : parts.btree_indexes)
      list.push_back({key.collection, key.field, index, snapshot::kBtreeKeyVersion});
    s.btree_indexes = std::move(list);
  }

  // Records appended to a vector file after this point come back from the
  // log; the mark lets the next open cut them away before replaying, and
  // refuse a file that lacks what the snapshot counts on. A compaction marks
  // the file it has written, which its commit puts in place.
  for (const auto& [field, store] : parts.vector_stores) {
    if (!store.is_file()) continue;
    if (!s.vector_files) s.vector_files.emplace();
    const auto compacted = store.compacted_end();
    s.vector_files->push_back({field, compacted ? snapshot::file_prefix_mark(store.compacted_path(), *compacted)
                                                : snapshot::file_prefix_mark(store.path(), store.end())});
  }

  std::vector<schema::TableSchema> schema_list;
  schema_list.reserve(parts.schemas.size());
  for (const auto& [name, schema] : parts.schemas) schema_list.push_back(schema);
  s.schemas = std::move(schema_list);
  return s;
}

void snapshot::load_snapshot_parts(CoreDB& db, Snapshot&& s, bool full) {
  auto& parts = snapshot::PartsAccess::of(db);
  if (full) {
    parts.geometry_members_cache.reset();  // the loaded nodes' payloads are looked at on demand
    for (auto& n : s.nodes) {
      const uint64_t id = db.node_id(n.slug);
      if (s.is_disk_backed) {
        if (!n.payload_offset || !n.payload_len) continue;
        NodeData data;
        data.slug = n.slug;
        data.collection = n.collection.value_or("");
        data.payload_offset = *n.payload_offset;
        data.payload_len = *n.payload_len;
        data.spatial_meta = n.spatial_meta;
        // A node listed twice (a damaged or foreign snapshot): the later
        // record replaces the earlier whole, so the earlier one must leave
        // its collection's member list first.
        if (auto old = parts.nodes.find(id); old != parts.nodes.end()) {
          if (!old->second.collection.empty()) {
            const uint64_t old_cid = seahash(old->second.collection);
            auto members = parts.lists.members.find(old_cid);
            if (members != parts.lists.members.end()) remove_id(members->second, id);
            parts.lists.count_member_slug(old_cid, old->second.collection, old->second.slug, -1);
          }
        }
        if (!data.collection.empty()) {
          const uint64_t cid = seahash(data.collection);
          parts.lists.members[cid].push_back(id);
          parts.coll_names.try_emplace(cid, data.collection);
          parts.lists.count_member_slug(cid, data.collection, data.slug, 1);
          parts.lists.forget_own_keys(cid);  // the record loaded tells nothing of its key
        }
        parts.nodes.insert_or_assign(id, std::move(data));
      } else {
        if (!n.payload) continue;
        try {
          std::string text = json::to_string(*n.payload);
          json::Value value = json::parse(text);
          db.put_raw_inner(n.slug, text, std::move(value));
        } catch (const Error&) {
          // A node the write path refuses is left out.
        }
      }
    }
    for (auto& e : s.edges) {
      if (!e.meta) {
        parts.edges.link(db.node_id(e.from), db.node_id(e.to), seahash(e.edge_type), e.edge_type);
        continue;
      }
      try {
        db.link_meta_raw(e.from, e.to, e.edge_type, json::to_string(*e.meta));
      } catch (const Error&) {
      }
    }
  }
  if (s.schemas) {
    for (auto& schema : *s.schemas) {
      std::string name = schema.collection;
      parts.schemas.insert_or_assign(std::move(name), std::move(schema));
    }
  }
  if (!s.has_vector_files && s.vectors) {
    for (auto& v : *s.vectors) {
      auto it = parts.vector_stores.find(v.field);
      if (it == parts.vector_stores.end()) {
        it = parts.vector_stores.emplace(v.field, storage::vecstore::VectorStore::memory()).first;
      }
      try {
        it->second.put(db.node_id(v.slug), v.data);
      } catch (const Error&) {
      }
    }
  }
  if (s.hnsw_indexes) {
    for (auto& h : *s.hnsw_indexes) {
      if (h.version == 1) {
        parts.hnsw_params.insert_or_assign(h.field, std::make_pair(size_t(h.m), size_t(h.ef_construction)));
        parts.hnsw_indexes.insert_or_assign(h.field, std::move(h.graph));
        continue;
      }
      try {
        core::build_hnsw_index(db, h.field, h.m, h.ef_construction);
      } catch (const Error&) {
        // No vectors for the field yet: it stays without a graph.
      }
    }
  }
  parts.snapshot_had_btree = s.btree_indexes.has_value();
  if (s.btree_indexes) {
    for (auto& b : *s.btree_indexes) {
      BtreeId id{b.collection_hash, b.field};
      // Entries of an older key form are rebuilt once the nodes are loaded.
      if (b.key_version != snapshot::kBtreeKeyVersion) parts.stale_btree.push_back(id);
      parts.btree_indexes.insert_or_assign(std::move(id), std::move(b.entries));
    }
  }
  core::refresh_put_kinds(db);
}

void snapshot::build_stale_declared_indexes(CoreDB& db) {
  auto& parts = snapshot::PartsAccess::of(db);
  // Runs once the nodes are loaded (from the record or the topology files),
  // so that a rebuilt index covers them.
  for (const BtreeId& id : std::exchange(parts.stale_btree, {})) {
    if (const auto name = parts.coll_names.find(id.collection); name != parts.coll_names.end()) {
      core::build_field_index(db, name->second, id.field);
    } else {
      parts.btree_indexes.insert_or_assign(id, BtreeIndex());  // a collection without members
    }
  }
  for (const auto& [name, schema] : parts.schemas) {
    for (const auto& field : schema.indexes.range) {
      auto marker = schema.indexes.build_versions.find("btree:" + field);
      bool current = marker != schema.indexes.build_versions.end() && marker->second == 1;
      if (!(current && parts.snapshot_had_btree)) core::build_field_index(db, schema.collection, field);
    }
  }
  StrSet bm25_done;
  StrSet gin_done;
  for (const auto& [name, schema] : parts.schemas) {
    // No file holds a BM25 index: every declared one is built, so that it
    // covers all stored nodes.
    for (const auto& field : schema.indexes.bm25) {
      if (bm25_done.insert(field).second) core::build_bm25_index(db, field);
    }
  }
  for (const auto& [name, schema] : parts.schemas) {
    for (const auto& field : schema.indexes.fulltext) {
      auto marker = schema.indexes.build_versions.find("gin:" + field);
      if (marker != schema.indexes.build_versions.end() && marker->second == 2) continue;
      if (gin_done.insert(field).second) core::build_gin_index(db, field);
    }
  }
}

}  // namespace morvane

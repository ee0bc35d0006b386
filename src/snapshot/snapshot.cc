/*
 * Turns a Snapshot into the JSON text of a snapshot file and back. The write functions append to
 * one shared output string: a record's writer hands the string that key() returns to the writer of
 * a nested value, then ends its own object with finish(). The read functions each pair a table of
 * fields with a switch on the index of the field found, so the table's order and the case numbers
 * must change together. snapshot_file_bytes puts the header in front, while read_snapshot_json
 * takes the text after it.
 */
#include "snapshot/snapshot.h"

#include <cmath>

#include "common/json_record.h"
#include "geo/geometry.h"
#include "common/crc.h"
#include "snapshot/snapshot_header.h"

namespace morvane::snapshot {

namespace {

using json::Field;
using json::Need;
using json::RawValue;

void write_raw_value(std::string& out, const json::Value& v) { json::write(out, v); }

// The tests ask whether a member is present, not what it holds, so a record at offset 0 still gets
// its "payload_offset":0.
void write_node(std::string& out, const SnapNode& n) {
  json::ObjectWriter w(out);
  w.str("slug", n.slug);
  if (n.payload) write_raw_value(w.key("payload"), *n.payload);
  if (n.payload_offset) w.u64("payload_offset", *n.payload_offset);
  if (n.payload_len) w.u64("payload_len", *n.payload_len);
  if (n.collection) w.str("collection", *n.collection);
  if (n.spatial_meta) geo::write_spatial_meta(w.key("spatial_meta"), *n.spatial_meta);
  w.finish();
}

void write_edge(std::string& out, const SnapEdge& e) {
  json::ObjectWriter w(out);
  w.str("from", e.from).str("to", e.to).str("edge_type", e.edge_type);
  if (e.meta) write_raw_value(w.key("meta"), *e.meta);
  w.finish();
}

// The components must be finite, as JSON has no number for NaN or infinity; build_snapshot drops
// vectors that break this before they get here.
void write_vector(std::string& out, const SnapVector& v) {
  json::ObjectWriter w(out);
  w.str("slug", v.slug).str("field", v.field);
  std::string& o = w.key("data");
  o.push_back('[');
  for (size_t i = 0; i < v.data.size(); ++i) {
    // The comma goes before each component but the first, so two components give [a,b] and none
    // gives [].
    if (i) o.push_back(',');
    json::write_f32(o, v.data[i]);
  }
  o.push_back(']');
  w.finish();
}

void write_hnsw(std::string& out, const SnapHnsw& h) {
  json::ObjectWriter w(out);
  w.str("field", h.field).u64("version", h.version).u64("m", h.m).u64("ef_construction", h.ef_construction);
  h.graph.write_json(w.key("graph"));
  w.finish();
}

void write_btree(std::string& out, const SnapBtree& b) {
  json::ObjectWriter w(out);
  w.u64("collection_hash", b.collection_hash).str("field", b.field);
  core::write_entries(w.key("entries"), b.entries);
  w.u64("key_version", b.key_version);
  w.finish();
}

// `one` must append exactly one JSON value and no separator, since the commas are placed here. An
// empty list becomes [], which reads back as a list that is present but empty, not as an absent
// one.
template <typename T, typename F>
void write_list(std::string& out, const std::vector<T>& items, F&& one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    one(out, items[i]);
  }
  out.push_back(']');
}

// ---- reading -----------------------------------------------------------------

template <typename T, typename F>
std::vector<T> read_list(const RawValue& v, F&& one) {
  // The check comes first because size() and items() are used below as the element count and the
  // elements of an array.
  v.expect_array();
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v.items()) out.push_back(one(item));
  return out;
}

SnapNode read_node(const RawValue& v) {
  static constexpr Field kFields[] = {{"slug"},
                                      {"payload", Need::Optional},
                                      {"payload_offset", Need::Optional},
                                      {"payload_len", Need::Optional},
                                      {"collection", Need::Optional},
                                      {"spatial_meta", Need::Optional}};
  SnapNode n;
  json::read_struct(v, "struct SnapNode", kFields, [&](size_t i, const RawValue& f) {
    // A null optional member is left empty, as if it were absent. The slug at index 0 is exempt,
    // so a null there goes on to to_string() and is not quietly skipped.
    if (i != 0 && f.is_null()) return;
    switch (i) {
      case 0: n.slug = f.to_string(); break;
      case 1: n.payload = f.to_value(); break;
      case 2: n.payload_offset = f.to_u64(); break;
      case 3: n.payload_len = f.to_u32(); break;
      case 4: n.collection = f.to_string(); break;
      case 5: n.spatial_meta = geo::read_spatial_meta(f); break;
    }
  });
  return n;
}

SnapEdge read_edge(const RawValue& v) {
  static constexpr Field kFields[] = {{"from"}, {"to"}, {"edge_type"}, {"meta", Need::Optional}};
  SnapEdge e;
  json::read_struct(v, "struct SnapEdge", kFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: e.from = f.to_string(); break;
      case 1: e.to = f.to_string(); break;
      case 2: e.edge_type = f.to_string(); break;
      // A null meta leaves the optional empty, and load_snapshot_parts then links the edge without
      // metadata instead of calling link_meta_raw.
      case 3: if (!f.is_null()) e.meta = f.to_value(); break;
    }
  });
  return e;
}

SnapVector read_vector(const RawValue& v) {
  static constexpr Field kFields[] = {{"slug"}, {"field"}, {"data"}};
  SnapVector out;
  json::read_struct(v, "struct SnapVector", kFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: out.slug = f.to_string(); break;
      case 1: out.field = f.to_string(); break;
      case 2: out.data = read_list<float>(f, [](const RawValue& x) { return x.to_f32(); }); break;
    }
  });
  return out;
}

SnapHnsw read_hnsw(const RawValue& v) {
  // A record without "version" keeps the struct's 0, which makes load_snapshot_parts build the
  // index anew with m and ef_construction; only version 1 has its stored graph taken over. The
  // graph member is required in both cases.
  static constexpr Field kFields[] = {
      {"field"}, {"version", Need::Defaulted}, {"m", Need::Defaulted}, {"ef_construction", Need::Defaulted},
      {"graph"}};
  SnapHnsw h;
  json::read_struct(v, "struct SnapHnsw", kFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: h.field = f.to_string(); break;
      case 1: h.version = f.to_u32(); break;
      case 2: h.m = f.to_u64(); break;
      case 3: h.ef_construction = f.to_u64(); break;
      case 4: h.graph = vector::hnsw::HnswGraph::read_json(f); break;
    }
  });
  return h;
}

SnapBtree read_btree(const RawValue& v) {
  // Without "key_version" the struct's 0 stays. It differs from kBtreeKeyVersion, so the loader
  // puts the index on its stale list to be rebuilt once the nodes are loaded.
  static constexpr Field kFields[] = {{"collection_hash"}, {"field"}, {"entries"}, {"key_version", Need::Defaulted}};
  SnapBtree b;
  json::read_struct(v, "struct SnapBtree", kFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: b.collection_hash = f.to_u64(); break;
      case 1: b.field = f.to_string(); break;
      case 2: b.entries = core::read_entries(f); break;
      case 3: b.key_version = f.to_u32(); break;
    }
  });
  return b;
}

WalCovered read_wal_covered(const RawValue& v) {
  static constexpr Field kFields[] = {{"len"}, {"crc32"}};
  WalCovered w;
  json::read_struct(v, "struct WalCovered", kFields, [&](size_t i, const RawValue& f) {
    // The else stands for index 1 alone; a third entry in the table would also land in crc32
    // unless this becomes a switch.
    if (i == 0) w.len = f.to_u64();
    else w.crc32 = f.to_u32();
  });
  return w;
}

// The JSON record is flat while the struct nests len and crc32 in `mark`; write_vector_file
// flattens them the same way, so both must change together.
SnapVectorFile read_vector_file(const RawValue& v) {
  static constexpr Field kFields[] = {{"field"}, {"len"}, {"crc32"}};
  SnapVectorFile out;
  json::read_struct(v, "struct SnapVectorFile", kFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: out.field = f.to_string(); break;
      case 1: out.mark.len = f.to_u64(); break;
      case 2: out.mark.crc32 = f.to_u32(); break;
    }
  });
  return out;
}

void write_vector_file(std::string& o, const SnapVectorFile& v) {
  json::ObjectWriter w(o);
  w.str("field", v.field).u64("len", v.mark.len).u64("crc32", v.mark.crc32);
  w.finish();
}

}  // namespace

// Nodes and edges are written even when empty, because the reader requires both keys. For the
// optional lists, absent and empty differ: an empty btree_indexes is written as [] and makes the
// loader note that the snapshot had B-tree entries, while an absent one writes no key.
std::string write_snapshot_json(const Snapshot& s) {
  std::string out;
  json::ObjectWriter w(out);
  w.u64("version", s.version)
      .boolean("is_disk_backed", s.is_disk_backed)
      .boolean("has_vector_files", s.has_vector_files)
      .boolean("topology_in_files", s.topology_in_files);
  write_list(w.key("nodes"), s.nodes, write_node);
  write_list(w.key("edges"), s.edges, write_edge);
  if (s.schemas) {
    write_list(w.key("schemas"), *s.schemas, [](std::string& o, const schema::TableSchema& t) { t.serialize(o); });
  }
  if (s.vectors) write_list(w.key("vectors"), *s.vectors, write_vector);
  if (s.hnsw_indexes) write_list(w.key("hnsw_indexes"), *s.hnsw_indexes, write_hnsw);
  if (s.btree_indexes) write_list(w.key("btree_indexes"), *s.btree_indexes, write_btree);
  if (s.wal_covered) {
    // This nested writer appends to the same string as `w`, so it has to finish before `w` writes
    // its next key.
    json::ObjectWriter c(w.key("wal_covered"));
    c.u64("len", s.wal_covered->len).u64("crc32", s.wal_covered->crc32);
    c.finish();
  }
  if (s.vector_files) write_list(w.key("vector_files"), *s.vector_files, write_vector_file);
  w.finish();
  return out;
}

// The text must start at the JSON itself; for a whole file, snapshot_probe gives the number of
// header bytes to skip first.
Snapshot read_snapshot_json(std::string_view text) {
  json::RawDocument doc = json::RawDocument::parse(text);
  static constexpr Field kFields[] = {{"version"},
                                      {"is_disk_backed", Need::Defaulted},
                                      {"has_vector_files", Need::Defaulted},
                                      {"topology_in_files", Need::Defaulted},
                                      {"nodes"},
                                      {"edges"},
                                      {"schemas", Need::Optional},
                                      {"vectors", Need::Optional},
                                      {"hnsw_indexes", Need::Optional},
                                      {"btree_indexes", Need::Optional},
                                      {"gin_indexes", Need::Defaulted},
                                      {"wal_covered", Need::Defaulted},
                                      {"vector_files", Need::Defaulted}};
  Snapshot s;
  json::read_struct(doc.root(), "struct Snapshot", kFields, [&](size_t i, const RawValue& f) {
    // Index 6 is "schemas", the first member that may be null; from there on a null leaves the
    // optional empty. For example, "vectors": null leaves s.vectors without a value, whereas
    // "nodes": null goes on to read_list and its array check. A field inserted before "schemas"
    // must move this bound as well as the case numbers.
    if (i >= 6 && f.is_null()) return;
    switch (i) {
      case 0: s.version = f.to_u32(); break;
      case 1: s.is_disk_backed = f.to_bool(); break;
      case 2: s.has_vector_files = f.to_bool(); break;
      case 3: s.topology_in_files = f.to_bool(); break;
      case 4: s.nodes = read_list<SnapNode>(f, read_node); break;
      case 5: s.edges = read_list<SnapEdge>(f, read_edge); break;
      case 6:
        s.schemas = read_list<schema::TableSchema>(f, [](const RawValue& x) { return schema::TableSchema::deserialize(x); });
        break;
      case 7: s.vectors = read_list<SnapVector>(f, read_vector); break;
      case 8: s.hnsw_indexes = read_list<SnapHnsw>(f, read_hnsw); break;
      case 9: s.btree_indexes = read_list<SnapBtree>(f, read_btree); break;
      case 10: break;  // accepted and discarded
      case 11: s.wal_covered = read_wal_covered(f); break;
      case 12: s.vector_files = read_list<SnapVectorFile>(f, read_vector_file); break;
    }
  });
  return s;
}

std::string snapshot_file_bytes(const Snapshot& s) {
  // The checksum is not known until the text exists, so a header with checksum 0 holds the place
  // for now. The header's version is the constant while the JSON carries s.version; build_snapshot
  // sets both to the same value.
  std::string out = snapshot_header_bytes(kSnapshotVersion);
  out += write_snapshot_json(s);
  // One flipped bit in a member name still parses (the flag then takes its
  // default), so the text carries its own checksum.
  const uint32_t crc = crc32(std::string_view(out).substr(kSnapshotHeaderSize));
  // Both headers are 16 bytes long, so the replacement leaves the JSON text, and with it the
  // checksum just taken, unchanged.
  out.replace(0, kSnapshotHeaderSize, snapshot_header_bytes(kSnapshotVersion, crc));
  return out;
}

}  // namespace morvane::snapshot

// The bodies of the fuzz harnesses. Each <name>_fuzz.cc hands libFuzzer's
// input to one function here, and tests/cpp/fuzz_regression_test.cc replays
// the saved corpus and regression inputs through the same functions, so the
// ordinary test suite checks exactly what the fuzzer checked.
//
// A body feeds the bytes to one reader and then uses what came back the way
// the engine would. The reader's own refusal (a morvane::Error, an absent
// result) is the expected outcome for most inputs; anything else that escapes
// (another exception, a sanitizer report, a failed FUZZ_CHECK) is a finding.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/topology_load.h"
#include "core/wal_glue.h"
#include "engine/database.h"
#include "core/field_key.h"
#include "core/read_view.h"
#include "../cpp/test_parts.h"
#include "geo/geometry.h"
#include "search/bitmap.h"
#include "search/index.h"
#include "search/term_map.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_header.h"
#include "schema/alter_table.h"
#include "snapshot/snapshot_load.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/parser.h"
#include "schema/schema.h"
#include "sql/select/select_stmt.h"
#include "sql/statements/compiled_mutation.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"
#include "storage/topology/topology.h"
#include "storage/wal/entry.h"
#include "storage/wal/log_file.h"
#include "search/disk.h"
#include "text_index/gin.h"
#include "vector/hnsw.h"

// A property a sound reader must keep; its failure is a finding.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace morvane::fuzz {

// Splits an input into parts: a byte, a u32-length-prefixed chunk (clipped to
// what remains), the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(reinterpret_cast<const char*>(data)), n_(size) {}
  uint8_t byte() { return pos_ < n_ ? static_cast<uint8_t>(p_[pos_++]) : 0; }
  std::string_view chunk() {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= uint32_t{byte()} << (8 * i);
    const size_t take = std::min<size_t>(len, n_ - pos_);
    std::string_view out(p_ + pos_, take);
    pos_ += take;
    return out;
  }
  std::string_view rest() {
    std::string_view out(p_ + pos_, n_ - pos_);
    pos_ = n_;
    return out;
  }
  std::string_view all() const { return std::string_view(p_, n_); }

 private:
  const char* p_;
  size_t n_;
  size_t pos_ = 0;
};

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A scratch path private to this process for the readers that take a path
// (in memory when /dev/shm exists: the engine syncs what it writes).
inline std::string scratch_path(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = base && *base ? base : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  return dir + "/morvane-fuzz-" + std::to_string(::getpid()) + "-" + name;
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The engine's invariants (CoreDB::check_invariants), which an open or a
// replay of outside state must keep whatever the state claims.
inline void check_engine(const CoreDB& db,
                         CoreDB::InvariantScope scope = CoreDB::InvariantScope::kWhole) {
  if (const std::optional<std::string> broken = db.check_invariants(scope)) {
    std::fprintf(stderr, "engine invariant broken: %s\n", broken->c_str());
    std::abort();
  }
}

// ---- JSON reader ------------------------------------------------------------------

// json::parse, parse_bytes and RawDocument::parse agree on what they accept and
// on the value; what is written reads back as the same value.
inline int json_body(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> v;
  try {
    v = json::parse(text);
  } catch (const JsonError&) {
  }
  std::optional<json::Value> b;
  try {
    b = json::parse_bytes(std::span<const uint8_t>(data, size));
  } catch (const JsonError&) {
  }
  std::optional<json::Value> raw;
  try {
    json::RawDocument doc = json::RawDocument::parse(text);
    raw = doc.root().to_value();
  } catch (const JsonError&) {
  }
  FUZZ_CHECK(v.has_value() == raw.has_value());
  if (!v) return 0;
  const std::string out = json::to_string(*v);
  json::Value again = json::parse(out);
  FUZZ_CHECK(json::to_string(again) == out);
  FUZZ_CHECK(json::to_string(*raw) == out);
  if (b) FUZZ_CHECK(json::to_string(*b) == out);
  return 0;
}

// ---- Fixed-layout records -----------------------------------------------------------

// The first byte picks the record decoder; the rest is its JSON text.
inline int json_record_body(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t which = in.byte();
  const std::string_view text = in.rest();
  try {
    switch (which % 8) {
      case 0: {
        schema::TableSchema s = schema::TableSchema::from_json(text);
        schema::TableSchema again = schema::TableSchema::from_json(s.to_json());
        FUZZ_CHECK(again.to_json() == s.to_json());
        break;
      }
      case 1: {
        schema::AlterTableOp op = schema::AlterTableOp::from_json(text);
        schema::AlterTableOp again = schema::AlterTableOp::from_json(op.to_json());
        FUZZ_CHECK(again.to_json() == op.to_json());
        break;
      }
      case 2: {
        json::RawDocument doc = json::RawDocument::parse(text);
        core::FieldIndex index = core::read_entries(doc.root());
        std::string out;
        core::write_entries(out, index);
        json::RawDocument again = json::RawDocument::parse(out);
        FUZZ_CHECK(core::read_entries(again.root()).size() == index.size());
        break;
      }
      case 3: {
        json::RawDocument doc = json::RawDocument::parse(text);
        core::FieldKey k = core::FieldKey::deserialize(doc.root());
        json::RawDocument again = json::RawDocument::parse(k.to_json());
        FUZZ_CHECK(core::FieldKey::deserialize(again.root()) == k);
        break;
      }
      case 4: {
        json::RawDocument doc = json::RawDocument::parse(text);
        geo::SpatialMeta m = geo::read_spatial_meta(doc.root());
        (void)geo::spatial_meta_to_string(m);
        (void)geo::read_optional_spatial_meta(doc.root());
        break;
      }
      case 5: {
        json::RawDocument doc = json::RawDocument::parse(text);
        std::vector<schema::TableSchema> all = schema::read_schemas(doc.root());
        for (const schema::TableSchema& s : all) (void)s.to_json();
        break;
      }
      case 6: {
        // The typed getters and the generic record reader.
        json::RawDocument doc = json::RawDocument::parse(text);
        const json::RawValue& r = doc.root();
        static constexpr json::Field kFields[] = {
            {"a"}, {"b", json::Need::Optional}, {"c", json::Need::Defaulted}};
        json::read_struct(r, "struct Probe", kFields, [&](size_t i, const json::RawValue& f) {
          if (i == 0) (void)f.to_u64();
          else if (i == 1) (void)f.to_optional_i64();
          else (void)f.to_f32();
        });
        break;
      }
      default: {
        json::RawDocument doc = json::RawDocument::parse(text);
        static constexpr std::string_view kNames[] = {"Null", "Bool", "Number", "Str"};
        json::VariantRef t = json::read_variant(doc.root(), kNames);
        if (t.index == 0) t.unit();
        else (void)t.payload("newtype").to_string();
        break;
      }
    }
  } catch (const Error&) {
  }
  return 0;
}

// ---- mvbin ----------------------------------------------------------------------------

inline const storage::mvbin::FieldTable& fuzz_field_table() {
  static const storage::mvbin::FieldTable table = [] {
    storage::mvbin::FieldTable t;
    for (const char* name : {"_collection", "_key", "a", "b", "name", "tags", "x", "y"}) t.intern(name);
    return t;
  }();
  return table;
}

// A value decoded, skipped, read as a whole record and member by member.
inline int mvbin_body(const uint8_t* data, size_t size) {
  namespace mv = storage::mvbin;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const mv::FieldTable& table = fuzz_field_table();
  size_t pos = 0;
  std::optional<json::Value> v = mv::dec_value(bytes, pos, table);
  size_t skip_pos = 0;
  const bool skipped = mv::skip_value(bytes, skip_pos);
  if (v) {
    FUZZ_CHECK(pos <= size);
    FUZZ_CHECK(skipped && skip_pos == pos);
    mv::FieldTable t2 = table;
    const std::string rec = mv::encode(*v, t2, size % 2 == 0);
    std::optional<json::Value> back = mv::decode_record(rec, t2);
    FUZZ_CHECK(back && *back == *v);
  }
  // The same bytes as a record (0x02, CRC, value).
  if (mv::record_valid(bytes)) {
    (void)mv::decode_record(bytes, table);
    for (const std::string& name : table.names()) (void)mv::get_field(bytes, name, table);
  }
  // And the value bytes behind a correct header.
  std::string rec(1, static_cast<char>(mv::kRecordKind));
  rec.append(4, '\0');
  rec.append(bytes);
  const uint32_t crc = storage::wal::crc32(std::string_view(rec).substr(mv::kRecordHeader));
  for (int i = 0; i < 4; ++i) rec[1 + i] = static_cast<char>(crc >> (8 * i));
  if (mv::record_valid(rec)) {
    std::optional<json::Value> whole = mv::decode_record(rec, table);
    for (const std::string& name : table.names()) {
      std::optional<json::Value> f = mv::get_field(rec, name, table);
      if (whole && whole->is_object() && f) {
        const json::Value* m = whole->get(name);
        FUZZ_CHECK(m != nullptr && *m == *f);
      }
    }
  }
  return 0;
}

// The field-table frame; an accepted table writes a frame that reads back.
inline int field_table_body(const uint8_t* data, size_t size) {
  namespace mv = storage::mvbin;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<mv::FieldTable> t = mv::FieldTable::from_frame(bytes);
  if (!t) return 0;
  for (const std::string& name : t->names()) FUZZ_CHECK(t->id_of(name).has_value());
  std::optional<mv::FieldTable> again = mv::FieldTable::from_frame(t->to_frame());
  FUZZ_CHECK(again && again->size() == t->size());
  return 0;
}

// ---- Payload records --------------------------------------------------------------------

// A remote "payloads.bin" holding the input, so that every record kind can be
// read from arbitrary bytes.
class BytesCache : public storage::PayloadCache {
 public:
  explicit BytesCache(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::string> get_raw_at(uint64_t offset, uint64_t len) override {
    if (len == 0) return std::string();
    if (offset >= bytes_.size()) return std::nullopt;
    return bytes_.substr(offset, len);
  }

 private:
  std::string bytes_;
};

// The first byte gives the store's field table choice; the rest is one record.
inline int payload_body(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.byte();
  const std::string_view record = in.rest();
  storage::PayloadStore store = storage::PayloadStore::remote(std::make_unique<BytesCache>(std::string(record)));
  if (flags & 1) store.field_table = fuzz_field_table();
  // A remote binary record that fails its checksum is an error, never a
  // document; it reads as nothing here.
  auto checked = [](auto read) -> decltype(read()) {
    try {
      return read();
    } catch (const IoError&) {
      return std::nullopt;
    }
  };
  std::optional<json::Value> v = checked([&] { return store.get(0, record.size()); });
  std::optional<std::string> raw = checked([&] { return store.get_raw(0, record.size()); });
  if (v && !record.empty() && record[0] != storage::kRecordZstd && record[0] != storage::kRecordMvbin) {
    FUZZ_CHECK(raw.has_value());
  }
  (void)checked([&] { return store.get_mvbin_field(0, record.size(), "a"); });
  (void)checked([&] { return store.get_mvbin_field(0, record.size(), "_key"); });
  // A location past the end or straddling it.
  (void)checked([&] { return store.get(record.size() / 2, record.size()); });
  (void)checked([&] { return store.get_raw(UINT64_MAX - 1, 4); });
  return 0;
}

// ---- Write-ahead log -------------------------------------------------------------------------

// One entry payload, binary when the first byte is odd; a decoded entry
// encodes to bytes that decode to the same entry.
inline int wal_entry_body(const uint8_t* data, size_t size) {
  namespace wal = storage::wal;
  Input in(data, size);
  const bool binary = in.byte() & 1;
  const std::string_view bytes = in.rest();
  std::optional<wal::WalEntry> e;
  try {
    e = wal::decode_entry(bytes, binary);
  } catch (const Error&) {
  }
  if (binary) {
    std::optional<wal::WalEntry> b = wal::binary_decode(bytes);
    FUZZ_CHECK(b.has_value() == e.has_value());
  }
  if (!e) return 0;
  (void)wal::is_node_changing(*e);
  // The log refuses to write what it could not read back (a non-finite
  // vector component, an oversized entry); the rest must round-trip.
  try {
    wal::check_entry(*e);
  } catch (const wal::EntryRefused&) {
    return 0;
  }
  for (bool form : {false, true}) {
    const std::string enc = wal::encode_entry(*e, form);
    wal::WalEntry back = wal::decode_entry(enc, form);
    if (std::holds_alternative<wal::Unknown>(*e)) continue;
    FUZZ_CHECK(back == *e);
  }
  return 0;
}

// A whole "wal.log": read frame by frame and applied to an in-memory engine,
// as the replay at open does.
inline int wal_replay_body(const uint8_t* data, size_t size) {
  namespace wal = storage::wal;
  const std::string path = scratch_path("wal.log");
  write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    std::unique_ptr<CoreDB> db = CoreDB::create(engine::hooks());
    parts_of(*db).wal.set_replaying(true);
    wal::WalReader reader = wal::WalReader::open(path);
    const uint64_t start = reader.start();
    wal::ReplayEnd end = std::move(reader).replay_all([&](wal::WalEntry&& e, uint64_t offset) {
      FUZZ_CHECK(offset >= start && offset < size);
      core::replay(*db, std::move(e));
    });
    FUZZ_CHECK(end.good_end <= size);
    parts_of(*db).wal.set_replaying(false);
    check_engine(*db);
    for (uint64_t id : core::ReadView(*db).all_hashes()) (void)db->get_payload(id);
  } catch (const Error&) {
  }
  ::unlink(path.c_str());
  return 0;
}

// A directory holding only the crafted "wal.log", opened by the engine: the
// replay loop at open with its transaction groups, the cut of a bad tail and
// the log writer's reopening of whatever is left.
inline int open_wal_body(const uint8_t* data, size_t size) {
  const std::string dir = scratch_path("db");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_file(dir + "/wal.log", std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    std::unique_ptr<CoreDB> db = CoreDB::open(dir, engine::hooks());
    check_engine(*db);
    for (uint64_t id : core::ReadView(*db).all_hashes()) (void)db->get_payload(id);
  } catch (const Error&) {
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// ---- Topology segment files ---------------------------------------------------------------------

// Nine u32-length-prefixed chunks, the files in blob order.
inline storage::topology::TopologyBlob topology_blob_of(const uint8_t* data, size_t size) {
  Input in(data, size);
  storage::topology::TopologyBlob blob;
  for (auto member : storage::topology::kFileMembers) blob.*member = std::string(in.chunk());
  return blob;
}

// The view over the six required files, every node and block read through it.
inline int topology_view_body(const uint8_t* data, size_t size) {
  namespace topo = storage::topology;
  const topo::TopologyBlob blob = topology_blob_of(data, size);
  auto made = topo::TopologyView::from_slices(blob.nodes, blob.adj_fwd, blob.adj_rev, blob.idx, blob.slugs,
                                              blob.dict);
  (void)topo::check_header(blob.spatial, topo::kMagicSpatial);
  (void)topo::check_header(blob.edgemeta, topo::kMagicEdgeMeta);
  (void)topo::check_header(blob.collections, topo::kMagicCollections);
  if (blob.edgemeta.size() >= 24) {
    const uint64_t count = topo::load_u64(blob.edgemeta, 16);
    for (uint64_t i = 0; i < std::min<uint64_t>(count, 4096); ++i) (void)topo::table_entry(blob.edgemeta, count, i);
  }
  (void)topo::read_string_table(blob.dict, 16);
  auto* view = std::get_if<topo::TopologyView>(&made);
  if (!view) return 0;
  // Every node below node_count has its record and its offset entries.
  const uint64_t n = std::min<uint64_t>(view->node_count, 1u << 16);
  std::vector<topo::EdgeRec> out;
  for (uint64_t i = 0; i < n; ++i) {
    FUZZ_CHECK(view->node_record(i).has_value());
    (void)topo::slug_in(view->slugs, view->node_count, i);
    const bool fwd_ok = view->check_block(view->adj_fwd, i);
    const bool fwd_dec = view->decode_block(view->adj_fwd, i, out);
    if (fwd_dec) FUZZ_CHECK(fwd_ok);
    (void)view->edges_of(view->adj_rev, i);
    (void)view->check_block(view->adj_rev, i);
  }
  FUZZ_CHECK(!view->node_record(view->node_count).has_value());
  return 0;
}

// The engine's loader over all nine files.
inline int topology_load_body(const uint8_t* data, size_t size) {
  const storage::topology::TopologyBlob blob = topology_blob_of(data, size);
  std::unique_ptr<CoreDB> db = CoreDB::create(engine::hooks());
  try {
    core::load_topology_blob(*db, blob);
  } catch (const Error&) {
    return 0;
  }
  for (uint64_t id : core::ReadView(*db).all_hashes()) {
    (void)db->node_data(id);
    if (const auto* fwd = core::ReadView(*db).fwd_edges(id)) {
      for (const auto& e : *fwd) (void)core::ReadView(*db).edge_all_attrs(e);
    }
    (void)core::ReadView(*db).rev_edges(id);
  }
  (void)db->collection_names();
  (void)db->edge_count();
  check_engine(*db, CoreDB::InvariantScope::kEntriesOnly);  // the records are not loaded: see snapshot_body
  return 0;
}

// ---- "gin.bin" ------------------------------------------------------------------------------------

inline int gin_body(const uint8_t* data, size_t size) {
  namespace gin = text_index::gin;
  std::optional<gin::GinRegistry> reg = gin::read_gin_registry(std::span<const uint8_t>(data, size));
  if (!reg) return 0;
  for (const auto& [field, index] : *reg) {
    FUZZ_CHECK(index.doc_ids().size() <= size);
    for (const char* pattern : {"%abc%", "%", "a_c%", "%xyz"}) (void)index.ilike(pattern, 16);
  }
  // What was read writes an image that reads back to the same indexes.
  gin::StringSink sink;
  gin::write_gin_registry(sink, *reg);
  std::optional<gin::GinRegistry> again = gin::read_gin_registry(as_bytes(sink.bytes()));
  FUZZ_CHECK(again && again->size() == reg->size());
  return 0;
}

// ---- "search.bin" ---------------------------------------------------------------------------------

inline int search_bin_body(const uint8_t* data, size_t size) {
  namespace disk = search::disk;
  std::optional<disk::SearchRegistry> reg = disk::read_search_registry(std::span<const uint8_t>(data, size));
  if (!reg) return 0;
  for (const auto& [name, index] : *reg) {
    FUZZ_CHECK(index.doc_ids.size() <= size && index.field_lens.size() == index.doc_ids.size());
    FUZZ_CHECK(index.doc_count == index.doc_ids.size());
    for (const char* query : {"alpha", "alpah beta", "hello world"}) {
      (void)index.search(query);
      for (uint32_t ord = 0; ord < std::min<uint32_t>(index.doc_count, 3); ++ord) (void)index.score(query, ord);
    }
  }
  // What was read writes an image that reads back and writes the same bytes.
  StringSink first;
  disk::write_search_registry(first, *reg);
  std::optional<disk::SearchRegistry> again = disk::read_search_registry(as_bytes(first.bytes()));
  FUZZ_CHECK(again && again->size() == reg->size());
  StringSink second;
  disk::write_search_registry(second, *again);
  FUZZ_CHECK(second.bytes() == first.bytes());
  return 0;
}

// ---- Term map and bitmaps ------------------------------------------------------------------------

// First byte: edit distance; then a u32-prefixed query term; the rest is the
// image. Opens it, looks the term up, walks it with the automaton, lists it.
inline int term_map_body(const uint8_t* data, size_t size) {
  namespace tm = search::term_map;
  Input in(data, size);
  const uint32_t edits = in.byte() % 3;
  const std::string_view term = in.chunk();
  const std::string_view image_bytes = in.rest();
  // A copy of exactly the image's size, so that any read past it is caught.
  std::vector<uint8_t> image(image_bytes.begin(), image_bytes.end());
  const std::optional<uint64_t> hit = tm::lookup(image, term);
  std::optional<tm::TermMap> map = tm::TermMap::open(image);
  if (!map) {
    FUZZ_CHECK(!hit);
    return 0;
  }
  FUZZ_CHECK(map->get(term) == hit);
  size_t listed = 0;
  map->for_each([&](std::string_view, uint64_t) { ++listed; });
  if (auto automaton = tm::LevenshteinAutomaton::build(term, edits)) {
    map->search(*automaton, [&](std::string_view key, uint64_t) { FUZZ_CHECK(key.size() <= automaton->max_key_bytes()); });
  }
  return 0;
}

// A portable bitmap alone, and a search index whose record blob is the input
// behind a small sound term map.
inline int bitmap_body(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  std::optional<size_t> len = search::Bitmap::portable_length(bytes);
  std::optional<search::Bitmap> whole = search::Bitmap::deserialize_portable(bytes);
  if (whole) {
    FUZZ_CHECK(len && *len == size);
    std::string out;
    whole->serialize_portable(&out);
    std::optional<search::Bitmap> again = search::Bitmap::deserialize_portable(as_bytes(out));
    FUZZ_CHECK(again && *again == *whole);
    (void)whole->cardinality();
  }
  if (len) {
    FUZZ_CHECK(*len <= size);
    FUZZ_CHECK(search::Bitmap::deserialize_portable(bytes.first(*len)).has_value());
  }
  // Records at offsets 0, 4 and 8 of the blob.
  static const std::vector<uint8_t> kImage = [] {
    const std::pair<std::string, uint64_t> keys[] = {{"alpha", 0}, {"alphb", 4}, {"beta", 8}, {"gamma", 1u << 20}};
    return search::term_map::build_image(keys);
  }();
  search::index::SearchIndex index;
  index.term_map = kImage;
  index.bitmaps.assign(data, data + size);
  for (const char* t : {"alpha", "alphb", "beta", "gamma", "delta"}) (void)index.get_bitmap(t);
  (void)index.search_fuzzy_with_terms("alphx", 1);
  return 0;
}

// ---- "snapshot.json" ------------------------------------------------------------------------------

// A whole file (header probe, then the record); what is read writes a record
// that reads back the same, and loads into an engine.
inline int snapshot_body(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto [version, header] = snapshot::snapshot_probe(bytes.substr(0, snapshot::kSnapshotHeaderSize));
  if (version > snapshot::kSnapshotVersion) return 0;
  std::optional<snapshot::Snapshot> s;
  try {
    s = snapshot::read_snapshot_json(bytes.substr(std::min(header, size)));
  } catch (const Error&) {
    return 0;
  }
  // The engine never writes a vector with a non-finite component (its
  // record has no text for one); one read as such (a number beyond the f32
  // range) is left out as compaction leaves it out.
  if (s->vectors) {
    std::erase_if(*s->vectors, [](const snapshot::SnapVector& v) {
      return !std::all_of(v.data.begin(), v.data.end(), [](float f) { return std::isfinite(f); });
    });
  }
  const std::string out = snapshot::write_snapshot_json(*s);
  snapshot::Snapshot again = snapshot::read_snapshot_json(out);
  FUZZ_CHECK(snapshot::write_snapshot_json(again) == out);
  std::unique_ptr<CoreDB> db = CoreDB::create(engine::hooks());
  try {
    snapshot::load_snapshot_parts(*db, std::move(again), true);
  } catch (const Error&) {
    return 0;
  }
  // The nodes' records live in the payload file, which an open loads beside
  // this one: the entries, member lists and counts are checked here, the ties
  // of each node to its record by the open and replay bodies.
  check_engine(*db, CoreDB::InvariantScope::kEntriesOnly);
  return 0;
}

// ---- HNSW graph JSON ---------------------------------------------------------------------------------

// Vectors derived from the id, so that any id a graph names has one.
class IdVectors : public vector::access::VectorAccess {
 public:
  std::optional<std::span<const float>> get(uint64_t id, std::vector<float>& scratch) const override {
    if (id % 7 == 6) return std::nullopt;
    scratch.assign({static_cast<float>(id % 13), static_cast<float>(id % 5), 1.0f});
    return std::span<const float>(scratch);
  }
};

inline int hnsw_json_body(const uint8_t* data, size_t size) {
  namespace hn = vector::hnsw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<hn::HnswGraph> g;
  try {
    g = hn::HnswGraph::from_json(text);
  } catch (const Error&) {
    return 0;
  }
  const std::string out = g->to_json();
  FUZZ_CHECK(hn::HnswGraph::from_json(out) == *g);
  // A loaded graph must serve searches and writes, whatever its links name.
  IdVectors vecs;
  const float q[3] = {1, 2, 1};
  (void)g->search(q, vecs, 5, 16);
  g->insert_node(12345, vecs, 16);
  (void)g->search(q, vecs, 5, 16);
  if (auto ep = g->entry_point()) g->remove(ep->first, vecs);
  (void)g->search(q, vecs, 3, 8);
  return 0;
}

// ---- SQL statements -----------------------------------------------------------------------------------------

// A statement text. The lexer ends every list with one Eof; the statement
// parser either compiles the text or refuses it with an SqlError; a compiled
// schema or schema change survives its log form, a compiled row is a JSON
// object, and a row selection that can be stored reads back. The cursor readers shared
// with the query parser run over the same tokens and never leave the list.
inline int sql_body(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<sql::Tok> toks;
  try {
    toks = sql::tokenize(text);
  } catch (const sql::SqlError&) {
    return 0;
  }
  FUZZ_CHECK(!toks.empty() && toks.back().kind == sql::TokKind::Eof);
  FUZZ_CHECK(std::count_if(toks.begin(), toks.end(), [](const sql::Tok& t) { return t.kind == sql::TokKind::Eof; }) == 1);
  for (const sql::Tok& t : toks) FUZZ_CHECK(!sql::debug_text(t).empty());
  // The parser below lexes again; one token list at a time stays live.
  const size_t token_count = toks.size();
  std::vector<sql::Tok>().swap(toks);

  json::Object obj;
  obj.set("k", json::Value("v"));
  const std::vector<json::Value> params = {json::Value("ns"), json::Value(uint64_t{5}), json::Value(std::move(obj)),
                                           json::Value(json::Array{json::Value(1.5)})};
  std::optional<sql::CompiledMutation> m;
  try {
    m = sql::parse_mutation_inner(text, params);
  } catch (const sql::SqlError&) {
  }
  if (m) {
    if (const auto* ct = std::get_if<sql::CompiledMutation::CreateTable>(&m->v)) {
      FUZZ_CHECK(ct->table == ct->schema.collection);
      FUZZ_CHECK(schema::TableSchema::from_json(ct->schema.to_json()) == ct->schema);
    }
    if (const auto* at = std::get_if<sql::CompiledMutation::AlterTable>(&m->v)) {
      FUZZ_CHECK(schema::AlterTableOp::from_json(at->op.to_json()) == at->op);
    }
    if (const auto* one = std::get_if<sql::CompiledMutation::InsertOne>(&m->v)) {
      FUZZ_CHECK(json::parse(one->payload_json).is_object());
    }
    if (const auto* many = std::get_if<sql::CompiledMutation::InsertMany>(&m->v)) {
      FUZZ_CHECK(many->rows.size() >= 2);
      for (const auto& row : many->rows) FUZZ_CHECK(json::parse(row.payload_json).is_object());
    }
    const std::vector<query::Step>* selection = nullptr;
    if (const auto* u = std::get_if<sql::CompiledMutation::Update>(&m->v)) selection = &u->steps;
    if (const auto* d = std::get_if<sql::CompiledMutation::Delete>(&m->v)) selection = &d->steps;
    if (const auto* mi = std::get_if<sql::CompiledMutation::MatchInsert>(&m->v)) selection = &mi->steps;
    if (selection) {
      std::string stored;
      if (query::serialize_plan(*selection, stored)) FUZZ_CHECK(query::deserialize_plan(stored) == *selection);
    }
    FUZZ_CHECK(sql::parse_mutation_inner(text, params) == *m);
  }

  // The read entry: a refusal, or a plan that is deterministic and whose
  // stored form reads back.
  std::optional<sql::MatchOrAgg> read;
  try {
    read = sql::parse_match_or_agg_inner(text, params);
  } catch (const sql::SqlError&) {
  }
  if (read && std::holds_alternative<sql::MatchOrAgg::Plan>(read->v)) {
    const auto& plan = std::get<sql::MatchOrAgg::Plan>(read->v).steps;
    FUZZ_CHECK(!plan.empty());
    std::string stored;
    if (query::serialize_plan(plan, stored)) FUZZ_CHECK(query::deserialize_plan(stored) == plan);
    FUZZ_CHECK(std::get<sql::MatchOrAgg::Plan>(sql::parse_match_or_agg_inner(text, params).v).steps == plan);
  } else if (read) {
    // Graph-shaped forms: the same text gives the same record.
    const sql::MatchOrAgg again = sql::parse_match_or_agg_inner(text, params);
    FUZZ_CHECK(again.v.index() == read->v.index());
    if (const auto* m = std::get_if<sql::MatchOrAgg::MatchAgg>(&read->v)) {
      FUZZ_CHECK(std::get<sql::MatchOrAgg::MatchAgg>(again.v).stmt == m->stmt);
    } else if (const auto* u = std::get_if<sql::MatchOrAgg::MatchAggUnion>(&read->v)) {
      FUZZ_CHECK(std::get<sql::MatchOrAgg::MatchAggUnion>(again.v).stmts == u->stmts);
    } else if (const auto* sp = std::get_if<sql::MatchOrAgg::ShortestSelect>(&read->v)) {
      FUZZ_CHECK(std::get<sql::MatchOrAgg::ShortestSelect>(again.v).stmt == sp->stmt);
    } else {
      FUZZ_CHECK(std::get<sql::MatchOrAgg::MultiFrom>(again.v).stmt == std::get<sql::MatchOrAgg::MultiFrom>(read->v).stmt);
    }
  }

  // Each shared reader from every starting token.
  using Reader = void (*)(sql::Parser&);
  const Reader readers[] = {
      [](sql::Parser& p) { p.parse_value(); },          [](sql::Parser& p) { p.parse_type(); },
      [](sql::Parser& p) { p.parse_f32_array(); },      [](sql::Parser& p) { p.parse_match_node(); },
      [](sql::Parser& p) { p.parse_match_conditions(); }, [](sql::Parser& p) { p.expect_usize(); },
      [](sql::Parser& p) { p.parse_conditions(); },     [](sql::Parser& p) {
        static const sql::SelectStmt list = [] {
          sql::SelectStmt s;
          s.fields = {"a", "__AS__n\x01b"};
          s.items = {{false, 0}, {false, 1}};
          return s;
        }();
        p.parse_order_by(list);
      },
      [](sql::Parser& p) { p.parse_field_or_bm25(); },  [](sql::Parser& p) { p.parse_cmp_op(); },
      [](sql::Parser& p) { p.parse_score_expr(); },     [](sql::Parser& p) { p.parse_f32_array_or_param(); },
      [](sql::Parser& p) { p.parse_point_literal(); },  [](sql::Parser& p) { p.parse_polygon_with_keyword(); },
      [](sql::Parser& p) { p.parse_with_output_list(); },
      [](sql::Parser& p) { p.parse_match_start_with_inline_where(); },
      [](sql::Parser& p) { p.parse_insert_node(); },    [](sql::Parser& p) { p.parse_insert_edge(); },
      [](sql::Parser& p) { p.parse_update(); },         [](sql::Parser& p) { p.parse_delete_node(); },
      [](sql::Parser& p) { p.parse_delete_edge(); },    [](sql::Parser& p) { p.parse_match_insert(); },
  };
  sql::Parser p(sql::tokenize(text), params);
  FUZZ_CHECK(p.tokens.size() == token_count);
  const size_t starts = std::min<size_t>(token_count, 64);
  for (const Reader read : readers) {
    for (size_t start = 0; start < starts; ++start) {
      p.pos = start;
      try {
        read(p);
      } catch (const sql::SqlError&) {
      }
      FUZZ_CHECK(p.pos < p.tokens.size());
    }
  }
  return 0;
}

// ---- The table of harnesses -----------------------------------------------------------------------------

struct Harness {
  const char* name;
  int (*body)(const uint8_t*, size_t);
};

inline constexpr Harness kHarnesses[] = {
    {"json", json_body},
    {"json_record", json_record_body},
    {"mvbin", mvbin_body},
    {"field_table", field_table_body},
    {"payload", payload_body},
    {"wal_entry", wal_entry_body},
    {"wal_replay", wal_replay_body},
    {"open_wal", open_wal_body},
    {"topology_view", topology_view_body},
    {"topology_load", topology_load_body},
    {"gin", gin_body},
    {"search_bin", search_bin_body},
    {"term_map", term_map_body},
    {"bitmap", bitmap_body},
    {"hnsw_json", hnsw_json_body},
    {"snapshot", snapshot_body},
    {"sql", sql_body},
};

}  // namespace morvane::fuzz

#include "core/read_view.h"

#include <algorithm>
#include <bit>

#include "common/interrupt.h"
#include "common/json_splice.h"
#include "core/core_db.h"
#include "core/hnsw_upkeep.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"
#include "storage/mvbin.h"
#include "storage/zstd_util.h"

namespace morvane::core {

ReadView::ReadView(const CoreDB& db)
    : db_(&db),
      nodes_(&db.nodes),
      node_hash_(db.node_hash),
      payloads_(&db.payloads),
      coll_names_(&db.coll_names),
      foreign_slugs_(&db.lists.foreign_slugs),
      schemas_(&db.schemas),
      edges_(&db.edges),
      vector_stores_(&db.vector_stores),
      hnsw_indexes_(&db.hnsw_indexes),
      bm25_indexes_(&db.bm25_indexes),
      search_indexes_(&db.search_indexes),
      gist_indexes_(&db.gist_indexes),
      roads_off_(&db.roads_off),
      roads_taken_(&db.roads_taken),
      roads_inexact_(&db.roads_inexact) {}

std::optional<json::Value> ReadView::get_payload(uint64_t id) const { return db_->get_payload(id); }

std::optional<json::Value> ReadView::stored_value(const NodeData& node) const { return db_->stored_value(node); }

const schema::TableSchema* ReadView::table_schema(std::string_view collection) const {
  return db_->table_schema(collection);
}

std::optional<std::string> ReadView::binary_record_text(std::string_view record) const {
  return storage::mvbin::decode_record_text(record, payloads_->field_table);
}

void ReadView::for_each_node(absl::FunctionRef<void(uint64_t id, const NodeData& node)> fn) const {
  for (const auto& [id, node] : *nodes_) fn(id, node);
}

void ReadView::for_each_collection(absl::FunctionRef<void(uint64_t cid, const std::string& name)> fn) const {
  for (const auto& [cid, name] : *coll_names_) fn(cid, name);
}

void ReadView::for_each_table_schema(
    absl::FunctionRef<void(const std::string& collection, const schema::TableSchema& table)> fn) const {
  for (const auto& [name, table] : *schemas_) fn(name, table);
}

const std::string* ReadView::edge_type_name(uint64_t type) const {
  const auto it = edges_->type_names.find(type);
  return it == edges_->type_names.end() ? nullptr : &it->second;
}

const storage::vecstore::VectorStore* ReadView::vector_store(std::string_view field) const {
  const auto it = vector_stores_->find(field);
  return it == vector_stores_->end() ? nullptr : &it->second;
}

const vector::hnsw::HnswGraph* ReadView::hnsw_index(std::string_view field) const {
  const auto it = hnsw_indexes_->find(field);
  return it == hnsw_indexes_->end() ? nullptr : &it->second;
}

bool ReadView::has_vector_stores() const { return !vector_stores_->empty(); }

bool ReadView::has_hnsw_indexes() const { return !hnsw_indexes_->empty(); }

void ReadView::for_each_vector_store(
    absl::FunctionRef<void(const std::string& field, const storage::vecstore::VectorStore& store)> fn) const {
  for (const auto& [field, store] : *vector_stores_) fn(field, store);
}

const bm25::index::Bm25Index* ReadView::bm25_index(std::string_view field) const {
  const auto it = bm25_indexes_->find(absl::string_view(field.data(), field.size()));
  return it == bm25_indexes_->end() ? nullptr : &it->second;
}

const text_index::gist::GiSTIndex* ReadView::gist_index(std::string_view field) const {
  const auto it = gist_indexes_->find(absl::string_view(field.data(), field.size()));
  return it == gist_indexes_->end() ? nullptr : &it->second;
}

const search::index::SearchIndex* ReadView::search_index(std::string_view collection) const {
  const auto it = search_indexes_->find(absl::string_view(collection.data(), collection.size()));
  return it == search_indexes_->end() ? nullptr : &it->second;
}

void ReadView::for_each_gist_index(
    absl::FunctionRef<void(const std::string& path, const text_index::gist::GiSTIndex& index)> fn) const {
  for (const auto& [path, index] : *gist_indexes_) fn(path, index);
}

bool ReadView::has_search_indexes() const { return !search_indexes_->empty(); }

void ReadView::for_each_search_index(
    absl::FunctionRef<void(const std::string& collection, const search::index::SearchIndex& index)> fn) const {
  for (const auto& [name, index] : *search_indexes_) fn(name, index);
}

absl::flat_hash_map<uint64_t, std::string> ReadView::read_raw_payloads_batched(std::span<const uint64_t> ids) const {
  return db_->read_raw_payloads_batched(ids);
}

const std::string* ReadView::collection_name(uint64_t cid) const { return db_->collection_name(cid); }

const std::vector<uint64_t>* ReadView::collection_members(uint64_t cid) const {
  return db_->collection_members(cid);
}

bool ReadView::has_own_key_members(uint64_t cid) const { return !db_->own_key_members(cid).empty(); }

void ReadView::own_key_ids(uint64_t cid, std::vector<uint64_t>& out) const {
  const absl::flat_hash_set<uint64_t>& own = db_->own_key_members(cid);
  out.insert(out.end(), own.begin(), own.end());
}

const BtreeIndex* ReadView::field_index(uint64_t cid, std::string_view field) const {
  return db_->field_index(cid, field);
}

const ValueProbe* ReadView::value_probe(uint64_t cid, std::string_view field, const BtreeIndex& index) const {
  return db_->value_probe(cid, field, index);
}


std::optional<json::Value> ReadView::edge_meta(const storage::edgestore::AdjEntry& e) const {
  return db_->edge_meta(e);
}

std::optional<size_t> ReadView::vector_dimension(std::string_view field) const {
  return db_->vector_dimension(field);
}

std::vector<std::string> ReadView::vector_fields_of(std::string_view collection) const {
  return db_->vector_fields_of(collection);
}

schema::HnswParams ReadView::hnsw_params_of(std::string_view field, std::string_view collection) const {
  return core::hnsw_params_of(*db_, field, collection);
}

bool ReadView::has_gin_index(std::string_view field) const { return core::has_gin_index(*db_, field); }

std::vector<uint64_t> ReadView::gin_ilike(std::string_view field, std::string_view pattern,
                                          std::optional<size_t> limit) const {
  return core::gin_ilike(*db_, field, pattern, limit);
}

std::optional<std::vector<uint64_t>> ReadView::text_index_candidates_with_limit(std::string_view field,
                                                                                std::string_view pattern,
                                                                                std::optional<size_t> limit) const {
  return core::text_index_candidates_with_limit(*db_, field, pattern, limit);
}

const geo::SpatialGrid* ReadView::spatial_grid() const {
  return db_->spatial_grid ? &*db_->spatial_grid : nullptr;
}

const GeometryMembers& ReadView::geometry_members() const { return core::geometry_members(*db_); }

bool ReadView::summaries_are_of(const std::string& member) const { return core::summaries_are_of(*db_, member); }

std::vector<uint64_t> ReadView::all_hashes() const {
  std::vector<uint64_t> out;
  out.reserve(db_->nodes.size());
  for (const auto& [id, node] : db_->nodes) out.push_back(id);
  // The map's own order differs from process to process: reads over every
  // node walk them by id, the same in every process and after a reopen.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::pair<std::string, std::string>> ReadView::get_payload_head_tail(uint64_t id, size_t h,
                                                                                 size_t t) const {
  const NodeData* node = node_data(id);
  if (!node) return std::nullopt;
  uint64_t len = node->payload_len;
  uint64_t hh = std::min<uint64_t>(h, len), tt = std::min<uint64_t>(t, len);
  if (hh + tt < len) {
    auto head = db_->payloads.get_raw_at(node->payload_offset, hh);
    auto tail = db_->payloads.get_raw_at(node->payload_offset + len - tt, tt);
    if (!head || !tail) return std::nullopt;
    return std::make_pair(std::move(*head), std::move(*tail));
  }
  auto whole = db_->payloads.get_raw(node->payload_offset, node->payload_len);
  if (!whole) return std::nullopt;
  std::string copy = *whole;
  return std::make_pair(std::move(*whole), std::move(copy));
}

std::optional<json::Value> ReadView::extract_stored_field(std::string_view record, std::string_view field) const {
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordZstd) {
    auto text = storage::zstd_decompress_capped(record.substr(1), storage::kDecompressCap);
    if (!text) return std::nullopt;
    return json::extract_field_by_search(*text, field);
  }
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordMvbin) {
    return storage::mvbin::get_field(record, field, db_->payloads.field_table);
  }
  return json::extract_field_by_search(record, field);
}

std::map<std::string, json::Value> ReadView::extract_stored_fields(std::string_view record,
                                                                 std::span<const std::string> fields) const {
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordZstd) {
    auto text = storage::zstd_decompress_capped(record.substr(1), storage::kDecompressCap);
    if (!text) return {};
    return json::extract_fields_by_search(*text, fields);
  }
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordMvbin) {
    std::map<std::string, json::Value> out;
    for (const auto& name : fields) {
      if (auto v = storage::mvbin::get_field(record, name, db_->payloads.field_table)) out.insert_or_assign(name, std::move(*v));
    }
    return out;
  }
  return json::extract_fields_by_search(record, fields);
}

namespace {

// Sets the place in `list` of each of `ids` that is listed there (the others
// keep kNoPlace) by one read of the list that stops once every id is placed;
// returns how many members it read. A bitmap of 64 bits an id turns away
// nearly every member not asked with one test that the processor foresees;
// the others probe a table of the ids, where an id asked twice fills two
// slots.
size_t places_by_reading(const std::vector<uint64_t>& list, std::span<const uint64_t> ids,
                         std::vector<size_t>& places) {
  size_t cap = 16;
  while (cap < 2 * ids.size()) cap *= 2;
  const int shift = 64 - std::countr_zero(cap);
  const size_t bit_count = 64 * cap;
  const int bit_shift = 64 - std::countr_zero(bit_count);
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> slots(cap, kFree);  // the asked id at each slot
  std::vector<uint64_t> bits(bit_count / 64);
  auto mix = [](uint64_t id) { return id * 0x9E3779B97F4A7C15ULL; };
  for (uint32_t k = 0; k < ids.size(); ++k) {
    const uint64_t h = mix(ids[k]);
    bits[(h >> bit_shift) / 64] |= uint64_t{1} << ((h >> bit_shift) % 64);
    size_t at = static_cast<size_t>(h >> shift);
    while (slots[at] != kFree) at = (at + 1) & (cap - 1);
    slots[at] = k;
  }
  // Read in pieces, the stop tested between them.
  constexpr size_t kPiece = 4096;
  size_t unplaced = ids.size();
  size_t from = 0;
  while (from < list.size() && unplaced) {
    check_interrupt();
    const size_t end = std::min(list.size(), from + kPiece);
    for (size_t i = from; i < end; ++i) {
      const uint64_t h = mix(list[i]);
      if (!(bits[(h >> bit_shift) / 64] >> ((h >> bit_shift) % 64) & 1)) continue;
      for (size_t at = static_cast<size_t>(h >> shift); slots[at] != kFree; at = (at + 1) & (cap - 1)) {
        if (ids[slots[at]] != list[i]) continue;
        places[slots[at]] = i;
        --unplaced;
      }
    }
    from = end;
  }
  return from;
}

}  // namespace

void ReadView::member_places(uint64_t cid, std::span<const uint64_t> ids, std::vector<size_t>& places) const {
  places.assign(ids.size(), kNoPlace);
  const std::vector<uint64_t>* members = collection_members(cid);
  const std::string* name = collection_name(cid);
  if (!members || !name) {
    db_->lists.forget_places(cid);
    return;
  }
  const std::vector<uint64_t>& list = *members;
  IdLists::Places& map = db_->lists.places(cid);
  // Listing the map reads every member and grows a table of them all, a
  // wait about as long as eight reads of the list against a few ids: a first
  // read that asks a few places would pay for the reads after it. Until reads
  // without the map have added up to eight lists, a few ids are placed by
  // reading the list against a table of theirs that stays in the cache.
  if (map.listed == 0 && ids.size() * 8 <= list.size() && ids.size() < UINT32_MAX &&
      map.read_without < 8 * list.size()) {
    map.read_without += places_by_reading(list, ids, places);
    return;
  }
  auto place_of = [&](uint64_t id) {
    const auto it = map.at.find(id);
    return it != map.at.end() && it->second < list.size() && list[it->second] == id ? it->second : kNoPlace;
  };
  // Members joining go to the end of the list: listing the places past the
  // ones the map holds finds them. Members leaving shift the places after
  // theirs, and only listing the whole list again finds those.
  // A listing stopped part way leaves places that are checked before use.
  auto list_from = [&](size_t from) {
    InterruptPoll poll;
    map.at.reserve(list.size());
    // Each member's slot is asked of the memory some members ahead of its
    // insertion, so that the waits for the scattered slots overlap.
    constexpr size_t kAhead = 16;
    for (size_t i = from; i < list.size(); ++i) {
      poll.step();
      if (i + kAhead < list.size()) map.at.prefetch(list[i + kAhead]);
      map.at.insert_or_assign(list[i], i);
    }
    map.listed = list.size();
  };
  bool relisted = false;
  InterruptPoll poll;
  for (size_t i = 0; i < ids.size(); ++i) {
    poll.step();
    // The list holds exactly the nodes stored in the collection: an id found
    // at its place is a member, and only another is looked up.
    size_t at = place_of(ids[i]);
    if (at != kNoPlace) {
      places[i] = at;
      continue;
    }
    const NodeData* node = node_data(ids[i]);
    if (!node || node->collection != std::string_view(*name)) continue;
    if (at == kNoPlace && !relisted && map.listed < list.size()) {
      list_from(map.listed);
      at = place_of(ids[i]);
    }
    if (at == kNoPlace && !relisted) {
      relisted = true;
      map.at.clear();
      list_from(0);
      at = place_of(ids[i]);
    }
    places[i] = at;
  }
}

void ReadView::own_key_holders(uint64_t cid, std::string_view key, std::vector<uint64_t>& out) const {
  db_->own_keys(cid).holders_of(key, out);
}

std::optional<json::Value> ReadView::edge_all_attrs(const storage::edgestore::AdjEntry& e) const {
  json::Object out;
  if (auto meta = db_->edges.edge_meta(e); meta && meta->is_object()) out = meta->as_object();
  if (!(e.meta_idx & 0x80000000u)) {
    for (auto& [name, value] : db_->edges.edge_cols(e)) out.set(name, std::move(value));
  }
  if (out.empty()) return std::nullopt;
  return json::Value(std::move(out));
}

}  // namespace morvane::core

// Read accessors. None of them changes the engine or reports an error: an
// absent node, collection or edge and an unreadable record give none or an
// empty result.
#include <algorithm>
#include <set>

#include "common/interrupt.h"
#include "common/seahash.h"
#include "common/utf8.h"
#include "core/core_db.h"
#include "common/json_splice.h"
#include "storage/mvbin.h"
#include "storage/zstd_util.h"

namespace morvane {

// A lookup reads the table's control bytes, then the slot they point to:
// asking for both at once makes the two waits on memory one.
const NodeData* CoreDB::find_node(uint64_t id) const {
  nodes.prefetch(id);
  return node_data(id);
}

bool CoreDB::contains(std::string_view slug) const { return find_node(node_id(slug)) != nullptr; }

std::vector<uint64_t> CoreDB::all_hashes() const {
  std::vector<uint64_t> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.push_back(id);
  // The map's own order differs from process to process: reads over every
  // node walk them by id, the same in every process and after a reopen.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> CoreDB::get(std::string_view slug) const {
  const NodeData* n = node_data(node_id(slug));
  if (!n) return std::nullopt;
  std::optional<std::string> raw;
  try {
    raw = payloads.get_raw_strict(n->payload_offset, n->payload_len);
  } catch (const IoError& e) {
    throw IoError("cannot read the payload of `" + std::string(slug) + "`: " + e.what());
  }
  if (!raw) return std::nullopt;
  if (!utf8::is_valid(*raw)) return utf8::to_lossy(*raw);
  // The vectors of the collection's vector fields are kept out of the
  // document; the node reads back with them, as a SELECT * row does.
  if (!vector_stores.empty() && !n->collection.empty()) {
    std::optional<json::Value> doc;
    for (const std::string& field : vector_fields_of(n->collection)) {
      auto store = vector_stores.find(field);
      if (store == vector_stores.end()) continue;
      auto v = store->second.get(node_id(slug));
      if (!v) continue;
      if (!doc) {
        doc = payloads.get(n->payload_offset, n->payload_len);
        if (!doc || !doc->is_object()) return raw;
      }
      doc->as_object().set(field, vector_value(*v));
    }
    if (doc) return json::to_string(*doc);
  }
  return raw;
}

std::optional<std::string_view> CoreDB::get_text(std::string_view slug, std::string& hold, bool& ascii) const {
  ascii = false;
  const NodeData* n = find_node(node_id(slug));
  if (!n) return std::nullopt;
  // A plain text record in memory or in the mapping, with no vector to put
  // back: the stored bytes are the answer.
  if (vector_stores.empty() || n->collection.empty())
    if (const auto view = payloads.borrow(n->payload_offset, n->payload_len); view && !view->empty()) {
      const auto kind = static_cast<uint8_t>((*view)[0]);
      // Most records are ASCII, which a wide scan settles.
      if (kind != storage::kRecordMvbin && kind != storage::kRecordZstd) {
        ascii = utf8::is_ascii(*view);
        if (ascii || utf8::is_valid(*view)) return view;
      }
    }
  auto text = get(slug);
  if (!text) return std::nullopt;
  hold = std::move(*text);
  return std::string_view(hold);
}

std::optional<json::Value> CoreDB::get_payload(uint64_t id) const {
  const NodeData* n = node_data(id);
  if (!n) return std::nullopt;
  return payloads.get(n->payload_offset, n->payload_len);
}

std::optional<std::pair<std::string, std::string>> CoreDB::get_payload_head_tail(uint64_t id, size_t h,
                                                                                 size_t t) const {
  const NodeData* node = node_data(id);
  if (!node) return std::nullopt;
  uint64_t len = node->payload_len;
  uint64_t hh = std::min<uint64_t>(h, len), tt = std::min<uint64_t>(t, len);
  if (hh + tt < len) {
    auto head = payloads.get_raw_at(node->payload_offset, hh);
    auto tail = payloads.get_raw_at(node->payload_offset + len - tt, tt);
    if (!head || !tail) return std::nullopt;
    return std::make_pair(std::move(*head), std::move(*tail));
  }
  auto whole = payloads.get_raw(node->payload_offset, node->payload_len);
  if (!whole) return std::nullopt;
  std::string copy = *whole;
  return std::make_pair(std::move(*whole), std::move(copy));
}

std::optional<json::Value> CoreDB::extract_stored_field(std::string_view record, std::string_view field) const {
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordZstd) {
    auto text = storage::zstd_decompress_capped(record.substr(1), storage::kDecompressCap);
    if (!text) return std::nullopt;
    return json::extract_field_by_search(*text, field);
  }
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordMvbin) {
    return storage::mvbin::get_field(record, field, payloads.field_table);
  }
  return json::extract_field_by_search(record, field);
}

std::map<std::string, json::Value> CoreDB::extract_stored_fields(std::string_view record,
                                                                 std::span<const std::string> fields) const {
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordZstd) {
    auto text = storage::zstd_decompress_capped(record.substr(1), storage::kDecompressCap);
    if (!text) return {};
    return json::extract_fields_by_search(*text, fields);
  }
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kRecordMvbin) {
    std::map<std::string, json::Value> out;
    for (const auto& name : fields) {
      if (auto v = storage::mvbin::get_field(record, name, payloads.field_table)) out.insert_or_assign(name, std::move(*v));
    }
    return out;
  }
  return json::extract_fields_by_search(record, fields);
}

absl::flat_hash_map<uint64_t, std::string> CoreDB::read_raw_payloads_batched(std::span<const uint64_t> ids) const {
  struct Entry {
    uint64_t id, offset, len;
  };
  std::vector<Entry> entries;
  entries.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* n = node_data(id)) entries.push_back({id, n->payload_offset, n->payload_len});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  absl::flat_hash_map<uint64_t, std::string> out;
  out.reserve(ids.size());
  constexpr uint64_t kMaxGap = 16384;
  constexpr uint64_t kMaxSpan = 33554432;
  size_t i = 0;
  while (i < entries.size()) {
    uint64_t start = entries[i].offset;
    uint64_t end = start + entries[i].len;
    size_t j = i + 1;
    while (j < entries.size()) {
      const Entry& e = entries[j];
      uint64_t gap = e.offset > end ? e.offset - end : 0;
      uint64_t span = e.offset + e.len > start ? e.offset + e.len - start : 0;
      if (gap > kMaxGap || span > kMaxSpan) break;
      end = std::max(end, e.offset + e.len);
      ++j;
    }
    auto run = payloads.get_raw_at(start, end - start);
    for (size_t k = i; k < j; ++k) {
      const Entry& e = entries[k];
      if (out.contains(e.id)) continue;
      if (run) {
        const uint64_t rel = e.offset - start;
        if (rel + e.len > run->size()) continue;
        const std::string_view rec = std::string_view(*run).substr(rel, e.len);
        if (payloads.record_checks_out(rec)) {
          out.emplace(e.id, rec);
        } else if (auto again = payloads.get_record_at(e.offset, e.len)) {
          out.emplace(e.id, std::move(*again));
        }
      } else if (auto text = payloads.get_raw(e.offset, e.len)) {
        out.emplace(e.id, std::move(*text));
      }
    }
    i = j;
  }
  return out;
}

const std::string* CoreDB::collection_name(uint64_t cid) const {
  auto it = coll_names.find(cid);
  return it == coll_names.end() ? nullptr : &it->second;
}

const std::vector<uint64_t>* CoreDB::collection_members(uint64_t cid) const {
  settle_members(cid);
  auto it = lists.members.find(cid);
  return it == lists.members.end() ? nullptr : &it->second;
}

void CoreDB::member_places(uint64_t cid, std::span<const uint64_t> ids, std::vector<size_t>& places) const {
  places.assign(ids.size(), kNoPlace);
  const std::vector<uint64_t>* members = collection_members(cid);
  const std::string* name = collection_name(cid);
  if (!members || !name) {
    lists.forget_places(cid);
    return;
  }
  const std::vector<uint64_t>& list = *members;
  IdLists::Places& map = lists.places(cid);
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
    for (size_t i = from; i < list.size(); ++i) {
      poll.step();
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

const absl::flat_hash_set<uint64_t>& CoreDB::own_key_members(uint64_t cid) const { return own_keys(cid).ids; }

const IdLists::OwnKeys& CoreDB::own_keys(uint64_t cid) const {
  if (const IdLists::OwnKeys* known = lists.known_own_keys(cid)) return *known;
  IdLists::OwnKeys own;
  if (const std::vector<uint64_t>* members = collection_members(cid)) {
    InterruptPoll poll;
    for (uint64_t id : *members) {
      poll.step();
      const NodeData* nd = node_data(id);
      if (!nd) continue;
      SlugKey k = slug_key_of(*nd);
      if (k == SlugKey::kSame) continue;
      std::optional<json::Value> key;
      if (auto raw = payloads.borrow(nd->payload_offset, nd->payload_len); raw && !raw->empty() && raw->front() == '{') {
        key = json::extract_field_by_search(*raw, "_key");
      } else if (auto whole = payloads.get(nd->payload_offset, nd->payload_len); whole && whole->is_object()) {
        if (const json::Value* v = whole->get("_key")) key = *v;
      }
      const bool text = key && key->is_string();
      if (k == SlugKey::kUnknown) {
        k = text && key->as_string() == key_of_slug(nd->slug) ? SlugKey::kSame : SlugKey::kOwn;
        note_slug_key(*nd, k);
      }
      if (k != SlugKey::kSame)
        own.add(id, text ? std::optional<std::string_view>(key->as_string()) : std::nullopt);
    }
  }
  return lists.know_own_keys(cid, std::move(own));
}

void CoreDB::own_key_holders(uint64_t cid, std::string_view key, std::vector<uint64_t>& out) const {
  own_keys(cid).holders_of(key, out);
}

std::vector<std::string> CoreDB::collection_names() const {
  std::set<std::string> names;
  for (const auto& [id, node] : nodes) {
    if (!node.collection.empty()) names.insert(node.collection);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> CoreDB::edge_types_from_collection(std::string_view collection) const {
  uint64_t h = seahash(collection);
  absl::flat_hash_set<uint64_t> seen;
  std::vector<std::string> out;
  for (const auto& [id, node] : nodes) {
    if (node.collection.empty() || seahash(node.collection) != h) continue;
    const storage::edgestore::AdjList* list = edges.fwd.find(id);
    if (list == nullptr) continue;
    for (const auto& e : *list) {
      auto name = edges.type_names.find(e.edge_type);
      if (name == edges.type_names.end()) continue;
      if (seen.insert(e.edge_type).second) out.push_back(name->second);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const storage::edgestore::AdjList* CoreDB::fwd_edges(uint64_t id) const { return edges.fwd.find(id); }

const storage::edgestore::AdjList* CoreDB::rev_edges(uint64_t id) const { return edges.rev.find(id); }

size_t CoreDB::edge_count() const { return edges.edge_count(); }

std::optional<json::Value> CoreDB::edge_meta(const storage::edgestore::AdjEntry& e) const {
  if (e.meta_idx & 0x80000000u) return std::nullopt;
  return edges.edge_meta(e);
}

std::optional<json::Value> CoreDB::edge_all_attrs(const storage::edgestore::AdjEntry& e) const {
  json::Object out;
  if (auto meta = edges.edge_meta(e); meta && meta->is_object()) out = meta->as_object();
  if (!(e.meta_idx & 0x80000000u)) {
    for (auto& [name, value] : edges.edge_cols(e)) out.set(name, std::move(value));
  }
  if (out.empty()) return std::nullopt;
  return json::Value(std::move(out));
}

}  // namespace morvane

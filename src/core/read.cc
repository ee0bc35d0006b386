// Read accessors. None of them changes the engine or reports an error: an
// absent node, collection or edge and an unreadable record give none or an
// empty result.
#include <algorithm>
#include <set>

#include "common/interrupt.h"
#include "common/seahash.h"
#include "common/utf8.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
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

// Answered from the node table alone: a node whose record cannot be read still counts as
// contained.
bool CoreDB::contains(std::string_view slug) const { return find_node(node_id(slug)) != nullptr; }

// Reads the record as stored text and returns it untouched unless it is invalid UTF-8 or a vector
// has to be put back; only then is a new text built. An unknown slug and a record that gives no
// text both return none.
std::optional<std::string> CoreDB::get(std::string_view slug) const {
  const NodeData* n = node_data(node_id(slug));
  if (!n) return std::nullopt;
  std::optional<std::string> raw;
  try {
    raw = payloads.get_raw_strict(n->payload_offset, n->payload_len);
  } catch (const IoError& e) {
    // A failed read is thrown on with the slug in its message, so that the caller learns which
    // node it concerns.
    throw IoError("cannot read the payload of `" + std::string(slug) + "`: " + e.what());
  }
  if (!raw) return std::nullopt;
  // Invalid UTF-8 goes back in its lossy form at once, before the vector fields are looked at.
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
      // The record is parsed only when the first stored vector turns up, so a node without vectors
      // keeps its stored bytes and spacing. A payload that is not an object has nowhere to take a
      // field and goes back as read.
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

// The view points either into the payload store's own bytes or into `hold`, so `hold` must outlive
// it. `ascii` is set only on the borrowed path: false means not established, not that the text has
// other characters.
std::optional<std::string_view> CoreDB::get_text(std::string_view slug, std::string& hold, bool& ascii) const {
  ascii = false;
  const NodeData* n = find_node(node_id(slug));
  if (!n) return std::nullopt;
  // A plain text record in memory or in the mapping, with no vector to put
  // back: the stored bytes are the answer.
  if (vector_stores.empty() || n->collection.empty())
    if (const auto view = payloads.borrow(n->payload_offset, n->payload_len); view && !view->empty()) {
      // The first byte tells binary and compressed records from plain text; those two need
      // decoding and fall through to get(), as does text that is not valid UTF-8.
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

// Gives the stored document alone: unlike get(), it does not put the vector fields back.
std::optional<json::Value> CoreDB::get_payload(uint64_t id) const {
  const NodeData* n = node_data(id);
  if (!n) return std::nullopt;
  return payloads.get(n->payload_offset, n->payload_len);
}

// Sorts the records by offset and reads neighbours in one go, then cuts each record out of the
// run. Ids without a node or a readable record are missing from the result, so callers must look
// each id up.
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
      // Overlapping records count as no gap, since the unsigned difference would wrap. With
      // records of 100 bytes at 0, 10000 and 30000, the second lies 9900 past the first's end and
      // joins; the third lies 19900 past and starts a new run.
      uint64_t gap = e.offset > end ? e.offset - end : 0;
      uint64_t span = e.offset + e.len > start ? e.offset + e.len - start : 0;
      if (gap > kMaxGap || span > kMaxSpan) break;
      // A record lying inside an earlier one must not pull the end of the run back.
      end = std::max(end, e.offset + e.len);
      ++j;
    }
    auto run = payloads.get_raw_at(start, end - start);
    for (size_t k = i; k < j; ++k) {
      const Entry& e = entries[k];
      // An id asked twice has two entries; the first one placed answers for both.
      if (out.contains(e.id)) continue;
      if (run) {
        const uint64_t rel = e.offset - start;
        if (rel + e.len > run->size()) continue;
        const std::string_view rec = std::string_view(*run).substr(rel, e.len);
        // A slice that fails its check is read again by itself before the id is given up.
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
  core::settle_members(*this, cid);
  auto it = lists.members.find(cid);
  return it == lists.members.end() ? nullptr : &it->second;
}

const absl::flat_hash_set<uint64_t>& CoreDB::own_key_members(uint64_t cid) const { return own_keys(cid).ids; }

// The result is built once per collection and kept in `lists`; later calls return the kept one
// until it is dropped there.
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
      // These keys follow from the slug, so the record is not read. A record known as kOwn is
      // still read, because its key's text is needed below.
      if (k == SlugKey::kSame) continue;
      std::optional<json::Value> key;
      // Borrowed plain text is searched for the one member; any other form is decoded whole.
      if (auto raw = payloads.borrow(nd->payload_offset, nd->payload_len); raw && !raw->empty() && raw->front() == '{') {
        key = json::extract_field_by_search(*raw, "_key");
      } else if (auto whole = payloads.get(nd->payload_offset, nd->payload_len); whole && whole->is_object()) {
        if (const json::Value* v = whole->get("_key")) key = *v;
      }
      const bool text = key && key->is_string();
      if (k == SlugKey::kUnknown) {
        // For the slug "users/42", a "_key" of "42" is kSame, while the number 42, another string
        // or no member at all is kOwn. Noting it spares later calls the read for kSame nodes.
        k = text && key->as_string() == key_of_slug(nd->slug) ? SlugKey::kSame : SlugKey::kOwn;
        note_slug_key(*nd, k);
      }
      // A key that is not a string is listed without a text, so the id still counts among the
      // own-key members.
      if (k != SlugKey::kSame)
        own.add(id, text ? std::optional<std::string_view>(key->as_string()) : std::nullopt);
    }
  }
  return lists.know_own_keys(cid, std::move(own));
}

std::vector<std::string> CoreDB::collection_names() const {
  // Names come from the nodes themselves, so a collection without nodes is not listed; the set
  // makes them distinct and sorted.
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
      // Types are told apart by id, and each adds its name at its first edge.
      if (seen.insert(e.edge_type).second) out.push_back(name->second);
    }
  }
  // The node table has no fixed order, so sorting keeps the answer the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

size_t CoreDB::edge_count() const { return edges.edge_count(); }

std::optional<json::Value> CoreDB::edge_meta(const storage::edgestore::AdjEntry& e) const {
  // An index with its top bit set gives none without asking the edge store;
  // ReadView::edge_all_attrs tests the same bit before it reads an edge's columns.
  if (e.meta_idx & 0x80000000u) return std::nullopt;
  return edges.edge_meta(e);
}

}  // namespace morvane

// The node write path: single writes, batches, schema validators.
//
// A write's time fields are stamped into the text before it is logged, so
// the log holds exactly what is stored and a replay reproduces the stored
// timestamps instead of the time of the replay.
#include <algorithm>
#include <optional>
#include <string>

#include "common/assert.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/transaction_steps.h"
#include "core/core_db.h"
#include "core/payload_facts.h"
#include "core/field_index_upkeep.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"
#include "core/write_support.h"
#include "common/json_splice.h"

namespace morvane {

using core::facts_of;
using core::PayloadFacts;
using core::Stamped;

namespace {

constexpr const char* kNotObject = "payload must be a JSON object";

std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

const json::Value kNull;

// What a batch row's text says of the fields a write reads or sets.
struct RowFacts {
  std::optional<std::string> collection;  // the "_collection" string
  bool has_id = false;
  bool has_key = false;
  std::optional<std::string> key;  // the "_key" string, when plainly read
  bool has_created = false;
  // A geometry is looked for under "geometry" and in every member that
  // holds an object.
  bool may_hold_geometry = false;
};

// Reads the facts off the members of a text in the writer's form, or, for
// any other text, off a full read (which throws what json::parse throws).
RowFacts row_facts(std::string_view text) {
  RowFacts f;
  bool bad_collection = false;
  const bool writer_form = json::walk_writer_members(text, [&](std::string_view key, std::string_view value) {
    if (key == "_collection") {
      if (value.front() != '"') {
        f.collection.reset();
      } else if (value.find('\\') == std::string_view::npos) {
        f.collection = std::string(value.substr(1, value.size() - 2));
      } else {
        bad_collection = true;  // escapes: read below
      }
    } else if (key == "_id") {
      f.has_id = true;
    } else if (key == "_key") {
      f.has_key = true;
      // The last of repeated keys wins, as reading the record finds it.
      if (value.front() != '"')
        f.key.reset();
      else if (value.find('\\') == std::string_view::npos)
        f.key = std::string(value.substr(1, value.size() - 2));
      else
        f.key = json::parse(value).as_string();
    } else if (key == "_created_unix") {
      f.has_created = true;
    } else if (key == "geometry" || value.front() == '{') {
      f.may_hold_geometry = true;
    }
    return true;
  });
  if (writer_form && !bad_collection) return f;
  json::OutlineMember members[5];
  const char* names[5] = {"_collection", "_id", "_key", "_created_unix", "geometry"};
  for (int i = 0; i < 5; ++i) members[i].name = names[i];
  const json::Outline outline = json::outline_object(text, members);
  if (!outline.object) throw JsonError(kNotObject);
  f = RowFacts{};
  if (members[0].kind == json::Kind::String) f.collection = std::move(members[0].string);
  f.has_id = members[1].count;
  f.has_key = members[2].count;
  if (members[2].kind == json::Kind::String) f.key = std::move(members[2].string);
  f.has_created = members[3].count;
  f.may_hold_geometry = outline.nested_object || members[4].count;
  return f;
}


}  // namespace

core::PayloadFacts core::facts_of(const json::Value& value) {
  PayloadFacts f;
  f.tree = &value;
  f.object = value.is_object();
  if (!f.object) return f;
  // The members are sorted and every system field begins with '_': they
  // stand together, and one pass over them replaces a lookup of each.
  const json::Object& members = value.as_object();
  auto it = std::lower_bound(members.begin(), members.end(), std::string_view("_"),
                             [](const json::Object::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  for (; it != members.end() && it->first.starts_with('_'); ++it) {
    const std::string_view name = it->first;
    if (name == "_updated_unix") {
      f.has_updated = true;
    } else if (name == "_created_unix") {
      f.has_created = true;
    } else if (name == "_id") {
      f.has_id = true;
    } else if (name == "_key") {
      f.has_key = true;
    } else if (name == "_collection" && it->second.is_string()) {
      f.collection = it->second.as_string();
    }
  }
  return f;
}

bool CoreDB::facts_without_tree(std::string_view json, PayloadFacts& facts) const {
  if (!schemas.empty() || !gin_indexes.empty() || !bm25_indexes.empty() || !btree_indexes.empty()) return false;
  enum { kUpdated, kCreated, kId, kKey, kCollection, kGeometry, kCount };
  static constexpr std::string_view kNames[kCount] = {"_updated_unix", "_created_unix", "_id",
                                                      "_key",          "_collection",   "geometry"};
  json::OutlineMember members[kCount];
  for (int i = 0; i < kCount; ++i) members[i].name = kNames[i];
  json::Outline outline = json::outline_object(json, members);
  facts = PayloadFacts{};
  facts.object = outline.object;
  // A geometry is looked for under "geometry" and in every member that holds
  // an object; the spatial summary needs the tree for those.
  if (outline.nested_object || members[kGeometry].count) return false;
  facts.has_updated = members[kUpdated].count;
  facts.has_created = members[kCreated].count;
  facts.has_id = members[kId].count;
  facts.has_key = members[kKey].count;
  if (members[kKey].kind == json::Kind::String) facts.key = std::move(members[kKey].string);
  if (members[kCollection].kind == json::Kind::String) facts.collection = std::move(members[kCollection].string);
  return true;
}

void CoreDB::check_writable(std::string_view slug, uint64_t id, bool object, bool batch) const {
  if (!object) throw JsonError(kNotObject);
  auto it = nodes.find(id);
  if (it != nodes.end() && it->second.slug != slug) {
    std::string msg = "hash collision: '" + std::string(slug) + "' and existing '" + it->second.slug +
                      "' both hash to " + std::to_string(id);
    if (!batch) msg += "; refusing to overwrite (rename one key)";
    throw JsonError(msg);
  }
}

std::string CoreDB::stamp_system_fields(std::string_view slug, std::string_view json, const PayloadFacts& facts,
                                        const NodeData* prev, int64_t now, StampMode mode,
                                        Stamped& added) const {
  added = Stamped{};
  std::pair<std::string_view, std::string_view> edits[4];
  size_t n = 0;
  std::string updated, created, id_text, key_text;
  // Fields the payload lacks are not in the text either: only an update
  // time the caller gave has to be found and replaced.
  bool absent = !facts.has_updated;
  if (mode == StampMode::kStamp || absent) {
    updated = std::to_string(now);
    edits[n++] = {"_updated_unix", updated};
    added.updated = now;
  }
  if (!facts.has_created) {
    int64_t when = now;
    if (prev) {
      if (auto raw = payloads.get_raw(prev->payload_offset, prev->payload_len)) {
        auto v = json::extract_field_by_search(*raw, "_created_unix");
        int64_t old;
        if (v && v->get_i64(old)) when = old;
      }
    }
    created = std::to_string(when);
    edits[n++] = {"_created_unix", created};
    added.created = json::Value(when);
  }
  if (!facts.has_id) {
    id_text = json_string(slug);
    edits[n++] = {"_id", id_text};
    added.added_id = true;
  }
  if (!facts.has_key) {
    key_text = json_string(key_of_slug(slug));
    edits[n++] = {"_key", key_text};
    added.added_key = true;
  }
  if (n == 0) return std::string(json);
  return json::splice_json_fields(json, std::span(edits, n), absent);
}

bool CoreDB::has_btree_for(uint64_t cid) const {
  for (const auto& [bid, index] : btree_indexes) {
    if (bid.collection == cid) return true;
  }
  return false;
}

void CoreDB::leave_collection(uint64_t id, const NodeData& prev) {
  if (prev.collection.empty()) return;
  uint64_t cid = seahash(prev.collection);
  leave_members(cid, id);
  lists.count_member_slug(cid, prev.collection, prev.slug, -1);
  lists.note_own_key(cid, id, false);
  forget_btree_keys(id, cid, prev);
}

void CoreDB::forget_btree_keys(uint64_t id, uint64_t cid, const NodeData& prev) {
  if (!has_btree_for(cid)) return;
  std::optional<json::Value> old = payloads.get(prev.payload_offset, prev.payload_len);
  for (auto& [bid, index] : btree_indexes) {
    if (bid.collection != cid) continue;
    if (!old) {
      unfile_everywhere(bid, index, id);
    } else if (auto key = core::FieldKey::from_member(old->get(bid.field))) {
      lists.unfile_key(bid, index, *key, id);
    }
  }
}

// The values a node was filed under are unknown when its record cannot be
// read: a key left holding it would answer for a value the node no longer
// has, and be saved so by the next compaction. Noted removals are made
// first, so that the key lists can be rewritten directly.
void CoreDB::unfile_everywhere(const BtreeId& bid, BtreeIndex& index, uint64_t id) {
  core::settle_index(*this, bid);
  for (auto it = index.begin(); it != index.end();) {
    const size_t before = it->second.size();
    remove_id(it->second, id);
    if (it->second.size() != before) index.unfiled(it->first, before - it->second.size(), it->second.empty());
    it = it->second.empty() ? index.erase(it) : std::next(it);
  }
}

// The caller has taken the node out of its previous collection first, so the
// id is in no member list or key list of this collection and is appended
// without a search (a search would make loading a collection quadratic).
template <typename FieldOf>
void CoreDB::join_collection(uint64_t id, std::string_view slug, const std::string& collection, uint64_t cid,
                             FieldOf&& field_of) {
  core::note_members(*this, cid, false);
  std::vector<uint64_t>& members = lists.members[cid];
  // A collection starts with no member holding a key of its own, and every
  // write keeps that answer from then on: a keyed read never has to list
  // the members to find them.
  if (members.empty()) lists.start_own_keys(cid);
  members.push_back(id);
  lists.count_member_slug(cid, collection, slug, 1);
  coll_names.try_emplace(cid, collection);
  for (auto& [bid, index] : btree_indexes) {
    if (bid.collection != cid) continue;
    std::optional<json::Value> v = field_of(bid.field);
    auto key = core::FieldKey::from_member(v ? &*v : nullptr);
    if (!key) continue;
    core::NodeIdList& list = index[*key];
    list.push_back(id);
    index.filed(*key, id, list.size() == 1);
  }
}

// A rewrite within the node's collection keeps its place there, and in every
// key list whose key it keeps, as an UPDATE in place does: the order of a
// collection's members is the same whether a change came from a put, an
// UPDATE, the log replay or a compaction. A node that changes collection
// leaves the old one and joins the new one at its end.
template <typename FieldOf>
void CoreDB::refile_node(uint64_t id, std::string_view slug, const NodeData* prev, const std::string& collection,
                         uint64_t cid, FieldOf&& field_of) {
  if (prev && !collection.empty() && prev->collection == std::string_view(collection)) {
    if (!has_btree_for(cid)) return;
    const std::optional<json::Value> old = payloads.get(prev->payload_offset, prev->payload_len);
    for (auto& [bid, index] : btree_indexes) {
      if (bid.collection != cid) continue;
      const std::optional<json::Value> now = field_of(bid.field);
      const auto after = core::FieldKey::from_member(now ? &*now : nullptr);
      if (!old) {
        unfile_everywhere(bid, index, id);
      } else {
        const auto before = core::FieldKey::from_member(old->get(bid.field));
        if (before == after) continue;
        if (before) lists.unfile_key(bid, index, *before, id);
      }
      if (after) lists.join_key(bid, index, *after, id);
    }
    return;
  }
  if (prev) leave_collection(id, *prev);
  if (!collection.empty()) join_collection(id, slug, collection, cid, field_of);
}

uint64_t CoreDB::apply_node(std::string_view slug, uint64_t id, std::string_view text, const PayloadFacts& facts,
                            const Stamped& added, core::PutWork* work) {
  // Without a tree no index reads the payload and it holds no geometry.
  const json::Value& value = facts.tree ? *facts.tree : kNull;
  std::optional<geo::SpatialMeta> spatial;
  if (facts.tree) spatial = core::spatial_summary(value);
  core::note_node(*this, id);
  std::string collection = facts.collection;
  core::NodePut put;
  put.id = id;
  put.value = &value;
  const NodeData* prev = nullptr;
  if (auto found = nodes.find(id); found != nodes.end()) {
    prev = &found->second;
    // One id per slug (check_writable refused a colliding slug): the entry
    // keeps its slug through the rewrite.
    MORVANE_ASSERT(prev->slug == slug, "a rewritten node keeps its slug");
    put.collection = collection;
    core::unfile_put(core::put_kinds(*this), *this, put, *prev);
  }
  const uint64_t cid = collection.empty() ? 0 : seahash(collection);
  // B-tree keys follow the stored payload, system fields included.
  refile_node(id, slug, prev, collection, cid, [&](const std::string& field) -> std::optional<json::Value> {
    if (field == "_updated_unix" && added.updated) return json::Value(*added.updated);
    if (field == "_created_unix" && added.created) return *added.created;
    if (field == "_id" && added.added_id) return json::Value(slug);
    if (field == "_key" && added.added_key) return json::Value(std::string(key_of_slug(slug)));
    if (const json::Value* v = value.get(field)) return *v;
    return std::nullopt;
  });
  storage::PayloadLoc loc = payloads.append(text);
  auto [slot, fresh] = nodes.try_emplace(id);
  NodeData& node = slot->second;
  if (fresh) node.slug.assign(slug);
  node.collection = std::move(collection);
  dead_payload_bytes += node.payload_len;  // 0 for a new node
  node.payload_offset = loc.offset;
  node.payload_len = loc.len;
  // The "_key" string the payload brings (none when the stamp added it);
  // when it is the slug's key, reads of "_key" may answer from the slug.
  std::optional<std::string_view> key;
  if (!added.added_key) {
    key = facts.key;
    if (facts.tree) {
      const json::Value* k = facts.tree->get("_key");
      key = k && k->is_string() ? std::optional<std::string_view>(k->as_string()) : std::nullopt;
    }
  }
  const bool key_from_slug = added.added_key || (key && *key == key_of_slug(slug));
  node.slug_key = key_from_slug ? SlugKey::kSame : SlugKey::kUnknown;
  // A new node holding its slug's key is in no collection's list of own keys.
  if (!node.collection.empty() && (!key_from_slug || !fresh)) lists.note_own_key(cid, id, !key_from_slug, key);
  node.spatial_meta = spatial;
  put.collection = node.collection;
  core::PutWork none;
  core::file_put(core::put_kinds(*this), *this, put, node, work ? *work : none);
  return id;
}

uint64_t CoreDB::put_raw_inner(std::string_view slug, std::string_view json, json::Value value, StampMode mode) {
  uint64_t id = node_id(slug);
  int64_t now = now_unix_ms();
  PayloadFacts facts = facts_of(value);
  check_writable(slug, id, facts.object, false);
  auto prev = nodes.find(id);
  Stamped added;
  std::string text = stamp_system_fields(slug, json, facts, prev == nodes.end() ? nullptr : &prev->second, now,
                                         mode, added);
  return apply_node(slug, id, text, facts, added);
}

std::vector<std::string> CoreDB::vector_fields_of(std::string_view collection) const {
  std::vector<std::string> out;
  auto schema = schemas.find(collection);
  if (schema == schemas.end()) return out;
  for (const auto& f : schema->second.fields)
    if (f.ty == schema::FieldType::Vector) out.push_back(f.name);
  for (const auto& f : schema->second.indexes.vector)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

std::vector<std::string> CoreDB::vector_fields_held(uint64_t id) const {
  std::vector<std::string> out;
  for (const auto& [field, store] : vector_stores)
    if (store.contains(id)) out.push_back(field);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Takes out of a payload of the collection the members it keeps as vectors
// (vector_fields_of) that hold one, checked by check_vector. Throws Error for
// a VECTOR field holding something else than null or a vector (a non-empty
// array of numbers). `lengths`: also checks each vector's length against its
// field's (a transaction leaves it out when its queue may change that length).
std::vector<std::pair<std::string, std::vector<float>>> take_vector_members(const CoreDB& db,
                                                                            std::string_view collection,
                                                                            json::Value& value, bool lengths = true) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  if (!value.is_object()) return out;
  const std::vector<std::string> fields = db.vector_fields_of(collection);
  if (fields.empty()) return out;
  const schema::TableSchema& schema = *db.table_schema(collection);
  json::Object& obj = value.as_object();
  for (const std::string& f : fields) {
    const json::Value* v = obj.find(f);
    if (!v || v->is_null()) continue;
    if (auto vec = value_as_f32_vec(*v)) {
      // Measured against its own length, only what a vector file holds counts.
      db.check_vector(f, *vec, lengths ? std::nullopt : std::optional<size_t>(vec->size()));
      out.emplace_back(f, std::move(*vec));
      obj.erase(f);
      continue;
    }
    // What INSERT's schema check refuses; an HNSW-indexed field that is not
    // declared VECTOR keeps any other value in the document, as INSERT does.
    const schema::FieldDef* def = schema.find_field(f);
    if (def && def->ty == schema::FieldType::Vector) {
      throw Error("field '" + f + "': expected Vector, got " + json::to_string(*v));
    }
  }
  return out;
}

}  // namespace

namespace core {

void note_queued_node_write(CoreDB& db, std::string_view slug, std::optional<std::string_view> collection) {
  TransactionState::QueuedChanges& changes = db.transaction().changes();
  if (collection && changes.last_table != *collection) {
    changes.tables.emplace(*collection);
    changes.last_table = std::string(*collection);
  }
  if (changes.vectors || !db.has_vector_stores()) return;
  const uint64_t id = db.node_id(slug);
  if (db.node_data(id) && !db.vector_fields_held(id).empty()) changes.vectors = true;
}

}  // namespace core

void CoreDB::refuse_remote_write() const {
  if (payloads.kind() == storage::PayloadStore::Kind::Remote) throw FatalError(storage::kRemoteReadOnly);
}

void CoreDB::put(std::string_view slug, std::string_view json, bool keep_vectors) {
  refuse_remote_write();
  if (txn_.open()) {
    json::OutlineMember collection;
    collection.name = "_collection";
    if (!json::outline_object(json, std::span(&collection, 1)).object) throw JsonError(kNotObject);
    if (collection.kind == json::Kind::String) {
      check_name_fits("collection", collection.string);
      // The vectors of a declared collection are refused now, as outside a
      // transaction, unless a queued change may alter what decides it.
      if (!txn_.changes().schemas && !vector_fields_of(collection.string).empty()) {
        json::Value value = json::parse(json);
        take_vector_members(*this, collection.string, value, !txn_.changes().vectors);
      }
    }
    core::note_queued_node_write(*this, slug, collection.kind == json::Kind::String
                                     ? std::optional<std::string_view>(collection.string)
                                     : std::nullopt);
    txn_.queue_call(DirectWrites::Op::kPut, {slug, json});
    return;
  }
  json::Value value;
  PayloadFacts facts;
  if (!facts_without_tree(json, facts)) {
    value = json::parse(json);
    facts = facts_of(value);
  }
  uint64_t id = node_id(slug);
  int64_t now = now_unix_ms();
  check_writable(slug, id, facts.object, false);
  check_name_fits("collection", facts.collection);
  // The members the collection keeps as vectors go to the vector stores, as
  // INSERT sends them, so that the document and its vectors are the same
  // whichever way they were written. (A declared collection always has a
  // tree: facts_without_tree declines whenever a schema exists.)
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  std::string without_vectors;
  std::string_view given = json;
  if (facts.tree && !facts.collection.empty()) {
    vectors = take_vector_members(*this, facts.collection, value);
    if (!vectors.empty()) {
      without_vectors = json::to_string(value);
      given = without_vectors;
    }
  }
  // A vector the new document does not give goes with the old document (an
  // empty vector drops the node's one, in the log as in the store), in every
  // collection: a vector that INSERT stored in a collection without a
  // declared vector field must not outlive the row that carried it.
  if (!keep_vectors && !vector_stores.empty()) {
    for (std::string& field : vector_fields_held(id)) {
      const bool given = std::any_of(vectors.begin(), vectors.end(), [&](const auto& v) { return v.first == field; });
      if (!given) vectors.emplace_back(std::move(field), std::vector<float>());
    }
  }
  auto prev = nodes.find(id);
  bool existed = prev != nodes.end();
  Stamped added;
  std::string text =
      stamp_system_fields(slug, given, facts, existed ? &prev->second : nullptr, now, StampMode::kStamp, added);
  if (vectors.empty()) {
    wal.put(slug, text);
  } else {
    for (const auto& [field, data] : vectors) ensure_vector_store(field);
    // The document and its vectors are one change: one log group.
    std::vector<storage::wal::WalEntry> entries;
    entries.reserve(vectors.size() + 1);
    entries.emplace_back(storage::wal::Put{std::string(slug), text});
    for (const auto& [field, data] : vectors) entries.emplace_back(storage::wal::PutVector{std::string(slug), field, data});
    wal.write_group(std::move(entries));
  }

  core::PutWork work;
  core::NodePut put;
  put.id = id;
  put.collection = facts.collection;
  core::prepare_put(core::put_kinds(*this), *this, put, existed ? &prev->second : nullptr, work);
  wal.apply_logged([&] {
    apply_node(slug, id, text, facts, added, &work);
    for (const auto& [field, data] : vectors) {
      storage::vecstore::VectorStore& store = ensure_vector_store(field);
      store.put(id, data);
      store.remap();
    }
  });
  for (const auto& [field, data] : vectors) hnsw_after_vector_puts(field, std::span<const uint64_t>(&id, 1));
  autocompact_after_write();
}

size_t CoreDB::put_value_bulk(std::vector<BulkRow> rows) {
  std::vector<BulkText> texts;
  texts.reserve(rows.size());
  for (auto& row : rows) {
    texts.push_back(BulkText{std::move(row.slug), json::to_string(row.value)});
    row.value = json::Value();
  }
  return put_text_bulk(std::move(texts));
}

size_t CoreDB::put_text_bulk(std::vector<BulkText> rows) {
  if (rows.empty()) return 0;
  const std::string now = std::to_string(now_unix_ms());
  struct Prepared {
    uint64_t id;
    std::string collection;
    std::optional<geo::SpatialMeta> spatial;
    std::optional<json::Value> tree;  // parsed when the row needed it
    std::string created;              // the stored "_created_unix", as JSON text
    SlugKey slug_key = SlugKey::kUnknown;
    std::optional<std::string> key;  // the "_key" string read, when not the slug's
  };
  std::vector<Prepared> prepared;
  prepared.reserve(rows.size());
  // The log entries hold the stamped texts; the payload store reads them
  // from there, so each text exists once.
  std::vector<storage::wal::WalEntry> entries;
  entries.reserve(rows.size());
  // Rows of this batch by node id: a later row replaces an earlier one of the
  // same slug, exactly as two single writes would.
  absl::flat_hash_map<uint64_t, size_t> in_batch;
  for (size_t i = 0; i < rows.size(); ++i) {
    BulkText& row = rows[i];
    const uint64_t id = node_id(row.slug);
    std::optional<std::string> prev_created;
    auto collision = [&](const std::string& other) {
      throw JsonError("hash collision: '" + row.slug + "' and existing '" + other + "' both hash to " +
                      std::to_string(id));
    };
    if (auto earlier = in_batch.find(id); earlier != in_batch.end()) {
      // The earlier row's slug has moved into its log entry.
      const auto& before = std::get<storage::wal::Put>(entries[earlier->second]);
      if (before.slug != row.slug) collision(before.slug);
      Prepared& e = prepared[earlier->second];
      if (e.created.empty()) {
        if (auto c = json::extract_field_by_search(before.payload, "_created_unix")) e.created = json::to_string(*c);
      }
      if (!e.created.empty()) prev_created = e.created;
    } else if (auto node = nodes.find(id); node != nodes.end()) {
      if (node->second.slug != row.slug) collision(node->second.slug);
      if (auto old = payloads.get_raw(node->second.payload_offset, node->second.payload_len)) {
        if (auto c = json::extract_field_by_search(*old, "_created_unix")) prev_created = json::to_string(*c);
      }
    }
    if (row.text.empty() || row.text.front() != '{') throw JsonError(kNotObject);
    const RowFacts facts = row_facts(row.text);
    Prepared p{id, {}, std::nullopt, std::nullopt, {},
               !facts.has_key || facts.key == key_of_slug(row.slug) ? SlugKey::kSame : SlugKey::kUnknown, {}};
    if (p.slug_key != SlugKey::kSame) p.key = facts.key;
    if (facts.collection) {
      check_name_fits("collection", *facts.collection);
      p.collection = std::move(*facts.collection);
    }
    // The system fields, in key order: the stored creation time wins over
    // the row's own; the update time is always now.
    std::pair<std::string_view, std::string_view> edits[4];
    size_t n = 0;
    if (prev_created) {
      p.created = std::move(*prev_created);
      edits[n++] = {"_created_unix", p.created};
    } else if (!facts.has_created) {
      p.created = now;
      edits[n++] = {"_created_unix", p.created};
    }
    std::string id_text, key_text;
    if (!facts.has_id) {
      id_text = json_string(row.slug);
      edits[n++] = {"_id", id_text};
    }
    if (!facts.has_key) {
      key_text = json_string(key_of_slug(row.slug));
      edits[n++] = {"_key", key_text};
    }
    edits[n++] = {"_updated_unix", now};
    std::string text;
    if (auto spliced = json::set_sorted_members(row.text, std::span(edits, n))) {
      text = std::move(*spliced);
    } else {
      // Not in the writer's form after all: through the tree.
      json::Value value = json::parse(row.text);
      for (size_t e = 0; e < n; ++e) value.as_object().set(std::string(edits[e].first), json::parse(edits[e].second));
      text = json::to_string(value);
    }
    // A geometry is looked for under "geometry" and in every member that
    // holds an object.
    if (facts.may_hold_geometry) {
      p.tree = json::parse(text);
      p.spatial = core::spatial_summary(*p.tree);
    }
    entries.emplace_back(storage::wal::Put{std::move(row.slug), std::move(text)});
    prepared.push_back(std::move(p));
    in_batch[id] = i;
  }

  wal.append_batch(entries);
  std::vector<std::string_view> texts;
  texts.reserve(entries.size());
  for (const auto& e : entries) texts.push_back(std::get<storage::wal::Put>(e).payload);
  std::vector<storage::PayloadLoc> locs =
      wal.apply_logged([&] { return payloads.append_batch(std::span<const std::string_view>(texts)); });

  bool search_declared = false, gin_declared = false;
  for (const auto& [name, schema] : schemas) {
    search_declared |= !schema.indexes.search.empty();
    gin_declared |= !schema.indexes.fulltext.empty();
  }
  const bool track_touched = search_declared || gin_declared;
  // A few rows go into the text indexes one by one, at the cost of the rows;
  // many are cheaper in one build per index afterwards.
  const bool text_by_row = !wal.replaying() && rows.size() <= std::max<size_t>(256, nodes.size() / 4) &&
                           (gin_declared || !gin_indexes.empty() || !bm25_indexes.empty());
  StrSet touched;
  core::NodePut kinds_put;
  kinds_put.road = core::NodePut::Road::kBatch;
  kinds_put.value = &kNull;
  kinds_put.text_by_row = text_by_row;
  // The index kinds with anything to do for rows that stay in their
  // collection, asked once per collection; a row that moves between
  // collections goes through every kind.
  core::PutKinds kinds_into;
  std::optional<std::string_view> kinds_for;
  for (size_t i = 0; i < entries.size(); ++i) {
    Prepared& p = prepared[i];
    const auto& put = std::get<storage::wal::Put>(entries[i]);
    core::note_node(*this, p.id);
    kinds_put.id = p.id;
    kinds_put.collection = p.collection;
    core::PutWork work;
    const NodeData* prev = nullptr;
    if (auto found = nodes.find(p.id); found != nodes.end()) {
      prev = &found->second;
      if (track_touched && !prev->collection.empty()) touched.insert(prev->collection);
    }
    if (!kinds_for || *kinds_for != p.collection) {
      kinds_for = p.collection;
      kinds_into = core::put_kinds_into(*this, p.collection);
    }
    const core::PutKinds& kinds =
        prev && !(prev->collection == std::string_view(p.collection)) ? core::put_kinds(*this) : kinds_into;
    core::prepare_put(kinds, *this, kinds_put, prev, work);
    if (prev) core::unfile_put(kinds, *this, kinds_put, *prev);
    const uint64_t cid = p.collection.empty() ? 0 : seahash(p.collection);
    refile_node(p.id, put.slug, prev, p.collection, cid, [&](const std::string& field) -> std::optional<json::Value> {
      if (!p.tree) p.tree = json::parse(put.payload);
      if (const json::Value* v = p.tree->get(field)) return *v;
      return std::nullopt;
    });
    if (track_touched && !p.collection.empty()) touched.insert(p.collection);
    const bool rewritten = prev != nullptr;
    NodeData& node = nodes[p.id];
    node.slug = put.slug;
    node.collection = p.collection;
    dead_payload_bytes += node.payload_len;  // 0 for a new node
    node.payload_offset = locs[i].offset;
    node.payload_len = locs[i].len;
    node.slug_key = p.slug_key;
    if (!p.collection.empty() && (p.slug_key != SlugKey::kSame || rewritten))
      lists.note_own_key(cid, p.id, p.slug_key != SlugKey::kSame, p.key);
    node.spatial_meta = p.spatial;
    core::file_put(kinds, *this, kinds_put, node, work);
    p.tree.reset();
  }

  std::vector<std::string> bm25, gin;
  if (!text_by_row) {
    bm25 = core::bm25_fields(*this);
    gin = core::gin_fields(*this);
  }
  // A GIN field the written collections declare is built even when it has
  // no index yet (declared while the table was empty), as a single write
  // builds it.
  if (gin_declared && !text_by_row) {
    for (const auto& coll : touched)
      if (auto s = schemas.find(coll); s != schemas.end())
        gin.insert(gin.end(), s->second.indexes.fulltext.begin(), s->second.indexes.fulltext.end());
  }
  bool text_indexes = !bm25.empty() || !gin.empty();
  if (text_indexes) {
    dirty_bm25.insert(bm25.begin(), bm25.end());
    dirty_gin.insert(gin.begin(), gin.end());
  }
  if (text_indexes && !defer_index) flush_deferred_indexes();
  if (!wal.sync_deferred()) autocompact_after_write();
  return rows.size();
}

namespace {

const char* type_name(schema::FieldType ty) {
  switch (ty) {
    case schema::FieldType::Text: return "Text";
    case schema::FieldType::Integer: return "Integer";
    case schema::FieldType::Real: return "Real";
    case schema::FieldType::Timestamptz: return "Timestamptz";
    case schema::FieldType::Geo: return "Geo";
    case schema::FieldType::Vector: return "Vector";
    case schema::FieldType::Json: return "Json";
  }
  return "Json";
}

bool accepts(schema::FieldType ty, const json::Value& v) {
  if (v.is_null()) return true;
  switch (ty) {
    case schema::FieldType::Text: return v.is_string();
    case schema::FieldType::Integer:
    case schema::FieldType::Real: return v.is_number();
    case schema::FieldType::Timestamptz: return v.is_number() || v.is_string();
    case schema::FieldType::Geo: return v.is_array() || v.is_object();
    case schema::FieldType::Vector: return value_as_f32_vec(v).has_value();
    case schema::FieldType::Json: return true;
  }
  return true;
}

std::string mismatch(const schema::FieldDef& f, const json::Value& v) {
  return "field '" + f.name + "': expected " + type_name(f.ty) + ", got " + json::to_string(v);
}

}  // namespace

std::optional<std::string> validate_payload_against_schema(std::span<const schema::FieldDef> fields,
                                                           const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& f : fields) {
    const json::Value* v = value.get(f.name);
    if (v && !accepts(f.ty, *v)) return mismatch(f, *v);
  }
  return std::nullopt;
}

std::optional<std::string> validate_updates_against_schema(
    std::span<const schema::FieldDef> fields, std::span<const std::pair<std::string, json::Value>> updates) {
  for (const auto& [name, v] : updates) {
    for (const auto& f : fields) {
      if (f.name != name) continue;
      if (!accepts(f.ty, v)) return mismatch(f, v);
      break;
    }
  }
  return std::nullopt;
}

void extract_string_fields(const json::Value& value, const std::string& path,
                           std::map<std::string, std::vector<std::pair<std::string, uint64_t>>>& out,
                           uint64_t id) {
  switch (value.kind()) {
    case json::Kind::String:
      out[path.empty() ? "<root>" : path].emplace_back(value.as_string(), id);
      break;
    case json::Kind::Array: {
      const json::Array& a = value.as_array();
      for (size_t i = 0; i < a.size(); ++i) extract_string_fields(a[i], path + "[" + std::to_string(i) + "]", out, id);
      break;
    }
    case json::Kind::Object:
      for (const auto& [k, v] : value.as_object()) extract_string_fields(v, path.empty() ? k : path + "." + k, out, id);
      break;
    default:
      break;
  }
}

}  // namespace morvane

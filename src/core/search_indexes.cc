// The engine's side of the search indexes: one per collection whose table
// declares one, following the nodes written since the last read at that
// read, saved in "search.bin".
#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/byte_io.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/parts_access.h"
#include "core/search_upkeep.h"

namespace morvane {

namespace {

// The declared search lists of a collection's table; none without a table.
const std::vector<std::vector<std::string>>* declared_search(const CoreDB& db, std::string_view collection) {
  auto it = core::parts(db).schemas.find(collection);
  if (it == core::parts(db).schemas.end()) return nullptr;
  return &it->second.indexes.search;
}

// A node's texts under the index's fields: strings only, others empty.
search::index::SearchDocument search_document(uint64_t id, const json::Value& payload,
                                              const std::vector<std::string>& fields) {
  search::index::SearchDocument doc{id, {}};
  doc.texts.reserve(fields.size());
  for (const auto& field : fields) {
    const json::Value* v = payload.get(field);
    doc.texts.push_back(v && v->is_string() ? v->as_string() : std::string());
  }
  return doc;
}

// Up to this many noted nodes, and more when half its documents, an index
// follows them one by one; past that a rebuild costs less.
size_t follow_limit(const search::index::SearchIndex& index) { return 256 + index.doc_count / 2; }

// Collection c's members in their order; empty when it has none.
std::span<const uint64_t> members_of(const CoreDB& db, std::string_view c) {
  const std::vector<uint64_t>* list = db.collection_members(seahash(c));
  return list ? std::span<const uint64_t>(*list) : std::span<const uint64_t>();
}

}  // namespace

void core::build_search_index(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields) {
  const std::vector<uint64_t>* list = db.collection_members(seahash(collection));
  if (!list) return;
  // A copy: reading payloads must not see the list move under it.
  const std::vector<uint64_t> members = *list;
  std::vector<search::index::SearchDocument> docs;
  docs.reserve(members.size());
  for (uint64_t id : members) {
    if (!parts(db).nodes.contains(id)) continue;
    std::optional<json::Value> payload = db.get_payload(id);
    if (!payload) continue;
    docs.push_back(search_document(id, *payload, fields));
  }
  parts(db).search_indexes.insert_or_assign(std::string(collection), search::index::SearchIndex::build(fields, docs));
}

void core::rebuild_search_for_collection(CoreDB& db, std::string_view collection) {
  const auto* lists = declared_search(db, collection);
  if (!lists) return;
  // Each build replaces the one before: the last list wins.
  const std::vector<std::vector<std::string>> copy = *lists;
  for (const auto& fields : copy) build_search_index(db, collection, fields);
}

void core::rebuild_declared_search_indexes(CoreDB& db) {
  std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
  for (const auto& [name, schema] : parts(db).schemas) {
    for (const auto& fields : schema.indexes.search) pairs.emplace_back(schema.collection, fields);
  }
  for (const auto& [collection, fields] : pairs) build_search_index(db, collection, fields);
}

namespace {

// Whether a write into `collection` concerns a search index: its table
// declares one. Most writes go where nothing is declared: an engine without
// schemas skips hashing the name.
bool declares_search(const CoreDB& db, std::string_view collection) {
  if (collection.empty() || core::parts(db).schemas.empty()) return false;
  const auto* lists = declared_search(db, collection);
  return lists && !lists->empty();
}

}  // namespace

void core::touch_search_index(CoreDB& db, std::string_view collection) {
  if (declares_search(db, collection)) parts(db).dirty_search.emplace(collection);
}

void core::note_search_write(CoreDB& db, uint64_t id, std::string_view collection) {
  if (declares_search(db, collection)) parts(db).search_writes.insert(id);
}

void CoreDB::settle_search_indexes() const {
  if (dirty_search.empty() && search_writes.empty()) return;
  // The engine object itself is never const (the binding and the tests own
  // it mutably); reads are const methods only because they change no data.
  CoreDB& self = const_cast<CoreDB&>(*this);
  StrSet whole = std::exchange(self.dirty_search, {});
  // In id order, so that the same writes give the same ordinals.
  std::vector<uint64_t> ids(search_writes.begin(), search_writes.end());
  self.search_writes.clear();
  std::sort(ids.begin(), ids.end());

  // How many noted nodes each index would take in or let go; an index
  // that cannot follow them (none built yet, other fields, too many) is
  // rebuilt whole.
  absl::flat_hash_map<std::string, size_t> reach;
  for (uint64_t id : ids) {
    for (const auto& [name, index] : search_indexes) {
      if (index.doc_index.contains(id)) ++reach[name];
    }
    const NodeData* node = node_data(id);
    if (node && !node->collection.empty()) ++reach[node->collection.str()];
  }
  for (const auto& [name, count] : reach) {
    const auto* lists = declared_search(*this, name);
    if (!lists || lists->empty()) continue;
    const auto index = search_indexes.find(name);
    if (index == search_indexes.end() || index->second.fields != lists->back() || count > follow_limit(index->second)) {
      whole.emplace(name);
    }
  }
  for (const auto& c : whole) core::rebuild_search_for_collection(self, c);

  // No index is added or dropped from here on.
  std::vector<std::pair<std::string_view, search::index::SearchIndex*>> following;
  for (auto& [name, index] : self.search_indexes) {
    if (!whole.contains(name) && reach.contains(name)) following.emplace_back(name, &index);
  }
  if (following.empty()) return;
  for (uint64_t id : ids) {
    for (const auto& [name, index] : following) index->remove_document(id);
    const NodeData* node = node_data(id);
    if (!node || node->collection.empty()) continue;
    const std::string& collection = node->collection.str();
    if (whole.contains(collection)) continue;
    const auto index = self.search_indexes.find(collection);
    const auto* lists = declared_search(*this, collection);
    if (index == self.search_indexes.end() || !lists || lists->empty()) continue;
    std::optional<json::Value> payload = get_payload(id);
    if (payload) index->second.add_document(search_document(id, *payload, index->second.fields));
  }
  for (const auto& [name, index] : following) {
    if (index->wants_fold()) index->fold(members_of(*this, name));
  }
}

void core::fold_search_indexes(CoreDB& db) {
  db.settle_search_indexes();
  for (auto& [name, index] : parts(db).search_indexes) {
    // A folded index already lists its members in their order.
    if (!index.folded()) index.fold(members_of(db, name));
  }
}

bool core::build_missing_search_indexes(CoreDB& db) {
  const EngineParts& p = parts(db);
  std::vector<std::string> missing;
  for (const auto& [name, schema] : p.schemas) {
    if (!schema.indexes.search.empty() && !p.search_indexes.contains(schema.collection)) {
      missing.push_back(schema.collection);
    }
  }
  for (const auto& c : missing) rebuild_search_for_collection(db, c);
  return std::any_of(missing.begin(), missing.end(), [&](const std::string& c) { return p.search_indexes.contains(c); });
}

}  // namespace morvane

namespace morvane::core {
namespace {

std::string search_bytes(search::index::SearchIndex index, std::span<const uint64_t> order) {
  index.fold(order);
  StringSink out;
  index.write_binary(out);
  return out.bytes();
}

// The search index: one per collection whose table declares one (the last
// list of fields wins), saved in "search.bin". It follows the writes by
// notes that its next read settles, and after a failed COMMIT it is built
// again by that read wherever it may no longer describe its collection.
class SearchKind final : public IndexKind {
  static constexpr std::string_view kFileName = "search.bin";

 public:
  std::string_view name() const override { return "search"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Search; }
  // SEARCH() and SEARCH_SCORE() always read the index; no road is chosen.
  std::vector<std::string_view> roads() const override { return {}; }

  void build(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields,
             const std::optional<schema::HnswParams>&) const override {
    if (!replaying(db)) core::build_search_index(db, collection, fields);
  }
  void drop(CoreDB& db, std::string_view collection, std::string_view) const override {
    parts(db).search_indexes.erase(std::string(collection));
    core::rebuild_declared_search_indexes(db);
  }

  // Both the collection a node leaves and the one it joins have their
  // indexes settle it.
  unsigned put_steps() const override { return kUnfile | kFile; }
  // Only a table that declares search lists notes its writes.
  bool follows_puts(const CoreDB& db) const override {
    for (const auto& [name, schema] : parts(db).schemas)
      if (!schema.indexes.search.empty()) return true;
    return false;
  }
  bool follows_puts_into(const CoreDB& db, std::string_view collection) const override {
    if (replaying(db)) return false;
    const auto* lists = declared_search(db, collection);
    return lists && !lists->empty();
  }
  void unfile_put(CoreDB& db, const NodePut& put, const NodeData& prev) const override {
    if (!replaying(db) && !(prev.collection == put.collection)) core::note_search_write(db, put.id, prev.collection);
  }
  void file_put(CoreDB& db, const NodePut& put, const NodeData&, PutWork&) const override {
    if (!replaying(db)) core::note_search_write(db, put.id, put.collection);
  }
  void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const override {
    if (!replaying(db)) core::note_search_write(db, id, node.collection);
  }
  // The table's index and its pending rebuild go with its schema; rewritten
  // records, or a renamed column it lists, make its next read build it again.
  void after_alter(CoreDB& db, const TableAlter& a, bool declared) const override {
    EngineParts& p = parts(db);
    if (a.what == TableAlter::What::kRenameTable) {
      const std::string table(a.table);
      if (auto s = p.search_indexes.find(table); s != p.search_indexes.end()) {
        search::index::SearchIndex index = std::move(s->second);
        p.search_indexes.erase(s);
        p.search_indexes.insert_or_assign(std::string(a.to), std::move(index));
      }
      if (p.dirty_search.erase(table)) p.dirty_search.insert(std::string(a.to));
      return;
    }
    const bool listed = declared && a.what == TableAlter::What::kRenameColumn;
    if ((a.rewritten || listed) && !replaying(db)) core::touch_search_index(db, a.table);
  }
  void drop_table(CoreDB& db, std::string_view table, uint64_t) const override {
    parts(db).search_indexes.erase(std::string(table));
    parts(db).dirty_search.erase(std::string(table));
  }
  void unfile_restored(CoreDB&, uint64_t, const NodeData&) const override {}
  void refile_restored(CoreDB&, uint64_t, const NodeData&) const override {}

  struct Was : KeptIndex {
    StrSet dirty;
  };
  std::unique_ptr<KeptIndex> begin_commit(CoreDB& db) const override {
    auto was = std::make_unique<Was>();
    was->dirty = parts(db).dirty_search;
    return was;
  }
  std::unique_ptr<KeptIndex> take_out(CoreDB&, uint64_t, std::string_view, bool) const override { return nullptr; }
  void put_back(CoreDB&, uint64_t, std::string_view, KeptIndex*) const override {}
  void after_rollback(CoreDB& db, CommitUndo& u, KeptIndex* at_begin) const override {
    EngineParts& p = parts(db);
    for (auto it = p.search_indexes.begin(); it != p.search_indexes.end();) {
      auto s = p.schemas.find(it->first);
      it = s == p.schemas.end() || s->second.indexes.search.empty() ? p.search_indexes.erase(it) : std::next(it);
    }
    p.dirty_search = std::move(static_cast<Was*>(at_begin)->dirty);
    for (const std::string& c : u.collections) core::touch_search_index(db, c);
  }

  Kept kept_between_opens() const override { return Kept::kOwnFile; }
  std::string_view file_name() const override { return kFileName; }
  // The file holds each index as a build from the members gives it.
  bool save_file(CoreDB& db, const std::string& dir) const override {
    core::fold_search_indexes(db);
    const EngineParts& p = parts(db);
    if (p.search_indexes.empty()) return false;
    const std::string path = join_path(dir, kFileName);
    const std::string tmp = path + ".tmp";
    {
      File file = File::create(tmp);
      FileSink sink(file);
      search::disk::write_search_registry(sink, p.search_indexes);
      sink.flush();
      file.fsync();
      file.close();
    }
    rename_path(tmp, path);
    sync_dir(dir);
    return true;
  }
  bool load_file(CoreDB& db, const std::string& path) const override {
    std::optional<std::string> bytes;
    try {
      bytes = read_file_if_exists(path);
    } catch (const IoError&) {
      return false;
    }
    return bytes && load_bytes(db, *bytes);
  }
  // Takes over the indexes of a file that reads whole whose collection
  // still declares search over the same fields.
  bool load_bytes(CoreDB& db, std::string_view bytes) const override {
    std::optional<search::disk::SearchRegistry> loaded =
        search::disk::read_search_registry({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!loaded) return false;
    for (auto& [collection, index] : *loaded) {
      // The file may predate a dropped or changed declaration: only an index
      // over the fields the collection declares now is taken over.
      const auto* lists = declared_search(db, collection);
      if (!lists || lists->empty() || lists->back() != index.fields) continue;
      parts(db).search_indexes.insert_or_assign(collection, std::move(index));
    }
    return true;
  }
  bool complete_load(CoreDB& db, bool loaded) const override {
    if (loaded) return core::build_missing_search_indexes(db);
    core::rebuild_declared_search_indexes(db);
    return true;
  }
  std::optional<std::string> check(const CoreDB& db) const override {
    db.settle_search_indexes();
    const EngineParts& p = parts(db);
    for (const auto& [collection, index] : p.search_indexes) {
      auto schema = p.schemas.find(collection);
      if (schema == p.schemas.end() || schema->second.indexes.search.empty())
        return absl::StrCat("collection '", collection, "' has a search index but declares none");
      const std::vector<std::string>& fields = schema->second.indexes.search.back();
      if (index.fields != fields)
        return absl::StrCat("search index of '", collection, "' covers other fields than its declaration");
      const std::span<const uint64_t> members = members_of(db, collection);
      std::vector<search::index::SearchDocument> docs;
      for (uint64_t id : members) {
        std::optional<json::Value> payload = db.get_payload(id);
        if (!payload) continue;
        search::index::SearchDocument doc{id, {}};
        for (const auto& f : fields) {
          const json::Value* v = payload->get(f);
          doc.texts.push_back(v && v->is_string() ? v->as_string() : std::string());
        }
        docs.push_back(std::move(doc));
      }
      if (search_bytes(index, members) != search_bytes(search::index::SearchIndex::build(fields, docs), members))
        return absl::StrCat("search index of '", collection, "' differs from a build from its members");
    }
    return std::nullopt;
  }
};

}  // namespace

const IndexKind& search_index_kind() {
  static const SearchKind kind;
  return kind;
}

}  // namespace morvane::core

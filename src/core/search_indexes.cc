// The engine's side of the search indexes: one per collection whose table
// declares one, rebuilt whole by the first read after changes to the
// collection, saved in "search.bin".
#include <algorithm>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/core_db.h"

namespace morvane {

namespace {

// The declared search lists of a collection's table; none without a table.
const std::vector<std::vector<std::string>>* declared_search(const CoreDB& db, std::string_view collection) {
  auto it = db.schemas.find(collection);
  if (it == db.schemas.end()) return nullptr;
  return &it->second.indexes.search;
}

}  // namespace

void CoreDB::build_search_index(std::string_view collection, const std::vector<std::string>& fields) {
  const std::vector<uint64_t>* list = collection_members(seahash(collection));
  if (!list) return;
  // A copy: reading payloads must not see the list move under it.
  const std::vector<uint64_t> members = *list;
  std::vector<search::index::SearchDocument> docs;
  docs.reserve(members.size());
  for (uint64_t id : members) {
    if (!nodes.contains(id)) continue;
    std::optional<json::Value> payload = get_payload(id);
    if (!payload) continue;
    search::index::SearchDocument doc{id, {}};
    doc.texts.reserve(fields.size());
    for (const auto& field : fields) {
      const json::Value* v = payload->get(field);
      doc.texts.push_back(v && v->is_string() ? v->as_string() : std::string());
    }
    docs.push_back(std::move(doc));
  }
  search_indexes.insert_or_assign(std::string(collection), search::index::SearchIndex::build(fields, docs));
}

void CoreDB::rebuild_search_for_collection(std::string_view collection) {
  const auto* lists = declared_search(*this, collection);
  if (!lists) return;
  // Each build replaces the one before: the last list wins.
  const std::vector<std::vector<std::string>> copy = *lists;
  for (const auto& fields : copy) build_search_index(collection, fields);
}

void CoreDB::rebuild_declared_search_indexes() {
  std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
  for (const auto& [name, schema] : schemas) {
    for (const auto& fields : schema.indexes.search) pairs.emplace_back(schema.collection, fields);
  }
  for (const auto& [collection, fields] : pairs) build_search_index(collection, fields);
}

void CoreDB::touch_search_index(std::string_view collection) {
  // Most writes go where nothing is declared: skip hashing the name.
  if (collection.empty() || schemas.empty()) return;
  const auto* lists = declared_search(*this, collection);
  if (!lists || lists->empty()) return;
  dirty_search.emplace(collection);
}

void CoreDB::settle_search_indexes() const {
  if (dirty_search.empty()) return;
  // The engine object itself is never const (the binding and the tests own
  // it mutably); reads are const methods only because they change no data.
  CoreDB& self = const_cast<CoreDB&>(*this);
  const StrSet stale = std::exchange(self.dirty_search, {});
  for (const auto& c : stale) self.rebuild_search_for_collection(c);
}

void CoreDB::save_search_binary(const std::string& path) {
  settle_search_indexes();
  if (search_indexes.empty()) return;
  // "search.bin" -> "search.bin.tmp": the extension is replaced by "bin.tmp".
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? path.substr(0, dot)
                               : path;
  const std::string tmp = stem + ".bin.tmp";
  {
    File file = File::create(tmp);
    FileSink sink(file);
    search::disk::write_search_registry(sink, search_indexes);
    sink.flush();
    file.fsync();
    file.close();
  }
  rename_path(tmp, path);
  sync_dir(slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash));
}

bool CoreDB::load_search_binary(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = read_file_if_exists(path);
  } catch (const IoError&) {
    return false;
  }
  return bytes && load_search_bytes(*bytes);
}

bool CoreDB::load_search_bytes(std::string_view bytes) {
  std::optional<search::disk::SearchRegistry> loaded =
      search::disk::read_search_registry({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!loaded) return false;
  for (auto& [collection, index] : *loaded) {
    // The file may predate a dropped or changed declaration: only an index
    // over the fields the collection declares now is taken over.
    const auto* lists = declared_search(*this, collection);
    if (!lists || lists->empty() || lists->back() != index.fields) continue;
    search_indexes.insert_or_assign(collection, std::move(index));
  }
  return true;
}

bool CoreDB::build_missing_search_indexes() {
  std::vector<std::string> missing;
  for (const auto& [name, schema] : schemas) {
    if (!schema.indexes.search.empty() && !search_indexes.contains(schema.collection)) {
      missing.push_back(schema.collection);
    }
  }
  for (const auto& c : missing) rebuild_search_for_collection(c);
  return std::any_of(missing.begin(), missing.end(), [&](const std::string& c) { return search_indexes.contains(c); });
}

}  // namespace morvane

// Index upkeep called by the write paths.
//
// The BM25 and GIN indexes follow each write at a cost that follows the
// written node, not the collection. While the log is replayed at open they
// are only marked dirty, and the open rebuilds them once after the replay
// (open_indexes).
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/core_db.h"
#include "core/parts_access.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"
#include "geo/geometry.h"

namespace morvane {

using core::parts;

namespace {

// The names a registry keyed by field name holds, in its order.
template <typename Registry>
std::vector<std::string> names_of(const Registry& registry) {
  std::vector<std::string> out;
  out.reserve(registry.size());
  for (const auto& [field, index] : registry) out.push_back(field);
  return out;
}

}  // namespace

std::optional<geo::SpatialMeta> core::spatial_summary(const json::Value& value) {
  return geo::extract_spatial_meta(value);
}

std::vector<std::string> core::gin_fields(const CoreDB& db) { return names_of(parts(db).gin_indexes); }
std::vector<std::string> core::bm25_fields(const CoreDB& db) { return names_of(parts(db).bm25_indexes); }

bool core::has_gin_index(const CoreDB& db, std::string_view field) {
  return parts(db).gin_indexes.contains(std::string(field));
}
bool core::has_bm25_index(const CoreDB& db, std::string_view field) {
  return parts(db).bm25_indexes.contains(std::string(field));
}

namespace {

void rebuild_dirty_field_indexes(CoreDB& db) {
  // Each set is taken whole before its builds run; defer_index stays set
  // meanwhile, so a build cannot mark anything anew.
  StrSet bm25 = std::exchange(core::parts(db).dirty_bm25, {});
  for (const auto& f : bm25) core::build_bm25_index(db, f);
  StrSet gin = std::exchange(core::parts(db).dirty_gin, {});
  for (const auto& f : gin) core::build_gin_index(db, f);
}

}  // namespace

void CoreDB::rebuild_dirty_indexes() {
  rebuild_dirty_field_indexes(*this);
  settle_search_indexes();
}

void CoreDB::flush_deferred_indexes() {
  rebuild_dirty_field_indexes(*this);
  defer_index = false;
}

namespace {

// The string leaves of a node's stored payload by path.
text_index::gist::PathDocs stored_strings(const CoreDB& db, uint64_t id, const NodeData& node) {
  text_index::gist::PathDocs docs;
  if (auto payload = core::parts(db).payloads.get(node.payload_offset, node.payload_len)) {
    text_index::gist::extract_string_fields(*payload, id, docs);
  }
  return docs;
}

}  // namespace

void core::gist_forget(CoreDB& db, uint64_t id, const NodeData& node) {
  EngineParts& p = parts(db);
  if (!p.gist_active) return;
  for (const auto& [path, docs] : stored_strings(db, id, node)) {
    auto it = p.gist_indexes.find(path);
    if (it == p.gist_indexes.end()) continue;
    it->second.erase(id);
    // A path no payload holds any more has no index in a fresh build either.
    if (it->second.size() == 0) p.gist_indexes.erase(it);
  }
}

void core::gist_add(CoreDB& db, uint64_t id, const NodeData& node) {
  EngineParts& p = parts(db);
  if (!p.gist_active) return;
  for (const auto& [path, docs] : stored_strings(db, id, node)) {
    auto it = p.gist_indexes.find(path);
    if (it == p.gist_indexes.end())
      it = p.gist_indexes.emplace(path, text_index::gist::GiSTIndex::build(path, {})).first;
    for (const auto& [doc_id, text] : docs) it->second.put_doc(doc_id, text);
  }
}

}  // namespace morvane

namespace morvane::core {
namespace {

// GiST: one index per string-leaf path of any payload, made by the first
// declaration in a process and kept by every write from then on.
class GistKind final : public IndexKind {
 public:
  std::string_view name() const override { return "gist"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Gist; }
  std::vector<std::string_view> roads() const override { return {"trigram-index"}; }

  void build(CoreDB& db, std::string_view, const std::vector<std::string>&,
             const std::optional<schema::HnswParams>&) const override {
    if (!replaying(db)) core::rebuild_text_indexes(db);
  }
  // The registry stays; a GIN index of the field is rebuilt for the tables
  // that still declare it.
  void drop(CoreDB& db, std::string_view, std::string_view field) const override {
    if (parts(db).gin_indexes.contains(std::string(field))) core::rebuild_gin_for_remaining(db, field);
  }

  unsigned put_steps() const override { return kUnfile | kFile; }
  bool follows_puts(const CoreDB& db) const override { return parts(db).gist_active; }
  void unfile_put(CoreDB& db, const NodePut& put, const NodeData& prev) const override { core::gist_forget(db, put.id, prev); }
  void file_put(CoreDB& db, const NodePut& put, const NodeData& node, PutWork&) const override {
    core::gist_add(db, put.id, node);
  }
  void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const override { core::gist_forget(db, id, node); }
  void unfile_restored(CoreDB& db, uint64_t id, const NodeData& now) const override { core::gist_forget(db, id, now); }
  void refile_restored(CoreDB& db, uint64_t id, const NodeData& node) const override { core::gist_add(db, id, node); }

  struct Was : KeptIndex {
    text_index::gist::GistRegistry registry;
    bool active = false;
  };
  std::unique_ptr<KeptIndex> take_out(CoreDB& db, uint64_t, std::string_view, bool) const override {
    auto was = std::make_unique<Was>();
    was->registry = std::exchange(gist_registry(db), {});
    was->active = parts(db).gist_active;
    return was;
  }
  void put_back(CoreDB& db, uint64_t, std::string_view, KeptIndex* kept) const override {
    auto& was = *static_cast<Was*>(kept);
    gist_registry(db) = std::move(was.registry);
    parts(db).gist_active = was.active;
  }

  Kept kept_between_opens() const override { return Kept::kRebuiltAtOpen; }
  std::optional<std::string> check(const CoreDB& db) const override {
    const EngineParts& p = parts(db);
    if (!p.gist_active) return std::nullopt;
    text_index::gist::PathDocs docs;
    for (const auto& [id, node] : p.nodes)
      if (auto payload = p.payloads.get(node.payload_offset, node.payload_len))
        text_index::gist::extract_string_fields(*payload, id, docs);
    const text_index::gist::GistRegistry built = text_index::gist::build_gist_indexes(docs);
    const text_index::gist::GistRegistry& kept = gist_registry(db);
    for (const auto& [path, index] : kept) {
      auto want = built.find(path);
      if (want == built.end())
        return absl::StrCat("GiST index of path '", path, "' exists though no record holds a string there");
      if (index.size() != want->second.size())
        return absl::StrCat("GiST index of path '", path, "' holds ", index.size(), " texts, a build ",
            want->second.size());
      for (const auto& [id, text] : docs.at(path)) {
        const std::string* have = index.text(id);
        const std::string* built_text = want->second.text(id);
        const auto* sig = index.signature(id);
        if (!have || !built_text || *have != *built_text || !sig || *sig != *want->second.signature(id))
          return absl::StrCat("GiST index of path '", path, "' does not hold the text of ", hex_id(id),
              " as its record has it");
      }
    }
    for (const auto& [path, index] : built)
      if (!kept.contains(path)) return absl::StrCat("GiST index of path '", path, "' is missing");
    return std::nullopt;
  }
};

}  // namespace

const IndexKind& gist_index_kind() {
  static const GistKind kind;
  return kind;
}

}  // namespace morvane::core

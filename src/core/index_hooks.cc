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
#include "geo/geometry.h"

namespace morvane {

std::optional<geo::SpatialMeta> CoreDB::spatial_summary(const json::Value& value) const {
  return geo::extract_spatial_meta(value);
}

std::vector<std::string> CoreDB::gin_fields() const {
  std::vector<std::string> out;
  out.reserve(gin_indexes.size());
  for (const auto& [field, index] : gin_indexes) out.push_back(field);
  return out;
}

std::vector<std::string> CoreDB::bm25_fields() const {
  std::vector<std::string> out;
  out.reserve(bm25_indexes.size());
  for (const auto& [field, index] : bm25_indexes) out.push_back(field);
  return out;
}

bool CoreDB::has_gin_index(std::string_view field) const { return gin_indexes.contains(std::string(field)); }

namespace {

void rebuild_dirty_field_indexes(CoreDB& db) {
  // Each set is taken whole before its builds run; defer_index stays set
  // meanwhile, so a build cannot mark anything anew.
  StrSet bm25 = std::exchange(core::parts(db).dirty_bm25, {});
  for (const auto& f : bm25) db.build_bm25_index(f);
  StrSet gin = std::exchange(core::parts(db).dirty_gin, {});
  for (const auto& f : gin) db.build_gin_index(f);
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

void CoreDB::gist_forget(uint64_t id, const NodeData& node) {
  if (!gist_active) return;
  for (const auto& [path, docs] : stored_strings(*this, id, node)) {
    auto it = gist_indexes.find(path);
    if (it == gist_indexes.end()) continue;
    it->second.erase(id);
    // A path no payload holds any more has no index in a fresh build either.
    if (it->second.size() == 0) gist_indexes.erase(it);
  }
}

void CoreDB::gist_add(uint64_t id, const NodeData& node) {
  if (!gist_active) return;
  for (const auto& [path, docs] : stored_strings(*this, id, node)) {
    auto it = gist_indexes.find(path);
    if (it == gist_indexes.end()) it = gist_indexes.emplace(path, text_index::gist::GiSTIndex::build(path, {})).first;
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
    if (!replaying(db)) db.rebuild_text_indexes();
  }
  // The registry stays; a GIN index of the field is rebuilt for the tables
  // that still declare it.
  void drop(CoreDB& db, std::string_view, std::string_view field) const override {
    if (parts(db).gin_indexes.contains(std::string(field))) db.rebuild_gin_for_remaining(field);
  }

  unsigned put_steps() const override { return kUnfile | kFile; }
  bool follows_puts(const CoreDB& db) const override { return parts(db).gist_active; }
  void unfile_put(CoreDB& db, const NodePut& put, const NodeData& prev) const override { db.gist_forget(put.id, prev); }
  void file_put(CoreDB& db, const NodePut& put, const NodeData& node, PutWork&) const override {
    db.gist_add(put.id, node);
  }
  void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const override { db.gist_forget(id, node); }
  void unfile_restored(CoreDB& db, uint64_t id, const NodeData& now) const override { db.gist_forget(id, now); }
  void refile_restored(CoreDB& db, uint64_t id, const NodeData& node) const override { db.gist_add(id, node); }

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

// The engine's side of the text indexes: where the documents of a GIN, BM25
// or GiST index come from, building, loading and saving them.
//
// A document of a field is (node id, text) for a node whose stored payload is
// an object with a top-level member of exactly that name holding a string.
// Builders read the member alone where the record allows it (mvbin records,
// top-level search in JSON text) instead of decoding whole payloads, since a
// single write may trigger a pass over every node.
//
// While the log is replayed at open, build_gin_index and build_bm25_index
// only mark their field dirty; open_indexes builds the marked fields once the
// replay is over.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/index_kind.h"
#include "core/parts_access.h"
#include "core/read_view.h"
#include "core/text_docs.h"
#include "core/text_index_upkeep.h"

namespace morvane {
namespace {

using TextDocs = std::vector<std::pair<uint64_t, std::string>>;

// A node's stored record: borrowed when the store can lend it, else copied.
struct StoredRecord {
  std::optional<std::string> copy;
  std::string_view bytes;
  bool readable = false;
};

StoredRecord stored_record(const CoreDB& db, const NodeData& node) {
  StoredRecord r;
  if (auto b = core::parts(db).payloads.borrow(node.payload_offset, node.payload_len)) {
    r.bytes = *b;
  } else {
    r.copy = core::parts(db).payloads.get_record_at(node.payload_offset, node.payload_len);
    if (!r.copy) return r;
    r.bytes = *r.copy;
  }
  r.readable = true;
  return r;
}

// The string under `field` in a node's stored record, or none.
std::optional<std::string> record_text(const CoreDB& db, const NodeData& node, const StoredRecord& r,
                                       std::string_view field) {
  if (!r.readable) return std::nullopt;
  std::optional<json::Value> v = core::ReadView(db).extract_stored_field(r.bytes, field);
  // The top-level search compares keys as written: a text that may spell
  // the key with escapes is decoded whole before concluding it is absent.
  if (!v && r.bytes.find('\\') != std::string_view::npos) {
    if (auto whole = core::parts(db).payloads.get(node.payload_offset, node.payload_len)) {
      if (const json::Value* m = whole->get(field)) v = *m;
    }
  }
  if (!v || !v->is_string()) return std::nullopt;
  return std::move(v->as_string());
}

std::optional<std::string> stored_text(const CoreDB& db, const NodeData& node, std::string_view field) {
  return record_text(db, node, stored_record(db, node), field);
}

// Documents of every node, in node-map order.
TextDocs all_docs(const CoreDB& db, std::string_view field) {
  TextDocs docs;
  for (const auto& [id, node] : core::parts(db).nodes) {
    if (auto text = stored_text(db, node, field)) docs.emplace_back(id, std::move(*text));
  }
  return docs;
}

using DeclaredList = std::vector<std::string> schema::IndexHint::*;

// The documents of a whole build (every node holding the field, whatever
// its collection, as the open and CREATE INDEX build it and as the writes
// keep it) while some table's `list` still holds the field; none (not even
// an empty list) when no table declares it. A rebuild over the declaring
// tables' members alone would count other documents than the next open's
// build, and so score otherwise.
std::optional<TextDocs> remaining_docs(const CoreDB& db, std::string_view field, DeclaredList list) {
  for (const auto& [name, schema] : core::parts(db).schemas) {
    const auto& fields = schema.indexes.*list;
    if (std::find(fields.begin(), fields.end(), field) != fields.end()) return all_docs(db, field);
  }
  return std::nullopt;
}

// Field names of `list` over all schemas, each once, in schema-map order.
std::vector<std::string> declared_fields(const CoreDB& db, DeclaredList list) {
  std::vector<std::string> out;
  StrSet seen;
  for (const auto& [name, schema] : core::parts(db).schemas) {
    for (const auto& field : schema.indexes.*list) {
      if (seen.insert(field).second) out.push_back(field);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<uint64_t, std::string>> core::all_text_docs(const CoreDB& db, std::string_view field) {
  return all_docs(db, field);
}

namespace core {

void build_gin_index(CoreDB& db, std::string_view field) {
  EngineParts& p = parts(db);
  if (p.wal.replaying()) {
    p.dirty_gin.emplace(field);
    return;
  }
  TextDocs docs = all_docs(db, field);
  // Without a document no new index is made. An existing one is emptied
  // rather than kept: its ids name nodes that no longer hold the field, and
  // a node that comes back would be added to it a second time.
  auto it = p.gin_indexes.find(std::string(field));
  if (!docs.empty() || it != p.gin_indexes.end()) {
    core::note_gin(db, field);
    p.gin_indexes.insert_or_assign(std::string(field), text_index::gin::GINIndex::build(std::string(field), docs));
    refresh_put_kinds(db);
  }
  record_index_version(db, "gin", field, 2);
}

void build_bm25_index(CoreDB& db, std::string_view field) {
  EngineParts& p = parts(db);
  if (p.wal.replaying()) {
    p.dirty_bm25.emplace(field);
    return;
  }
  TextDocs docs = all_docs(db, field);
  core::note_bm25(db, field);
  p.bm25_indexes.insert_or_assign(std::string(field), bm25::index::Bm25Index::build(std::string(field), docs));
  refresh_put_kinds(db);
  record_index_version(db, "bm25", field, 1);
}

GinWork gin_work_before(const CoreDB& db, std::string_view collection, const NodeData* prev) {
  const EngineParts& p = parts(db);
  GinWork work;
  if (p.gin_indexes.empty() && p.schemas.empty()) return work;
  // The fields declared by the node's collection, and every field that has
  // an index: a field's index answers LIKE for every collection, so a write
  // into a collection that does not declare it must reach it too.
  StrSet seen;
  auto add = [&](const std::string& field) {
    if (seen.insert(field).second) work.push_back(GinChange{field, std::nullopt});
  };
  if (!collection.empty() && !p.schemas.empty()) {
    const uint64_t cid = seahash(collection);
    for (const auto& [name, schema] : p.schemas) {
      if (seahash(name) != cid) continue;
      for (const auto& field : schema.indexes.fulltext) add(field);
    }
  }
  for (const auto& [field, index] : p.gin_indexes) add(field);
  if (prev) {
    const StoredRecord r = stored_record(db, *prev);
    for (GinChange& c : work) c.before = record_text(db, *prev, r, c.field);
  }
  return work;
}

void gin_after_write(CoreDB& db, uint64_t id, const GinWork& work) {
  if (work.empty()) return;
  EngineParts& p = parts(db);
  const NodeData* node = db.node_data(id);
  const StoredRecord r = node ? stored_record(db, *node) : StoredRecord{};
  for (const GinChange& c : work) {
    std::optional<std::string> after = node ? record_text(db, *node, r, c.field) : std::nullopt;
    auto it = p.gin_indexes.find(c.field);
    if (it == p.gin_indexes.end()) {
      // The first document of a declared field makes its index.
      if (after) build_gin_index(db, c.field);
      continue;
    }
    if (c.before == after) continue;
    if (p.wal.replaying()) {
      p.dirty_gin.insert(c.field);
      continue;
    }
    it->second.replace_doc(id, c.before, after);
  }
}

void gin_forget_node(CoreDB& db, uint64_t id, const NodeData& node) {
  EngineParts& p = parts(db);
  if (p.gin_indexes.empty()) return;
  const StoredRecord r = stored_record(db, node);
  if (!r.readable) {
    // An unreadable record may be in any index: only a build knows.
    for (const auto& field : gin_fields(db)) build_gin_index(db, field);
    return;
  }
  for (auto& [field, index] : p.gin_indexes) {
    if (std::optional<std::string> before = record_text(db, node, r, field)) {
      index.replace_doc(id, before, std::nullopt);
    }
  }
}

void bm25_follow_node(CoreDB& db, uint64_t id) {
  EngineParts& p = parts(db);
  if (p.bm25_indexes.empty()) return;
  const NodeData* node = db.node_data(id);
  const StoredRecord r = node ? stored_record(db, *node) : StoredRecord{};
  for (auto& [field, index] : p.bm25_indexes) {
    std::optional<std::string> text = node ? record_text(db, *node, r, field) : std::nullopt;
    // An index forgets the node's old text at once, so that it no longer
    // answers searches while a rebuild waits.
    if (!text) {
      index.erase(id);
    } else if (p.wal.replaying()) {
      index.erase(id);
      p.dirty_bm25.insert(field);
    } else {
      index.put(id, *text);
    }
  }
}

void rebuild_declared_bm25_indexes(CoreDB& db) {
  for (const auto& field : declared_fields(db, &schema::IndexHint::bm25)) build_bm25_index(db, field);
}

void rebuild_declared_gin_indexes(CoreDB& db) {
  for (const auto& field : declared_fields(db, &schema::IndexHint::fulltext)) build_gin_index(db, field);
}

}  // namespace core

namespace {

// Rebuilds a registry's index of `field` from the declaring tables' members;
// removes it when no table declares the field or no member holds it.
template <typename Index, typename Registry>
void rebuild_for_remaining(const CoreDB& db, Registry& registry, std::string_view field, DeclaredList list) {
  std::optional<TextDocs> docs = remaining_docs(db, field, list);
  if (!docs || docs->empty()) {
    registry.erase(std::string(field));
    return;
  }
  registry.insert_or_assign(std::string(field), Index::build(std::string(field), *docs));
}

}  // namespace

namespace core {

void rebuild_gin_for_remaining(CoreDB& db, std::string_view field) {
  // LIKE trusts a GIN index to list every node holding the field, in any
  // collection: one that a table still declares is rebuilt over all nodes,
  // as a fresh build is, not over the declaring tables' members alone.
  core::note_gin(db, field);
  rebuild_for_remaining<text_index::gin::GINIndex>(db, parts(db).gin_indexes, field, &schema::IndexHint::fulltext);
  refresh_put_kinds(db);
}

void rebuild_bm25_for_remaining(CoreDB& db, std::string_view field) {
  core::note_bm25(db, field);
  rebuild_for_remaining<bm25::index::Bm25Index>(db, parts(db).bm25_indexes, field, &schema::IndexHint::bm25);
  refresh_put_kinds(db);
}

void rebuild_text_indexes(CoreDB& db) {
  EngineParts& p = parts(db);
  text_index::gist::PathDocs docs;
  for (const auto& [id, node] : p.nodes) {
    auto payload = p.payloads.get(node.payload_offset, node.payload_len);
    if (!payload) continue;
    text_index::gist::extract_string_fields(*payload, id, docs);
  }
  core::note_gist(db);
  p.gist_indexes = text_index::gist::build_gist_indexes(docs);
  p.gist_active = true;
  refresh_put_kinds(db);
}

void rebuild_text_indexes_of(CoreDB& db, const std::string& field) {
  EngineParts& p = parts(db);
  if (has_gin_index(db, field)) {
    if (p.wal.replaying()) {
      p.dirty_gin.insert(field);
    } else {
      build_gin_index(db, field);
    }
  }
  if (has_bm25_index(db, field)) {
    if (p.wal.replaying()) {
      p.dirty_bm25.insert(field);
    } else {
      build_bm25_index(db, field);
    }
  }
}

}  // namespace core

std::vector<uint64_t> core::gin_ilike(const CoreDB& db, std::string_view field, std::string_view pattern,
                                      std::optional<size_t> limit) {
  const EngineParts& p = parts(db);
  auto it = p.gin_indexes.find(std::string(field));
  if (it == p.gin_indexes.end()) return {};
  std::vector<uint64_t> ids = it->second.ilike(pattern, limit);
  std::erase_if(ids, [&](uint64_t id) { return !p.nodes.contains(id); });
  return ids;
}

std::optional<std::vector<uint64_t>> core::text_index_candidates_with_limit(const CoreDB& db, std::string_view field,
                                                                            std::string_view pattern,
                                                                            std::optional<size_t> limit) {
  const auto& gist = parts(db).gist_indexes;
  auto it = gist.find(std::string(field));
  if (it == gist.end()) return std::nullopt;
  return it->second.ilike_candidates(pattern, limit);
}

}  // namespace morvane

namespace morvane::core {
namespace {

// What a BM25 index answers from: each live document's length and the
// frequency of each term in it, by node id.
struct Bm25Content {
  std::map<uint64_t, uint32_t> lengths;
  std::map<std::pair<std::string, uint64_t>, uint32_t> tf;
  uint64_t docs = 0, total = 0;
};

Bm25Content bm25_content(bm25::index::Bm25Index index) {
  index.fold();
  Bm25Content c;
  c.docs = index.doc_count();
  c.total = index.total_len();
  for (const auto& [id, ordinal] : index.doc_index())
    c.lengths[id] = ordinal < index.doc_lengths().size() ? index.doc_lengths()[ordinal] : UINT32_MAX;
  for (const auto& [term, entry] : index.terms())
    for (const auto& p : index.get_postings(entry)) c.tf[{term, p.doc}] += p.tf;
  return c;
}

std::optional<std::string> compare_bm25(const std::string& field, const bm25::index::Bm25Index& kept,
                                        const bm25::index::Bm25Index& built) {
  const Bm25Content have = bm25_content(kept), want = bm25_content(built);
  const std::string where = absl::StrCat("BM25 index of '", field, "'");
  if (have.docs != want.docs || have.total != want.total)
    return absl::StrCat(where, " counts ", have.docs, " documents of ", have.total,
        " terms; a build from the records counts ", want.docs, " of ", want.total);
  if (have.lengths != want.lengths) return absl::StrCat(where, " keeps other document lengths than a build");
  for (const auto& [key, n] : want.tf) {
    auto it = have.tf.find(key);
    if (it == have.tf.end() || it->second != n)
      return absl::StrCat(where, ": term '", key.first, "' of ", hex_id(key.second), " has frequency ",
          it == have.tf.end() ? 0 : it->second, ", a build gives ", n);
  }
  if (have.tf.size() != want.tf.size()) return absl::StrCat(where, " lists postings a build from the records does not");
  return std::nullopt;
}

// What a GIN index answers from: for each trigram, the ids of the documents
// holding it (ordinals differ between a build and a kept index).
std::map<uint32_t, std::set<uint64_t>> gin_content(const text_index::gin::GINIndex& index) {
  std::map<uint32_t, std::set<uint64_t>> out;
  const std::vector<uint64_t>& ids = index.doc_ids();
  for (const auto& [trigram, bitmap] : index.trigrams()) {
    std::set<uint64_t>& into = out[trigram];
    std::pair<std::set<uint64_t>*, const std::vector<uint64_t>*> arg{&into, &ids};
    roaring_iterate(
        bitmap.get(),
        [](uint32_t ordinal, void* p) {
          auto* a = static_cast<std::pair<std::set<uint64_t>*, const std::vector<uint64_t>*>*>(p);
          if (ordinal < a->second->size()) a->first->insert((*a->second)[ordinal]);
          return true;
        },
        &arg);
    if (into.empty()) out.erase(trigram);
  }
  return out;
}

// Whether an UPDATE in place assigns a field for which `pick` holds.
template <typename Pick>
bool assigns_one(const NodePut& put, Pick&& pick) {
  return std::any_of(put.assigned.begin(), put.assigned.end(), [&](const auto& a) { return pick(a.first); });
}

// The GIN and BM25 indexes are keyed by field name and shared between
// tables: when a table's column is renamed or dropped, the old name keeps
// what other tables still declare, and a renamed column's is built anew.
template <typename Indexes>
struct ColumnChange {
  Indexes EngineParts::*indexes;
  void (*keep)(CoreDB&, std::string_view);
  void (*remaining)(CoreDB&, std::string_view);
  void (*build)(CoreDB&, std::string_view);

  void before(CoreDB& db, const TableAlter& a, bool declared) const {
    if (!declared || a.what == TableAlter::What::kRenameTable) return;
    keep(db, a.from);
    if (a.what == TableAlter::What::kRenameColumn) keep(db, a.to);
  }
  void after(CoreDB& db, const TableAlter& a, bool declared) const {
    if (!declared || a.what == TableAlter::What::kRenameTable) return;
    if ((parts(db).*indexes).contains(std::string(a.from))) remaining(db, a.from);
    if (a.what == TableAlter::What::kRenameColumn) build(db, a.to);
  }
};

using Bm25Registry = absl::btree_map<std::string, bm25::index::Bm25Index>;

// What the GIN and BM25 kinds share: one index per field name in a registry
// of the parts, shared by the tables that declare the field, built by
// CREATE INDEX, rebuilt for the remaining tables by DROP INDEX, moved by a
// column's rename or drop (ColumnChange), and checked against a build from
// the records unless the writes marked it for a rebuild (it is whatever it
// is until then).
template <typename Registry>
class FieldTextKind : public IndexKind {
 public:
  using Index = typename Registry::mapped_type;

  FieldTextKind(ColumnChange<Registry> columns, StrSet EngineParts::*dirty) : columns_(columns), dirty_(dirty) {}

  void build(CoreDB& db, std::string_view, const std::vector<std::string>& fields,
             const std::optional<schema::HnswParams>&) const override {
    if (replaying(db)) return;
    for (const auto& f : fields) columns_.build(db, f);
  }
  void drop(CoreDB& db, std::string_view, std::string_view field) const override {
    if ((parts(db).*columns_.indexes).contains(std::string(field))) columns_.remaining(db, field);
  }
  void before_alter(CoreDB& db, const TableAlter& a, bool declared) const override {
    columns_.before(db, a, declared);
  }
  void after_alter(CoreDB& db, const TableAlter& a, bool declared) const override {
    columns_.after(db, a, declared);
  }

  std::unique_ptr<KeptIndex> take_out(CoreDB& db, uint64_t, std::string_view field, bool) const override {
    return take_field_index(parts(db).*columns_.indexes, field);
  }
  void put_back(CoreDB& db, uint64_t, std::string_view field, KeptIndex* kept) const override {
    put_field_index_back(parts(db).*columns_.indexes, field, kept);
  }

  std::optional<std::string> check(const CoreDB& db) const override {
    const EngineParts& p = parts(db);
    for (const auto& [field, index] : p.*columns_.indexes) {
      if ((p.*dirty_).contains(field)) continue;
      if (auto broken = differs(field, index, Index::build(field, all_text_docs(db, field)))) return broken;
    }
    return std::nullopt;
  }

 protected:
  // How the field's kept index differs from `built`; none when they agree.
  virtual std::optional<std::string> differs(const std::string& field, const Index& kept,
                                             const Index& built) const = 0;
  const Registry& registry(const CoreDB& db) const { return parts(db).*columns_.indexes; }

 private:
  ColumnChange<Registry> columns_;
  StrSet EngineParts::*dirty_;
};

// GIN: one trigram index per field name, shared by the tables that declare
// it, saved in "gin.bin".
class GinKind final : public FieldTextKind<text_index::gin::GinRegistry> {
  // Installs a loaded file's indexes; false (nothing changed) when it did
  // not load or lacks a declared full-text field.
  static bool install(CoreDB& db, std::optional<text_index::gin::GinRegistry> loaded) {
    if (!loaded) return false;
    EngineParts& p = parts(db);
    for (const auto& [name, schema] : p.schemas) {
      for (const auto& field : schema.indexes.fulltext) {
        if (!loaded->contains(field)) return false;
      }
    }
    for (auto& [field, index] : *loaded) {
      record_index_version(db, "gin", field, 2);
      p.gin_indexes.insert_or_assign(field, std::move(index));
    }
    refresh_put_kinds(db);
    return true;
  }

 public:
  GinKind()
      : FieldTextKind({&EngineParts::gin_indexes, [](CoreDB& db, std::string_view f) { core::note_gin(db, f); },
                       &rebuild_gin_for_remaining, &build_gin_index},
                      &EngineParts::dirty_gin) {}

  std::string_view name() const override { return "gin"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Gin; }
  std::vector<std::string_view> roads() const override { return {"trigram-index"}; }

  // The texts of the fields whose index follows the write, as the node held
  // them before it; an UPDATE in place moves only the assigned fields'.
  unsigned put_steps() const override { return kPrepare | kFile; }
  // A declared field's first document makes its index, which then answers
  // for every collection: any declaration keeps every write following.
  bool follows_puts(const CoreDB& db) const override {
    if (!parts(db).gin_indexes.empty()) return true;
    for (const auto& [name, schema] : parts(db).schemas)
      if (!schema.indexes.fulltext.empty()) return true;
    return false;
  }
  void prepare_put(const CoreDB& db, const NodePut& put, const NodeData* prev, PutWork& work) const override {
    if (!put.text_by_row) return;
    if (put.road != NodePut::Road::kInPlace) {
      work.gin = gin_work_before(db, put.collection, prev);
      return;
    }
    if (registry(db).empty() || !assigns_one(put, [&](const std::string& f) { return has_gin_index(db, f); }))
      return;
    work.gin = gin_work_before(db, put.collection, prev);
    std::erase_if(work.gin, [&](const GinChange& c) {
      return !has_gin_index(db, c.field) || !assigns_one(put, [&](const std::string& f) { return f == c.field; });
    });
  }
  void file_put(CoreDB& db, const NodePut& put, const NodeData&, PutWork& work) const override {
    gin_after_write(db, put.id, work.gin);
  }
  void follow_remove(CoreDB& db, uint64_t id, const NodeData& node) const override {
    if (!replaying(db)) gin_forget_node(db, id, node);
  }
  void unfile_restored(CoreDB& db, uint64_t id, const NodeData& now) const override { gin_forget_node(db, id, now); }
  void refile_restored(CoreDB& db, uint64_t id, const NodeData&) const override {
    // Every GIN index there is now takes the node's text; none is made.
    if (!registry(db).empty()) gin_after_write(db, id, gin_work_before(db, {}, nullptr));
  }

  std::string_view file_name() const override { return "gin.bin"; }
  bool save_file(CoreDB& db, const std::string& dir) const override {
    // A document that left a GIN index keeps its ordinal (and its id in the
    // file) until the id comes back; an index where most ordinals went
    // unused is built afresh before it is written.
    std::vector<std::string> sparse;
    for (const auto& [field, index] : parts(db).gin_indexes) {
      if (index.doc_ids().size() > 2 * index.doc_count() + 1024) sparse.push_back(field);
    }
    for (const auto& field : sparse) build_gin_index(db, field);
    text_index::gin::save_gin_file(dir, parts(db).gin_indexes);
    return true;
  }
  bool load_file(CoreDB& db, const std::string& path) const override {
    return install(db, text_index::gin::load_gin_file(path));
  }
  bool load_bytes(CoreDB& db, std::string_view bytes) const override {
    return install(db, text_index::gin::read_gin_registry(
                           {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  bool complete_load(CoreDB& db, bool loaded) const override {
    if (loaded) return false;
    core::rebuild_declared_gin_indexes(db);
    return true;
  }

  Kept kept_between_opens() const override { return Kept::kOwnFile; }

 protected:
  std::optional<std::string> differs(const std::string& field, const Index& kept, const Index& built) const override {
    if (gin_content(kept) == gin_content(built)) return std::nullopt;
    return absl::StrCat("GIN index of '", field, "' lists other documents under its trigrams than a build");
  }
};

// BM25: one index per field name, shared by the tables that declare it,
// built again at each open.
class Bm25Kind final : public FieldTextKind<Bm25Registry> {
 public:
  Bm25Kind()
      : FieldTextKind({&EngineParts::bm25_indexes, [](CoreDB& db, std::string_view f) { core::note_bm25(db, f); },
                       &rebuild_bm25_for_remaining, &build_bm25_index},
                      &EngineParts::dirty_bm25) {}

  std::string_view name() const override { return "bm25"; }
  schema::IndexMethod method() const override { return schema::IndexMethod::Bm25; }
  std::vector<std::string_view> roads() const override { return {"bm25-seed", "bm25-top-page", "bm25-page-walk"}; }

  unsigned put_steps() const override { return kFile; }
  bool follows_puts(const CoreDB& db) const override { return !registry(db).empty(); }
  void file_put(CoreDB& db, const NodePut& put, const NodeData&, PutWork&) const override {
    if (!put.text_by_row || registry(db).empty()) return;
    if (put.road == NodePut::Road::kInPlace &&
        !assigns_one(put, [&](const std::string& f) { return has_bm25_index(db, f); }))
      return;
    bm25_follow_node(db, put.id);
  }
  // Done during replay too, since it is cheap.
  void follow_remove(CoreDB& db, uint64_t id, const NodeData&) const override {
    for (auto& [field, index] : parts(db).bm25_indexes) index.erase(id);
  }
  void unfile_restored(CoreDB& db, uint64_t id, const NodeData& now) const override { follow_remove(db, id, now); }
  void refile_restored(CoreDB& db, uint64_t id, const NodeData&) const override { bm25_follow_node(db, id); }

  Kept kept_between_opens() const override { return Kept::kRebuiltAtOpen; }

 protected:
  std::optional<std::string> differs(const std::string& field, const Index& kept, const Index& built) const override {
    return compare_bm25(field, kept, built);
  }
};

}  // namespace

const IndexKind& gin_index_kind() {
  static const GinKind kind;
  return kind;
}

const IndexKind& bm25_index_kind() {
  static const Bm25Kind kind;
  return kind;
}

}  // namespace morvane::core

// The list of index kinds and what every kind shares (core/index_kind.h).
#include "core/index_kind.h"

#include <array>

#include "absl/strings/str_cat.h"
#include "common/assert.h"
#include "core/commit_undo.h"
#include "core/field_index_upkeep.h"
#include "core/parts_access.h"

namespace morvane::core {

// Holds the fixed table of index kinds and decides which of them take part in a node write. The
// lists narrow in stages: put_kinds() takes each kind's own put_steps, refresh_put_kinds keeps in
// the engine those whose follows_puts holds at that moment, and put_kinds_into cuts the kept lists
// down for one collection. The three put functions run whatever lists the caller hands them, so
// the kept ones must be refreshed when a follows_puts answer changes; check_put_kinds reports a
// difference. The IndexKind members at the end let kinds reach engine state and save an index
// before a change.
std::span<const IndexKind* const> index_kinds() {
  // Built on first use, not by static initialisers, so the order is the one
  // written here.
  static const std::array<const IndexKind*, 8> kKinds = {
      &btree_index_kind(), &hash_index_kind(),   &gin_index_kind(),     &gist_index_kind(),
      &bm25_index_kind(),  &search_index_kind(), &spatial_index_kind(), &hnsw_index_kind(),
  };
  return kKinds;
}

const PutKinds& put_kinds() {
  // Each kind is asked for its steps once per process, so put_steps must not depend on an engine
  // or change later. A kind returning kPrepare and kFile lands in two lists. The arrays in
  // PutKinds have eight slots, as many as the table, so a ninth kind means widening both.
  static const PutKinds kAll = [] {
    PutKinds k;
    for (const IndexKind* kind : index_kinds()) {
      const unsigned steps = kind->put_steps();
      if (steps & IndexKind::kPrepare) k.prepare[k.prepares++] = kind;
      if (steps & IndexKind::kUnfile) k.unfile[k.unfiles++] = kind;
      if (steps & IndexKind::kFile) k.file[k.files++] = kind;
    }
    return k;
  }();
  return kAll;
}

const PutKinds& put_kinds(const CoreDB& db) { return parts(db).put_kinds; }

namespace {

PutKinds put_kinds_now(const CoreDB& db) {
  const PutKinds& all = put_kinds();
  PutKinds k;
  for (uint8_t i = 0; i < all.prepares; ++i)
    if (all.prepare[i]->follows_puts(db)) k.prepare[k.prepares++] = all.prepare[i];
  for (uint8_t i = 0; i < all.unfiles; ++i)
    if (all.unfile[i]->follows_puts(db)) k.unfile[k.unfiles++] = all.unfile[i];
  for (uint8_t i = 0; i < all.files; ++i)
    if (all.file[i]->follows_puts(db)) k.file[k.files++] = all.file[i];
  return k;
}

// "prepare [gin] unfile [] file [gin,spatial]".
std::string step_names(const PutKinds& k) {
  const auto names = [](std::span<const IndexKind* const> kinds) {
    std::string out;
    for (const IndexKind* kind : kinds) {
      if (!out.empty()) out += ',';
      out += kind->name();
    }
    return absl::StrCat("[", out, "]");
  };
  return absl::StrCat("prepare ", names({k.prepare.data(), k.prepares}), " unfile ",
                      names({k.unfile.data(), k.unfiles}), " file ", names({k.file.data(), k.files}));
}

}  // namespace

void refresh_put_kinds(CoreDB& db) { parts(db).put_kinds = put_kinds_now(db); }

std::optional<std::string> check_put_kinds(const CoreDB& db) {
  const PutKinds& kept = put_kinds(db);
  const PutKinds now = put_kinds_now(db);
  // The comparison covers whole arrays, unused slots too. It works because both sides start with
  // null slots and are filled from the front in table order.
  if (kept == now) return std::nullopt;
  return absl::StrCat("a node write calls the index kinds ", step_names(kept), " where those with work are ",
                      step_names(now));
}

// Starts from the engine's kept lists, not the full table, so a kind absent there is never asked
// about the collection.
PutKinds put_kinds_into(const CoreDB& db, std::string_view collection) {
  const PutKinds& all = put_kinds(db);
  PutKinds k;
  for (uint8_t i = 0; i < all.prepares; ++i)
    if (all.prepare[i]->follows_puts_into(db, collection)) k.prepare[k.prepares++] = all.prepare[i];
  for (uint8_t i = 0; i < all.unfiles; ++i)
    if (all.unfile[i]->follows_puts_into(db, collection)) k.unfile[k.unfiles++] = all.unfile[i];
  for (uint8_t i = 0; i < all.files; ++i)
    if (all.file[i]->follows_puts_into(db, collection)) k.file[k.files++] = all.file[i];
  return k;
}

// `prev` is a pointer here but a reference in unfile_put: preparing may happen with no earlier
// node, while unfiling needs one. `work` goes from this step to file_put and bypasses unfile_put.
void prepare_put(const PutKinds& kinds, const CoreDB& db, const NodePut& put, const NodeData* prev, PutWork& work) {
  for (uint8_t i = 0; i < kinds.prepares; ++i) kinds.prepare[i]->prepare_put(db, put, prev, work);
}
void unfile_put(const PutKinds& kinds, CoreDB& db, const NodePut& put, const NodeData& prev) {
  for (uint8_t i = 0; i < kinds.unfiles; ++i) kinds.unfile[i]->unfile_put(db, put, prev);
}
void file_put(const PutKinds& kinds, CoreDB& db, const NodePut& put, const NodeData& node, PutWork& work) {
  for (uint8_t i = 0; i < kinds.files; ++i) kinds.file[i]->file_put(db, put, node, work);
}

const IndexKind& index_kind(schema::IndexMethod method) {
  for (const IndexKind* kind : index_kinds())
    if (kind->method() == method) return *kind;
  MORVANE_ASSERT(false, "every index method has its kind");
  return btree_index_kind();
}

void IndexKind::keep(CoreDB& db, uint64_t cid, std::string_view field, bool take) const {
  CommitUndo& u = *parts(db).commit_undo;
  // Only the first call for a kind, collection and field saves anything; later ones return here,
  // even with another `take`. So this must run before the first change, or the saved state would
  // already include it.
  if (!u.kept.insert(CommitUndo::KeptKey{this, cid, std::string(field)}).second) return;
  std::unique_ptr<KeptIndex> before = take_out(db, cid, field, take);
  // The current length of the node undo list is stored too, which places this save among the node
  // changes recorded before and after it.
  u.indexes.push_back({u.nodes.size(), this, cid, std::string(field), std::move(before)});
}

text_index::gist::GistRegistry& IndexKind::gist_registry(CoreDB& db) { return db.gist_indexes; }
const text_index::gist::GistRegistry& IndexKind::gist_registry(const CoreDB& db) { return db.gist_indexes; }
void IndexKind::settle_btree(const CoreDB& db, const BtreeId& bid) { settle_index(db, bid); }
void IndexKind::drop_pending_keys(CoreDB& db, const BtreeId& bid) { db.lists.drop_pending_keys(bid); }
void IndexKind::forget_btree_keys(CoreDB& db, uint64_t id, uint64_t cid, const NodeData& node) {
  db.forget_btree_keys(id, cid, node);
}
void IndexKind::join_btree_key(CoreDB& db, const BtreeId& bid, BtreeIndex& index, const FieldKey& key, uint64_t id) {
  db.lists.join_key(bid, index, key, id);
}
bool IndexKind::replaying(const CoreDB& db) { return parts(db).wal.replaying(); }

std::string hex_id(uint64_t id) { return absl::StrCat("0x", absl::Hex(id, absl::kZeroPad16)); }

}  // namespace morvane::core

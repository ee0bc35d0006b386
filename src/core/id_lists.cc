// Member lists and B-tree key lists: removals noted for long lists and made
// in one pass when the list is read; the answers kept over the lists
// (core/id_lists.h).
#include "core/id_lists.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/parts_access.h"

namespace morvane {

// Takes one id out of a member list, at once from a short list or as a note for settle_members on
// a long one. The id must be a listed member not yet noted: the count below takes each note for
// one member gone. True means no member is left; the emptied list itself stays in `members`.
bool IdLists::leave_member(uint64_t cid, std::vector<uint64_t>& list, uint64_t id) {
  auto p = pending_members_.find(cid);
  size_t noted = p == pending_members_.end() ? 0 : p->second.size();
  if (list.size() <= kEagerListRemoval) {
    remove_id(list, id);
  } else {
    if (p == pending_members_.end()) p = pending_members_.try_emplace(cid).first;
    p->second.add(id);
    ++noted;
  }
  // Noted ids still stand in the list, so its length alone does not tell how many members remain.
  // A long list of 500 with 499 ids noted before this call reaches 500 noted here, and counts as
  // empty.
  if (list.size() > noted) return false;
  // The last member left.
  list.clear();
  if (p != pending_members_.end()) pending_members_.erase(p);
  return true;
}

void IdLists::settle_members(uint64_t cid) {
  auto p = pending_members_.find(cid);
  if (p == pending_members_.end()) return;
  // Without a member list there is nothing to apply the notes to, and they are just dropped.
  if (auto m = members.find(cid); m != members.end()) p->second.apply(m->second);
  pending_members_.erase(p);
}

// Counts the slugs that do not start with the collection's name and a slash. For "users",
// "users/1" returns here, while "users2/1" and plain "users" are counted.
void IdLists::count_member_slug(uint64_t cid, std::string_view collection, std::string_view slug, int delta) {
  if (slug.size() > collection.size() && slug.starts_with(collection) && slug[collection.size()] == '/') return;
  uint64_t& n = foreign_slugs[cid];
  // A delta of -1 becomes 2^64 - 1, and the unsigned addition wraps to n - 1. A decrement must
  // match an earlier increment, or the count wraps below zero.
  n += static_cast<uint64_t>(static_cast<int64_t>(delta));
  if (n == 0) foreign_slugs.erase(cid);
}

// Records only the list's length, which is enough to undo appends. Before the list is reordered or
// shrunk, keep_ids must add the ids themselves.
IdLists::ListWas IdLists::list_was(uint64_t cid) const {
  ListWas was;
  const auto list = members.find(cid);
  was.listed = list != members.end();
  was.size = was.listed ? list->second.size() : 0;
  if (auto p = pending_members_.find(cid); p != pending_members_.end()) was.pending = p->second;
  if (auto f = foreign_slugs.find(cid); f != foreign_slugs.end()) was.foreign = f->second;
  return was;
}

void IdLists::keep_ids(uint64_t cid, ListWas& was) const {
  std::vector<uint64_t> ids;
  if (const auto list = members.find(cid); list != members.end()) {
    const std::vector<uint64_t>& now = list->second;
    // Members appended since list_was are left out: with a recorded size of 3, [7,9,4,12] is kept
    // as [7,9,4].
    ids.assign(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(std::min(was.size, now.size())));
  }
  was.ids = std::move(ids);
}

// Restores the state list_was recorded. A part that was absent then is erased now, so nothing
// added since stays behind.
void IdLists::put_back(uint64_t cid, ListWas&& was) {
  if (!was.listed) {
    members.erase(cid);
  } else {
    std::vector<uint64_t>& list = members[cid];
    if (was.ids) {
      list = std::move(*was.ids);
    } else {
      // Without its ids kept, the list only had members appended.
      MORVANE_ASSERT(list.size() >= was.size, "a member list kept by its length only has not shrunk");
      list.resize(was.size);
    }
  }
  if (was.pending) {
    pending_members_.insert_or_assign(cid, std::move(*was.pending));
  } else {
    pending_members_.erase(cid);
  }
  places_.erase(cid);
  if (was.foreign) {
    foreign_slugs.insert_or_assign(cid, *was.foreign);
  } else {
    foreign_slugs.erase(cid);
  }
}

// Takes one id out of a key's list, and the key out of the index with its last id. The id must be
// in the list and not yet noted, as each note counts as one id gone.
void IdLists::leave_key(const BtreeId& bid, BtreeIndex& index, BtreeIndex::iterator key, uint64_t id) {
  core::NodeIdList& list = key->second;
  MORVANE_ASSERT(!list.empty(), "an index drops a key with its last id");
  auto by_index = pending_keys_.find(bid);
  PendingRemovals* noted = nullptr;
  if (by_index != pending_keys_.end()) {
    if (auto k = by_index->second.find(key->first); k != by_index->second.end()) noted = &k->second;
  }
  if (list.size() <= kEagerListRemoval) {
    remove_id(list, id);
  } else {
    if (!noted) {
      if (by_index == pending_keys_.end()) by_index = pending_keys_.try_emplace(bid).first;
      noted = &by_index->second[key->first];
    }
    noted->add(id);
  }
  // A note entry may exist with no removals in it, when join_key only marked the list unordered.
  const bool gone = list.size() <= (noted ? noted->size() : 0);
  index.unfiled(key->first, 1, gone);
  if (!gone) return;
  // The notes go before the index entry, because key->first, which finds them, ends with
  // index.erase.
  if (noted) {
    by_index->second.erase(key->first);
    if (by_index->second.empty()) pending_keys_.erase(by_index);
  }
  index.erase(key);
}

// `key` is read again after leave_key may have erased its entry, so it must not refer to a key
// inside the index.
void IdLists::unfile_key(const BtreeId& bid, BtreeIndex& index, const core::FieldKey& key, uint64_t id) {
  auto it = index.find(key);
  if (it != index.end()) leave_key(bid, index, it, id);
  // An index saved while "-0" read as the float -0.0 files a stored "-0"
  // under that key rather than under the integer 0 it reads as now.
  if (key.kind() == core::FieldKey::Kind::Number && key.as_double() == 0 && !key.as_number().is_f64()) {
    auto z = index.find(core::FieldKey::number(-0.0));
    // The -0.0 key may hold only other nodes' ids, so this id is looked for first; leave_key would
    // count a removal for an id that is not there.
    if (z != index.end() && std::find(z->second.begin(), z->second.end(), id) != z->second.end())
      leave_key(bid, index, z, id);
  }
}

void IdLists::join_key(const BtreeId& bid, BtreeIndex& index, const core::FieldKey& key, uint64_t id) {
  core::NodeIdList& list = index[key];
  list.push_back(id);
  index.filed(key, id, list.size() == 1);
  // The id is appended wherever it belongs in member order, and the mark has settle_keys sort the
  // list later. A single id needs no order.
  if (list.size() > 1) pending_keys_[bid][key].mark_unordered();
}

void IdLists::settle_keys(const BtreeId& bid, BtreeIndex* index, const std::vector<uint64_t>* members) {
  auto p = pending_keys_.find(bid);
  if (p == pending_keys_.end()) return;
  if (index) {
    // These pointers stay valid because the loop neither adds nor erases index keys. Collecting
    // the lists first lets one pass over the members serve them all.
    std::vector<core::NodeIdList*> unordered;
    for (auto& [key, noted] : p->second) {
      auto k = index->find(key);
      if (k == index->end()) continue;
      const bool reorder = noted.unordered();
      noted.apply(k->second);
      if (reorder && k->second.size() > 1) unordered.push_back(&k->second);
    }
    if (!unordered.empty()) put_in_member_order(members, unordered);
  }
  pending_keys_.erase(p);
}

// Sorts each list by its ids' positions among the members: with members [5,9,2], the list [2,5]
// becomes [5,2]. Without members every place is equal and the lists keep their order.
void IdLists::put_in_member_order(const std::vector<uint64_t>* members,
                                  std::span<core::NodeIdList* const> lists) {
  // Positions of the listed ids only, found in one pass over the members.
  absl::flat_hash_map<uint64_t, uint32_t> place;
  for (const auto* list : lists)
    for (uint64_t id : *list) place.try_emplace(id, UINT32_MAX);
  if (members) {
    size_t found = 0;
    // Stops once every listed id is placed. This counts on each member standing in the list once,
    // as a repeated one would be counted twice.
    for (size_t i = 0; i < members->size() && found < place.size(); ++i) {
      if (auto at = place.find((*members)[i]); at != place.end()) {
        at->second = static_cast<uint32_t>(i);
        ++found;
      }
    }
    // A key list holds members only; an id without a place would sort last.
    MORVANE_ASSERT(found == place.size(), "a key list holds members of its collection only");
  }
  const auto before = [&](uint64_t a, uint64_t b) { return place.at(a) < place.at(b); };
  for (auto* list : lists) {
    if (!std::is_sorted(list->begin(), list->end(), before)) std::stable_sort(list->begin(), list->end(), before);
    // Equal places count as out of order too, so an id listed twice is caught.
    const auto out_of_order = [&](uint64_t a, uint64_t b) { return !before(a, b); };
    MORVANE_ASSERT(!members || std::adjacent_find(list->begin(), list->end(), out_of_order) == list->end(),
                   "a settled key list is in member order, each member once");
  }
}

void IdLists::OwnKeys::hold(uint64_t h, uint64_t id) {
  if (h == kUnread) {
    unread.insert(id);
  } else {
    holders[h].push_back(id);
  }
}

void IdLists::OwnKeys::unhold(uint64_t h, uint64_t id) {
  if (h == kUnread) {
    unread.erase(id);
  } else if (const auto list = holders.find(h); list != holders.end()) {
    list->second.erase(std::remove(list->second.begin(), list->second.end(), id), list->second.end());
    if (list->second.empty()) holders.erase(list);
  }
}

// Files the id under its key's hash, or among the unread when no key is given. Each id is in
// exactly one of the two, and key_of tells unhold which.
void IdLists::OwnKeys::add(uint64_t id, std::optional<std::string_view> key) {
  const uint64_t h = key ? key_hash(*key) : kUnread;
  const auto [at, fresh] = key_of.try_emplace(id, h);
  if (fresh) {
    ids.insert(id);
  } else {
    // A rewrite that keeps the member's key changes nothing; one that
    // gives it another moves it between the two keys' holders.
    if (at->second == h) return;
    unhold(at->second, id);
    at->second = h;
  }
  hold(h, id);
}

void IdLists::OwnKeys::drop(uint64_t id) {
  const auto at = key_of.find(id);
  if (at == key_of.end()) return;
  unhold(at->second, id);
  key_of.erase(at);
  ids.erase(id);
}

// Appends candidates to `out` without clearing it. Keys are matched by hash and unread ids are
// included for every key, so the caller must compare the actual keys.
void IdLists::OwnKeys::holders_of(std::string_view key, std::vector<uint64_t>& out) const {
  if (key_of.empty()) return;
  if (const auto list = holders.find(key_hash(key)); list != holders.end())
    out.insert(out.end(), list->second.begin(), list->second.end());
  out.insert(out.end(), unread.begin(), unread.end());
}

void IdLists::note_own_key(uint64_t cid, uint64_t id, bool own, std::optional<std::string_view> key) {
  const auto known = own_keys_.find(cid);
  // Only a collection that already has an entry is kept up to date; for others nothing is
  // recorded.
  if (known == own_keys_.end()) return;
  if (own) {
    known->second.add(id, key);
  } else if (!known->second.key_of.empty()) {
    known->second.drop(id);
  }
}

void IdLists::forget_own_keys(std::optional<uint64_t> cid) {
  if (cid) {
    own_keys_.erase(*cid);
  } else {
    own_keys_.clear();
  }
}

// The engine's side: each change of a member list is noted first for a
// running COMMIT.

bool CoreDB::leave_members(uint64_t cid, uint64_t id) {
  auto m = lists.members.find(cid);
  // False also covers a collection without a list, so it does not prove that members remain.
  if (m == lists.members.end()) return false;
  core::note_members(*this, cid, lists.leaving_reorders(cid, m->second.size()));
  return lists.leave_member(cid, m->second, id);
}

void core::settle_members(const CoreDB& db, uint64_t cid) {
  const IdLists& lists = parts(db).lists;
  // With nothing pending the list does not change, so no note is made for the COMMIT either.
  if (!lists.has_pending_members(cid)) return;
  core::note_members(db, cid, true, true);
  // Not a const object: every engine is made by create, open or the remote open.
  const_cast<IdLists&>(lists).settle_members(cid);
}

void core::settle_index(const CoreDB& db, const BtreeId& bid) {
  if (!parts(db).lists.has_pending_keys(bid)) return;
  const std::vector<uint64_t>* members = db.collection_members(bid.collection);
  // Not a const object, as above.
  auto& p = const_cast<EngineParts&>(parts(db));
  auto ix = p.btree_indexes.find(bid);
  // The notes are erased even when the index is gone, which also lets the loop in settle_id_lists
  // end.
  p.lists.settle_keys(bid, ix == p.btree_indexes.end() ? nullptr : &ix->second, members);
}

// Member lists are settled before key lists, whose sorting goes by member order.
void core::settle_id_lists(const CoreDB& db) {
  const IdLists& lists = parts(db).lists;
  while (auto cid = lists.any_pending_members()) settle_members(db, *cid);
  while (auto bid = lists.any_pending_keys()) settle_index(db, *bid);
}

}  // namespace morvane

// Member lists and B-tree key lists: removals noted for long lists and made
// in one pass when the list is read (core/id_lists.h).
#include <algorithm>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "core/core_db.h"
#include "core/id_lists.h"

namespace morvane {

bool CoreDB::leave_members(uint64_t cid, uint64_t id) {
  auto m = members_by_coll.find(cid);
  if (m == members_by_coll.end()) return false;
  std::vector<uint64_t>& list = m->second;
  auto p = pending_members_.find(cid);
  size_t noted = p == pending_members_.end() ? 0 : p->second.size();
  if (list.size() <= kEagerListRemoval) {
    note_members(cid, true);
    remove_id(list, id);
  } else {
    note_members(cid, false);
    if (p == pending_members_.end()) p = pending_members_.try_emplace(cid).first;
    p->second.add(id);
    ++noted;
  }
  if (list.size() > noted) return false;
  // The last member left: nothing to keep, nothing to note.
  note_members(cid, true);
  list.clear();
  if (p != pending_members_.end()) pending_members_.erase(p);
  return true;
}

void CoreDB::leave_key(const BtreeId& bid, BtreeIndex& index, BtreeIndex::iterator key, uint64_t id) {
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
  const bool gone = list.size() <= (noted ? noted->size() : 0);
  index.unfiled(key->first, 1, gone);
  if (!gone) return;
  if (noted) {
    by_index->second.erase(key->first);
    if (by_index->second.empty()) pending_keys_.erase(by_index);
  }
  index.erase(key);
}

void CoreDB::settle_members(uint64_t cid) const {
  auto p = pending_members_.find(cid);
  if (p == pending_members_.end()) return;
  // Not a const object: every engine is made by create, open or the remote open.
  auto& self = const_cast<CoreDB&>(*this);
  note_members(cid, true, true);
  if (auto m = self.members_by_coll.find(cid); m != self.members_by_coll.end()) p->second.apply(m->second);
  pending_members_.erase(p);
}

void CoreDB::settle_index(const BtreeId& bid) const {
  auto p = pending_keys_.find(bid);
  if (p == pending_keys_.end()) return;
  auto& self = const_cast<CoreDB&>(*this);
  if (auto ix = self.btree_indexes.find(bid); ix != self.btree_indexes.end()) {
    std::vector<core::NodeIdList*> unordered;
    for (auto& [key, noted] : p->second) {
      auto k = ix->second.find(key);
      if (k == ix->second.end()) continue;
      const bool reorder = noted.unordered();
      noted.apply(k->second);
      if (reorder && k->second.size() > 1) unordered.push_back(&k->second);
    }
    if (!unordered.empty()) put_in_member_order(bid.collection, unordered);
  }
  pending_keys_.erase(p);
}

void CoreDB::join_key(const BtreeId& bid, BtreeIndex& index, const core::FieldKey& key, uint64_t id) {
  core::NodeIdList& list = index[key];
  list.push_back(id);
  index.filed(key, id, list.size() == 1);
  if (list.size() > 1) pending_keys_[bid][key].mark_unordered();
}

void CoreDB::put_in_member_order(uint64_t cid, std::span<core::NodeIdList* const> lists) const {
  // Positions of the listed ids only, found in one pass over the members.
  absl::flat_hash_map<uint64_t, uint32_t> place;
  for (const auto* list : lists)
    for (uint64_t id : *list) place.try_emplace(id, UINT32_MAX);
  const std::vector<uint64_t>* members = collection_members(cid);
  if (members) {
    size_t found = 0;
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
    const auto out_of_order = [&](uint64_t a, uint64_t b) { return !before(a, b); };
    MORVANE_ASSERT(!members || std::adjacent_find(list->begin(), list->end(), out_of_order) == list->end(),
                   "a settled key list is in member order, each member once");
  }
}

void CoreDB::settle_id_lists() const {
  while (!pending_members_.empty()) settle_members(pending_members_.begin()->first);
  while (!pending_keys_.empty()) settle_index(pending_keys_.begin()->first);
}

}  // namespace morvane

// Member lists and B-tree key lists: removals noted for long lists and made
// in one pass when the list is read (core/id_lists.h).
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
    remove_id(list, id);
  } else {
    if (p == pending_members_.end()) p = pending_members_.try_emplace(cid).first;
    p->second.add(id);
    ++noted;
  }
  if (list.size() > noted) return false;
  // The last member left: nothing to keep, nothing to note.
  list.clear();
  if (p != pending_members_.end()) pending_members_.erase(p);
  return true;
}

void CoreDB::leave_key(const BtreeId& bid, BtreeIndex& index, BtreeIndex::iterator key, uint64_t id) {
  std::vector<uint64_t>& list = key->second;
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
  if (list.size() > (noted ? noted->size() : 0)) return;
  if (noted) {
    by_index->second.erase(key->first);
    if (by_index->second.empty()) pending_keys_.erase(by_index);
  }
  index.erase(key);
}

void CoreDB::settle_members(uint64_t cid) const {
  auto p = pending_members_.find(cid);
  if (p == pending_members_.end()) return;
  // Not a const object: every engine is made by create, open or open_s3.
  auto& self = const_cast<CoreDB&>(*this);
  if (auto m = self.members_by_coll.find(cid); m != self.members_by_coll.end()) p->second.apply(m->second);
  pending_members_.erase(p);
}

void CoreDB::settle_index(const BtreeId& bid) const {
  auto p = pending_keys_.find(bid);
  if (p == pending_keys_.end()) return;
  auto& self = const_cast<CoreDB&>(*this);
  if (auto ix = self.btree_indexes.find(bid); ix != self.btree_indexes.end()) {
    for (auto& [key, noted] : p->second) {
      if (auto k = ix->second.find(key); k != ix->second.end()) noted.apply(k->second);
    }
  }
  pending_keys_.erase(p);
}

void CoreDB::settle_id_lists() const {
  while (!pending_members_.empty()) settle_members(pending_members_.begin()->first);
  while (!pending_keys_.empty()) settle_index(pending_keys_.begin()->first);
}

}  // namespace morvane

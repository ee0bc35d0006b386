// Member lists and B-tree key lists: removals noted for long lists and made
// in one pass when the list is read (core/id_lists.h).
#include <algorithm>
#include <utility>
#include <vector>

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

void CoreDB::order_key_lists() {
  settle_id_lists();
  // The indexes by collection, so that each collection's member positions
  // are taken once.
  std::vector<std::pair<uint64_t, BtreeIndex*>> by_collection;
  for (auto& [bid, index] : btree_indexes) by_collection.emplace_back(bid.collection, &index);
  std::sort(by_collection.begin(), by_collection.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  absl::flat_hash_map<uint64_t, uint32_t> place;
  std::vector<std::pair<uint32_t, uint64_t>> placed;
  for (size_t k = 0; k < by_collection.size(); ++k) {
    const auto [cid, index] = by_collection[k];
    const auto members = members_by_coll.find(cid);
    if (members == members_by_coll.end()) continue;
    if (k == 0 || by_collection[k - 1].first != cid) {
      place.clear();
      place.reserve(members->second.size());
      for (size_t i = 0; i < members->second.size(); ++i)
        place.try_emplace(members->second[i], static_cast<uint32_t>(i));
    }
    for (auto& [key, ids] : *index) {
      // Every id of a key list is a member; a list holding one that is not
      // (a damaged file) is left as it is.
      placed.clear();
      for (uint64_t id : ids) {
        const auto at = place.find(id);
        if (at == place.end()) break;
        placed.emplace_back(at->second, id);
      }
      if (placed.size() != ids.size()) continue;
      if (std::is_sorted(placed.begin(), placed.end())) continue;
      std::sort(placed.begin(), placed.end());
      for (size_t i = 0; i < ids.size(); ++i) ids[i] = placed[i].second;
    }
  }
}

void CoreDB::settle_id_lists() const {
  while (!pending_members_.empty()) settle_members(pending_members_.begin()->first);
  while (!pending_keys_.empty()) settle_index(pending_keys_.begin()->first);
}

}  // namespace morvane

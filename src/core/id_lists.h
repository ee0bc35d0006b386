// Upkeep of the engine's id lists (collection members, B-tree key lists).
//
// Both keep their ids in member order (the order nodes joined the
// collection), which is the order scans and index seeds answer in, so an id
// leaving a list cannot be swapped out:
// the list must be rewritten behind it. Removing ids one by one from a long
// list would cost a pass over the list for each (a DELETE of a tenth of a
// collection, or rewriting every node, would be quadratic). Long lists
// therefore only note their leaving ids and drop them all in one pass when
// the list is next read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "core/field_key.h"
#include "core/index_parts.h"

namespace morvane {

// Lists no longer than this are rewritten at once: a search from the end
// and a short shift cost less than noting the id.
inline constexpr size_t kEagerListRemoval = 32;

// Removes `id` from a list that holds it at most once. The search runs from
// the end, where the nodes written last (and most often rewritten) sit.
template <typename List>
void remove_id(List& ids, uint64_t id) {
  auto it = std::find(ids.rbegin(), ids.rend(), id);
  if (it != ids.rend()) ids.erase(std::next(it).base());
}

// The ids noted to leave one list. A node that leaves and joins again
// before the pass is listed twice meanwhile: its old place and, after it,
// its new one; so the pass drops the earliest occurrences, as many as were
// noted, and the node keeps its new place.
// A B-tree key list also notes here that an id joined it out of member
// order (a rewrite moved a node to the key while it kept its place among
// the members), so that the list is sorted back when it is next read.
class PendingRemovals {
 public:
  void mark_unordered() { unordered_ = true; }
  bool unordered() const { return unordered_; }
  void add(uint64_t id) {
    ++counts_[id];
    ++total_;
  }
  // The number of ids noted (each is one occurrence in the list).
  size_t size() const { return total_; }

  // Drops the noted ids from `ids` in one pass and forgets them.
  template <typename List>
  void apply(List& ids) {
    auto out = ids.begin();
    for (auto in = ids.begin(); in != ids.end(); ++in) {
      if (auto c = counts_.find(*in); c != counts_.end()) {
        if (--c->second == 0) counts_.erase(c);
        continue;
      }
      *out++ = *in;
    }
    ids.erase(out, ids.end());
    counts_.clear();
    total_ = 0;
  }

 private:
  absl::flat_hash_map<uint64_t, uint32_t> counts_;
  size_t total_ = 0;
  bool unordered_ = false;
};

// The node table's lists: each collection's members, in member order, with
// the removals noted for long member lists and B-tree key lists, the count
// of members stored outside their collection's slugs, the places of members
// looked up by queries, and who holds a `_key` of their own.
//
// `members` and `foreign_slugs` are the lists themselves, which snapshot/
// and the topology files save and load whole (after settling); the rest is
// kept only through the methods below. The engine's reads run on one
// thread, so a const read of the engine may settle the lists through
// CoreDB, which hands out no other reference meanwhile.
class IdLists {
 public:
  // Collection id -> its members' ids, in member order, with the noted
  // removals still in place until settle_members.
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> members;
  // Collection id -> number of members whose slug lies outside it (no entry
  // for none).
  absl::flat_hash_map<uint64_t, uint64_t> foreign_slugs;

  // ---- Member lists ----------------------------------------------------------
  // Whether taking one id out of collection cid's list of `size` ids
  // rewrites the list (a short list, or its last member leaving) rather than
  // only noting the id.
  bool leaving_reorders(uint64_t cid, size_t size) const {
    return size <= kEagerListRemoval || size <= noted_members(cid) + 1;
  }
  // Takes `id` out of `list`, collection cid's members; true when no member
  // is left in it (the list is then empty, with nothing noted).
  bool leave_member(uint64_t cid, std::vector<uint64_t>& list, uint64_t id);
  bool has_pending_members(uint64_t cid) const { return pending_members_.contains(cid); }
  // A collection with noted removals, if any.
  std::optional<uint64_t> any_pending_members() const {
    if (pending_members_.empty()) return std::nullopt;
    return pending_members_.begin()->first;
  }
  // Makes the removals noted for collection cid's list.
  void settle_members(uint64_t cid);
  // Counts a member entering (+1) or leaving (-1) a collection's member list.
  void count_member_slug(uint64_t cid, std::string_view collection, std::string_view slug, int delta);

  // What a taken-back change needs to put collection cid's list back as it
  // is now: whether it is listed, its length, its noted removals and its
  // foreign-slug count. Its ids are added by keep_ids before the first change
  // that is not an append.
  struct ListWas {
    bool listed = false;
    size_t size = 0;
    std::optional<std::vector<uint64_t>> ids;
    std::optional<PendingRemovals> pending;
    std::optional<uint64_t> foreign;
  };
  ListWas list_was(uint64_t cid) const;
  // Only appends came since `was` was taken: the list's first ids are the
  // ones it had then.
  void keep_ids(uint64_t cid, ListWas& was) const;
  // Puts collection cid's list back as `was` recorded it.
  void put_back(uint64_t cid, ListWas&& was);

  // ---- Member places ---------------------------------------------------------
  // The map of places kept for collection cid (CoreDB::member_places):
  // id -> place, how many places of the list are in it, and how many
  // members were read to place ids without it before it was first listed.
  struct Places {
    absl::flat_hash_map<uint64_t, size_t> at;
    size_t listed = 0;
    size_t read_without = 0;
  };
  Places& places(uint64_t cid) const { return places_[cid]; }
  void forget_places(uint64_t cid) const { places_.erase(cid); }

  // ---- B-tree key lists --------------------------------------------------------
  // Takes `id` out of the ids of `key` in the index `bid`, dropping the key
  // when none is left.
  void leave_key(const BtreeId& bid, BtreeIndex& index, BtreeIndex::iterator key, uint64_t id);
  // Takes `id` out of the ids of `key`, where it is filed (an index saved
  // while "-0" read as the float -0.0 may file it under that key instead).
  void unfile_key(const BtreeId& bid, BtreeIndex& index, const core::FieldKey& key, uint64_t id);
  // Files `id`, a member that keeps its place in the collection, under `key`
  // of the index `bid`; the key's list is put back in member order when it
  // is next read.
  void join_key(const BtreeId& bid, BtreeIndex& index, const core::FieldKey& key, uint64_t id);
  bool has_pending_keys(const BtreeId& bid) const { return pending_keys_.contains(bid); }
  std::optional<BtreeId> any_pending_keys() const {
    if (pending_keys_.empty()) return std::nullopt;
    return pending_keys_.begin()->first;
  }
  // Makes the removals noted for the index `bid` (`index`: the index, none
  // when it is gone) and sorts the lists joined out of order by `members`,
  // its collection's settled member list.
  void settle_keys(const BtreeId& bid, BtreeIndex* index, const std::vector<uint64_t>* members);
  // The index is dropped or replaced whole: its notes go with it.
  void drop_pending_keys(const BtreeId& bid) { pending_keys_.erase(bid); }
  // Whether any list holds a noted removal.
  bool any_pending() const { return !pending_members_.empty() || !pending_keys_.empty(); }

  // ---- Own keys ------------------------------------------------------------------
  // The members of a collection holding a `_key` of their own, and which of
  // them hold which key, so that a keyed lookup tests only the members that
  // may hold its key. Keys are kept by their hash: two keys of one hash list
  // their holders together, and the lookup's filter tells them apart. A
  // write probes key_of once; the others are touched only when the member
  // joins or leaves, or its key changes.
  struct OwnKeys {
    // The ids of key_of, as own_key_members answers them.
    absl::flat_hash_set<uint64_t> ids;
    // id -> the hash of the string key it holds, or kUnread for one whose
    // key is not a string or was not read (and one whose key hashes to
    // kUnread: as a candidate of every lookup it is still found).
    absl::flat_hash_map<uint64_t, uint64_t> key_of;
    // key hash -> the ids of key_of holding it (mostly one); no kUnread.
    absl::flat_hash_map<uint64_t, absl::InlinedVector<uint64_t, 1>> holders;
    absl::flat_hash_set<uint64_t> unread;  // the ids of key_of noted kUnread
    static constexpr uint64_t kUnread = ~uint64_t{0};
    static uint64_t key_hash(std::string_view key) { return absl::Hash<std::string_view>{}(key); }
    void add(uint64_t id, std::optional<std::string_view> key);
    void drop(uint64_t id);
    // Appends the ids that may hold `key`: those holding it, and those whose
    // `_key` is not a string or was not read.
    void holders_of(std::string_view key, std::vector<uint64_t>& out) const;

   private:
    void hold(uint64_t h, uint64_t id);
    void unhold(uint64_t h, uint64_t id);
  };
  // The collection's answer, when it is known (every collection asked
  // about, or started by a write, since the load).
  const OwnKeys* known_own_keys(uint64_t cid) const {
    auto known = own_keys_.find(cid);
    return known == own_keys_.end() ? nullptr : &known->second;
  }
  const OwnKeys& know_own_keys(uint64_t cid, OwnKeys own) const {
    return own_keys_.insert_or_assign(cid, std::move(own)).first->second;
  }
  // A collection starts with no member holding a key of its own, and every
  // write keeps that answer from then on.
  void start_own_keys(uint64_t cid) { own_keys_.try_emplace(cid); }
  // Notes what a write or removal did to a member's `_key` (own: it holds
  // one of its own; key: that key, when it is a string the writer read) in
  // the collections where that is known.
  void note_own_key(uint64_t cid, uint64_t id, bool own, std::optional<std::string_view> key = std::nullopt);
  // Forgets what is known of the collection (every one with no id).
  void forget_own_keys(std::optional<uint64_t> cid = std::nullopt);
  const absl::flat_hash_map<uint64_t, OwnKeys>& all_own_keys() const { return own_keys_; }

 private:
  size_t noted_members(uint64_t cid) const {
    auto p = pending_members_.find(cid);
    return p == pending_members_.end() ? 0 : p->second.size();
  }
  // Sorts each list (ids of `members`) into member order.
  static void put_in_member_order(const std::vector<uint64_t>* members, std::span<core::NodeIdList* const> lists);

  absl::flat_hash_map<uint64_t, PendingRemovals> pending_members_;
  absl::flat_hash_map<BtreeId, absl::btree_map<core::FieldKey, PendingRemovals>> pending_keys_;
  mutable absl::flat_hash_map<uint64_t, Places> places_;
  mutable absl::flat_hash_map<uint64_t, OwnKeys> own_keys_;
};

}  // namespace morvane

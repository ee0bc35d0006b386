// The check of the invariants listed at the head of core/core_db.h. Each
// write path keeps them by its own code; this is the one place that reads
// the whole state and says which of them, if any, no longer holds, so that
// tests can run it after any sequence of changes, a replay or a reopen.
#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"

#include "common/seahash.h"
#include "core/batch_scope.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/invariants_indexes.h"
#include "core/topology_load.h"

namespace morvane {

namespace {

// Reads the engine's state layer by layer and returns a text for the first rule found broken, or
// nothing when all hold. Nodes come first, then member lists, then indexes and cached key notes,
// and each layer leans on the ones before: the node pass counts members per collection, and the
// member pass records every id's place for the later order checks. A second entry point does the
// reverse and puts one list out of order on purpose, leaving its contents the same.
std::string id_text(uint64_t id) { return absl::StrCat("0x", absl::Hex(id, absl::kZeroPad16)); }

// A key as the value it stands for, "missing" for the key of members
// without the field.
std::string key_text(const core::FieldKey& key) {
  std::optional<json::Value> v = key.value();
  return v ? json::to_string(*v) : std::string("missing");
}

const char* yes_no(bool b) { return b ? "set" : "clear"; }

// The string under `name` in an object, else empty (what a node entry keeps
// of its "_collection").
std::string string_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return {};
  const json::Value* m = v.get(name);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

// Any scope but kWhole skips the payload reads and ends after the member lists, so it costs no
// record parsing.
std::optional<std::string> CoreDB::check_invariants(InvariantScope scope) const {
  const bool records = scope == InvariantScope::kWhole;
  if (morvane::in_batch(*this))
    return absl::StrCat("batch state left outside a batch (defer_sync ", yes_no(wal.sync_deferred()), ", defer_index ",
        yes_no(defer_index), ", log group pending ", yes_no(wal.group_pending()), ", open ", yes_no(wal.group_open()),
        ")");
  if (txn_.broken())
    return std::string("transaction queue state left behind with no transaction open");

  // Noted removals leave ids in the lists until they are made. Without this step, the passes below
  // would report ids of removed nodes as faults.
  core::settle_id_lists(*this);
  if (lists.any_pending())
    return std::string("id lists still hold noted removals after settle_id_lists");

  // Nodes: one id per slug, the entry agreeing with its record.
  absl::flat_hash_map<uint64_t, uint64_t> members_expected;  // cid -> member count
  for (const auto& [id, nd] : nodes) {
    // An id is a function of the slug, so the map key can be worked out again and compared.
    if (node_id(nd.slug) != id)
      return absl::StrCat("node '", nd.slug, "' is kept under id ", id_text(id), ", not under its slug's id ",
          id_text(node_id(nd.slug)));
    const std::string collection = nd.collection.str();
    std::optional<json::Value> record;
    if (records) {
      record = payloads.get(nd.payload_offset, nd.payload_len);
      if (!record)
        return absl::StrCat("node '", nd.slug, "': its record (", nd.payload_len, " bytes at ", nd.payload_offset,
            ") cannot be read");
      // string_member gives an empty string for an absent or non-string member, so a record
      // without "_collection" agrees with a node filed in no collection.
      const std::string named = string_member(*record, "_collection");
      if (named != collection)
        return absl::StrCat("node '", nd.slug, "' is filed in collection '", collection,
            "' but its record names '", named, "'");
    }
    // Only the note kSame makes a claim that is tested here; nodes with any other note pass.
    if (records && slug_key_of(nd) == SlugKey::kSame) {
      const json::Value* key = record->is_object() ? record->get("_key") : nullptr;
      if (!key || !key->is_string() || key->as_string() != key_of_slug(nd.slug))
        return absl::StrCat("node '", nd.slug, "' is noted to hold its slug's key '",
            std::string(key_of_slug(nd.slug)), "' under \"_key\" but its record does not");
    }
    if (collection.empty()) continue;
    const uint64_t cid = seahash(collection);
    ++members_expected[cid];
    auto name = coll_names.find(cid);
    // The name is compared as well as looked up: coll_names holds one name per hash, so two
    // collections whose names hash alike would be reported here.
    if (name == coll_names.end() || name->second != collection)
      return absl::StrCat("collection '", collection, "' of node '", nd.slug, "' has no name entry");
  }

  // Member lists: every member once, each a node of that collection.
  absl::flat_hash_map<uint64_t, absl::flat_hash_map<uint64_t, size_t>> places;  // cid -> id -> place
  for (const auto& [cid, list] : lists.members) {
    auto name = coll_names.find(cid);
    const std::string coll = name == coll_names.end() ? id_text(cid) : name->second;
    auto& at = places[cid];
    uint64_t foreign = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t id = list[i];
      const NodeData* nd = node_data(id);
      if (!nd) return absl::StrCat("collection '", coll, "' lists id ", id_text(id), ", which is no node");
      if (nd->collection.empty() || seahash(nd->collection.str()) != cid)
        return absl::StrCat("collection '", coll, "' lists node '", nd->slug, "' of collection '",
            nd->collection.str(), "'");
      if (!at.try_emplace(id, i).second)
        return absl::StrCat("collection '", coll, "' lists node '", nd->slug, "' twice");
      const std::string& c = nd->collection.str();
      // A slug is foreign unless it is the collection name, a slash and whatever follows. For
      // collection "users", "users/7" is not counted, while "people/7", "users" and "users2/7"
      // are; the last fails because the character at position 5 is '2'.
      if (!(nd->slug.size() > c.size() && nd->slug.starts_with(c) && nd->slug[c.size()] == '/')) ++foreign;
    }
    auto counted = lists.foreign_slugs.find(cid);
    const uint64_t noted = counted == lists.foreign_slugs.end() ? 0 : counted->second;
    if (noted != foreign)
      return absl::StrCat("collection '", coll, "' is noted to have ", noted, " members under foreign slugs but has ",
          foreign);
    // A count of zero must be held as no entry at all, so a write that brings the count down to
    // zero has to erase it.
    if (counted != lists.foreign_slugs.end() && noted == 0)
      return absl::StrCat("collection '", coll, "' keeps a zero count of foreign slugs");
  }
  // Listed ids are known by now to be distinct nodes of the right collection, so equal counts mean
  // equal sets. With 3 nodes and 2 listed, one node was left out. The name lookup in the message
  // cannot fail, since the node pass checked each of these collections.
  for (const auto& [cid, n] : members_expected) {
    auto list = lists.members.find(cid);
    const size_t listed = list == lists.members.end() ? 0 : list->second.size();
    if (listed != n)
      return absl::StrCat("collection '", coll_names.at(cid), "' has ", n, " nodes but its member list holds ",
          listed);
  }
  for (const auto& [cid, n] : lists.foreign_slugs)
    if (!lists.members.contains(cid))
      return absl::StrCat("collection ", id_text(cid), " counts foreign slugs but has no member list");

  if (!records) return std::nullopt;

  // B-tree field indexes: what a whole build from the members would give.
  for (const auto& [bid, index] : btree_indexes) {
    auto name = coll_names.find(bid.collection);
    const std::string where = absl::StrCat("index on '", bid.field, "' of collection '",
        name == coll_names.end() ? id_text(bid.collection) : name->second, "'");
    // An index whose collection has no member list gets an empty map here, so any id it files is
    // reported as no member.
    const auto& at = places[bid.collection];
    absl::flat_hash_map<uint64_t, const core::FieldKey*> filed;  // id -> its key
    for (const auto& [key, ids] : index) {
      if (ids.empty()) return absl::StrCat(where, ": key ", key_text(key), " has an empty id list");
      for (size_t i = 0; i < ids.size(); ++i) {
        auto place = at.find(ids[i]);
        if (place == at.end())
          return absl::StrCat(where, ": key ", key_text(key), " lists id ", id_text(ids[i]), ", which is no member");
        // Places must rise strictly within a key. With members A, B, C at places 0, 1, 2, the list
        // A, C passes and C, A fails because 2 >= 0; an id repeated side by side fails too. The
        // earlier id was found in the map on the previous turn, so at() has an entry for it.
        if (i > 0 && at.at(ids[i - 1]) >= place->second)
          return absl::StrCat(where, ": key ", key_text(key), " lists its ids out of member order");
        if (!filed.try_emplace(ids[i], &key).second)
          return absl::StrCat(where, ": node '", node_data(ids[i])->slug, "' is filed under more than one key");
      }
    }
    // A tally nobody has asked for is not kept and so not tested. kept_tally is read instead of
    // tally(), which would count one and store it in the index.
    if (const auto& kept = index.kept_tally(); kept && *kept != index.count_tally())
      return absl::StrCat(where, ": its kept tally (", kept->ids, " ids, ", kept->single_keys, " string or boolean keys",
          " holding ", kept->single_ids, ") differs from its keys");
    auto members = lists.members.find(bid.collection);
    if (members == lists.members.end()) continue;
    for (uint64_t id : members->second) {
      const NodeData& nd = *node_data(id);
      auto key = core::stored_field_key(*this, nd, bid.field);
      auto at = filed.find(id);
      // Two keys count as equal when neither orders before the other, the same ordering the index
      // is held to. A member without a key must be absent from the index, which the second test
      // below covers.
      const bool found = at != filed.end() && key && !(*at->second < *key) && !(*key < *at->second);
      if (key && !found)
        return absl::StrCat(where, ": node '", nd.slug, "' is not filed under its key ", key_text(*key));
      if (!key && filed.contains(id))
        return absl::StrCat(where, ": node '", nd.slug, "' is filed though its value takes no key");
    }
  }

  // The topology files, when nothing was written after them.
  if (auto differs = core::check_topology_files(*this)) return differs;
  if (auto broken = core::check_index_invariants(*this)) return broken;

  // Cached answers of own_key_members.
  for (const auto& [cid, noted] : lists.all_own_keys()) {
    const absl::flat_hash_set<uint64_t>& own = noted.ids;
    auto members = lists.members.find(cid);
    if (members == lists.members.end()) {
      if (!own.empty()) return absl::StrCat("collection ", id_text(cid), " has no members but owns keys");
      continue;
    }
    for (uint64_t id : members->second) {
      const NodeData& nd = *node_data(id);
      std::optional<json::Value> record = payloads.get(nd.payload_offset, nd.payload_len);
      const json::Value* key = record && record->is_object() ? record->get("_key") : nullptr;
      const bool same = key && key->is_string() && key->as_string() == key_of_slug(nd.slug);
      // The set lists members whose record does not hold the slug's key, so `same` and membership
      // must be opposites; equal values are the fault, whichever way round.
      if (same == own.contains(id))
        return absl::StrCat("node '", nd.slug, "' is ", same ? "" : "not ", "noted to hold a \"_key\" of its own");
      if (same) continue;
      // Which key it is noted to hold: the one it holds, or none read.
      const auto filed = noted.key_of.find(id);
      // Each owning member needs an entry in key_of, and that entry is kUnread exactly when the id
      // is in the unread set.
      if (filed == noted.key_of.end() || (filed->second == IdLists::OwnKeys::kUnread) != noted.unread.contains(id))
        return absl::StrCat("node '", nd.slug, "' is noted with a key and unread, or neither");
      if (filed->second == IdLists::OwnKeys::kUnread) continue;
      const auto holders = noted.holders.find(filed->second);
      // A key that was read is kept as a hash, so the record's key is hashed again for comparison.
      // The id must also stand exactly once among that hash's holders.
      if (!key || !key->is_string() || IdLists::OwnKeys::key_hash(key->as_string()) != filed->second ||
          holders == noted.holders.end() || std::count(holders->second.begin(), holders->second.end(), id) != 1)
        return absl::StrCat("node '", nd.slug, "' is noted under a key it does not hold");
    }
    size_t held = 0;
    for (const auto& [key, ids] : noted.holders) held += ids.size();
    // The totals catch leftovers that the walk over members cannot see. With 5 owning members of
    // which 2 are unread, the holders must list 3 ids; a fourth, left from a removed node, breaks
    // the sum.
    if (noted.holders.contains(IdLists::OwnKeys::kUnread) || held + noted.unread.size() != noted.key_of.size() ||
        noted.key_of.size() != own.size())
      return absl::StrCat("collection ", id_text(cid), " notes more key holders than members owning keys");
    for (uint64_t id : own)
      if (!places[cid].contains(id))
        return absl::StrCat("collection ", id_text(cid), " notes id ", id_text(id),
            " to own its key but does not list it");
  }
  return std::nullopt;
}

// Returns true only when an order was really changed; an unknown kind, or no list long enough or
// varied enough, gives false.
bool CoreDB::plant_order_fault(std::string_view kind) {
  core::settle_id_lists(*this);
  if (kind == "member-order") {
    std::optional<uint64_t> lowest;
    // Hash map iteration order is not fixed, so the lowest collection id is taken to make the same
    // state give the same choice.
    for (const auto& [cid, list] : lists.members)
      if (list.size() >= 2 && (!lowest || cid < *lowest)) lowest = cid;
    if (!lowest) return false;
    std::vector<uint64_t>& list = lists.members[*lowest];
    // This comes before the swap, while the list still has its old order; forget_places comes
    // after, as places kept for the two members are then out of date. Counts and contents stay
    // equal, so the whole check notices the swap through B-tree keys that list both members.
    core::note_members(*this, *lowest, true);
    std::swap(list[0], list[1]);
    lists.forget_places(*lowest);
    return true;
  }
  if (kind == "adjacency-order") {
    std::optional<uint64_t> lowest;
    for (const auto& [id, entries] : edges.fwd) {
      // Relies on every list in fwd having at least one entry.
      const storage::edgestore::AdjEntry& first = entries[0];
      // Some entry must differ from the first in peer or type. Reversing a list of entries alike
      // in both would leave the order of peers and types as it was.
      const bool two = std::any_of(entries.begin(), entries.end(), [&first](const storage::edgestore::AdjEntry& e) {
        return e.peer != first.peer || e.edge_type != first.edge_type;
      });
      if (two && (!lowest || id < *lowest)) lowest = id;
    }
    if (!lowest) return false;
    const storage::edgestore::AdjList& list = *edges.fwd.find(*lowest);
    // The reversed order is built in a copy, so the list being read is not altered until assign
    // replaces it. Only the forward side is changed.
    std::vector<storage::edgestore::AdjEntry> reversed(list.begin(), list.end());
    std::reverse(reversed.begin(), reversed.end());
    edges.fwd.assign(*lowest, reversed);
    return true;
  }
  return false;
}

}  // namespace morvane

// Seeding a collection scan from the B-tree field indexes.
//
// A seed replaces the collection's members by the ids an index gives for one
// condition and marks that condition answered, so the scan reads no payload
// for it. It must select exactly the members the condition would keep on the
// index road; the index lists a member that lacks the field under Null.
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "core/key_ranges.h"
#include "query/plan/field_names.h"
#include "query/select/execute.h"
#include "query/select/index_steps.h"

namespace morvane::query {
namespace {

// Steps after which a condition no longer filters the scanned collection's
// members: a new source, a walk or a set operation replaces or reshapes the
// list, and paging cuts it, so a later condition cannot be answered before them.
bool ends_seeding(const Step& s) {
  return s.get_if<Step::One>() || s.get_if<Step::Many>() || s.get_if<Step::Collection>() || s.get_if<Step::All>() ||
         s.get_if<Step::Forward>() || s.get_if<Step::Backward>() || s.get_if<Step::Hops>() ||
         s.get_if<Step::HopsTyped>() || s.get_if<Step::Leaves>() || s.get_if<Step::Roots>() ||
         s.get_if<Step::Intersect>() || s.get_if<Step::Union>() || s.get_if<Step::Subtract>() ||
         s.get_if<Step::Skip>() || s.get_if<Step::Take>();
}

// A range condition: its field and bound, whether it bounds from below.
struct Bound {
  const std::string* field = nullptr;
  core::NumberBound b;
  bool lower = false;
};

std::optional<Bound> bound_of(const Step& s) {
  if (const auto* x = s.get_if<Step::WhereGt>()) return Bound{&x->field, {x->value, false}, true};
  if (const auto* x = s.get_if<Step::WhereGte>()) return Bound{&x->field, {x->value, true}, true};
  if (const auto* x = s.get_if<Step::WhereLt>()) return Bound{&x->field, {x->value, false}, false};
  if (const auto* x = s.get_if<Step::WhereLte>()) return Bound{&x->field, {x->value, true}, false};
  return std::nullopt;
}

}  // namespace

std::optional<BtreeSeed> btree_seed(const CoreDB& db, uint64_t cid, std::span<const Step> rest) {
  for (size_t k = 0; k < rest.size(); ++k) {
    const Step& s = rest[k];
    if (ends_seeding(s)) return std::nullopt;
    auto index_for = [&](const std::string& field) -> const BtreeIndex* {
      return is_simple_field(field) ? db.field_index(cid, field) : nullptr;
    };
    if (const auto* eq = s.get_if<Step::WhereEq>()) {
      const BtreeIndex* ix = index_for(eq->field);
      const auto key = ix ? core::FieldKey::from_json(eq->value) : std::nullopt;
      if (!key) continue;
      BtreeSeed seed{{}, {k}};
      core::append_ids(seed.ids, core::equal_keys(*ix, *key));
      return seed;
    }
    if (const auto* ne = s.get_if<Step::WhereNeq>()) {
      const BtreeIndex* ix = index_for(ne->field);
      const auto key = ix ? core::FieldKey::from_json(ne->value) : std::nullopt;
      if (!key) continue;
      std::vector<uint64_t> excluded;
      core::append_ids(excluded, core::equal_keys(*ix, *key));
      const absl::flat_hash_set<uint64_t> drop(excluded.begin(), excluded.end());
      BtreeSeed seed{{}, {k}};
      if (const auto* members = db.collection_members(cid))
        for (uint64_t id : *members)
          if (!drop.contains(id) && db.nodes.contains(id)) seed.ids.push_back(id);
      return seed;
    }
    if (const auto* bt = s.get_if<Step::WhereBetween>()) {
      const BtreeIndex* ix = index_for(bt->field);
      if (!ix) continue;
      BtreeSeed seed{{}, {k}};
      core::append_ids(seed.ids, core::number_range(*ix, core::NumberBound{bt->low, true},
                                                core::NumberBound{bt->high, true}));
      return seed;
    }
    const std::optional<Bound> b = bound_of(s);
    if (!b) continue;
    const BtreeIndex* ix = index_for(*b->field);
    if (!ix) continue;
    BtreeSeed seed{{}, {k}};
    std::optional<core::NumberBound> lo, hi;
    (b->lower ? lo : hi) = b->b;
    // The partner: the first later bound from the other side on the same field.
    for (size_t j = k + 1; j < rest.size() && !ends_seeding(rest[j]); ++j) {
      const std::optional<Bound> p = bound_of(rest[j]);
      if (!p || p->lower == b->lower || *p->field != *b->field) continue;
      (p->lower ? lo : hi) = p->b;
      seed.consumed.push_back(j);
      break;
    }
    core::append_ids(seed.ids, core::number_range(*ix, lo, hi));
    return seed;
  }
  return std::nullopt;
}

std::optional<std::pair<std::vector<uint64_t>, size_t>> btree_sorted_seed_from_steps(
    const CoreDB& db, uint64_t cid, std::span<const Step> rest) {
  size_t pos = 0;
  for (; pos < rest.size(); ++pos) {
    const Step& s = rest[pos];
    if (s.get_if<Step::Sort>()) break;
    // Only steps that leave the list as the collection gave it may come
    // first; anything that filters, replaces, reorders or cuts the list
    // would have to run before the order is taken.
    if (!(s.get_if<Step::ScoreProject>() || s.get_if<Step::GroupBy>() || s.get_if<Step::Having>() ||
          s.get_if<Step::Distinct>() || s.get_if<Step::Select>()))
      return std::nullopt;
  }
  if (pos == rest.size()) return std::nullopt;
  const auto& sort = *rest[pos].get_if<Step::Sort>();
  if (sort.keys.size() != 1 || !is_simple_field(sort.keys[0].first)) return std::nullopt;
  const BtreeIndex* ix = db.field_index(cid, sort.keys[0].first);
  if (!ix) return std::nullopt;
  const std::optional<size_t> limit = push_down_limit(rest.subspan(pos + 1));
  const size_t cap = limit.value_or(SIZE_MAX);
  std::vector<uint64_t> out;
  auto take = [&](const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      if (out.size() >= cap) return false;
      out.push_back(id);
    }
    return out.size() < cap;
  };
  bool open = cap > 0;
  if (sort.keys[0].second) {
    for (auto it = ix->begin(); open && it != ix->end(); ++it) open = take(it->second);
  } else {
    for (auto it = ix->rbegin(); open && it != ix->rend(); ++it) open = take(it->second);
  }
  // Members whose field holds an array or an object have no key; they come
  // after every keyed member, in member order, rather than vanishing.
  const auto* members = db.collection_members(cid);
  if (open && members && out.size() < members->size()) {
    const absl::flat_hash_set<uint64_t> listed(out.begin(), out.end());
    for (uint64_t id : *members) {
      if (out.size() >= cap) break;
      if (!listed.contains(id) && db.nodes.contains(id)) out.push_back(id);
    }
  }
  return std::make_pair(std::move(out), pos);
}

}  // namespace morvane::query

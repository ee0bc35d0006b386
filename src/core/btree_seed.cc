// Seeding a collection scan from the B-tree field indexes, and the GiST
// candidates of a LIKE pattern.
//
// A seed replaces the collection's members by the ids an index gives for one
// condition and marks that condition answered, so the scan reads no payload
// for it. It must select exactly the members the condition would keep on the
// index road (a member that lacks the field is listed under Missing, which
// no condition but != selects).
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "core/key_ranges.h"
#include "query/plan/field_names.h"

namespace morvane {
namespace {

using query::Step;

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
  const json::Value* value = nullptr;
  bool inclusive = false;
  bool lower = false;
};

std::optional<Bound> bound_of(const Step& s) {
  if (const auto* x = s.get_if<Step::WhereGt>()) return Bound{&x->field, &x->value, false, true};
  if (const auto* x = s.get_if<Step::WhereGte>()) return Bound{&x->field, &x->value, true, true};
  if (const auto* x = s.get_if<Step::WhereLt>()) return Bound{&x->field, &x->value, false, false};
  if (const auto* x = s.get_if<Step::WhereLte>()) return Bound{&x->field, &x->value, true, false};
  return std::nullopt;
}

// The ids of a run of keys equal in value. Keys of one value in several
// stored kinds (3 and 3.0, -0.0 and 0) are merged in member order, as a scan
// meets them; such runs are rare, and only they pay a walk over the members.
std::vector<uint64_t> run_ids(core::KeyRange run, const std::vector<uint64_t>* members) {
  std::vector<uint64_t> out;
  if (run.first == run.second) return out;
  if (std::next(run.first) == run.second) return run.first->second;
  absl::flat_hash_set<uint64_t> in_run;
  for (auto it = run.first; it != run.second; ++it) in_run.insert(it->second.begin(), it->second.end());
  if (members)
    for (uint64_t id : *members)
      if (in_run.contains(id)) out.push_back(id);
  return out;
}

}  // namespace

std::optional<CoreDB::BtreeSeed> CoreDB::btree_seed(uint64_t cid, std::span<const Step> rest) const {
  for (size_t k = 0; k < rest.size(); ++k) {
    const Step& s = rest[k];
    if (ends_seeding(s)) return std::nullopt;
    auto index_for = [&](const std::string& field) -> const BtreeIndex* {
      return query::is_simple_field(field) ? field_index(cid, field) : nullptr;
    };
    if (const auto* eq = s.get_if<Step::WhereEq>()) {
      const BtreeIndex* ix = index_for(eq->field);
      const auto key = ix ? core::FieldKey::from_json(eq->value) : std::nullopt;
      if (!key) continue;
      return BtreeSeed{run_ids(core::equal_keys(*ix, *key), collection_members(cid)), {k}};
    }
    if (const auto* ne = s.get_if<Step::WhereNeq>()) {
      const BtreeIndex* ix = index_for(ne->field);
      const auto key = ix ? core::FieldKey::from_json(ne->value) : std::nullopt;
      if (!key) continue;
      std::vector<uint64_t> excluded;
      core::append_ids(excluded, core::equal_keys(*ix, *key));
      const absl::flat_hash_set<uint64_t> drop(excluded.begin(), excluded.end());
      BtreeSeed seed{{}, {k}};
      if (const auto* members = collection_members(cid))
        for (uint64_t id : *members)
          if (!drop.contains(id) && nodes.contains(id)) seed.ids.push_back(id);
      return seed;
    }
    if (const auto* bt = s.get_if<Step::WhereBetween>()) {
      const BtreeIndex* ix = index_for(bt->field);
      if (!ix) continue;
      BtreeSeed seed{{}, {k}};
      core::append_value_range(seed.ids, *ix, &bt->low, true, &bt->high, true);
      return seed;
    }
    const std::optional<Bound> b = bound_of(s);
    if (!b) continue;
    const BtreeIndex* ix = index_for(*b->field);
    if (!ix) continue;
    BtreeSeed seed{{}, {k}};
    std::optional<Bound> lo, hi;
    (b->lower ? lo : hi) = b;
    // The partner: the first later bound from the other side on the same field.
    for (size_t j = k + 1; j < rest.size() && !ends_seeding(rest[j]); ++j) {
      const std::optional<Bound> p = bound_of(rest[j]);
      if (!p || p->lower == b->lower || *p->field != *b->field) continue;
      (p->lower ? lo : hi) = p;
      seed.consumed.push_back(j);
      break;
    }
    core::append_value_range(seed.ids, *ix, lo ? lo->value : nullptr, lo && lo->inclusive, hi ? hi->value : nullptr,
                 hi && hi->inclusive);
    return seed;
  }
  return std::nullopt;
}

std::optional<std::pair<std::vector<uint64_t>, size_t>> CoreDB::btree_sorted_seed_from_steps(
    uint64_t cid, std::span<const Step> rest) const {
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
  if (sort.keys.size() != 1 || !query::is_simple_field(sort.keys[0].first)) return std::nullopt;
  const BtreeIndex* ix = field_index(cid, sort.keys[0].first);
  if (!ix) return std::nullopt;
  const std::optional<size_t> limit = query::push_down_limit(rest.subspan(pos + 1));
  const size_t cap = limit.value_or(SIZE_MAX);
  const auto* members = collection_members(cid);
  std::vector<uint64_t> out;
  auto take = [&](const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      if (out.size() >= cap) return false;
      out.push_back(id);
    }
    return out.size() < cap;
  };
  // Keys equal in value form one run, in member order as a stable sort by
  // value leaves them.
  auto take_run = [&](BtreeIndex::const_iterator first, BtreeIndex::const_iterator last) {
    if (std::next(first) == last) return take(first->second);
    return take(run_ids({first, last}, members));
  };
  bool open = cap > 0;
  if (sort.keys[0].second) {
    for (auto it = ix->begin(); open && it != ix->end();) {
      const auto last = ix->upper_bound(core::ValueBound{it->first, true});
      open = take_run(it, last);
      it = last;
    }
  } else {
    for (auto it = ix->end(); open && it != ix->begin();) {
      const auto first = ix->lower_bound(core::ValueBound{std::prev(it)->first, false});
      open = take_run(first, it);
      it = first;
    }
  }
  // Members whose field holds an array or an object have no key; they come
  // after every keyed member, in member order, rather than vanishing.
  if (open && members && out.size() < members->size()) {
    const absl::flat_hash_set<uint64_t> listed(out.begin(), out.end());
    for (uint64_t id : *members) {
      if (out.size() >= cap) break;
      if (!listed.contains(id) && nodes.contains(id)) out.push_back(id);
    }
  }
  return std::make_pair(std::move(out), pos);
}

std::optional<std::vector<uint64_t>> CoreDB::text_index_candidates_with_limit(std::string_view field,
                                                                              std::string_view pattern,
                                                                              std::optional<size_t> limit) const {
  auto it = gist_indexes.find(std::string(field));
  if (it == gist_indexes.end()) return std::nullopt;
  return it->second.ilike_candidates(pattern, limit);
}

}  // namespace morvane

// Seeding a collection scan from the B-tree field indexes.
//
// A seed replaces the collection's members by the ids an index gives for one
// condition and marks that condition answered, so the scan reads no payload
// for it. It must select exactly the members the condition would keep on the
// index road (a member that lacks the field is listed under Missing, which
// no condition but != selects).
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/interrupt.h"
#include "core/index_parts.h"
#include "core/key_ranges.h"
#include "core/read_view.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/select/execute.h"
#include "query/read/member_order.h"
#include "query/select/index_steps.h"
#include "query/read/stored_fields.h"

namespace morvane::query {
namespace {

// The index of a condition the road chose to answer by it: the choice
// looked it up, and nothing between the choice and the run drops one.
const BtreeIndex& chosen_index(const core::ReadView& db, uint64_t cid, std::string_view field) {
  const BtreeIndex* index = db.field_index(cid, field);
  MORVANE_ASSERT(index != nullptr, "the index a road chose exists when it runs");
  return *index;
}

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
  if (const auto* x = s.get_if<Step::WhereGt>()) return Bound{&x->field.name, &x->value, false, true};
  if (const auto* x = s.get_if<Step::WhereGte>()) return Bound{&x->field.name, &x->value, true, true};
  if (const auto* x = s.get_if<Step::WhereLt>()) return Bound{&x->field.name, &x->value, false, false};
  if (const auto* x = s.get_if<Step::WhereLte>()) return Bound{&x->field.name, &x->value, true, false};
  return std::nullopt;
}

// The ids of a run of keys equal in value. Keys of one value in several
// stored kinds (3 and 3.0, -0.0 and 0) are merged in member order, as a scan
// meets them.
std::vector<uint64_t> run_ids(const core::ReadView& db, uint64_t cid, core::KeyRange run) {
  if (run.first == run.second) return {};
  if (std::next(run.first) == run.second) return run.first->second.to_vector();
  std::vector<uint64_t> ids;
  for (auto it = run.first; it != run.second; ++it) ids.insert(ids.end(), it->second.begin(), it->second.end());
  in_member_order(db, cid, ids);
  return ids;
}

// The ids `=` selects through a field's hash index in one probe: none when
// the probe cannot tell, and the B-tree must be asked.
std::optional<std::vector<uint64_t>> probe_equal(const core::ReadView& db, uint64_t cid, const std::string& field,
                                                 const BtreeIndex& ix, const core::FieldKey& key) {
  const core::ValueProbe* probe = db.value_probe(cid, field, ix);
  if (!probe) return std::nullopt;
  const core::ValueProbe::Found found = probe->find(key);
  if (found.count == 0) return std::vector<uint64_t>{};
  if (found.id == core::ValueProbe::kUnknown) return std::nullopt;
  // The one node filed under the value's hash holds the value itself, or
  // another value of the same hash.
  std::string hold;
  const std::optional<std::string_view> record = node_record(db, found.id, hold);
  const std::optional<json::Value> v = record ? record_field(db, *record, field) : std::nullopt;
  const std::optional<core::FieldKey> held = core::FieldKey::from_member(v ? &*v : nullptr);
  if (held && compare_value(*held, key) == 0) return std::vector<uint64_t>{found.id};
  return std::vector<uint64_t>{};
}

}  // namespace

std::optional<size_t> btree_seed_step(const core::ReadView& db, uint64_t cid, std::span<const Step> rest) {
  auto indexed = [&](const std::string& field) {
    return is_simple_field(field) && db.field_index(cid, field) != nullptr;
  };
  for (size_t k = 0; k < rest.size(); ++k) {
    const Step& s = rest[k];
    if (ends_seeding(s)) return std::nullopt;
    if (const auto* eq = s.get_if<Step::WhereEq>()) {
      if (indexed(eq->field) && core::FieldKey::from_json(eq->value)) return k;
    } else if (const auto* ne = s.get_if<Step::WhereNeq>()) {
      if (indexed(ne->field) && core::FieldKey::from_json(ne->value)) return k;
    } else if (const auto* bt = s.get_if<Step::WhereBetween>()) {
      if (indexed(bt->field)) return k;
    } else if (const std::optional<Bound> b = bound_of(s); b && indexed(*b->field)) {
      return k;
    }
  }
  return std::nullopt;
}

std::optional<size_t> btree_seed_partner(std::span<const Step> rest, size_t k) {
  const std::optional<Bound> b = bound_of(rest[k]);
  if (!b) return std::nullopt;
  // The first later bound from the other side on the same field.
  for (size_t j = k + 1; j < rest.size() && !ends_seeding(rest[j]); ++j) {
    const std::optional<Bound> p = bound_of(rest[j]);
    if (p && p->lower != b->lower && *p->field == *b->field) return j;
  }
  return std::nullopt;
}

std::vector<uint64_t> btree_seed_ids(const core::ReadView& db, uint64_t cid, const Step& s, const Step* partner,
                                     bool hash_probe) {
  std::vector<uint64_t> out;
  if (const auto* eq = s.get_if<Step::WhereEq>()) {
    const BtreeIndex& ix = chosen_index(db, cid, eq->field);
    const core::FieldKey key = *core::FieldKey::from_json(eq->value);
    if (hash_probe)
      if (auto ids = probe_equal(db, cid, eq->field, ix, key)) return std::move(*ids);
    out = run_ids(db, cid, core::equal_keys(ix, key));
    if (out.size() == 1 && ix.probe) ix.probe->learn(key, out.front());
    return out;
  }
  if (const auto* ne = s.get_if<Step::WhereNeq>()) {
    const BtreeIndex& ix = chosen_index(db, cid, ne->field);
    std::vector<uint64_t> excluded;
    core::append_ids(excluded, core::equal_keys(ix, *core::FieldKey::from_json(ne->value)));
    const absl::flat_hash_set<uint64_t> drop(excluded.begin(), excluded.end());
    InterruptPoll poll;
    if (const auto* members = db.collection_members(cid))
      for (uint64_t id : *members) {
        poll.step();
        if (!drop.contains(id) && db.node_data(id)) out.push_back(id);
      }
    return out;
  }
  if (const auto* bt = s.get_if<Step::WhereBetween>()) {
    core::append_value_range(out, chosen_index(db, cid, bt->field), &bt->low, true, &bt->high, true);
    in_member_order(db, cid, out);
    return out;
  }
  const Bound b = *bound_of(s);
  std::optional<Bound> lo, hi;
  (b.lower ? lo : hi) = b;
  if (partner) {
    const Bound p = *bound_of(*partner);
    (p.lower ? lo : hi) = p;
  }
  core::append_value_range(out, chosen_index(db, cid, *b.field), lo ? lo->value : nullptr, lo && lo->inclusive,
                           hi ? hi->value : nullptr, hi && hi->inclusive);
  in_member_order(db, cid, out);
  return out;
}

}  // namespace morvane::query

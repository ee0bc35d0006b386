#include "query/select/aggregate.h"

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "core/index_parts.h"
#include "core/read_view.h"
#include "query/aggregate/aggregate.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/plan/value_rules.h"
#include "query/select/execute.h"
#include "query/read/stored_fields.h"

namespace morvane::query {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

// The group-row column a sort key reads. A key that ORDER BY took from an
// item's alias holds the item's expression (a group field or an aggregate),
// which the row holds under the item's output key; any other key names a
// column itself.
std::vector<std::string_view> sort_columns(const Step::Sort& sort, std::span<const ItemField> select) {
  std::vector<std::string_view> out;
  out.reserve(sort.keys.size());
  for (const auto& key : sort.keys) {
    auto it = std::find_if(select.begin(), select.end(),
                           [&](const ItemField& item) { return item.bare() == key.first.name; });
    out.push_back(it == select.end() ? std::string_view(key.first.name) : std::string_view(it->out_key()));
  }
  return out;
}

// Group rows in the order of an ORDER BY, by the order rows sort in.
void order_group_rows(std::vector<Hit>& rows, const Step::Sort& sort, std::span<const ItemField> select) {
  const std::vector<std::string_view> columns = sort_columns(sort, select);
  InterruptPoll poll;
  std::stable_sort(rows.begin(), rows.end(), [&](const Hit& a, const Hit& b) {
    poll.step();
    for (size_t k = 0; k < columns.size(); ++k) {
      const int c = plain_order(member(*a.payload, columns[k]), member(*b.payload, columns[k]), sort.keys[k].second);
      if (c != 0) return c < 0;
    }
    return false;
  });
}

}  // namespace

namespace {

// A number key as the accumulator takes it: the stored kind and its bits.
NumBits key_number(const core::FieldKey& key) {
  const auto [kind, bits] = key.number_bits();
  return {kind, bits};
}

// ---- reading the plan -------------------------------------------------------

// The items of a plan are the Select step's own, decoded when the step was
// made; a HAVING aggregate is its condition's field, decoded likewise.
using Item = ItemField;

struct Plan {
  std::span<const Step> steps;  // the whole plan
  const std::vector<ItemField>* group = nullptr;
  const std::vector<ItemField>* select = nullptr;
  std::vector<const std::vector<Step>*> having;
  const Step::Sort* sort = nullptr;
  std::optional<uint64_t> offset, limit;
  bool distinct = false;
  std::span<const Item> items;
  // Aggregates HAVING names that the select list does not compute.
  std::vector<const PlanField*> having_aggs;
  std::vector<std::unique_ptr<CondField>> made;  // fields having_aggs holds that no step does
  // Why the plan cannot run (a HAVING name without a value), if it cannot.
  std::optional<std::string> refusal;
};

bool aliased(const Item& it) { return it.bare().size() != it.name.size(); }

// COUNT(*): the number of rows, whatever they hold.
bool counts_rows(const Item& it) {
  const AggPart* a = it.agg();
  return a && a->kind == AggKind::kCountRows;
}

bool grouped(const Plan& p, std::string_view field) {
  return p.group && std::any_of(p.group->begin(), p.group->end(), [&](const ItemField& g) { return g.name == field; });
}

// HAVING tests the group's row: its aggregates, its group fields and the
// names the select list gives them. Any other name has no value there, so a
// condition on it could only drop every group; it is refused instead.
bool having_name_has_value(const std::string& field, const Plan& p) {
  if (grouped(p, field)) return true;
  for (const Item& it : p.items)
    if (aliased(it) && it.out_key() == field && (it.agg() || p.group)) return true;
  return false;
}

void having_aggs_of(std::span<const Step> steps, Plan& p, absl::flat_hash_set<std::string_view>& seen) {
  for (const Step& s : steps) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Step::WhereNot>) {
            having_aggs_of(std::span<const Step>(&*x.inner, 1), p, seen);
          } else if constexpr (std::is_same_v<T, Step::WhereOr>) {
            for (const auto& g : x.groups) having_aggs_of(g, p, seen);
          } else if constexpr (requires { x.field; }) {
            using F = std::decay_t<decltype(x.field)>;
            if constexpr (std::is_same_v<F, CondField> || std::is_same_v<F, std::string>) {
              const PlanField* field = nullptr;
              if constexpr (std::is_same_v<F, CondField>) {
                field = &x.field;
              } else if (agg_inner(x.field)) {
                // A spatial, vector or BM25 test names its field by plain
                // text; only a plan the parser did not write holds an
                // aggregate there, and such a field is decoded for the run.
                field = p.made.emplace_back(std::make_unique<CondField>(x.field)).get();
              }
              const std::string& name = x.field;
              if (field && field->agg()) {
                if (seen.insert(field->agg_text()).second) p.having_aggs.push_back(field);
              } else if (!p.refusal && !having_name_has_value(name, p)) {
                p.refusal = "HAVING condition on " + name + " names no aggregate, group field or select alias";
              }
            }
          }
        },
        s.v);
  }
}

Plan read_plan(std::span<const Step> steps) {
  Plan p;
  p.steps = steps;
  for (const Step& s : steps) {
    if (const auto* sk = s.get_if<Step::Skip>()) {
      if (!p.offset) p.offset = sk->count;
      continue;
    }
    if (const auto* tk = s.get_if<Step::Take>()) {
      if (!p.limit) p.limit = tk->count;
      continue;
    }
    if (const auto* g = s.get_if<Step::GroupBy>(); g && !p.group) p.group = &g->fields;
    if (const auto* sel = s.get_if<Step::Select>(); sel && !p.select) p.select = &sel->fields;
    if (const auto* h = s.get_if<Step::Having>()) p.having.push_back(&h->steps);
    if (const auto* so = s.get_if<Step::Sort>(); so && !p.sort) p.sort = so;
    if (s.get_if<Step::Distinct>()) p.distinct = true;
  }
  if (p.select) p.items = *p.select;
  absl::flat_hash_set<std::string_view> seen;
  for (const Item& it : p.items)
    if (it.agg()) seen.insert(it.agg_text());
  for (const auto* h : p.having) having_aggs_of(*h, p, seen);
  return p;
}

// One aggregate column over the rows of a plan: its argument and its
// accumulator (none when the name holds no aggregate: the column shows
// null).
struct AggColumn {
  std::string_view field;
  std::optional<Aggregator> acc;

  explicit AggColumn(const AggPart& a) : field(a.field) {
    if (a.kind) acc.emplace(*a.kind);
  }
  void push(const json::Value& payload) {
    if (acc) acc->add(field == "*" ? nullptr : member(payload, field));
  }
  json::Value finish() const { return acc ? acc->finish() : json::Value(); }
};

std::vector<AggColumn> fresh_accums(const Plan& p) {
  std::vector<AggColumn> out;
  for (const Item& it : p.items)
    if (const AggPart* a = it.agg()) out.emplace_back(*a);
  for (const PlanField* f : p.having_aggs) out.emplace_back(*f->agg());
  return out;
}

// The row HAVING tests: every aggregate under its "__AGG__" text (select
// items first, a later one of the same text winning), then `extra`.
bool having_holds(const Plan& p, absl::FunctionRef<json::Value(size_t)> value_of, const json::Object* extra) {
  if (p.having.empty()) return true;
  json::ObjectBuilder row;
  size_t k = 0;
  for (const Item& it : p.items)
    if (it.agg()) row.set(std::string(it.agg_text()), value_of(k++));
  for (const PlanField* f : p.having_aggs) row.set(std::string(f->agg_text()), value_of(k++));
  // The group of null and missing values has the key null, whichever of
  // them its first member holds, so a condition on it does not depend on the
  // order the rows were read in.
  const json::Value null;
  auto key_value = [&](std::string_view field) -> const json::Value* {
    if (const json::Value* v = extra->find(field)) return v;
    if (grouped(p, field)) return &null;
    return nullptr;
  };
  if (extra) {
    for (const auto& [key, v] : *extra) row.set(key, v);
    if (p.group)
      for (const ItemField& f : *p.group)
        if (!extra->find(f.name)) row.set(f.name, null);
  }
  // A name the select list gives an item means that item here too, over a
  // group field of the same name, as it does in ORDER BY.
  k = 0;
  for (const Item& it : p.items) {
    if (it.agg()) {
      if (aliased(it)) row.set(it.out_key(), value_of(k));
      ++k;
    } else if (aliased(it) && extra) {
      if (const json::Value* v = key_value(it.bare())) row.set(it.out_key(), *v);
    }
  }
  const json::Value r(std::move(row).finish());
  for (size_t h = 0; h < p.having.size(); ++h)
    for (const Step& s : *p.having[h])
      if (!eval_step_on_payload(s, r)) return false;
  return true;
}

// The plain member names a path needs from each candidate, or none when it
// needs whole payloads (SELECT *, or an item that is not a plain member).
std::optional<std::vector<std::string>> needed_members(const Plan& p) {
  if (!p.select) return std::nullopt;
  absl::flat_hash_set<std::string> names;
  if (p.group)
    for (const ItemField& g : *p.group) names.insert(g.name);
  const auto add = [&](std::string_view name) {
    if (name == "*") return true;
    if (!is_simple_field(name)) return false;
    names.insert(std::string(name));
    return true;
  };
  for (const Item& it : p.items)
    if (!add(it.agg() ? std::string_view(it.agg()->field) : it.bare())) return std::nullopt;
  for (const PlanField* f : p.having_aggs)
    if (!add(f->agg()->field)) return std::nullopt;
  for (const auto& n : names)
    if (!is_simple_field(n)) return std::nullopt;
  return std::vector<std::string>(names.begin(), names.end());
}

// Each readable candidate's payload in list order, or only the members in
// `names` when given: the values are those of the whole payload either way.
template <typename F>
void for_each_payload(const core::ReadView& db, const std::vector<uint64_t>& ids,
                      const std::optional<std::vector<std::string>>& names, F f) {
  InterruptPoll poll;
  if (!names) {
    for (uint64_t id : ids) {
      poll.step();
      if (const std::optional<json::Value> payload = shown_payload(db, id)) f(*payload);
    }
    return;
  }
  VectorMembers vectors(db, *names);
  const RecordBatch batch(db, ids);
  // One slot per name, reused row after row.
  std::vector<std::optional<json::Value>> values(names->size());
  for (size_t i = 0; i < ids.size(); ++i) {
    poll.step();
    const auto record = batch.at(i);
    if (!record) continue;
    record_members(db, *record, *names, values);
    json::Object row;
    row.reserve(names->size());
    for (size_t k = 0; k < names->size(); ++k)
      if (values[k]) row.push_unsorted((*names)[k], std::move(*values[k]));
    row.sort_unique();
    json::Value value(std::move(row));
    vectors.fill(ids[i], value);
    f(value);
  }
}

Hit synth(json::Value row) { return Hit{std::string(), std::move(row), 0}; }

void page(std::vector<Hit>& rows, const Plan& p) {
  if (p.offset) rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(*p.offset, rows.size())));
  if (p.limit) cut_in_pieces(rows, *p.limit);
}


// ---- GROUP BY, general path -------------------------------------------------

// The groups' states, numbered in order of first appearance: what each
// group shows of its first row, its row count (what COUNT(*) shows, kept
// once for all such columns) and, per other aggregate column, only the
// state its kind keeps (a count, an exact sum, one extreme, a set of
// values), kind by kind in blocks of many groups. Millions of groups are a
// few thousand blocks rather than millions of small objects, quick to make
// and quick to free when Ctrl-C stops the call part way; and a new block
// never moves the states already made. A block holds as many groups as fit
// a fixed number of states, so that a select list of thousands of
// aggregates makes blocks of few groups.
class GroupStates {
 public:
  // `columns`: the aggregates' parts, in column order. `shown`: the group
  // fields a group keeps of its first row, or none when it keeps the whole
  // first row (SELECT *, or items read from it).
  GroupStates(const std::vector<const AggPart*>& columns, std::optional<std::vector<std::string>> shown)
      : layout_(kinds_of(columns)), shown_(std::move(shown)) {
    for (size_t k = 0; k < columns.size(); ++k) {
      const AggPart& c = *columns[k];
      // COUNT(*) reads no field; an aggregate of the whole row folds nothing.
      if (c.kind && *c.kind != AggKind::kCountRows && c.field != "*") folds_.emplace_back(k, c.field);
    }
    per_block_ = std::clamp<size_t>(kBlockTotals / std::max<size_t>(columns.size() + 1, 1), 1, kBlockGroups);
  }

  size_t size() const { return size_; }
  size_t width() const { return layout_.width(); }

  // Numbers a new group, whose first row is `first`.
  void add(const json::Value& first) {
    if (size_ % per_block_ == 0) {
      Block& b = blocks_.emplace_back();
      b.aggs.reserve(layout_, per_block_);
      b.firsts.reserve(per_block_ * (shown_ ? shown_->size() : 1));
      if (shown_) b.present.reserve(per_block_ * shown_->size());
    }
    Block& b = blocks_.back();
    b.aggs.add_group(layout_);
    if (!shown_) {
      b.firsts.push_back(first);
    } else {
      for (const std::string& f : *shown_) {
        const json::Value* v = member(first, f);
        b.firsts.push_back(v ? *v : json::Value());
        b.present.push_back(v != nullptr);
      }
    }
    ++size_;
  }

  // Folds one row of group g into its states.
  void push(size_t g, const json::Value& payload) {
    GroupAggregates& aggs = blocks_[g / per_block_].aggs;
    const size_t i = g % per_block_;
    aggs.add_row(i);
    for (const auto& [k, field] : folds_) aggs.add(layout_, i, k, member(payload, field));
  }

  // Column k's value for group g.
  json::Value value(size_t g, size_t k) const { return blocks_[g / per_block_].aggs.value(layout_, g % per_block_, k); }

  // The whole first row of group g (only when no `shown` fields were given).
  const json::Value& first(size_t g) const { return blocks_[g / per_block_].firsts[g % per_block_]; }
  // Group g's first value of shown field f; none when its first row lacks it.
  const json::Value* shown(size_t g, size_t f) const {
    const Block& b = blocks_[g / per_block_];
    const size_t at = (g % per_block_) * shown_->size() + f;
    return b.present[at] ? &b.firsts[at] : nullptr;
  }
  bool keeps_whole_rows() const { return !shown_; }

  // Frees the block that holds group g once the group after it lies in
  // another: rows are made group by group, and the states they were made
  // from need not outlive them.
  void done_with(size_t g) {
    if ((g + 1) % per_block_ == 0 || g + 1 == size_) blocks_[g / per_block_] = Block();
  }
  // Frees the states a block at a time, polling for a stop between blocks.
  void free() {
    free_in_pieces(blocks_, 1);
    size_ = 0;
  }

 private:
  static constexpr size_t kBlockGroups = 4096;
  static constexpr size_t kBlockTotals = 4 * kBlockGroups;
  static std::vector<std::optional<AggKind>> kinds_of(const std::vector<const AggPart*>& columns) {
    std::vector<std::optional<AggKind>> kinds;
    for (const AggPart* c : columns) kinds.push_back(c->kind);
    return kinds;
  }
  struct Block {
    GroupAggregates aggs;
    std::vector<json::Value> firsts;
    std::vector<uint8_t> present;
  };
  GroupAggregates::Layout layout_;
  std::vector<std::pair<size_t, std::string_view>> folds_;  // the columns that read a field of each row
  std::optional<std::vector<std::string>> shown_;
  size_t per_block_ = 1;
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

// The groups' keys, numbered in order of first appearance. The keys lie end
// to end in one buffer and the table holds only each group's number beside
// 32 bits of its key's hash: a group costs its key's bytes and about 17
// more (its end, and the table's slot and control byte at the table's
// load), where a table of strings would hold 40 bytes a slot and, for a long
// key, an allocation besides. The hash beside the number spares growing
// the table a visit to the keys, and most mismatches a comparison.
class GroupKeys {
 public:
  GroupKeys() : table_(0, Hash{}, Eq{this}) {}
  GroupKeys(const GroupKeys&) = delete;
  GroupKeys& operator=(const GroupKeys&) = delete;

  size_t size() const { return ends_.size(); }

  // The number of the group `key` names, and whether the key is new (then
  // numbered size() before the call).
  std::pair<uint32_t, bool> find_or_add(std::string_view key) {
    const Probe probe{key, hash32(key)};
    bool fresh = false;
    const auto it = table_.lazy_emplace(probe, [&](const auto& make) {
      fresh = true;
      const auto g = static_cast<uint32_t>(ends_.size());
      bytes_.append(key);
      ends_.push_back(bytes_.size());
      make(uint64_t{probe.hash} << 32 | g);
    });
    return {static_cast<uint32_t>(*it), fresh};
  }

 private:
  struct Probe {
    std::string_view key;
    uint32_t hash;
  };
  static uint32_t hash32(std::string_view key) {
    const size_t h = absl::Hash<std::string_view>{}(key);
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
  }
  // The table's hash of 32 bits spread over a word, so that both the bits
  // that pick a slot and those kept in its control byte vary.
  static size_t spread(uint32_t h) { return static_cast<size_t>(h) * 0x9E3779B97F4A7C15ull; }
  std::string_view key(uint32_t g) const {
    const uint64_t begin = g ? ends_[g - 1] : 0;
    return std::string_view(bytes_).substr(begin, ends_[g] - begin);
  }
  struct Hash {
    using is_transparent = void;
    size_t operator()(uint64_t entry) const { return spread(static_cast<uint32_t>(entry >> 32)); }
    size_t operator()(const Probe& p) const { return spread(p.hash); }
  };
  struct Eq {
    using is_transparent = void;
    const GroupKeys* keys;
    bool operator()(uint64_t a, uint64_t b) const { return a == b; }
    bool operator()(uint64_t entry, const Probe& p) const {
      return static_cast<uint32_t>(entry >> 32) == p.hash && keys->key(static_cast<uint32_t>(entry)) == p.key;
    }
    bool operator()(const Probe& p, uint64_t entry) const { return (*this)(entry, p); }
  };

  std::string bytes_;
  std::vector<uint64_t> ends_;  // per group: where its key ends in bytes_
  absl::flat_hash_set<uint64_t, Hash, Eq> table_;  // per group: its key's hash << 32 | its number
};

// Values equal by value share a key, and a missing field keys as null.
void group_key(std::string& key, const json::Value& payload, const std::vector<ItemField>& fields) {
  key.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) key.push_back('\0');
    const json::Value* v = member(payload, fields[i].name);
    if (v) {
      json::write_value_key(key, *v);
    } else {
      key += "null";
    }
  }
}

// The aggregate columns of a GROUP BY the B-tree indexes alone answer: one
// group field, every item it or an aggregate other than COUNT(DISTINCT), no
// HAVING or OFFSET; none when the plan has another shape.
std::optional<std::vector<AggField>> index_group_aggs(const Plan& p) {
  if (p.group->size() != 1 || !p.select || p.items.empty() || !p.having.empty() || p.offset) return std::nullopt;
  const std::string& g = p.group->front().name;
  std::vector<AggField> aggs;
  for (const Item& it : p.items) {
    if (const AggPart* a = it.agg()) {
      if (a->kind == AggKind::kCountDistinct) return std::nullopt;
      aggs.push_back({a->kind, a->field, it.out_key()});
    } else if (it.bare() != g) {
      return std::nullopt;
    }
  }
  if (aggs.empty()) return std::nullopt;
  return aggs;
}

// What of a plan the index-only GROUP BY reads: its one collection and the
// sort, LIMIT and DISTINCT it applies to the group rows; none when the plan
// holds another step.
struct IndexGroupShape {
  uint64_t cid = 0;
  const Step::Sort* sort = nullptr;
  std::optional<uint64_t> limit;
  bool distinct = false;
};

std::optional<IndexGroupShape> index_group_shape(std::span<const Step> steps) {
  std::optional<uint64_t> cid;
  IndexGroupShape shape;
  for (const Step& s : steps) {
    if (const auto* c = s.get_if<Step::Collection>()) {
      if (cid) return std::nullopt;
      cid = c->id;
    } else if (const auto* so = s.get_if<Step::Sort>()) {
      if (!shape.sort) shape.sort = so;
    } else if (const auto* tk = s.get_if<Step::Take>()) {
      if (!shape.limit) shape.limit = tk->count;
    } else if (s.get_if<Step::Distinct>()) {
      shape.distinct = true;
    } else if (!s.get_if<Step::GroupBy>() && !s.get_if<Step::Select>()) {
      return std::nullopt;
    }
  }
  if (!cid) return std::nullopt;
  shape.cid = *cid;
  return shape;
}

// Whether the indexes answer the GROUP BY on `group` in the collection:
// every aggregated field has a B-tree index and every member is filed under
// some key of the group field's (a list or an object is filed under none,
// and answering without it would shrink every total).
bool indexes_answer(const core::ReadView& db, uint64_t cid, const BtreeIndex& group, std::span<const AggField> aggs) {
  for (const AggField& a : aggs)
    if (a.field != "*" && !db.field_index(cid, a.field)) return false;
  const auto* members = db.collection_members(cid);
  return group.tally().ids == (members ? members->size() : 0);
}

// Whether the indexes answer the GROUP BY: the plan lists one collection
// (sorted, paged, deduplicated at most), the group field and every
// aggregated field have a B-tree index, and every member is filed under some
// key of the group field's (a list or an object is filed under none).
bool index_group_by_fits(const core::ReadView& db, std::span<const Step> steps, const Plan& p,
                         std::vector<std::string>& fields) {
  const auto aggs = index_group_aggs(p);
  const std::optional<IndexGroupShape> shape = aggs ? index_group_shape(steps) : std::nullopt;
  if (!shape) return false;
  const BtreeIndex* group = db.field_index(shape->cid, p.group->front().name);
  if (!group || !indexes_answer(db, shape->cid, *group, *aggs)) return false;
  fields.push_back(p.group->front().name);
  for (const AggField& a : *aggs)
    if (a.field != "*" && std::find(fields.begin(), fields.end(), a.field) == fields.end()) fields.push_back(a.field);
  return true;
}

std::vector<Hit> index_group_rows(const core::ReadView& db, const IndexGroupShape& shape, const BtreeIndex& group,
                                  std::span<const ItemField> select, std::span<const AggField> aggs);

std::vector<Hit> group_rows(const core::ReadView& db, std::span<const Step> steps, const Plan& p, const AggregateRoad& road,
                            std::span<const Step> body, const PlainChoice& choice) {
  if (road.kind == AggregateRoad::Kind::kIndexGroupBy) {
    // The chooser found that the plan's shape and the indexes fit.
    const IndexGroupShape shape = *index_group_shape(steps);
    return index_group_rows(db, shape, *db.field_index(shape.cid, p.group->front().name), *p.select,
                            *index_group_aggs(p));
  }
  // Groups are ordered after they are made, so the rows are read in their
  // own order (the body holds no ORDER BY): each group shows its first
  // member in that order, as the index-only road has it, whatever the ORDER
  // BY.
  const std::vector<uint64_t> ids = execute(db, body, choice);
  // Which items show a group field.
  std::vector<size_t> key_field(p.items.size(), SIZE_MAX);
  for (size_t i = 0; i < p.items.size(); ++i)
    for (size_t f = 0; f < p.group->size(); ++f)
      if (!p.items[i].agg() && p.items[i].bare() == (*p.group)[f].name) key_field[i] = f;
  // A group keeps of its first row only its group fields' values, unless
  // the rows show the whole first row or items computed from it.
  std::optional<std::vector<std::string>> shown;
  bool whole_first = !p.select;
  for (size_t i = 0; i < p.items.size(); ++i) whole_first = whole_first || (!p.items[i].agg() && key_field[i] == SIZE_MAX);
  if (!whole_first) {
    shown.emplace();
    for (const ItemField& f : *p.group) shown->push_back(f.name);
  }
  std::vector<const AggPart*> columns;
  for (const Item& it : p.items)
    if (const AggPart* a = it.agg()) columns.push_back(a);
  for (const PlanField* f : p.having_aggs) columns.push_back(f->agg());
  // The keys are a few large buffers, quick to free however many groups
  // there are.
  std::optional<GroupKeys> group_of(std::in_place);
  GroupStates groups(columns, std::move(shown));
  FreeAsideOnStop groups_aside(groups);
  std::string key;
  for_each_payload(db, ids, needed_members(p), [&](const json::Value& payload) {
    group_key(key, payload, *p.group);
    const auto [g, fresh] = group_of->find_or_add(key);
    if (fresh) groups.add(payload);
    groups.push(g, payload);
  });
  group_of.reset();
  auto key_value = [&](size_t g, size_t f) -> const json::Value* {
    return groups.keeps_whole_rows() ? member(groups.first(g), (*p.group)[f].name) : groups.shown(g, f);
  };
  // Without an order or DISTINCT, the rows past OFFSET + LIMIT are never
  // shown: they are not made.
  std::optional<uint64_t> wanted;
  if (p.limit && !p.sort && !p.distinct) wanted = p.offset.value_or(0) + *p.limit;
  std::vector<Hit> rows;
  FreeAsideOnStop rows_aside(rows);
  rows.reserve(wanted ? std::min<uint64_t>(*wanted, groups.size()) : groups.size());
  InterruptPoll poll;
  for (size_t g = 0; g < groups.size() && (!wanted || rows.size() < *wanted); groups.done_with(g), ++g) {
    poll.step();
    auto value_of = [&](size_t k) { return groups.value(g, k); };
    if (!p.having.empty()) {
      json::ObjectBuilder key_values;
      for (size_t f = 0; f < p.group->size(); ++f)
        if (const json::Value* v = key_value(g, f)) key_values.set((*p.group)[f].name, *v);
      const json::Object values = std::move(key_values).finish();
      if (!having_holds(p, value_of, &values)) continue;
    }
    if (!p.select) {
      rows.push_back(synth(groups.first(g)));
      continue;
    }
    json::ObjectBuilder row;
    size_t k = 0;
    for (size_t i = 0; i < p.items.size(); ++i) {
      const Item& it = p.items[i];
      if (it.agg()) {
        row.set(it.out_key(), value_of(k++));
      } else if (const json::Value* kv = key_field[i] != SIZE_MAX ? key_value(g, key_field[i]) : nullptr) {
        row.set(it.out_key(), *kv);
      } else if (auto v = groups.keeps_whole_rows() ? it.eval(groups.first(g)) : std::nullopt) {
        row.set(it.out_key(), std::move(*v));
      } else {
        row.drop(it.out_key());
      }
    }
    rows.push_back(synth(json::Value(std::move(row).finish())));
  }
  // The rows hold copies of what they show.
  groups.free();
  if (p.sort && rows.size() >= 2)
    order_group_rows(rows, *p.sort, p.items);
  // Equal rows go before paging, so a page holds as many rows as exist.
  if (p.distinct) drop_repeated_rows(rows);
  page(rows, p);
  return rows;
}

// ---- aggregates over the whole result ---------------------------------------

// The member count of a plan that only lists one collection; none for any
// other plan.
std::optional<size_t> bare_member_count(const core::ReadView& db, const Plan& p) {
  std::optional<size_t> n;
  for (const Step& s : p.steps) {
    if (s.get_if<Step::Skip>() || s.get_if<Step::Take>()) continue;
    if (const auto* c = s.get_if<Step::Collection>()) {
      if (n) return std::nullopt;
      const auto* members = db.collection_members(c->id);
      n = members ? members->size() : 0;
    } else if (!s.get_if<Step::Select>() && !s.get_if<Step::Distinct>()) {
      return std::nullopt;
    }
  }
  return n;
}

// Whether every candidate of the plan is a member of its one collection:
// no other source, walk or union can bring nodes the collection's indexes do
// not list.
bool stays_in_collection(std::span<const Step> steps) {
  size_t sources = 0;
  for (const Step& s : steps) {
    if (s.get_if<Step::Collection>()) {
      ++sources;
    } else if (s.get_if<Step::One>() || s.get_if<Step::Many>() || s.get_if<Step::All>() ||
               s.get_if<Step::Forward>() || s.get_if<Step::Backward>() || s.get_if<Step::Hops>() ||
               s.get_if<Step::HopsTyped>() || s.get_if<Step::Union>()) {
      return false;
    }
  }
  return sources == 1;
}

// Whether the B-tree indexes fold every item: the plan's candidates stay in
// its one collection, and every item is an aggregate other than
// COUNT(DISTINCT) over `*` or an indexed field.
bool index_aggregate_fits(const core::ReadView& db, std::span<const Step> steps, const Plan& p,
                          std::vector<std::string>& fields) {
  if (!stays_in_collection(steps)) return false;
  const Step::Collection* coll = nullptr;
  for (const Step& s : steps)
    if ((coll = s.get_if<Step::Collection>())) break;
  for (const Item& it : p.items) {
    const AggPart* a = it.agg();
    if (!a || a->kind == AggKind::kCountDistinct) return false;
    if (a->field == "*") {
      if (a->kind != AggKind::kCountRows) return false;
      continue;
    }
    if (!db.field_index(coll->id, a->field)) return false;
    if (std::find(fields.begin(), fields.end(), a->field) == fields.end()) fields.push_back(a->field);
  }
  return true;
}

std::optional<json::Object> index_whole_row(const core::ReadView& db, std::span<const Step> steps, const Plan& p,
                                            const std::vector<uint64_t>& ids) {
  const Step::Collection* coll = nullptr;
  for (const Step& s : steps)
    if ((coll = s.get_if<Step::Collection>())) break;
  // When the candidates are the whole collection, every id its index lists
  // is one of them.
  const bool whole = bare_member_count(db, p).has_value();
  absl::flat_hash_set<uint64_t> members;
  InterruptPoll poll;
  if (!whole)
    for (uint64_t id : ids) {
      poll.step();
      members.insert(id);
    }
  json::ObjectBuilder row;
  for (const Item& it : p.items) {
    if (counts_rows(it)) {
      row.set(it.out_key(), json::Value(static_cast<uint64_t>(ids.size())));
      continue;
    }
    const AggPart& part = *it.agg();
    const BtreeIndex* index = db.field_index(coll->id, part.field);
    if (!index) return std::nullopt;
    if (!part.kind) {
      row.set(it.out_key(), json::Value());
      continue;
    }
    Aggregator a(*part.kind);
    // Every candidate holds a value but those filed as missing or null (one
    // whose value is an array or an object has no key and holds a value).
    uint64_t absent = 0;
    for (const auto& [key, list] : *index) {
      poll.step();
      if (key.is_absent()) {
        for (uint64_t id : list) {
          poll.step();
          absent += whole || members.contains(id);
        }
        continue;
      }
      if (key.kind() != core::FieldKey::Kind::Number) continue;
      // Every candidate under one key holds its number: a key of several
      // is added once, times their count.
      const NumBits x = key_number(key);
      if (list.size() == 1) {
        if (whole || members.contains(list.front())) a.add_number(x);
        continue;
      }
      uint64_t n = list.size();
      if (!whole) {
        n = 0;
        for (uint64_t id : list) {
          poll.step();
          n += members.contains(id);
        }
      }
      a.add_number(x, n);
    }
    a.add_rows(ids.size(), ids.size() - absent);
    row.set(it.out_key(), a.finish());
  }
  return std::move(row).finish();
}

std::vector<Hit> whole_rows(const core::ReadView& db, std::span<const Step> steps, const Plan& p, const AggregateRoad& road,
                            std::span<const Step> body, const PlainChoice& choice) {
  std::optional<json::Object> row;
  const bool count_only = std::all_of(p.items.begin(), p.items.end(), counts_rows);
  // Counting a whole collection needs no candidate list (the chooser found
  // the count through the same view).
  std::optional<size_t> n;
  if (road.kind == AggregateRoad::Kind::kCountMembers) n = bare_member_count(db, p);
  const std::vector<uint64_t> ids = n ? std::vector<uint64_t>() : execute(db, body, choice);
  if (!n) n = ids.size();
  // HAVING may name aggregates the select list lacks; only the general
  // path computes those.
  if (p.having.empty()) {
    if (count_only) {
      json::ObjectBuilder counts;
      for (const Item& it : p.items) counts.set(it.out_key(), json::Value(static_cast<uint64_t>(*n)));
      row = std::move(counts).finish();
    } else if (road.kind == AggregateRoad::Kind::kIndexAggregate) {
      row = index_whole_row(db, steps, p, ids);
    }
  }
  if (!row) {
    std::vector<AggColumn> accs = fresh_accums(p);
    absl::flat_hash_map<std::string, json::Value> firsts;
    for_each_payload(db, ids, needed_members(p), [&](const json::Value& payload) {
      for (AggColumn& a : accs) a.push(payload);
      for (const Item& it : p.items)
        if (!it.agg() && !firsts.contains(it.out_key()))
          if (auto v = it.eval(payload)) firsts.emplace(it.out_key(), std::move(*v));
    });
    if (!having_holds(p, [&](size_t k) { return accs[k].finish(); }, nullptr)) return {};
    json::ObjectBuilder items;
    size_t k = 0;
    for (const Item& it : p.items) {
      if (it.agg()) {
        items.set(it.out_key(), accs[k++].finish());
      } else if (auto f = firsts.find(it.out_key()); f != firsts.end()) {
        items.set(it.out_key(), f->second);
      } else {
        items.drop(it.out_key());
      }
    }
    row = std::move(items).finish();
  }
  std::vector<Hit> rows;
  rows.push_back(synth(json::Value(std::move(*row))));
  page(rows, p);
  return rows;
}

}  // namespace

// ---- index-only GROUP BY ----------------------------------------------------

namespace {

struct GroupMember {
  uint64_t id;
  uint32_t group;
};
// A member's number, in the form `V` the field's numbers travel in.
template <typename V>
struct NodeNumber {
  uint64_t id;
  V v;
};

constexpr int kBucketBits = 10;
size_t bucket_of(uint64_t id) { return static_cast<size_t>(id >> (64 - kBucketBits)); }

// Items gathered grouped by the high bits of their node id, keeping the order
// within a bucket: each bucket is counted as the items arrive, so one pass
// over them files them, and the caller's guess of their number spares the
// list its regrowth. starts[b] .. starts[b + 1] is bucket b once filed.
// Items may arrive in several lanes, each in order: a bucket files the items
// of lane 0 first, then those of lane 1, and so on.
template <typename T>
class ByBucket {
 public:
  explicit ByBucket(size_t expected, size_t lanes = 1) : counts_((size_t{1} << kBucketBits) + 1, 0), lanes_(lanes) {
    for (std::vector<T>& l : lanes_) l.reserve(expected / lanes + (lanes > 1 ? expected / (4 * lanes) : 0));
  }
  void add(const T& t, size_t lane = 0) {
    ++counts_[bucket_of(t.id) + 1];
    lanes_[lane].push_back(t);
  }
  // The items by bucket; `starts` gets each bucket's first place.
  std::vector<T> filed(std::vector<size_t>& starts) && {
    for (size_t i = 1; i < counts_.size(); ++i) counts_[i] += counts_[i - 1];
    starts = counts_;
    std::vector<size_t>& at = counts_;  // each bucket's next place
    std::vector<T> out(counts_.back());
    InterruptPoll poll;
    for (std::vector<T>& l : lanes_) {
      for (const T& t : l) {
        poll.step();
        out[at[bucket_of(t.id)]++] = t;
      }
      std::vector<T>().swap(l);
    }
    return out;
  }
  void drop() {
    for (std::vector<T>& l : lanes_) std::vector<T>().swap(l);
  }

 private:
  std::vector<size_t> counts_;
  std::vector<std::vector<T>> lanes_;
};

// A key's id list of two or more ids lies apart from the tree: a walk over
// keys of a few ids each waits on memory once per key unless the lists a few
// keys ahead are asked for while one is read (a key of one id holds it in
// place). step() once per key walked, from the first.
class ListsAhead {
 public:
  explicit ListsAhead(const BtreeIndex& index) : at_(index.begin()), end_(index.end()) {
    for (int i = 0; i < kAhead && at_ != end_; ++i) ++at_;
  }
  void step() {
    if (at_ == end_) return;
    if (at_->second.on_heap()) __builtin_prefetch(at_->second.data());
    ++at_;
  }

 private:
  static constexpr int kAhead = 8;
  BtreeIndex::const_iterator at_, end_;
};

// A big index's walk in lanes: consecutive runs of keys, cut at evenly
// spaced values between its least and greatest number keys (the keys before
// the numbers go with the first run, those after with the last). Walking
// the runs side by side, a key from each in turn, lets the reads of their
// tree nodes overlap instead of waiting on memory one node after the other.
// Cuts are kLanes + 1 places in key order, the first begin() and the last
// end(); a small index, or one with fewer than two number values, is one run.
constexpr size_t kLanes = 8;
std::vector<BtreeIndex::const_iterator> walk_cuts(const BtreeIndex& index) {
  std::vector<BtreeIndex::const_iterator> cuts{index.begin()};
  constexpr size_t kLaneKeys = 1 << 14;  // below kLanes times this, one run: a tree that
                                         // fits the caches gains nothing
  if (index.size() >= kLanes * kLaneKeys) {
    const auto first = index.lower_bound(core::FieldKey::number(-std::numeric_limits<double>::infinity()));
    const auto past = index.lower_bound(core::FieldKey::str(std::string()));
    if (first != past && first->first.kind() == core::FieldKey::Kind::Number) {
      const double lo = first->first.as_double(), hi = std::prev(past)->first.as_double();
      double cut = lo;  // rising, so the runs follow one another
      for (size_t l = 1; lo < hi && l < kLanes; ++l) {
        const double t = static_cast<double>(l) / kLanes;
        cut = std::max(cut, lo * (1 - t) + hi * t);
        cuts.push_back(index.lower_bound(core::FieldKey::number(cut)));
      }
    }
  }
  cuts.push_back(index.end());
  return cuts;
}

// Each member's number under one field's index, `none` for a member the
// index files as missing or null, gathered by bucket; `expected` guesses
// their number. Ids filed under two keys keep the keys' order.
template <typename V, typename Of>
ByBucket<NodeNumber<V>> member_numbers(const BtreeIndex& index, V none, size_t expected, Of&& of) {
  const std::vector<BtreeIndex::const_iterator> cuts = walk_cuts(index);
  const size_t lanes = cuts.size() - 1;
  ByBucket<NodeNumber<V>> nums(expected, lanes);
  InterruptPoll poll;
  auto take = [&](const core::FieldKey& key, const auto& ids, size_t lane) {
    V x = none;
    if (key.kind() == core::FieldKey::Kind::Number) {
      x = of(key);
    } else if (!key.is_absent()) {
      return;
    }
    for (uint64_t id : ids) {
      poll.step();
      nums.add({id, x}, lane);
    }
  };
  if (lanes == 1) {
    ListsAhead ahead(index);
    for (const auto& [key, ids] : index) {
      ahead.step();
      take(key, ids, 0);
    }
    return nums;
  }
  std::vector<BtreeIndex::const_iterator> at(cuts.begin(), cuts.end() - 1);
  size_t live = 0;
  for (size_t l = 0; l < lanes; ++l) live += at[l] != cuts[l + 1];
  // Each round reads a key of every run, then steps every run on: the steps
  // into new tree nodes come one right after the other, so their waits on
  // memory overlap instead of each waiting behind the reading between them.
  while (live) {
    for (size_t l = 0; l < lanes; ++l) {
      if (at[l] == cuts[l + 1]) continue;
      poll.step();
      take(at[l]->first, at[l]->second, l);
    }
    for (size_t l = 0; l < lanes; ++l)
      if (at[l] != cuts[l + 1] && ++at[l] == cuts[l + 1]) --live;
  }
  return nums;
}

// One aggregated field's totals per group, side by side: how many members
// hold a value, and the numbers they hold.
struct GroupNumbers {
  std::vector<uint64_t> value_counts;
  std::vector<NumTotals> totals;
};

// Node id -> number for the ids of one bucket: open addressing over a table
// twice their count, probed linearly from the id's hashed slot. A bucket
// holds about a thousandth of the ids, so the table stays in the cache, and
// a lookup is a multiply, a shift and a compare or two: the join below does
// one per member and one per number.
template <typename V>
class BucketNumbers {
 public:
  void fill(std::span<const NodeNumber<V>> nums, InterruptPoll& poll) {
    size_t cap = 16;
    while (cap < 2 * nums.size()) cap *= 2;
    shift_ = 64 - std::countr_zero(cap);
    ids_.assign(cap, kEmpty);
    values_.resize(cap);
    has_last_ = false;
    // A node listed again under a later key takes the later number.
    for (const NodeNumber<V>& n : nums) {
      poll.step();
      if (n.id == kEmpty) {
        last_ = n.v;
        has_last_ = true;
        continue;
      }
      size_t at = slot(n.id);
      while (ids_[at] != kEmpty && ids_[at] != n.id) at = (at + 1) & (ids_.size() - 1);
      ids_[at] = n.id;
      values_[at] = n.v;
    }
  }
  const V* find(uint64_t id) const {
    if (id == kEmpty) return has_last_ ? &last_ : nullptr;
    for (size_t at = slot(id);; at = (at + 1) & (ids_.size() - 1)) {
      if (ids_[at] == id) return &values_[at];
      if (ids_[at] == kEmpty) return nullptr;
    }
  }

 private:
  // The one id the table cannot hold in a slot is kept aside.
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  size_t slot(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift_); }
  std::vector<uint64_t> ids_;
  std::vector<V> values_;
  int shift_ = 60;
  V last_{};
  bool has_last_ = false;
};

// Each group's numbers of one field, joined with the group members by node
// id bucket by bucket so the tables stay small enough for the cache.
// Every member holds a value but those entered as none.
// MIN and MAX are kept only when `extremes`.
template <typename V, typename IsNone, typename Bits>
void fold_members(ByBucket<NodeNumber<V>> gathered, const std::vector<GroupMember>& members_by_bucket,
                  const std::vector<size_t>& member_starts, GroupNumbers& accs, bool extremes,
                  IsNone is_none, Bits bits) {
  std::vector<size_t> num_starts;
  const std::vector<NodeNumber<V>> nums = std::move(gathered).filed(num_starts);
  BucketNumbers<V> m;
  InterruptPoll poll;
  for (size_t b = 0; b + 1 < num_starts.size(); ++b) {
    m.fill(std::span<const NodeNumber<V>>(nums).subspan(num_starts[b], num_starts[b + 1] - num_starts[b]), poll);
    for (size_t i = member_starts[b]; i < member_starts[b + 1]; ++i) {
      poll.step();
      const uint32_t g = members_by_bucket[i].group;
      const V* f = m.find(members_by_bucket[i].id);
      if (!f) {
        ++accs.value_counts[g];  // a value without a key: an array or an object
      } else if (!is_none(*f)) {
        ++accs.value_counts[g];
        if (extremes) {
          accs.totals[g].add(bits(*f));
        } else {
          accs.totals[g].add_to_sum(bits(*f));
        }
      }
    }
  }
}

// A group is a run of keys equal in value (3 and 3.0, -0.0 and 0), with a
// missing field grouped as null, exactly as the general path keys them.
// Each group is a range of consecutive keys.
struct KeyGroup {
  BtreeIndex::const_iterator first, last;
  size_t keys = 0;
  uint64_t count = 0;  // the ids listed under its keys
};

// The groups of an index, made in one walk over its keys, with each key's
// first id: a key's list holds its ids in member order, so a group's first
// member is the first id of one of its keys.
struct IndexGroups {
  std::vector<KeyGroup> groups;
  std::vector<uint64_t> heads;
  std::vector<uint32_t> head_group;  // the group of each head
  size_t listed = 0;                 // the ids listed under all keys
};

IndexGroups index_groups(const BtreeIndex& index, InterruptPoll& poll) {
  IndexGroups out;
  const core::FieldKey* prev = nullptr;
  ListsAhead ahead(index);
  for (auto it = index.begin(); it != index.end(); ++it) {
    poll.step();
    ahead.step();
    const bool same = prev && ((prev->is_absent() && it->first.is_absent()) || compare_value(*prev, it->first) == 0);
    prev = &it->first;
    if (!same) {
      if (!out.groups.empty()) out.groups.back().last = it;
      out.groups.push_back({it, it, 0, 0});
    }
    KeyGroup& g = out.groups.back();
    ++g.keys;
    g.count += it->second.size();
    out.listed += it->second.size();
    if (it->second.empty()) continue;
    out.heads.push_back(it->second.front());
    out.head_group.push_back(static_cast<uint32_t>(out.groups.size() - 1));
  }
  if (!out.groups.empty()) out.groups.back().last = index.end();
  return out;
}

// The value a group shows is that of its first member, as on the general
// path; only a group of several keys needs the member list to find it.
std::vector<const core::FieldKey*> shown_keys(const std::vector<KeyGroup>& groups,
                                              const std::vector<uint64_t>* members, InterruptPoll& poll) {
  std::vector<const core::FieldKey*> shown(groups.size());
  absl::flat_hash_map<uint64_t, std::pair<uint32_t, const core::FieldKey*>> mixed;
  for (uint32_t g = 0; g < groups.size(); ++g) {
    poll.step();
    if (groups[g].keys == 1) {
      shown[g] = &groups[g].first->first;
      continue;
    }
    for (auto e = groups[g].first; e != groups[g].last; ++e)
      for (uint64_t id : e->second) {
        poll.step();
        mixed.try_emplace(id, g, &e->first);
      }
  }
  if (!mixed.empty() && members) {
    for (uint64_t id : *members) {
      poll.step();
      const auto it = mixed.find(id);
      if (it != mixed.end() && !shown[it->second.first]) shown[it->second.first] = it->second.second;
    }
  }
  return shown;
}

// Each group's first place in the member list `members`, kNoPlace for a
// group none of whose heads is listed there. A group's first member is one
// of its heads, so reading the list from its start finds each group's first
// place at the first of its heads met. With few heads against a long list
// that read is what is done: the heads' table stays in the cache, and the
// read stops once every group with a head has a place, which groups spread
// over the list reach early. It builds nothing that outlives the query: the
// id -> place map member_places keeps costs a first query a walk over the
// whole list, a long wait for the sake of a few places.
std::vector<size_t> group_first_places(const core::ReadView& db, uint64_t cid, const std::vector<uint64_t>* members,
                                       const IndexGroups& ig, InterruptPoll& poll) {
  const size_t n = ig.groups.size();
  std::vector<size_t> first(n, core::ReadView::kNoPlace);
  if (!members || ig.heads.size() * 8 > members->size() || ig.heads.size() >= UINT32_MAX) {
    std::vector<size_t> places;
    db.member_places(cid, ig.heads, places);
    for (size_t i = 0; i < places.size(); ++i) first[ig.head_group[i]] = std::min(first[ig.head_group[i]], places[i]);
    return first;
  }
  // Open addressing over the heads, twice their count, probed linearly; an
  // id listed under two keys is a head twice, in two slots, both found.
  size_t cap = 16;
  while (cap < 2 * ig.heads.size()) cap *= 2;
  const int shift = 64 - std::countr_zero(cap);
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> slots(cap, kFree);  // the head at each slot
  auto slot = [&](uint64_t id) { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift); };
  for (uint32_t h = 0; h < ig.heads.size(); ++h) {
    size_t at = slot(ig.heads[h]);
    while (slots[at] != kFree) at = (at + 1) & (cap - 1);
    slots[at] = h;
  }
  // head_group rises with the heads: its distinct values are counted as runs.
  size_t unplaced = 0;
  for (size_t h = 0; h < ig.head_group.size(); ++h) unplaced += h == 0 || ig.head_group[h] != ig.head_group[h - 1];
  const std::vector<uint64_t>& list = *members;
  for (size_t i = 0; i < list.size() && unplaced; ++i) {
    poll.step();
    for (size_t at = slot(list[i]); slots[at] != kFree; at = (at + 1) & (cap - 1)) {
      const uint32_t h = slots[at];
      if (ig.heads[h] != list[i]) continue;
      size_t& f = first[ig.head_group[h]];
      if (f == core::ReadView::kNoPlace) {
        f = i;
        --unplaced;
      }
    }
  }
  return first;
}

// The groups in the order of their first members, as the general path makes
// them; a group's number breaks the ties of groups without a place.
std::vector<uint32_t> groups_in_member_order(const core::ReadView& db, uint64_t cid, const IndexGroups& ig,
                                             const std::vector<uint64_t>* members, InterruptPoll& poll) {
  const size_t n = ig.groups.size();
  const size_t member_count = members ? members->size() : 0;
  const std::vector<size_t> places = group_first_places(db, cid, members, ig, poll);
  std::vector<uint32_t> in_order(n);
  // Each group's order as one number, its first member's place above its
  // own number, while places fit in 32 bits (below 2^32 - 1 members).
  if (member_count < UINT32_MAX) {
    constexpr uint64_t kUnplaced = UINT32_MAX;
    std::vector<uint64_t> order(n);
    for (uint32_t g = 0; g < n; ++g) order[g] = std::min<uint64_t>(places[g], kUnplaced) << 32 | g;
    if (!std::is_sorted(order.begin(), order.end()))
      std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        poll.step();
        return a < b;
      });
    for (size_t i = 0; i < n; ++i) in_order[i] = static_cast<uint32_t>(order[i]);
    return in_order;
  }
  std::vector<std::pair<size_t, uint32_t>> placed(n);
  for (uint32_t g = 0; g < n; ++g) placed[g] = {places[g], g};
  std::sort(placed.begin(), placed.end(), [&](const auto& a, const auto& b) {
    poll.step();
    return a < b;
  });
  for (size_t i = 0; i < n; ++i) in_order[i] = placed[i].second;
  return in_order;
}

// The rows of a GROUP BY the indexes answer (indexes_answer holds).
std::vector<Hit> index_group_rows(const core::ReadView& db, const IndexGroupShape& shape, const BtreeIndex& group,
                                  std::span<const ItemField> select, std::span<const AggField> aggs) {
  const uint64_t cid = shape.cid;
  InterruptPoll poll;
  const IndexGroups ig = index_groups(group, poll);
  const std::vector<KeyGroup>& groups = ig.groups;
  const auto* members = db.collection_members(cid);

  // Each group's numbers per aggregated field, joined by node id bucket by
  // bucket so the hash maps stay small enough for the cache.
  std::vector<GroupMember> members_by_bucket;
  std::vector<size_t> member_starts;
  // The group lists are read twice, counting by bucket and then filing in
  // place: a second read of lists lying side by side costs less than the
  // fresh pages of a list gathered first and filed after.
  auto ensure_members = [&] {
    if (!member_starts.empty()) return;
    auto each_member = [&](auto&& f) {
      for (uint32_t g = 0; g < groups.size(); ++g)
        for (auto e = groups[g].first; e != groups[g].last; ++e)
          for (uint64_t id : e->second) {
            poll.step();
            f(id, g);
          }
    };
    std::vector<size_t> at((size_t{1} << kBucketBits) + 1, 0);
    each_member([&](uint64_t id, uint32_t) { ++at[bucket_of(id) + 1]; });
    for (size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    member_starts = at;
    members_by_bucket.resize(at.back());
    each_member([&](uint64_t id, uint32_t g) { members_by_bucket[at[bucket_of(id)]++] = {id, g}; });
  };
  absl::flat_hash_map<std::string, GroupNumbers> numbers;
  FreeAsideOnStop numbers_aside(numbers);
  for (const AggField& a : aggs) {
    if (a.field == "*" || numbers.contains(a.field)) continue;
    const BtreeIndex* index = db.field_index(cid, a.field);
    ensure_members();
    GroupNumbers& accs = numbers[a.field];
    // Millions of groups take a while: made with polls between pieces.
    accs.value_counts.reserve(groups.size());
    accs.totals.reserve(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      poll.step();
      accs.value_counts.push_back(0);
      accs.totals.emplace_back();
    }
    // Most fields hold floats only, or integers only that a float holds
    // exactly: their numbers travel as floats, their kind known, and the
    // walk over the keys finds whether this field is one. Any other field's
    // numbers travel with their kinds.
    std::optional<bool> floats;  // whether every number key is a float
    bool uniform = true;
    auto as_double = [&](const core::FieldKey& key) {
      const NumBits x = key_number(key);
      const bool is_float = x.kind == json::Kind::F64;
      constexpr uint64_t kExact = uint64_t{1} << 53;
      const bool exact = is_float || (x.kind == json::Kind::U64 ? x.bits < kExact
                                                                : static_cast<int64_t>(x.bits) > -static_cast<int64_t>(kExact));
      uniform = uniform && exact && (!floats || *floats == is_float);
      floats = is_float;
      return key.as_double();
    };
    // Missing and null are entered as NaN (no number is NaN).
    auto nums = member_numbers<double>(*index, std::numeric_limits<double>::quiet_NaN(), ig.listed, as_double);
    const bool extremes = std::any_of(aggs.begin(), aggs.end(), [&](const AggField& g) {
      return g.field == a.field && (g.kind == AggKind::kMin || g.kind == AggKind::kMax);
    });
    if (uniform) {
      const bool as_float = floats.value_or(true);
      fold_members(std::move(nums), members_by_bucket, member_starts, accs, extremes,
                   [](double x) { return std::isnan(x); },
                   [as_float](double x) {
                     if (as_float) return NumBits::of_double(x);
                     return x >= 0 ? NumBits{json::Kind::U64, static_cast<uint64_t>(x)}
                                   : NumBits{json::Kind::I64, static_cast<uint64_t>(static_cast<int64_t>(x))};
                   });
    } else {
      nums.drop();
      fold_members(member_numbers<NumBits>(*index, NumBits{json::Kind::Null, 0}, ig.listed, key_number), members_by_bucket,
                   member_starts, accs, extremes, [](const NumBits& x) { return x.kind == json::Kind::Null; },
                   [](const NumBits& x) { return x; });
    }
  }
  std::optional<std::string> group_col;
  for (const ItemField& item : select)
    if (!item.agg()) {
      group_col = item.out_key();
      break;
    }

  std::vector<const core::FieldKey*> shown;
  if (group_col) shown = shown_keys(groups, members, poll);

  const std::vector<uint32_t> in_order =
      groups_in_member_order(db, cid, ig, members, poll);

  // Without an order or DISTINCT, the rows past LIMIT are never shown: they
  // are not made.
  const size_t wanted = shape.limit && !shape.sort && !shape.distinct
                            ? static_cast<size_t>(std::min<uint64_t>(*shape.limit, in_order.size()))
                            : in_order.size();
  std::vector<Hit> rows;
  FreeAsideOnStop rows_aside(rows);
  rows.reserve(wanted);
  for (const uint32_t g : std::span(in_order).first(wanted)) {
    poll.step();
    json::ObjectBuilder row;
    if (group_col && shown[g]) {
      if (std::optional<json::Value> v = shown[g]->value()) row.set(*group_col, std::move(*v));
    }
    const uint64_t count = groups[g].count;
    for (const AggField& a : aggs) {
      if (a.kind == AggKind::kCountRows) {
        row.set(a.out_key, json::Value(count));
        continue;
      }
      if (!a.kind) {
        row.set(a.out_key, json::Value());
        continue;
      }
      Aggregator acc(*a.kind);
      if (auto n = numbers.find(a.field); n != numbers.end()) {
        acc.add_rows(count, n->second.value_counts[g]);
        acc.add_totals(n->second.totals[g]);
      } else {
        acc.add_rows(count, 0);
      }
      row.set(a.out_key, acc.finish());
    }
    rows.push_back(synth(json::Value(std::move(row).finish())));
  }
  // The rows hold what they show.
  for (auto& [field, accs] : numbers) {
    free_in_pieces(accs.value_counts);
    free_in_pieces(accs.totals);
  }
  // The order, DISTINCT and LIMIT of the general path.
  if (shape.sort && rows.size() >= 2) order_group_rows(rows, *shape.sort, select);
  if (shape.distinct) drop_repeated_rows(rows);
  if (shape.limit) cut_in_pieces(rows, *shape.limit);
  return rows;
}

// A row's DISTINCT key: its value key, with members that hold null left out,
// so that a row lacking a column and one holding null there are one row, as
// they are one group.
std::string row_key(const json::Value& row) {
  if (!row.is_object()) return json::value_key(row);
  std::string key = "{";
  for (const auto& [name, v] : row.as_object()) {
    if (v.is_null()) continue;
    if (key.size() > 1) key += ',';
    json::write_string(key, name);
    key += ':';
    json::write_value_key(key, v);
  }
  key += '}';
  return key;
}

}  // namespace

void drop_repeated_rows(std::vector<Hit>& rows) {
  absl::flat_hash_set<std::string> seen;
  FreeAsideOnStop seen_aside(seen);
  InterruptPoll poll;
  const auto kept = std::remove_if(rows.begin(), rows.end(), [&](const Hit& h) {
    poll.step();
    return !seen.insert(h.payload ? row_key(*h.payload) : std::string("null")).second;
  });
  cut_in_pieces(rows, static_cast<size_t>(kept - rows.begin()));
}

bool is_aggregate_plan(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (s.get_if<Step::GroupBy>()) return true;
    if (const auto* sel = s.get_if<Step::Select>())
      for (const ItemField& f : sel->fields)
        if (f.agg()) return true;
  }
  return false;
}

std::optional<std::string> having_refusal(std::span<const Step> steps) { return read_plan(steps).refusal; }

namespace {

AggregateRoad choose_road(const core::ReadView& db, std::span<const Step> steps, const Plan& p) {
  AggregateRoad road;
  if (p.group) {
    if (road_on(db, Road::kIndexGroupBy) && index_group_by_fits(db, steps, p, road.fields))
      road.kind = AggregateRoad::Kind::kIndexGroupBy;
    else
      road.fields.clear();
    return road;
  }
  if (!p.having.empty()) return road;
  const bool count_only = std::all_of(p.items.begin(), p.items.end(), counts_rows);
  if (count_only) {
    if (road_on(db, Road::kCountMembers) && bare_member_count(db, p)) road.kind = AggregateRoad::Kind::kCountMembers;
  } else if (road_on(db, Road::kIndexAggregate) && index_aggregate_fits(db, steps, p, road.fields)) {
    road.kind = AggregateRoad::Kind::kIndexAggregate;
  } else {
    road.fields.clear();
  }
  return road;
}

Road road_named_by(AggregateRoad::Kind kind) {
  switch (kind) {
    case AggregateRoad::Kind::kCountMembers: return Road::kCountMembers;
    case AggregateRoad::Kind::kIndexAggregate: return Road::kIndexAggregate;
    default: return Road::kIndexGroupBy;
  }
}

}  // namespace

AggregateRoad choose_aggregate(const core::ReadView& db, std::span<const Step> steps) {
  const Plan p = read_plan(steps);
  if (p.refusal) return {};
  return choose_road(db, steps, p);
}

std::vector<size_t> aggregate_body(std::span<const Step> steps, const AggregateRoad& road) {
  if (road.kind == AggregateRoad::Kind::kCountMembers || road.kind == AggregateRoad::Kind::kIndexGroupBy) return {};
  const bool groups = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.get_if<Step::GroupBy>(); });
  std::vector<size_t> body;
  for (size_t at = 0; at < steps.size(); ++at) {
    const Step& s = steps[at];
    if (s.get_if<Step::Skip>() || s.get_if<Step::Take>() || (groups && s.get_if<Step::Sort>())) continue;
    body.push_back(at);
  }
  return body;
}

std::vector<Hit> collect_aggregates(const core::ReadView& db, std::span<const Step> steps, const AggregateRoad& road,
                                    std::span<const Step> body, const PlainChoice& choice) {
  const Plan p = read_plan(steps);
  if (p.refusal) throw QueryRefused("invalid value: " + *p.refusal);
  if (road.kind != AggregateRoad::Kind::kFold) note_roads(db, road_bit(road_named_by(road.kind)));
  return p.group ? group_rows(db, steps, p, road, body, choice) : whole_rows(db, steps, p, road, body, choice);
}

}  // namespace morvane::query

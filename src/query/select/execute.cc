#include "query/select/execute.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/assert.h"
#include "common/errors.h"
#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "common/json_splice.h"
#include "common/variant_index.h"
#include "common/seahash.h"
#include "core/index_parts.h"
#include "core/read_view.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/plan/value_rules.h"
#include "query/select/aggregate.h"
#include "query/read/member_order.h"
#include "query/select/index_steps.h"
#include "query/read/key_row.h"
#include "query/select/plain_choice.h"
#include "query/read/score.h"
#include "query/select/step_handlers.h"
#include "query/select/row_text.h"
#include "query/read/stored_fields.h"
#include "query/select/vector_road.h"
#include "query/select/walk_steps.h"
#include "scalar/scalar.h"
#include "schema/schema.h"
#include "search/index.h"
#include "storage/payload_store.h"
#include "storage/vecstore.h"
#include "text_index/query.h"

namespace morvane::query {

std::vector<uint64_t> distinct_candidates(const core::ReadView& db, uint64_t cid, const Step::Select& select);

namespace {

// Calls fn on every step of the plan, nested ones included.
template <typename Fn>
void for_each_step(std::span<const Step> steps, Fn&& fn) {
  for (const Step& step : steps) {
    fn(step);
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Step::WhereNot>) {
            for_each_step(std::span<const Step>(&*s.inner, 1), fn);
          } else if constexpr (std::is_same_v<T, Step::WhereOr>) {
            for (const auto& g : s.groups) for_each_step(g, fn);
          } else if constexpr (std::is_same_v<T, Step::Intersect> || std::is_same_v<T, Step::Union> ||
                               std::is_same_v<T, Step::Subtract>) {
            for_each_step(s.steps, fn);
          }
        },
        step.v);
  }
}

// Whether an aggregate stands in a filter of the plan (WHERE, or a nested
// branch of one), where no group gives it a value.
bool filter_aggregate(std::span<const Step> steps) {
  bool found = false;
  for_each_step(steps, [&](const Step& step) {
    std::visit(
        [&](const auto& s) {
          if constexpr (requires { s.field; }) {
            using F = std::decay_t<decltype(s.field)>;
            if constexpr (std::is_same_v<F, CondField>)
              found = found || s.field.agg();
            else if constexpr (std::is_same_v<F, std::string>)
              found = found || agg_inner(s.field).has_value();
          }
        },
        step.v);
  });
  return found;
}

// ---- the frame -------------------------------------------------------------

struct Frame {
  std::vector<uint64_t> list;
  std::optional<uint64_t> scope;  // the last Collection that ran
  // Whether a source step has run in this plan: a step served by an index
  // refills an empty list only when none has, so an empty answer from a
  // source is never mistaken for "no source yet".
  bool source_ran = false;
  // Set while the list is a collection's whole member list: filters read
  // it in place, so a scan narrowed at once by an index never copies it.
  const std::vector<uint64_t>* members = nullptr;
};

bool exists(const core::ReadView& db, uint64_t id) { return db.node_data(id) != nullptr; }

// What one run reads besides its frame: the plan and its choice, and the
// steps [from, to) it runs (a sub-run runs the filters an HNSW graph's
// candidates go through, which the source answered in the main run).
struct Run {
  const core::ReadView& db;
  std::span<const Step> plan;
  const PlainChoice& choice;
  size_t from = 0;
  size_t to = 0;
  bool sub = false;
};

void run(const Run& r, Frame& f);

void members_of(const core::ReadView& db, Frame& f, uint64_t cid) {
  // Member lists hold existing nodes only (the write paths keep them so).
  f.list.clear();
  f.members = db.collection_members(cid);
}

// A collection's candidates by the road chosen for it (none of them an
// HNSW graph's).
void collection_source(const Run& r, Frame& f, uint64_t cid, size_t at, const plain_road::Source& source) {
  const core::ReadView& db = r.db;
  std::visit(
      [&](const auto& road) {
        using T = std::decay_t<decltype(road)>;
        if constexpr (std::is_same_v<T, plain_road::OrderedWalk>) {
          const std::span<const Step> rest = r.plan.subspan(at + 1, r.choice.limit_end - at - 1);
          f.list = ordered_index_walk(db, cid, rest, road.road,
                                      [&](size_t k) { return r.choice.steps[at + 1 + k].road; });
        } else if constexpr (std::is_same_v<T, plain_road::BtreeSeed>) {
          f.list =
              btree_seed_ids(db, cid, r.plan[road.cond], road.partner ? &r.plan[*road.partner] : nullptr, road.hash);
        } else if constexpr (std::is_same_v<T, plain_road::Bm25Seed>) {
          f.list = bm25_seed_ids(db, cid, *std::get_if<Step::Bm25Filter>(&r.plan[road.cond].v), road.page,
                                 road.page_walk);
        } else if constexpr (std::is_same_v<T, plain_road::DistinctFromIndex>) {
          const Step::Select* select = nullptr;
          for (const Step& s : r.plan)
            if (!select) select = s.get_if<Step::Select>();
          f.list = distinct_candidates(db, cid, *select);
          f.list.erase(std::remove_if(f.list.begin(), f.list.end(), [&](uint64_t id) { return !exists(db, id); }),
                       f.list.end());
        } else {
          members_of(db, f, cid);
        }
      },
      source);
  f.scope = cid;
  f.source_ran = true;
}

// The candidates an HNSW graph gave, through the plan's filters.
void filter_candidates(const Run& r, const VectorRoad& road, std::vector<uint64_t>& ids) {
  Frame sub;
  sub.list = std::move(ids);
  sub.scope = road.collection;
  sub.source_ran = true;
  run(Run{r.db, r.plan, r.choice, road.source + 1, road.knn, true}, sub);
  ids = std::move(sub.list);
}

// A source the graph answers, the request and the filters before it
// included; the position of the request when it did, none when the
// source's next road must run.
std::optional<size_t> vector_source(const Run& r, Frame& f, const plain_road::HnswCandidates& hnsw) {
  const VectorRoad& road = hnsw.road;
  auto ids = run_vector_road(r.db, r.plan, road, [&](std::vector<uint64_t>& passed) { filter_candidates(r, road, passed); });
  if (!ids) return std::nullopt;
  f.list = std::move(*ids);
  f.members = nullptr;
  if (road.collection) f.scope = road.collection;
  f.source_ran = true;
  return road.knn;
}

bool reads_list_only(const Step& s) {
  return s.get_if<Step::WhereEq>() || s.get_if<Step::WhereNeq>() || s.get_if<Step::WhereGt>() ||
         s.get_if<Step::WhereLt>() || s.get_if<Step::WhereGte>() || s.get_if<Step::WhereLte>() ||
         s.get_if<Step::WhereBetween>() || s.get_if<Step::WhereIn>() || s.get_if<Step::ArrayContains>() ||
         s.get_if<Step::Like>() || s.get_if<Step::WhereIsNull>() || s.get_if<Step::WhereNot>() ||
         s.get_if<Step::WhereOr>() || s.get_if<Step::SortByExpr>() || s.get_if<Step::VectorNear>();
}

void own_list(Frame& f) {
  if (!f.members) return;
  f.list = *f.members;
  f.members = nullptr;
}

// A source step by its road; returns the last step it answered.
size_t run_source(const Run& r, Frame& f, size_t at) {
  const core::ReadView& db = r.db;
  const Step& step = r.plan[at];
  const plain_road::Source* source = r.choice.source_at(at);
  if (const auto* hnsw = source ? std::get_if<plain_road::HnswCandidates>(source) : nullptr) {
    if (const auto knn = vector_source(r, f, *hnsw)) return *knn;
    note_roads(db, hnsw->fallback_roads);
    source = r.choice.fallback_at(at);
  }
  if (const auto* one = step.get_if<Step::One>()) {
    f.members = nullptr;
    f.list.clear();
    if (const auto* wide = source ? std::get_if<plain_road::KeyMembers>(source) : nullptr) {
      // Some member of the collection lives under a slug outside it: the
      // looked-up slug is not the only member that can hold the key, and
      // the filters after the step decide as they would on a scan.
      const std::vector<uint64_t>* members = db.collection_members(wide->collection);
      if (members) f.list = *members;
    } else {
      if (exists(db, one->id)) f.list.push_back(one->id);
      if (const auto* key = source ? std::get_if<plain_road::KeyLookup>(source) : nullptr) {
        // Members holding keys of their own may hold the key too: they are
        // candidates beside the slug's node, in member order.
        std::vector<uint64_t> others;
        if (key->key_at) {
          db.own_key_holders(key->collection, r.plan[*key->key_at].get_if<Step::WhereEq>()->value.as_string(), others);
        } else {
          db.own_key_ids(key->collection, others);
        }
        if (!others.empty()) {
          for (uint64_t id : others)
            if (f.list.empty() || id != f.list.front()) f.list.push_back(id);
          in_member_order(db, key->collection, f.list);
        }
      }
    }
    f.source_ran = true;
  } else if (step.get_if<Step::All>()) {
    f.members = nullptr;
    f.list = db.all_hashes();
    f.source_ran = true;
  } else if (const auto* coll = step.get_if<Step::Collection>()) {
    f.members = nullptr;
    static const plain_road::Source kMembers = plain_road::Members{};
    collection_source(r, f, coll->id, at, source ? *source : kMembers);
  }
  return at;
}

void run(const Run& r, Frame& f) {
  const core::ReadView& db = r.db;
  const plain_road::SpatialSeed* seed = nullptr;
  if (r.from == 0 && !r.sub && !r.choice.sources.empty() && r.choice.sources.front().first == 0) {
    seed = std::get_if<plain_road::SpatialSeed>(&r.choice.sources.front().second);
    if (const auto* first = std::get_if<plain_road::MembersFirst>(&r.choice.sources.front().second)) {
      members_of(db, f, first->collection);
      f.scope = first->collection;
      f.source_ran = true;
    }
  }
  for (size_t at = r.from; at < r.to; ++at) {
    const StepChoice& chosen = r.choice.steps[at];
    if (chosen.after_rows || (chosen.answered && !r.sub)) continue;
    const Step& step = r.plan[at];
    if (step.get_if<Step::One>() || step.get_if<Step::All>() || step.get_if<Step::Collection>()) {
      const size_t last = run_source(r, f, at);
      // The steps a source answered are behind it; none of them runs again.
      MORVANE_ASSERT(last >= at && last < r.to, "the steps a source answered are not run again");
      at = last;
      continue;
    }
    // A page after the steps run here is not theirs to fill.
    const size_t end = std::min(r.to, r.choice.limit_end);
    const std::span<const Step> rest = at < end ? r.plan.subspan(at + 1, end - at - 1) : std::span<const Step>();
    const StepContext cx{db, f.scope, f.source_ran, rest, chosen.road};
    if (!reads_list_only(step)) own_list(f);
    const std::span<const uint64_t> in = f.members ? std::span<const uint64_t>(*f.members) : f.list;
    const std::optional<uint64_t> members_of = f.members ? f.scope : std::nullopt;
    f.members = nullptr;
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Step::Many>) {
            f.list.clear();
            for (uint64_t id : s.ids)
              if (exists(db, id)) f.list.push_back(id);
            f.source_ran = true;
          } else if constexpr (kWalkStep<T>) {
            run_walk_step(db, step, f.list);
          } else if constexpr (std::is_same_v<T, Step::Skip>) {
            f.list.erase(f.list.begin(), f.list.begin() + static_cast<ptrdiff_t>(
                                                             std::min<uint64_t>(s.count, f.list.size())));
          } else if constexpr (std::is_same_v<T, Step::Take>) {
            if (s.count < f.list.size()) f.list.resize(s.count);
          } else if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
                               std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                               std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
                               std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn> ||
                               std::is_same_v<T, Step::ArrayContains>) {
            filter_field(cx, step, in, f.list);
          } else if constexpr (std::is_same_v<T, Step::Like>) {
            filter_like(cx, s, in, f.list);
          } else if constexpr (std::is_same_v<T, Step::WhereIsNull> || std::is_same_v<T, Step::WhereNot> ||
                               std::is_same_v<T, Step::WhereOr>) {
            filter_condition(cx, step, in, f.list);
          } else if constexpr (std::is_same_v<T, Step::Sort>) {
            sort_fields(cx, s, f.list);
          } else if constexpr (std::is_same_v<T, Step::SortByVector>) {
            sort_by_vector(cx, s, f.list);
          } else if constexpr (std::is_same_v<T, Step::SortByExpr>) {
            sort_by_expr(cx, s, in, f.list);
          } else if constexpr (std::is_same_v<T, Step::VectorNear>) {
            vector_near(db, s, in, f.list, !f.source_ran, members_of);
            f.source_ran = true;
          } else if (is_index_step(step)) {
            // The first of these steps to meet a plan without a source
            // fills the list and so counts as its source.
            run_index_step(db, step, f.list, !f.source_ran, chosen.road == StepRoad::kGrid);
            f.source_ran = true;
          }
          // The rest (Select, Distinct, ...) shape rows, not the list.
        },
        step.v);
    if (seed && at == seed->filter) {
      // The seed's nodes come in id order; kept to the collection, they are
      // listed as the members-first road lists them.
      own_list(f);
      in_member_order(db, seed->collection, f.list);
    }
  }
  own_list(f);
}

// ---- predicates ------------------------------------------------------------

// Tests one field predicate against the looked-up value (null pointer when
// the payload or the field is missing). BETWEEN, IN and LIKE are tested
// on in-memory rows too, by the same rules.
bool test_value(const Step& step, const json::Value* v) {
  return std::visit(
      [&](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::WhereEq>) {
          return plain_holds(v, CmpOp::Eq, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereNeq>) {
          return plain_holds(v, CmpOp::Neq, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereGt>) {
          return plain_holds(v, CmpOp::Gt, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereLt>) {
          return plain_holds(v, CmpOp::Lt, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereGte>) {
          return plain_holds(v, CmpOp::Gte, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereLte>) {
          return plain_holds(v, CmpOp::Lte, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereBetween>) {
          return plain_holds(v, CmpOp::Gte, s.low) && plain_holds(v, CmpOp::Lte, s.high);
        } else if constexpr (std::is_same_v<T, Step::WhereIn>) {
          return std::any_of(s.values.begin(), s.values.end(),
                             [&](const json::Value& x) { return plain_holds(v, CmpOp::Eq, x); });
        } else if constexpr (std::is_same_v<T, Step::ArrayContains>) {
          if (!v || !v->is_array()) return false;
          const auto& arr = v->as_array();
          return std::all_of(s.values.begin(), s.values.end(), [&](const json::Value& x) {
            return std::any_of(arr.begin(), arr.end(), [&](const json::Value& e) { return plain_holds(&e, CmpOp::Eq, x); });
          });
        } else if constexpr (std::is_same_v<T, Step::Like>) {
          if (!v || !v->is_string()) return false;
          return s.case_insensitive ? text_index::query::ilike_matches(v->as_string(), s.pattern)
                                    : text_index::query::like_matches(v->as_string(), s.pattern);
        } else if constexpr (std::is_same_v<T, Step::WhereIsNull>) {
          return (!v || v->is_null()) != s.not_null;
        } else {
          return true;
        }
      },
      step.v);
}

}  // namespace

const CondField& cond_field(const Step& step) {
  return std::visit(
      [](const auto& s) -> const CondField& {
        if constexpr (requires { s.field; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s.field)>, CondField>) return s.field;
        }
        static const CondField kNone;
        return kNone;
      },
      step.v);
}

namespace {

// Peels WhereNot layers; true when their count is odd.
const Step& peel_not(const Step& step, bool& invert) {
  const Step* s = &step;
  invert = false;
  while (const auto* n = std::get_if<Step::WhereNot>(&s->v)) {
    invert = !invert;
    s = &*n->inner;
  }
  return *s;
}

bool has_field(const Step& s) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
               std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
               std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
               std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn> ||
               std::is_same_v<T, Step::ArrayContains> || std::is_same_v<T, Step::Like> ||
               std::is_same_v<T, Step::WhereIsNull>;
      },
      s.v);
}

template <typename Inner>
bool eval_with(const Step& step, const json::Value* payload, Inner inner) {
  bool invert = false;
  const Step& s = peel_not(step, invert);
  bool r;
  if (const auto* o = std::get_if<Step::WhereOr>(&s.v)) {
    r = std::any_of(o->groups.begin(), o->groups.end(), [&](const std::vector<Step>& g) {
      return std::all_of(g.begin(), g.end(), [&](const Step& x) { return inner(x); });
    });
  } else if (has_field(s)) {
    std::optional<json::Value> v;
    if (payload) v = cond_field(s).eval(*payload);
    r = test_value(s, v ? &*v : nullptr);
  } else {
    r = true;
  }
  return r != invert;
}

}  // namespace

std::optional<std::string> plan_refusal(std::span<const Step> steps) {
  if (filter_aggregate(steps)) return std::string("aggregates are allowed only in the select list and HAVING");
  if (is_aggregate_plan(steps)) return having_refusal(steps);
  return std::nullopt;
}

void check_runnable(std::span<const Step> steps) {
  if (auto why = plan_refusal(steps)) throw QueryRefused("invalid value: " + *why);
}

namespace {

void refuse_dimension(const core::ReadView& db, std::string_view field, std::span<const float> query) {
  const std::optional<size_t> dim = db.vector_dimension(field);
  if (!dim || *dim == query.size()) return;
  throw QueryRefused("vector dimension mismatch for field '" + std::string(field) + "': its vectors have " +
                std::to_string(*dim) + " dimensions, the query vector has " + std::to_string(query.size()));
}

// Calls fn on every score expression of the plan's items and sort keys.
template <typename Fn>
void for_each_score_expr(std::span<const Step> steps, Fn&& fn) {
  for_each_step(steps, [&](const Step& step) {
    if (const auto* sp = std::get_if<Step::ScoreProject>(&step.v))
      for (const auto& [expr, alias] : sp->columns) fn(expr);
    if (const auto* sort = std::get_if<Step::SortByExpr>(&step.v)) fn(sort->expr);
  });
}

}  // namespace

void check_vector_dimensions(const core::ReadView& db, std::span<const Step> steps) {
  if (!db.has_vector_stores()) return;
  VectorKeys keys;
  for_each_step(steps, [&](const Step& step) {
    if (const auto* near = std::get_if<Step::VectorNear>(&step.v)) refuse_dimension(db, near->field, near->query);
    if (const auto* sort = std::get_if<Step::SortByVector>(&step.v)) refuse_dimension(db, sort->field, sort->query);
  });
  for_each_score_expr(steps, [&](const ScoreExpr& expr) { gather_vector_keys(expr, keys); });
  for (const VectorKey& key : keys) refuse_dimension(db, key.field, key.query);
}

void check_text_indexes(const core::ReadView& db, std::span<const Step> steps) {
  // SEARCH reads the search index of the collection the plan reads; a plan
  // that starts elsewhere (every node, a key) needs one somewhere.
  std::optional<uint64_t> scope;
  if (!steps.empty())
    if (const auto* c = std::get_if<Step::Collection>(&steps.front().v)) scope = c->id;
  const auto refuse_search = [&] {
    // A declared index counts, built or not: one declared while its
    // collection is empty is built with the first document.
    bool indexed = false;
    db.for_each_table_schema([&](const std::string& name, const schema::TableSchema& table) {
      indexed = indexed || (!table.indexes.search.empty() && (!scope || seahash(name) == *scope));
    });
    if (!scope) {
      indexed = indexed || db.has_search_indexes();
    } else {
      db.for_each_search_index([&](const std::string& name, const search::index::SearchIndex&) {
        indexed = indexed || seahash(name) == *scope;
      });
    }
    if (indexed) return;
    const std::string* name = scope ? db.collection_name(*scope) : nullptr;
    throw QueryRefused(name
                      ? "invalid value: SEARCH needs a search index on collection '" + *name +
                            "' (CREATE INDEX ON " + *name + " USING search (fields))"
                      : std::string("invalid value: SEARCH needs a search index on the collection it reads "
                                    "(CREATE INDEX ON <collection> USING search (fields))"));
  };
  for_each_step(steps, [&](const Step& step) {
    if (std::holds_alternative<Step::SearchFilter>(step.v)) refuse_search();
    if (const auto* b = std::get_if<Step::Bm25Filter>(&step.v)) require_bm25_index(db, b->field);
  });
  Bm25Keys bm25;
  for_each_score_expr(steps, [&](const ScoreExpr& expr) {
    if (score_uses_search(expr)) refuse_search();
    gather_bm25_keys(expr, bm25);
  });
  for (const Bm25Key& key : bm25) require_bm25_index(db, key.field);
}

void check_against_catalog(const core::ReadView& db, std::span<const Step> steps) {
  // The checks read only these steps, and those nested in the last five
  // (for_each_step); a plan without any, a key lookup, has nothing to check.
  const bool checked = std::any_of(steps.begin(), steps.end(), [](const Step& s) {
    return holds_any_of<Step::VectorNear, Step::SortByVector, Step::SearchFilter, Step::Bm25Filter, Step::ScoreProject,
                        Step::SortByExpr, Step::WhereNot, Step::WhereOr, Step::Intersect, Step::Union, Step::Subtract>(
        s.v);
  });
  if (!checked) return;
  check_vector_dimensions(db, steps);
  check_text_indexes(db, steps);
}

void check_plan(const core::ReadView& db, std::span<const Step> steps) {
  check_runnable(steps);
  check_against_catalog(db, steps);
}

bool test_field_value(const Step& step, const json::Value* value) { return test_value(step, value); }

std::optional<size_t> push_down_limit(std::span<const Step> rest) {
  uint64_t skipped = 0;
  for (const Step& s : rest) {
    if (const auto* take = s.get_if<Step::Take>()) {
      const uint64_t n = take->count + skipped;
      if (n < take->count) return std::nullopt;
      return static_cast<size_t>(n);
    }
    if (const auto* skip = s.get_if<Step::Skip>()) {
      if (skipped + skip->count < skipped) return std::nullopt;
      skipped += skip->count;
      continue;
    }
    // DISTINCT rows are counted once duplicates are gone, so no count of
    // candidates before them is known to fill a page.
    if (!(s.get_if<Step::GroupBy>() || s.get_if<Step::Having>() || s.get_if<Step::Select>())) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<uint64_t> execute(const core::ReadView& db, std::span<const Step> steps, const PlainChoice& choice) {
  note_roads(db, choice.roads);
  Frame f;
  run(Run{db, steps, choice, 0, steps.size()}, f);
  return std::move(f.list);
}

std::vector<uint64_t> execute(const core::ReadView& db, std::span<const Step> steps) {
  return execute(db, steps, choose_plain(db, steps, PlainUse::kIds));
}

namespace {

bool eval_on_payload(const Step& step, const json::Value* payload) {
  return eval_with(step, payload, [&](const Step& x) { return eval_on_payload(x, payload); });
}

}  // namespace

bool eval_cond(const core::ReadView& db, uint64_t id, const Step& step) {
  bool invert = false;
  const Step& s = peel_not(step, invert);
  if (!has_field(s) && !s.get_if<Step::WhereOr>()) return eval_with(step, nullptr, [](const Step&) { return true; });
  // The payload is read once for the whole condition, however many
  // branches of an OR test it.
  const std::optional<json::Value> payload = shown_payload(db, id);
  return eval_on_payload(step, payload ? &*payload : nullptr);
}

bool eval_step_on_payload(const Step& step, const json::Value& row) {
  return eval_with(step, &row, [&](const Step& x) { return eval_step_on_payload(x, row); });
}

// ---- rows ------------------------------------------------------------------

namespace {

// What a row holds besides the node: the select list (none: the whole
// document) and the score items with their maps.
struct RowShape {
  const std::vector<ItemField>* select = nullptr;
  const std::vector<std::pair<ScoreExpr, std::string>>* scores = nullptr;
  ScoreMaps maps;
};

// Scores are stored as numbers; one that is not finite has no JSON number.
json::Value score_value(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }

// Appends unsorted; the caller sorts the row once.
void add_scores(const core::ReadView& db, const RowShape& shape, uint64_t id, const json::Value& doc, json::Object& row) {
  for (const auto& [expr, alias] : *shape.scores)
    row.push_unsorted(alias, score_value(eval_score(expr, id, doc, db, shape.maps)));
}

// `as_text`: whole-document rows may carry their payload as rendered text.
// With a `sink`, each row goes to it as it is made, and none is returned.
std::vector<Hit> build_rows(const core::ReadView& db, const std::vector<uint64_t>& ids, const RowShape& shape,
                            bool as_text = false, RowSink* sink = nullptr) {
  const std::vector<ItemField>* select = shape.select;
  std::vector<Hit> rows;
  FreeAsideOnStop rows_aside(rows);
  if (sink) {
    sink->expect(ids.size());
  } else {
    rows.reserve(ids.size());
  }
  const auto emit = [&](Hit&& hit, bool ascii = false) {
    if (sink) {
      if (hit.text) {
        sink->text_row(hit.slug, *hit.text, ascii);
      } else {
        sink->row(std::move(hit));
      }
    } else {
      rows.push_back(std::move(hit));
    }
  };
  // Whole documents rendered one after another: into one buffer that a
  // sink takes each row from, else into each row's own text.
  std::optional<RecordRowWriter> writer;
  std::string text_row;
  if (!select && as_text) writer.emplace(db);
  // When every item reads only named top-level members, rows are built
  // from those members alone, read out of the stored records.
  std::vector<std::string> members;
  json::QuickSearchTrial search;
  // Score items read the whole stored payload.
  bool partial = select != nullptr && !shape.scores;
  if (select) {
    for (const ItemField& item : *select) partial = item.members(members) && partial;
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  // The members the score items read.
  absl::flat_hash_set<std::string> score_names;
  if (shape.scores) {
    std::vector<std::string> names;
    for (const auto& [expr, alias] : *shape.scores) score_document_names(expr, names);
    score_names.insert(names.begin(), names.end());
  }
  // Vectors are filled into rows after projection, except where an item
  // computes something from a vector field: such an item sees the vector.
  std::vector<std::string> computed_members;
  if (select)
    for (const ItemField& item : *select)
      if (!item.simple) item.members(computed_members);
  VectorMembers computed_vectors(db, computed_members);
  std::optional<RecordBatch> batch;
  // Rows of plain top-level fields may be written straight from the record;
  // each such item reads the member it is output under.
  const bool simple =
      select && std::all_of(select->begin(), select->end(), [](const ItemField& item) { return item.simple; });
  std::vector<std::string_view> simple_names;
  if (simple && as_text) simple_names.assign(members.begin(), members.end());
  const bool key_only = select && !shape.scores && select->size() == 1 && (*select)[0].name == "_key";
  const SlugKeys slug_keys(db);
  // The records are found a chunk of rows at a time, so that each entry and
  // record is still in the cache when its row is made; a store that lends
  // no record (a remote one) reads all of them in one batch.
  const bool batched = (partial || (!select && as_text)) && ids.size() >= 2;
  const size_t chunk = db.records_remote() ? ids.size() : 1024;
  size_t batch_from = 0, batch_end = 0;
  InterruptPoll poll;
  // The batch found each entry and record a while before its row is made;
  // they are asked for again a few rows ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < ids.size(); ++i) {
    poll.step();
    const uint64_t id = ids[i];
    if (batched && i == batch_end) {
      batch_from = i;
      batch_end = std::min(ids.size(), i + chunk);
      batch.reset();
      batch.emplace(db, std::span<const uint64_t>(ids).subspan(batch_from, batch_end - batch_from));
    }
    const size_t b = i - batch_from;
    if (batch && i + kAhead < batch_end) {
      if (const NodeData* ahead = batch->node(b + kAhead)) __builtin_prefetch(ahead);
      if (const auto record = batch->at(b + kAhead)) __builtin_prefetch(record->data());
    }
    const NodeData* nd = batch ? batch->node(b) : db.node_data(id);
    if (!nd) continue;
    if (writer) {
      std::string hold;
      const auto record = batch ? batch->at(b) : node_record(db, id, hold);
      text_row.clear();
      bool ascii;
      if (record && writer->append(*record, text_row, ascii)) {
        if (sink) {
          sink->text_row(nd->slug, text_row, ascii);
        } else {
          rows.push_back(Hit{nd->slug, std::nullopt, id, text_row});
        }
        continue;
      }
    }
    Hit hit{nd->slug, std::nullopt, id};
    if (!select) {
      if (!hit.text) hit.payload = db.stored_value(*nd);
      if (shape.scores) {
        // Each score sees the row built so far, earlier aliases included.
        // Only an alias some score reads needs to be in the row at once;
        // the others are added together at the end.
        json::Value row = hit.payload && hit.payload->is_object() ? std::move(*hit.payload) : json::Value(json::Object{});
        std::vector<std::pair<std::string, json::Value>> later;
        for (const auto& [expr, alias] : *shape.scores) {
          json::Value v = score_value(eval_score(expr, id, row, db, shape.maps));
          if (score_names.contains(alias)) {
            row.as_object().set(alias, std::move(v));
          } else {
            later.emplace_back(alias, std::move(v));
          }
        }
        json::ObjectBuilder b(std::move(row.as_object()));
        for (auto& [alias, v] : later) b.set(std::move(alias), std::move(v));
        hit.payload = json::Value(std::move(b).finish());
      }
    } else {
      if (const auto from_slug = key_only ? slug_keys.of(*nd) : std::nullopt) {
        // The record holds the slug's own key: the row needs nothing of it.
        const std::string_view key = *from_slug;
        std::string text;
        bool ascii = true;
        if (!as_text) {
          json::Object row;
          row.push_unsorted("_key", json::Value(key));
          hit.payload = json::Value(std::move(row));
          emit(std::move(hit));
          continue;
        }
        if (append_key_row(text, "{\"_key\":", key, ascii)) {
          hit.text = std::move(text);
          emit(std::move(hit), ascii);
          continue;
        }
      }
      const auto record = batch ? batch->at(b) : std::nullopt;
      // A record not known to hold its slug's key is read for it once: the
      // next reads of its key take it from the slug.
      if (key_only && record && slug_key_of(*nd) == SlugKey::kUnknown) {
        const std::optional<json::Value> key = record_field(db, *record, "_key");
        learn_slug_key(*nd, key ? &*key : nullptr);
      }
      if (record && as_text && simple) {
        if (auto text = record_fields_row_text(*record, simple_names)) {
          hit.text = std::move(text);
          emit(std::move(hit));
          continue;
        }
      }
      json::Value payload;
      if (record) {
        payload = member_row(db, *record, members, &search);
      } else {
        // Large records and single rows read the whole payload, so a field
        // anywhere in the record is found.
        payload = db.get_payload(id).value_or(json::Value());
      }
      computed_vectors.fill(id, payload);
      // Sorted once rather than kept sorted item by item, which would cost
      // the square of the number of items; a later item of the same key wins.
      json::Object row;
      row.reserve(select->size() + (shape.scores ? shape.scores->size() : 0));
      for (const ItemField& item : *select)
        if (auto v = item.eval(payload)) row.push_unsorted(item.out_key(), std::move(*v));
      if (shape.scores) add_scores(db, shape, id, payload, row);
      row.sort_unique();
      hit.payload = json::Value(std::move(row));
    }
    emit(std::move(hit));
  }
  return rows;
}

}  // namespace

// SELECT DISTINCT of one indexed field over a whole collection. A string or
// boolean key renders one way, so the first member (in member order) filed
// under it stands for all of them and only that record is read; members
// under a null key (null and a missing field differ), a number key (1 and
// 1.0 differ) or no key (arrays, objects) are all read. The candidates come
// in member order, so the rows and their order are those of a full read.
std::vector<uint64_t> distinct_candidates(const core::ReadView& db, uint64_t cid, const Step::Select& select) {
  const BtreeIndex* ix = db.field_index(cid, select.fields[0].name);
  const std::vector<uint64_t>* members = db.collection_members(cid);
  if (!ix || !members) return {};
  InterruptPoll poll;
  const size_t reads = ix->tally().reads_per_key(), keyed = ix->tally().ids;
  // Every member is filed under some key: each key list is in member order,
  // so its first id is its first member, and only the candidates are put in
  // member order, through the collection's kept place map.
  std::vector<uint64_t> out;
  if (keyed == members->size()) {
    out.reserve(reads);
    for (const auto& [key, ids] : *ix) {
      poll.step();
      if (KeyTally::single(key))
        out.push_back(ids.front());
      else
        out.insert(out.end(), ids.begin(), ids.end());
    }
    std::vector<size_t> places;
    db.member_places(cid, out, places);
    std::vector<std::pair<size_t, uint64_t>> order;
    order.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i)
      if (places[i] != core::ReadView::kNoPlace) order.emplace_back(places[i], out[i]);
    if (order.size() == out.size()) {
      std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        poll.step();
        return a < b;
      });
      for (size_t i = 0; i < order.size(); ++i) out[i] = order[i].second;
      return out;
    }
    out.clear();
  }
  // Some members have no key (or a list and the members disagree): one pass
  // over the members finds the first member of each key.
  absl::flat_hash_map<uint64_t, uint32_t> key_of;
  key_of.reserve(keyed);
  uint32_t keys = 0;
  for (const auto& [key, ids] : *ix) {
    if (!KeyTally::single(key)) continue;
    for (uint64_t id : ids) {
      poll.step();
      key_of.emplace(id, keys);
    }
    ++keys;
  }
  std::vector<bool> taken(keys);
  for (uint64_t id : *members) {
    poll.step();
    const auto it = key_of.find(id);
    if (it == key_of.end()) {
      out.push_back(id);
    } else if (!taken[it->second]) {
      taken[it->second] = true;
      out.push_back(id);
    }
  }
  return out;
}

// Set's collect methods (query/set.h) stay here, beside the interpreter and
// the aggregates they run: set.h stands on the floor below select/ and
// graph/, both of which fill a Set, and a file on that floor may include
// neither; the graph roads never collect through the interpreter, so no
// part of them belongs to graph/.
std::vector<Hit> Set::collect(bool text_rows) && { return collect_rows(text_rows, nullptr); }

void Set::collect_into(RowSink& sink) && {
  std::vector<Hit> rows = collect_rows(true, &sink);
  if (rows.empty()) return;
  // A handler rather than a FreeAsideOnStop guard, which asks the runtime
  // for the exceptions in flight twice a call.
  try {
    sink.expect(rows.size());
    InterruptPoll poll;
    for (Hit& h : rows) {
      poll.step();
      sink.row(std::move(h));
    }
  } catch (...) {
    free_aside(rows);
    throw;
  }
  // Handing over millions of rows, and freeing them, takes a while: both
  // poll, so a stop is seen there as everywhere else in the call.
  free_in_pieces(rows);
}

std::vector<Hit> Set::collect_rows(bool text_rows, RowSink* sink) {
  if (texts) hits = std::exchange(texts, std::nullopt)->hits();
  if (hits) {
    // Rows made as text are decoded for callers that read values.
    if (!text_rows)
      for (Hit& h : *hits)
        if (h.text && !h.payload) h.payload = json::parse(*std::exchange(h.text, std::nullopt));
    return std::move(*hits);
  }
  const std::vector<Step>& steps = shared_steps ? *shared_steps : this->steps;
  // One view for the whole call: each step of the run reads through it.
  const core::ReadView view(*db);
  if (!runnable_checked) check_runnable(steps);
  check_against_catalog(view, steps);
  const SelectPlan plan = plan_select(view, steps, text_rows ? PlainUse::kTexts : PlainUse::kRows);
  if (plan.aggregate) return collect_aggregates(view, steps, *plan.aggregate, plan.body, plan.plain);
  const PlainChoice& choice = plan.plain;
  RowShape shape;
  for (const Step& s : steps) {
    if (const auto* sel = std::get_if<Step::Select>(&s.v); sel && !shape.select) shape.select = &sel->fields;
    if (const auto* sp = std::get_if<Step::ScoreProject>(&s.v); sp && !shape.scores) shape.scores = &sp->columns;
  }
  if (shape.scores) {
    Bm25Keys bm25_keys;
    VectorKeys vector_keys;
    for (const auto& [expr, alias] : *shape.scores) {
      gather_bm25_keys(expr, bm25_keys);
      gather_vector_keys(expr, vector_keys);
    }
    shape.maps = build_score_maps(view, bm25_keys, vector_keys);
  }
  // Rows that get scores or vectors added are built as values. Stored text
  // rows are final as they are made (no DISTINCT, no vectors to fill in).
  const bool stored_text = choice.rows == RowRoad::kStoredText;
  auto rows = build_rows(view, execute(view, steps, choice), shape, stored_text, stored_text ? sink : nullptr);
  FreeAsideOnStop rows_aside(rows);
  resolve_vectors(view, rows, shape.select);
  if (!choice.rows_distinct) return rows;
  // DISTINCT comes before paging, so a page of n distinct rows has n rows
  // whenever that many exist; and after the vector fields are filled, so
  // rows whose vectors differ stay apart.
  drop_repeated_rows(rows);
  for (size_t at = 0; at < steps.size(); ++at) {
    if (!choice.steps[at].after_rows) continue;
    if (const auto* sk = steps[at].get_if<Step::Skip>())
      rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(sk->count, rows.size())));
    else if (const auto* tk = steps[at].get_if<Step::Take>())
      cut_in_pieces(rows, tk->count);
  }
  return rows;
}

std::vector<uint64_t> Set::collect_hashes() && {
  if (texts) return std::vector<uint64_t>(texts->size(), 0);
  if (hits) {
    std::vector<uint64_t> out;
    for (const auto& h : *hits) out.push_back(h.node_hash);
    return out;
  }
  const std::vector<Step>& steps = shared_steps ? *shared_steps : this->steps;
  // One view for the whole call: each step of the run reads through it.
  const core::ReadView view(*db);
  if (!runnable_checked) check_runnable(steps);
  check_against_catalog(view, steps);
  return execute(view, steps);
}

}  // namespace morvane::query

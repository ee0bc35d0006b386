/*
 * Turns a query plan into a set of choices, one per step, without running the plan. plan_select is
 * the entry: it hands choose_plain either the whole plan or, for an aggregate, the steps of its
 * body. choose_plain first settles paging and how rows are made, then walks the steps forward
 * through a Chooser. Source steps append to the source list, may mark later steps as answered and
 * may set the collection scope; other steps read that scope to see whether an index can serve
 * them, so the walk must keep plan order.
 */
#include "query/select/plain_choice.h"

#include "common/interrupt.h"
#include "common/seahash.h"
#include "core/index_parts.h"
#include "core/read_view.h"
#include "geo/spatial_grid.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/select/execute.h"
#include "query/select/index_steps.h"
#include "schema/schema.h"
#include "storage/vecstore.h"

namespace morvane::query {
namespace {

bool is_gridded(const Step& s) {
  return s.get_if<Step::StDWithin>() || s.get_if<Step::StContainsPoint>() || s.get_if<Step::StWithin>() ||
         s.get_if<Step::StContains>() || s.get_if<Step::StIntersects>();
}

// `=` on a field of a hash index is answered by the index's table of hashes
// (the B-tree beside it serves only a hash that several values share).
bool hash_answers(const core::ReadView& db, uint64_t cid, const Step& s) {
  const auto* eq = s.get_if<Step::WhereEq>();
  if (!eq) return false;
  // The schema is looked up by name while the caller holds an id, so a missing name or schema
  // counts as no hash index.
  const std::string* name = db.collection_name(cid);
  if (!name) return false;
  const schema::TableSchema* schema = db.table_schema(*name);
  return schema && schema->indexes.declares(schema::IndexMethod::Hash, eq->field);
}

// A DISTINCT plan of one simple indexed field over a whole collection
// (Collection, one Select, Distinct, paging), when most members need not
// be read: each string or boolean key's first member stands for it.
bool distinct_from_index(const core::ReadView& db, std::span<const Step> steps) {
  if (steps.size() < 2) return false;
  const auto* coll = steps[0].get_if<Step::Collection>();
  if (!coll) return false;
  const std::vector<ItemField>* fields = nullptr;
  for (size_t k = 1; k < steps.size(); ++k) {
    // A second Select fails this test because fields is already set, and then falls into the
    // refusal below.
    if (const auto* sel = steps[k].get_if<Step::Select>(); sel && !fields)
      fields = &sel->fields;
    else if (!steps[k].get_if<Step::Distinct>() && !steps[k].get_if<Step::Skip>() && !steps[k].get_if<Step::Take>())
      return false;
  }
  if (!fields || fields->size() != 1) return false;
  const std::string& field = (*fields)[0].name;
  if (!(*fields)[0].simple || field.starts_with('_') || db.vector_store(field)) return false;
  const BtreeIndex* ix = db.field_index(coll->id, field);
  const std::vector<uint64_t>* members = db.collection_members(coll->id);
  if (!ix || !members) return false;
  const KeyTally& tally = ix->tally();
  const size_t reads = tally.reads_per_key(), keyed = tally.ids;
  // Members without a key in the index must be read as well, so they are added to the reads the
  // keys need. With 1000 members, 900 of them keyed, and 50 reads, the cost is 50 + 100 = 150,
  // within the limit of 250. The min keeps the unsigned subtraction from wrapping when the tally
  // exceeds the member count.
  return reads + (members->size() - std::min(keyed, members->size())) <= members->size() / 4;
}

// The collection of a plan that lists a collection's spatial conditions
// before its `_collection` filter, with no source before them.
std::optional<plain_road::SpatialSeed> spatial_first(std::span<const Step> steps) {
  size_t k = 0;
  while (k < steps.size() && is_index_step(steps[k]) && !steps[k].get_if<Step::VectorNear>() &&
         !steps[k].get_if<Step::SearchFilter>() && !steps[k].get_if<Step::Bm25Filter>())
    ++k;
  // k is 0 when the plan opens with a step the loop does not accept, and equals the size when
  // nothing follows the conditions; neither leaves a collection filter to read.
  if (k == 0 || k == steps.size()) return std::nullopt;
  const auto* in = steps[k].get_if<Step::WhereEq>();
  if (!in || in->field != "_collection" || !in->value.is_string()) return std::nullopt;
  return plain_road::SpatialSeed{seahash(in->value.as_string()), k};
}

struct Chooser {
  const core::ReadView& db;
  std::span<const Step> steps;
  PlainChoice& c;

  bool on(Road r) const { return road_on(db, r); }
  // The steps after `at` that a page may be read from.
  std::span<const Step> rest(size_t at) const {
    // With limit_end 4 and at 1 this yields steps 2 and 3. The guard matters because the length is
    // unsigned and would wrap for a step past limit_end.
    return at < c.limit_end ? steps.subspan(at + 1, c.limit_end - at - 1) : std::span<const Step>();
  }
  void take(Road r) { c.roads |= road_bit(r); }
  void answer(size_t at) { c.steps[at].answered = true; }

  // The source a collection's step takes when no graph answers it (and the
  // road the graph falls back on).
  plain_road::Source collection_source(size_t at, uint64_t cid, uint64_t& roads) {
    const std::span<const Step> rest = this->rest(at);
    if (on(Road::kOrderedIndexWalk))
      if (auto walk = ordered_index_road(db, cid, rest)) {
        // Positions in consumed count from the step after the source: for a source at 0, position
        // 1 is plan step 2.
        for (size_t k : walk->consumed) answer(at + 1 + k);
        roads |= road_bit(Road::kOrderedIndexWalk);
        return plain_road::OrderedWalk{std::move(*walk)};
      }
    if (on(Road::kBtreeSeed))
      if (const auto k = btree_seed_step(db, cid, rest)) {
        plain_road::BtreeSeed seed{at + 1 + *k, std::nullopt,
                                   hash_answers(db, cid, rest[*k]) && on(Road::kHashProbe)};
        if (seed.hash) roads |= road_bit(Road::kHashProbe);
        answer(seed.cond);
        if (const auto p = btree_seed_partner(rest, *k)) {
          seed.partner = at + 1 + *p;
          answer(*seed.partner);
        }
        roads |= road_bit(Road::kBtreeSeed);
        return seed;
      }
    if (on(Road::kBm25Seed))
      if (const auto b = bm25_seed_step(rest)) {
        answer(at + 1 + *b);
        roads |= road_bit(Road::kBm25Seed);
        // A page is looked for only when the threshold directly follows the source; with another
        // step between them page stays empty, and so page_walk stays false.
        plain_road::Bm25Seed seed{at + 1 + *b, *b == 0 ? push_down_limit(rest.subspan(1)) : std::nullopt};
        seed.page_walk = seed.page && on(Road::kBm25PageWalk);
        if (seed.page_walk) roads |= road_bit(Road::kBm25PageWalk);
        return seed;
      }
    return plain_road::Members{};
  }

  void source(size_t at, std::optional<uint64_t>& scope) {
    const Step& s = steps[at];
    // This branch never sets scope, so the filters and sorts after it are chosen as if no single
    // collection were known.
    if (s.get_if<Step::One>()) {
      const auto* in = at + 1 < steps.size() ? steps[at + 1].get_if<Step::WhereEq>() : nullptr;
      if (!in || in->field != "_collection" || !in->value.is_string()) {
        c.sources.emplace_back(at, plain_road::Members{});
        return;
      }
      const uint64_t cid = seahash(in->value.as_string());
      if (!db.has_foreign_slugs(cid) && on(Road::kKeyLookup)) {
        take(Road::kKeyLookup);
        plain_road::KeyLookup lookup{cid, std::nullopt};
        // Starts past the collection filter and stops at the first step that keeps_a_subset
        // rejects, so a `_key` test beyond such a step is not used. With the source at 0 and the
        // test right after the filter, key_at is 2.
        for (size_t f = at + 2; f < steps.size() && keeps_a_subset(steps[f]); ++f)
          if (const auto* eq = steps[f].get_if<Step::WhereEq>(); eq && eq->field == "_key" && eq->value.is_string()) {
            lookup.key_at = f;
            break;
          }
        c.sources.emplace_back(at, std::move(lookup));
      } else {
        c.sources.emplace_back(at, plain_road::KeyMembers{cid});
      }
      return;
    }
    // distinct_from_index examines the plan from steps[0], hence at == 0. It succeeds only if that
    // step is a Collection, which the unchecked dereference below relies on.
    if (at == 0 && c.rows_distinct && on(Road::kDistinctFromIndex) && distinct_from_index(db, steps)) {
      take(Road::kDistinctFromIndex);
      scope = s.get_if<Step::Collection>()->id;
      c.sources.emplace_back(at, plain_road::DistinctFromIndex{});
      return;
    }
    if (on(Road::kHnswCandidates))
      if (auto road = vector_index_road(db, steps.first(c.limit_end), at)) {
        take(Road::kHnswCandidates);
        if (road->collection) scope = road->collection;
        c.sources.emplace_back(at, plain_road::HnswCandidates{*road, 0});
        // When the graph falls short, the source runs as it would without it.
        if (const auto* coll = s.get_if<Step::Collection>()) {
          auto& hnsw = std::get<plain_road::HnswCandidates>(c.sources.back().second);
          // Collected apart from c.roads, because these roads are taken only if the graph falls
          // short.
          uint64_t fallback = 0;
          plain_road::Source next = collection_source(at, coll->id, fallback);
          // hnsw refers into c.sources, which has inline room for one element; the emplace_back
          // below may move it, so this write has to come first.
          hnsw.fallback_roads = fallback;
          c.sources.emplace_back(at, std::move(next));
        }
        return;
      }
    if (const auto* coll = s.get_if<Step::Collection>()) {
      scope = coll->id;
      c.sources.emplace_back(at, collection_source(at, coll->id, c.roads));
      return;
    }
    c.sources.emplace_back(at, plain_road::Members{});
  }

  StepRoad step_road(size_t at, std::optional<uint64_t> scope) const {
    const Step& s = steps[at];
    if (ChunkFilter::is_field_filter(s) || s.get_if<Step::Like>()) return filter_road(db, scope, s);
    if (is_gridded(s)) return db.spatial_grid() && on(Road::kSpatialGrid) ? StepRoad::kGrid : StepRoad::kItself;
    if (const auto* sort = s.get_if<Step::Sort>()) {
      // A sort on several keys, or one with no known collection, runs by itself.
      return sort->keys.size() == 1 && scope && sort->keys[0].first.simple &&
                     db.field_index(*scope, sort->keys[0].first.name) && on(Road::kSortFromIndex)
                 ? StepRoad::kSortFromIndex
                 : StepRoad::kItself;
    }
    if (const auto* by = s.get_if<Step::SortByExpr>()) {
      // Needs descending score and a page after the sort. Under a DISTINCT that makes rows,
      // rest(at) stops before the first Skip or Take, so it holds no paging step.
      return by->expr.get_if<ScoreExpr::Bm25>() && !by->ascending && push_down_limit(rest(at)) &&
                     on(Road::kBm25TopPage)
                 ? StepRoad::kBm25TopPage
                 : StepRoad::kItself;
    }
    return StepRoad::kItself;
  }
};

}  // namespace

StepRoad filter_road(const core::ReadView& db, std::optional<uint64_t> scope, const Step& s) {
  if (ChunkFilter::is_field_filter(s))
    return field_index_serves(db, scope, s) && road_on(db, Road::kFieldIndex) ? StepRoad::kFieldIndex
                                                                              : StepRoad::kItself;
  if (const auto* like = s.get_if<Step::Like>()) {
    if (!road_on(db, Road::kTrigramIndex)) return StepRoad::kItself;
    const auto index = like_index(db, like->field);
    if (!index) return StepRoad::kItself;
    // Any index name other than "gin" is taken as GiST.
    return *index == "gin" ? StepRoad::kGin : StepRoad::kGist;
  }
  return StepRoad::kItself;
}

std::optional<Road> road_of(StepRoad road) {
  switch (road) {
    case StepRoad::kItself: return std::nullopt;
    case StepRoad::kFieldIndex: return Road::kFieldIndex;
    // Both trigram index kinds are noted under one road.
    case StepRoad::kGin:
    case StepRoad::kGist: return Road::kTrigramIndex;
    case StepRoad::kGrid: return Road::kSpatialGrid;
    case StepRoad::kSortFromIndex: return Road::kSortFromIndex;
    case StepRoad::kBm25TopPage: return Road::kBm25TopPage;
  }
  return std::nullopt;
}

namespace {

// Whether rows get no vector filled in (Set::resolve_vectors): no vector
// store, or a select list naming no vector field.
bool fills_no_vectors(const core::ReadView& db, std::span<const Step> steps) {
  if (!db.has_vector_stores()) return true;
  for (const Step& s : steps) {
    const auto* sel = s.get_if<Step::Select>();
    if (!sel) continue;
    // The first Select decides; later ones are not looked at.
    return std::none_of(sel->fields.begin(), sel->fields.end(), [&](const ItemField& item) {
      return db.vector_store(item.bare()) != nullptr;
    });
  }
  // With vector stores present and no Select to narrow the fields, rows may need vectors.
  return false;
}

}  // namespace

PlainChoice choose_plain(const core::ReadView& db, std::span<const Step> steps, PlainUse use) {
  PlainChoice c;
  c.steps.resize(steps.size());
  bool scores = false;
  for (const Step& s : steps) {
    c.rows_distinct = c.rows_distinct || s.get_if<Step::Distinct>();
    scores = scores || s.get_if<Step::ScoreProject>();
  }
  // When only ids are wanted no rows are made to compare, so DISTINCT does not hold paging back.
  c.rows_distinct = c.rows_distinct && use != PlainUse::kIds;
  c.limit_end = steps.size();
  if (c.rows_distinct)
    for (size_t at = steps.size(); at-- > 0;) {
      // Cutting candidates before repeats are dropped would lose rows: LIMIT 3 over A, A, B, C
      // would leave only A and B. The loop runs backward, so limit_end ends at the earliest paging
      // step: with Skip at 4 and Take at 5 it becomes 5, then 4.
      c.steps[at].after_rows = steps[at].get_if<Step::Skip>() || steps[at].get_if<Step::Take>();
      if (c.steps[at].after_rows) c.limit_end = at;
    }
  if (use == PlainUse::kTexts && !c.rows_distinct && !scores && fills_no_vectors(db, steps) &&
      road_on(db, Road::kStoredRowText)) {
    c.rows = RowRoad::kStoredText;
    c.roads |= road_bit(Road::kStoredRowText);
  }
  Chooser chooser{db, steps, c};
  std::optional<uint64_t> scope;
  if (const auto seed = spatial_first(steps)) {
    if (road_on(db, Road::kSpatialSeed)) {
      c.roads |= road_bit(Road::kSpatialSeed);
      // scope stays empty here, unlike in the branch below, since the list is not drawn from one
      // collection's members.
      c.sources.emplace_back(0, *seed);
    } else {
      c.sources.emplace_back(0, plain_road::MembersFirst{seed->collection});
      scope = seed->collection;
    }
  }
  for (size_t at = 0; at < steps.size(); ++at) {
    const Step& s = steps[at];
    if (s.get_if<Step::One>() || s.get_if<Step::All>() || s.get_if<Step::Collection>()) {
      chooser.source(at, scope);
      continue;
    }
    // An answered step gets its road too: the HNSW graph's filters run
    // their own roads when the graph answers in place of the seed.
    c.steps[at].road = chooser.step_road(at, scope);
  }
  return c;
}

SelectPlan plan_select(const core::ReadView& db, std::span<const Step> steps, PlainUse use) {
  SelectPlan plan;
  if (!is_aggregate_plan(steps)) {
    plan.plain = choose_plain(db, steps, use);
    return plan;
  }
  plan.aggregate = choose_aggregate(db, steps);
  plan.body_at = aggregate_body(steps, *plan.aggregate);
  // An empty body means no candidates are listed, so plain keeps its defaults and has no sources.
  if (plan.body_at.empty()) return plan;
  plan.body.reserve(plan.body_at.size());
  // The body's steps may be scattered through the plan, while choose_plain needs them contiguous,
  // so they are copied.
  for (size_t at : plan.body_at) plan.body.push_back(steps[at]);
  // Positions inside plain index body, not the original plan, and body_at maps them back: if
  // body_at is {0, 2}, plain.steps[1] describes plan step 2.
  plan.plain = choose_plain(db, plan.body, PlainUse::kIds);
  return plan;
}

}  // namespace morvane::query

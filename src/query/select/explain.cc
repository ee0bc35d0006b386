/*
 * Turns a list of query steps into rows that say how each step would run, without running them.
 * The plan comes from plan_select, and plan_roads turns its choices into one Words per step.
 * Describe separately gives each step a label and a detail from the step's own arguments. The last
 * loop of explain_steps joins the two by position, so the list of Words must keep the length and
 * order of the steps. Within a choice, the roads of the sources are written first and mark the
 * rows they settle; only the rows left over get the words of their own road.
 */
#include "query/select/explain.h"

#include <string>
#include <utility>

#include "common/number_text.h"
#include "core/index_parts.h"
#include "core/read_view.h"
#include "query/plan/field_names.h"
#include "query/select/aggregate.h"
#include "query/select/plain_choice.h"
#include "query/read/score.h"

namespace morvane::query {

namespace {

// Names in a list, as the statement lists them: items, GROUP BY fields, an
// index fold's fields.
template <class Name>
std::string join(const std::vector<Name>& names) {
  // The order of the names is kept, and the separator goes before each name but the first: two
  // names a and b give "a, b", and an empty list gives an empty string.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += std::string_view(names[i]);
  }
  return out;
}

// The label is a view and owns nothing, so it must point at text that outlives the row being
// built, such as a string literal. The detail is owned, because explain_steps appends to it and
// then moves it out.
struct Described {
  std::string_view step;
  std::string detail;
};

// A visitor for the step variant: std::visit needs a call operator that accepts each alternative,
// so a new kind of step does not compile here until it has one. It holds the view by reference and
// must not outlive it.
struct Describe {
  const core::ReadView& db;
  std::optional<uint64_t> plan_collection;

  // Tells only that the collection has an index on the field, not that the plan uses it: an
  // equality row can say "(index: true)" and still end with the words for testing each document.
  // Without a collection step in the plan it is false.
  bool indexed(const std::string& field) const {
    return plan_collection && db.field_index(*plan_collection, field) != nullptr;
  }
  // A bound as written: a number in plain decimal form, a string quoted.
  static std::string bound_text(const json::Value& v) {
    // Only floating-point values go through display_number; any other value is printed as JSON,
    // which is what puts the quotes around a string.
    return v.is_f64() ? display_number(v.as_f64_raw()) : json::to_string(v);
  }
  // Joins the three parts with single spaces: field age, operator > and value 5 give "age > 5".
  // The label is "Index Scan" before the road is known; step_road adds the words that tell whether
  // an index serves the step.
  static Described cmp(const std::string& field, std::string_view op, const json::Value& v) {
    return {"Index Scan", field + " " + std::string(op) + " " + bound_text(v)};
  }

  Described operator()(const Step::One& s) const { return {"Scan", "lookup slug hash " + std::to_string(s.id)}; }
  Described operator()(const Step::Many& s) const { return {"Scan", std::to_string(s.ids.size()) + " hashes"}; }
  Described operator()(const Step::Collection& s) const {
    // A collection with no member list in this view gives a null pointer and is shown as 0 rows.
    // The number is the length of the list, taken before any filter.
    const std::vector<uint64_t>* members = db.collection_members(s.id);
    return {"Seq Scan", "collection (" + std::to_string(members ? members->size() : 0) + " rows)"};
  }
  Described operator()(const Step::All&) const { return {"Seq Scan", "all nodes"}; }
  Described operator()(const Step::Forward& s) const { return {"Forward", "edge type " + std::to_string(s.type_hash)}; }
  Described operator()(const Step::Backward& s) const {
    return {"Backward", "edge type " + std::to_string(s.type_hash)};
  }
  Described operator()(const Step::Hops& s) const { return {"BFS", "up to " + std::to_string(s.max_depth) + " hops"}; }
  Described operator()(const Step::HopsTyped& s) const {
    // Both depths are printed: type 7 with depths 1 to 3 reads "type 7 depth 1..3".
    return {"BFS Typed", "type " + std::to_string(s.type_hash) + " depth " + std::to_string(s.min_depth) + ".." +
                             std::to_string(s.max_depth)};
  }
  Described operator()(const Step::Leaves&) const { return {"Filter", "leaf nodes only"}; }
  Described operator()(const Step::Roots&) const { return {"Filter", "root nodes only"}; }
  Described operator()(const Step::WhereEq& s) const {
    // The value is printed as JSON here, not through bound_text, so a floating-point number may
    // look different from the same number in a range row.
    return {"Index Scan", s.field.name + " = " + json::to_string(s.value) + " (index: " +
                              (indexed(s.field) ? "true" : "false") + ")"};
  }
  Described operator()(const Step::WhereNeq& s) const {
    return {"Filter", s.field.name + " != " + json::to_string(s.value)};
  }
  Described operator()(const Step::WhereGt& s) const { return cmp(s.field, ">", s.value); }
  Described operator()(const Step::WhereLt& s) const { return cmp(s.field, "<", s.value); }
  Described operator()(const Step::WhereGte& s) const { return cmp(s.field, ">=", s.value); }
  Described operator()(const Step::WhereLte& s) const { return cmp(s.field, "<=", s.value); }
  Described operator()(const Step::WhereBetween& s) const {
    return {"Index Scan", s.field.name + " BETWEEN " + bound_text(s.low) + " AND " + bound_text(s.high)};
  }
  Described operator()(const Step::WhereIn& s) const {
    return {"Index Scan", s.field.name + " IN (" + std::to_string(s.values.size()) + " values)"};
  }
  Described operator()(const Step::ArrayContains& s) const {
    return {"Filter", s.field.name + " @> (" + std::to_string(s.values.size()) + " values)"};
  }
  Described operator()(const Step::Like& s) const {
    return {"Filter", s.field.name + (s.case_insensitive ? " ILIKE '" : " LIKE '") + s.pattern + "'"};
  }
  // The member a spatial step tests, written first when the step names one.
  static std::string member(const std::optional<std::string>& field) { return field ? *field + ", " : std::string(); }
  // A point as the statement writes it: POINT(lon lat).
  static std::string point(double lat, double lon) {
    // The arguments come latitude first but the text puts longitude first: point(1, 2) gives
    // "POINT(2 1)". Swapping either order alone would show the wrong place.
    return "POINT(" + display_number(lon) + " " + display_number(lat) + ")";
  }
  Described operator()(const Step::StDWithin& s) const {
    return {"Spatial Filter",
            "ST_DWithin(" + member(s.field) + point(s.lat, s.lon) + ", " + display_number(s.km) + "km)"};
  }
  Described operator()(const Step::StContainsPoint& s) const {
    return {"Spatial Filter", "ST_Contains(" + member(s.field) + point(s.lat, s.lon) + ")"};
  }
  Described operator()(const Step::StWithin& s) const {
    return {"Spatial Filter", "ST_Within(" + member(s.field) + "polygon)"};
  }
  Described operator()(const Step::StContains& s) const {
    return {"Spatial Filter", "ST_Contains(" + member(s.field) + "polygon)"};
  }
  Described operator()(const Step::StIntersects& s) const {
    return {"Spatial Filter", "ST_Intersects(" + member(s.field) + "polygon)"};
  }
  Described operator()(const Step::StDistance& s) const {
    return {"Spatial Filter", "ST_Distance(" + s.field + ", " + point(s.lat, s.lon) + ") < " +
                                  display_number(s.max_km) + "km"};
  }
  Described operator()(const Step::StLength& s) const {
    return {"Spatial Filter", "ST_Length(" + s.field + ") > " + display_number(s.min) + "km"};
  }
  Described operator()(const Step::StArea& s) const {
    return {"Spatial Filter", "ST_Area(" + s.field + ") > " + display_number(s.min) + "km\u00b2"};
  }
  Described operator()(const Step::VectorNear& s) const {
    // This text stands only while the step is scanned; when the hnsw index gives the candidates,
    // source_roads replaces both the label and the detail.
    return {"Vector Scan", s.field + " top-" + std::to_string(s.k) + " nearest"};
  }
  Described operator()(const Step::SearchFilter& s) const { return {"Search Filter", "SEARCH('" + s.query + "')"}; }
  Described operator()(const Step::Bm25Filter& s) const {
    return {"BM25 Filter", s.field + " match '" + s.query + "' score > " + display_number(s.threshold)};
  }
  Described operator()(const Step::ScoreProject& s) const {
    return {"Score Project", std::to_string(s.columns.size()) + " projection(s)"};
  }
  Described operator()(const Step::WhereIsNull& s) const {
    return {"Filter", s.field.name + (s.not_null ? " IS NOT NULL" : " IS NULL")};
  }
  Described operator()(const Step::WhereNot&) const { return {"Filter", "NOT (...)"}; }
  Described operator()(const Step::WhereOr& s) const {
    return {"Filter", "OR (" + std::to_string(s.groups.size()) + " branches)"};
  }
  Described operator()(const Step::Intersect& s) const {
    return {"Intersect", std::to_string(s.steps.size()) + " branches"};
  }
  Described operator()(const Step::Union& s) const { return {"Union", std::to_string(s.steps.size()) + " branches"}; }
  Described operator()(const Step::Subtract& s) const {
    return {"Subtract", std::to_string(s.steps.size()) + " branches"};
  }
  Described operator()(const Step::GroupBy& s) const { return {"GroupBy", join(s.fields)}; }
  Described operator()(const Step::Having&) const { return {"Having", "filter"}; }
  Described operator()(const Step::Distinct&) const { return {"Distinct", "deduplicate"}; }
  Described operator()(const Step::Sort& s) const {
    std::string out;
    // The second half of each key is true for ascending order, so the keys (age, true) and (name,
    // false) give "age ASC, name DESC".
    for (size_t i = 0; i < s.keys.size(); ++i) {
      if (i) out += ", ";
      out += s.keys[i].first.name;
      out += s.keys[i].second ? " ASC" : " DESC";
    }
    return {"Sort", std::move(out)};
  }
  Described operator()(const Step::SortByVector& s) const { return {"Vector Sort", s.field}; }
  Described operator()(const Step::SortByExpr& s) const { return {"Score Sort", s.ascending ? "ASC" : "DESC"}; }
  Described operator()(const Step::Skip& s) const { return {"Offset", std::to_string(s.count)}; }
  Described operator()(const Step::Take& s) const { return {"Limit", std::to_string(s.count)}; }
  Described operator()(const Step::Select& s) const { return {"Project", join(s.fields)}; }
};

// What the executor does at each step, as the plan's choice gives it: the
// words added to the step's detail and the index the step goes through.
struct Words {
  // This is a view, so it may only be set from text with static storage; text built at run time
  // belongs in the next member. The braces below use designated initializers, which must follow
  // the order of declaration, so moving a member here breaks them.
  std::string_view fixed = {};  // words the same for every plan, which need no copy
  std::string how = {};         // words that name a field
  // When this is not set, the row has no "index" key at all, rather than an empty one.
  std::optional<std::string_view> index = {};
  // When this is set, explain_steps ignores both the fixed words and those that name a field, so a
  // replacement must be the complete detail.
  std::optional<std::string> replaced = {};  // a detail in place of the step's own
  std::optional<std::string_view> step = {};  // a label in place of the step's own
};

// Appended straight after a detail, hence the leading colon: "age > 5: tested on each candidate's
// document".
constexpr std::string_view kEachRecord = ": tested on each candidate's document";

// Used twice: to choose a step's words, and in choice_roads to note that candidates exist once
// such a step has run. A new spatial step must be listed here for both.
bool is_spatial(const Step& s) {
  return s.get_if<Step::StDWithin>() || s.get_if<Step::StContainsPoint>() || s.get_if<Step::StWithin>() ||
         s.get_if<Step::StContains>() || s.get_if<Step::StIntersects>() || s.get_if<Step::StDistance>() ||
         s.get_if<Step::StLength>() || s.get_if<Step::StArea>();
}

// The field a step filters on, for the steps a field index may answer.
const std::string* filtered_field(const Step& s) {
  // The pointer leads into the step itself, so it is good only while the steps live. It is null
  // for other kinds of step, among them ArrayContains, whose row therefore gets no added words.
  return std::visit(
      [](const auto& x) -> const std::string* {
        using T = std::decay_t<decltype(x)>;
        // The test must be made at compile time, since many of the other step types have no field
        // member that would compile in this branch.
        if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
                      std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                      std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
                      std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn>) {
          return &x.field.name;
        } else {
          return nullptr;
        }
      },
      s.v);
}

// The phrase goes between the colon and the index: "answered by" with the field age gives ":
// answered by the btree index on age".
Words btree(std::string_view how, const std::string& field) {
  return {.how = ": " + std::string(how) + " the btree index on " + field, .index = "btree"};
}

Words field_index(std::string_view how, const std::string& field, bool hash) {
  if (!hash) return btree(how, field);
  return {.how = ": " + std::string(how) + " the hash index on " + field, .index = "hash"};
}

// The words of the roads a source chose, on the rows of the steps it
// answers.
void source_roads(std::span<const Step> steps, size_t i, const plain_road::Source& source, std::vector<Words>& roads,
                  std::vector<bool>& decided) {
  // Marking the row as decided is what stops the second loop of choice_roads from replacing these
  // words with those of the step's own road.
  auto set = [&](size_t at, Words r) {
    roads[at] = std::move(r);
    decided[at] = true;
  };
  // A road without a branch here, such as MembersFirst, writes no words and decides no row, so its
  // steps are described by their own roads.
  std::visit(
      [&](const auto& road) {
        using T = std::decay_t<decltype(road)>;
        if constexpr (std::is_same_v<T, plain_road::HnswCandidates>) {
          // Two rows change: the source row says that it is not scanned, and the row at knn takes
          // a new label and detail. Field emb with k 10 and ef_search 64 reads "emb top-10 nearest
          // (hnsw, ef_search 64)".
          const VectorRoad& v = road.road;
          set(i, {.how = ": not scanned; the hnsw index on " + std::string(v.field) + " gives the candidates",
                  .index = "hnsw"});
          set(v.knn, {.index = "hnsw",
                      .replaced = std::string(v.field) + " top-" + std::to_string(v.k) + " nearest (hnsw, ef_search " +
                                  std::to_string(v.ef_search) + ")",
                      .step = "Vector Index Scan"});
        } else if constexpr (std::is_same_v<T, plain_road::OrderedWalk>) {
          // Positions in the walk count from the step after the source, hence the i + 1: with the
          // source at 0, a consumed entry of 0 is row 1 and a sort of 2 is row 3. The loop leaves
          // out the last consumed entry. Entries that do not bound the walk stay undecided and get
          // the words of their own road.
          const OrderedRoad& walk = road.road;
          set(i, btree("read in order from", walk.field));
          // The other filters test the candidates of the walk as they would
          // the members, below.
          for (size_t j = 0; j + 1 < walk.consumed.size(); ++j)
            if (walk.bounds[j]) set(i + 1 + walk.consumed[j], btree("bounds the walk of", walk.field));
          set(i + 1 + walk.sort, btree("in the order of", walk.field));
        } else if constexpr (std::is_same_v<T, plain_road::BtreeSeed>) {
          // Here cond is a position in the whole list, not an offset from the source. It must name
          // a step that filtered_field knows, because the pointer is dereferenced unchecked. Both
          // the source row and the filter row name the index.
          const std::string& field = *filtered_field(steps[road.cond]);
          set(i, field_index("candidates from", field, road.hash));
          set(road.cond, field_index("answered by", field, road.hash));
        } else if constexpr (std::is_same_v<T, plain_road::Bm25Seed>) {
          // The step at cond must be a Bm25Filter, since the result of get_if is used without a
          // test.
          const std::string& field = std::get_if<Step::Bm25Filter>(&steps[road.cond].v)->field;
          set(i, {.how = ": candidates from the bm25 index on " + field, .index = "bm25"});
          set(road.cond, {.how = ": answered by the bm25 index on " + field, .index = "bm25"});
        } else if constexpr (std::is_same_v<T, plain_road::KeyMembers>) {
          set(i, {.fixed = ": every member of the collection is tested"});
        } else if constexpr (std::is_same_v<T, plain_road::DistinctFromIndex>) {
          // The index is named after the first field of the first projection, which must have at
          // least one field. The search stops at that projection, and without one no row gets
          // these words.
          for (size_t at = 0; at < steps.size(); ++at) {
            const auto* select = steps[at].get_if<Step::Select>();
            if (!select) continue;
            for (size_t d = 0; d < steps.size(); ++d)
              if (steps[d].get_if<Step::Distinct>())
                set(d, {.how = ": one member per key of the btree index on " + select->fields[0].name,
                        .index = "btree"});
            break;
          }
        }
      },
      source);
}

// The words of a step's own road.
Words step_road(const Step& s, StepRoad road, bool source_ran) {
  // Field filters come first because their label alone can mislead. A step served by the index
  // names it, and one that is not says that documents are tested.
  if (const std::string* field = filtered_field(s)) {
    // Labelled "Index Scan" whether or not an index serves them.
    if (road == StepRoad::kFieldIndex) return btree("answered by", *field);
    // A "not equal" step is already labelled "Filter", so it needs no words to correct its label.
    if (!s.get_if<Step::WhereNeq>()) return {.fixed = kEachRecord};
    return {};
  }
  // On a road other than the two text indexes the pattern is tested on the candidates themselves,
  // which the "Filter" label already says.
  if (const auto* like = s.get_if<Step::Like>()) {
    if (road != StepRoad::kGin && road != StepRoad::kGist) return {};
    const std::string_view index = road == StepRoad::kGin ? "gin" : "gist";
    return {.how = ": candidates from the " + std::string(index) + " index on " + like->field.name, .index = index};
  }
  if (is_spatial(s)) {
    if (road == StepRoad::kGrid) return {.fixed = ": candidates from the spatial grid", .index = "spatial"};
    // With no candidates from an earlier step, the test has to go over every node. Once a source
    // has run, the step only narrows what it is given, and no words are added.
    if (!source_ran) return {.fixed = ": every node's geometry is tested"};
    return {};
  }
  if (const auto* sort = s.get_if<Step::Sort>()) {
    // Only the first key is named, so a sort on this road must have at least one key.
    if (road == StepRoad::kSortFromIndex) return btree("in the order of", sort->keys[0].first.name);
    return {};
  }
  // SEARCH_SCORE reads the search index: its words, with their close
  // variants, are looked up once, and each row is then scored from its own
  // entries.
  constexpr std::string_view kSearchScore =
      ": SEARCH_SCORE looks up its words and their close variants once, then scores each row from the search index";
  if (const auto* sp = s.get_if<Step::ScoreProject>()) {
    // One column that reads the search index is enough to name it, so the loop returns at the
    // first such column.
    for (const auto& [expr, alias] : sp->columns)
      if (score_uses_search(expr)) return {.fixed = kSearchScore, .index = "search"};
    return {};
  }
  if (const auto* by = s.get_if<Step::SortByExpr>()) {
    if (road != StepRoad::kBm25TopPage)
      return score_uses_search(by->expr) ? Words{.fixed = kSearchScore, .index = "search"} : Words{};
    // This road requires the sort expression to be a plain Bm25 score: the pointer is dereferenced
    // unchecked to reach its field.
    const std::string& field = by->expr.get_if<ScoreExpr::Bm25>()->field;
    return {.how = ": the page from the bm25 index on " + field, .index = "bm25"};
  }
  // For these two the label and detail already tell how the step works, so only the "index" key is
  // filled in.
  if (s.get_if<Step::Bm25Filter>()) return {.index = "bm25"};
  if (s.get_if<Step::SearchFilter>()) return {.index = "search"};
  return {};
}

// How an aggregate plan's rows are made, on its GroupBy or Project row.
void aggregate_words(std::span<const Step> steps, const AggregateRoad& road, std::vector<Words>& roads) {
  using Kind = AggregateRoad::Kind;
  // Assigning a whole Words drops what the body's choice wrote on that row. A grouped plan changes
  // its GroupBy rows, while the count and the ungrouped fold change the projection rows.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (road.kind == Kind::kIndexGroupBy && steps[i].get_if<Step::GroupBy>())
      roads[i] = {.how = ": grouped from the btree indexes on " + join(road.fields), .index = "btree"};
    if (!steps[i].get_if<Step::Select>()) continue;
    if (road.kind == Kind::kCountMembers)
      roads[i] = {.fixed = ": counted from the member list"};
    if (road.kind == Kind::kIndexAggregate)
      roads[i] = {.how = ": folded from the btree indexes on " + join(road.fields), .index = "btree"};
  }
}

// The words of each step's road on `choice`, chosen over `steps`.
std::vector<Words> choice_roads(std::span<const Step> steps, const PlainChoice& choice) {
  // One entry per step, empty at first, so a row that nothing describes keeps just its own label
  // and detail.
  std::vector<Words> roads(steps.size());
  std::vector<bool> decided(steps.size(), false);
  // This pass must finish before the next one starts, because a source can decide rows that come
  // after it, such as a filter or sort it answers.
  for (size_t i = 0; i < steps.size(); ++i)
    if (const plain_road::Source* source = choice.source_at(i)) source_roads(steps, i, *source, roads, decided);
  // With the spatial seed off, the collection's members come before the
  // spatial conditions.
  bool source_ran = !choice.sources.empty() && std::holds_alternative<plain_road::MembersFirst>(choice.sources[0].second);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const bool source = s.get_if<Step::One>() || s.get_if<Step::Many>() || s.get_if<Step::All>() ||
                        s.get_if<Step::Collection>();
    // The choice holds its roads in step order, so it must have been made over these same steps.
    // Source steps are left out: their words come only from the pass above.
    if (!decided[i] && !source) roads[i] = step_road(s, choice.steps[i].road, source_ran);
    // Updated after the step's own words are chosen, so a step does not count itself. With two
    // spatial filters, no source and no grid, the first says that every node's geometry is tested
    // and the second adds nothing.
    if (source || is_spatial(s) || s.get_if<Step::VectorNear>() || s.get_if<Step::Bm25Filter>() ||
        s.get_if<Step::SearchFilter>())
      source_ran = true;
  }
  return roads;
}

std::vector<Words> plan_roads(std::span<const Step> steps, const SelectPlan& plan) {
  // Without an aggregate the choice was made over the full list, so its positions can be used as
  // they are.
  if (!plan.aggregate) return choice_roads(steps, plan.plain);
  // An aggregate's candidates come from its body, on the body's own
  // choice; the steps outside it (paging, a grouped plan's ORDER BY) work
  // on the rows the aggregate makes.
  std::vector<Words> roads(steps.size());
  // The choice's positions count within the body, so its words are worked out there first and then
  // moved to their places in the full list.
  std::vector<Words> body = choice_roads(plan.body, plan.plain);
  // body_at gives the place of each body step in the full list: if body_at[2] is 3, the words of
  // body step 2 go to row 3. The aggregate's words must come after this, or the move would
  // overwrite them.
  for (size_t i = 0; i < body.size(); ++i) roads[plan.body_at[i]] = std::move(body[i]);
  aggregate_words(steps, *plan.aggregate, roads);
  return roads;
}

}  // namespace

std::vector<Hit> explain_steps(const core::ReadView& db, std::span<const Step> steps) {
  // The first collection in the list is the one whose indexes equality rows are checked against;
  // with none, those rows show "(index: false)".
  std::optional<uint64_t> plan_collection;
  for (const Step& s : steps) {
    if (const auto* c = s.get_if<Step::Collection>()) {
      plan_collection = c->id;
      break;
    }
  }
  // The plan is made for the same list that is described below, which is what lets roads[i] belong
  // to steps[i].
  std::vector<Words> roads = plan_roads(steps, plan_select(db, steps, PlainUse::kRows));
  const Describe describe{db, plan_collection};
  std::vector<Hit> rows;
  rows.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    Described d = std::visit(describe, steps[i].v);
    Words& words = roads[i];
    if (words.step) d.step = *words.step;
    // A replacement wins over the added words. Otherwise both kinds are appended, and one that was
    // not set is empty and changes nothing.
    if (words.replaced) {
      d.detail = std::move(*words.replaced);
    } else {
      d.detail += words.fixed;
      d.detail += words.how;
    }
    // The members in key order: each is appended, none moved aside.
    json::Object row;
    // Four is the largest number of keys a row can have; a step that goes through no index has
    // three.
    row.reserve(4);
    row.push_unsorted("detail", json::Value(std::move(d.detail)));
    if (words.index) row.push_unsorted("index", json::Value(*words.index));
    // The position in the list, counted from zero.
    row.push_unsorted("seq", json::Value(uint64_t{i}));
    row.push_unsorted("step", json::Value(d.step));
    row.sort_unique();
    rows.push_back(Hit{std::string(), json::Value(std::move(row)), 0});
  }
  return rows;
}

}  // namespace morvane::query

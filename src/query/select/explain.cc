#include "query/select/explain.h"

#include <string>
#include <utility>

#include "common/number_text.h"
#include "core/core_db.h"
#include "query/plan/field_names.h"
#include "query/select/index_steps.h"
#include "query/select/step_handlers.h"
#include "query/select/vector_road.h"

namespace morvane::query {

namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

struct Described {
  std::string_view step;
  std::string detail;
};

struct Describe {
  const CoreDB& db;
  std::optional<uint64_t> plan_collection;

  bool indexed(const std::string& field) const {
    return plan_collection && db.field_index(*plan_collection, field) != nullptr;
  }
  // A bound as written: a number in plain decimal form, a string quoted.
  static std::string bound_text(const json::Value& v) {
    return v.is_f64() ? display_number(v.as_f64_raw()) : json::to_string(v);
  }
  static Described cmp(const std::string& field, std::string_view op, const json::Value& v) {
    return {"Index Scan", field + " " + std::string(op) + " " + bound_text(v)};
  }

  Described operator()(const Step::One& s) const { return {"Scan", "lookup slug hash " + std::to_string(s.id)}; }
  Described operator()(const Step::Many& s) const { return {"Scan", std::to_string(s.ids.size()) + " hashes"}; }
  Described operator()(const Step::Collection& s) const {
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
    return {"BFS Typed", "type " + std::to_string(s.type_hash) + " depth " + std::to_string(s.min_depth) + ".." +
                             std::to_string(s.max_depth)};
  }
  Described operator()(const Step::Leaves&) const { return {"Filter", "leaf nodes only"}; }
  Described operator()(const Step::Roots&) const { return {"Filter", "root nodes only"}; }
  Described operator()(const Step::WhereEq& s) const {
    return {"Index Scan", s.field + " = " + json::to_string(s.value) + " (index: " +
                              (indexed(s.field) ? "true" : "false") + ")"};
  }
  Described operator()(const Step::WhereNeq& s) const { return {"Filter", s.field + " != " + json::to_string(s.value)}; }
  Described operator()(const Step::WhereGt& s) const { return cmp(s.field, ">", s.value); }
  Described operator()(const Step::WhereLt& s) const { return cmp(s.field, "<", s.value); }
  Described operator()(const Step::WhereGte& s) const { return cmp(s.field, ">=", s.value); }
  Described operator()(const Step::WhereLte& s) const { return cmp(s.field, "<=", s.value); }
  Described operator()(const Step::WhereBetween& s) const {
    return {"Index Scan", s.field + " BETWEEN " + bound_text(s.low) + " AND " + bound_text(s.high)};
  }
  Described operator()(const Step::WhereIn& s) const {
    return {"Index Scan", s.field + " IN (" + std::to_string(s.values.size()) + " values)"};
  }
  Described operator()(const Step::ArrayContains& s) const {
    return {"Filter", s.field + " @> (" + std::to_string(s.values.size()) + " values)"};
  }
  Described operator()(const Step::Like& s) const {
    return {"Filter", s.field + (s.case_insensitive ? " ILIKE '" : " LIKE '") + s.pattern + "'"};
  }
  // The member a spatial step tests, written first when the step names one.
  static std::string member(const std::optional<std::string>& field) { return field ? *field + ", " : std::string(); }
  // A point as the statement writes it: POINT(lon lat).
  static std::string point(double lat, double lon) {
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
    return {"Filter", s.field + (s.not_null ? " IS NOT NULL" : " IS NULL")};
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
    for (size_t i = 0; i < s.keys.size(); ++i) {
      if (i) out += ", ";
      out += s.keys[i].first;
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

// What the executor does at each step, as its own choices give it: the
// words added to the step's detail and the index the step goes through.
struct Road {
  std::string how;
  std::optional<std::string_view> index;
};

constexpr std::string_view kEachRecord = ": tested on each candidate's document";

bool is_spatial(const Step& s) {
  return s.get_if<Step::StDWithin>() || s.get_if<Step::StContainsPoint>() || s.get_if<Step::StWithin>() ||
         s.get_if<Step::StContains>() || s.get_if<Step::StIntersects>() || s.get_if<Step::StDistance>() ||
         s.get_if<Step::StLength>() || s.get_if<Step::StArea>();
}

// The grid answers these; ST_DISTANCE, ST_LENGTH and ST_AREA measure each node.
bool is_gridded(const Step& s) {
  return s.get_if<Step::StDWithin>() || s.get_if<Step::StContainsPoint>() || s.get_if<Step::StWithin>() ||
         s.get_if<Step::StContains>() || s.get_if<Step::StIntersects>();
}

// The field a step filters on, for the steps a field index may answer.
const std::string* filtered_field(const Step& s) {
  return std::visit(
      [](const auto& x) -> const std::string* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
                      std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                      std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
                      std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn>) {
          return &x.field;
        } else {
          return nullptr;
        }
      },
      s.v);
}

Road btree(std::string_view how, const std::string& field) {
  return {": " + std::string(how) + " the btree index on " + field, "btree"};
}

// `=` on a field of a hash index is answered by the index's table of hashes
// (the B-tree beside it serves only a hash that several values share).
bool hash_answers(const CoreDB& db, uint64_t cid, const Step& s) {
  const auto* eq = s.get_if<Step::WhereEq>();
  if (!eq) return false;
  const auto name = db.coll_names.find(cid);
  if (name == db.coll_names.end()) return false;
  const auto schema = db.schemas.find(name->second);
  return schema != db.schemas.end() && schema->second.indexes.declares(schema::IndexMethod::Hash, eq->field);
}

Road field_index(std::string_view how, const std::string& field, bool hash) {
  if (!hash) return btree(how, field);
  return {": " + std::string(how) + " the hash index on " + field, "hash"};
}

std::vector<Road> plan_roads(const CoreDB& db, std::span<const Step> steps) {
  std::vector<Road> roads(steps.size());
  std::vector<bool> decided(steps.size(), false);
  auto set = [&](size_t i, Road r) {
    roads[i] = std::move(r);
    decided[i] = true;
  };
  std::optional<uint64_t> scope;  // the collection the candidates belong to
  bool source_ran = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.get_if<Step::Collection>() || s.get_if<Step::All>()) {
      source_ran = true;
      if (const auto road = vector_index_road(db, steps, i)) {
        set(i, {": not scanned; the hnsw index on " + std::string(road->field) + " gives the candidates", "hnsw"});
        set(road->knn, {"", "hnsw"});
        scope = road->collection;
        continue;
      }
      const auto* c = s.get_if<Step::Collection>();
      if (!c) {
        scope.reset();
        continue;
      }
      scope = c->id;
      const std::span<const Step> rest = steps.subspan(i + 1);
      if (const auto walk = ordered_index_road(db, c->id, rest)) {
        set(i, btree("read in order from", walk->field));
        // The other filters test the candidates of the walk as they would
        // the members, below.
        for (size_t j = 0; j + 1 < walk->consumed.size(); ++j)
          if (walk->bounds[j]) set(i + 1 + walk->consumed[j], btree("bounds the walk of", walk->field));
        set(i + 1 + walk->sort, btree("in the order of", walk->field));
      } else if (const auto k = btree_seed_step(db, c->id, rest)) {
        const std::string& field = *filtered_field(rest[*k]);
        const bool hash = hash_answers(db, c->id, rest[*k]);
        set(i, field_index("candidates from", field, hash));
        set(i + 1 + *k, field_index("answered by", field, hash));
      } else if (const auto b = bm25_seed_step(rest)) {
        const std::string& field = rest[*b].get_if<Step::Bm25Filter>()->field;
        set(i, {": candidates from the bm25 index on " + field, "bm25"});
        set(i + 1 + *b, {": answered by the bm25 index on " + field, "bm25"});
      }
      continue;
    }
    if (decided[i]) continue;
    if (s.get_if<Step::One>() || s.get_if<Step::Many>()) source_ran = true;
    if (const std::string* field = filtered_field(s)) {
      // Labelled "Index Scan" whether or not an index serves them.
      if (field_index_serves(db, scope, s)) {
        roads[i] = btree("answered by", *field);
      } else if (!s.get_if<Step::WhereNeq>()) {
        roads[i] = {std::string(kEachRecord), std::nullopt};
      }
    } else if (const auto* like = s.get_if<Step::Like>()) {
      if (const auto index = like_index(db, like->field))
        roads[i] = {": candidates from the " + std::string(*index) + " index on " + like->field, index};
    } else if (is_spatial(s)) {
      if (is_gridded(s) && db.spatial_grid) {
        roads[i] = {": candidates from the spatial grid", "spatial"};
      } else if (!source_ran) {
        roads[i] = {": every node's geometry is tested", std::nullopt};
      }
      source_ran = true;
    } else if (s.get_if<Step::VectorNear>()) {
      source_ran = true;
    } else if (const auto* sort = s.get_if<Step::Sort>()) {
      if (sort->keys.size() == 1 && scope && is_simple_field(sort->keys[0].first) &&
          db.field_index(*scope, sort->keys[0].first)) {
        roads[i] = btree("in the order of", sort->keys[0].first);
      }
    } else if (s.get_if<Step::Bm25Filter>()) {
      roads[i] = {"", "bm25"};
      source_ran = true;
    } else if (s.get_if<Step::SearchFilter>()) {
      roads[i] = {"", "search"};
      source_ran = true;
    }
  }
  return roads;
}

}  // namespace

json::Value describe_step(const Step& step, const CoreDB& db, std::optional<uint64_t> plan_collection) {
  Described d = std::visit(Describe{db, plan_collection}, step.v);
  json::Object row;
  row.set("detail", json::Value(std::move(d.detail)));
  row.set("step", json::Value(d.step));
  return json::Value(std::move(row));
}

std::vector<Hit> explain_steps(const CoreDB& db, std::span<const Step> steps) {
  std::optional<uint64_t> plan_collection;
  for (const Step& s : steps) {
    if (const auto* c = s.get_if<Step::Collection>()) {
      plan_collection = c->id;
      break;
    }
  }
  const std::vector<Road> roads = plan_roads(db, steps);
  std::vector<Hit> rows;
  rows.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    json::Value row = describe_step(steps[i], db, plan_collection);
    json::Object& obj = row.as_object();
    if (auto detail = vector_road_detail(db, steps, i)) {
      obj.set("step", json::Value("Vector Index Scan"));
      obj.set("detail", json::Value(std::move(*detail)));
    } else if (!roads[i].how.empty()) {
      obj.set("detail", json::Value(obj.find("detail")->as_string() + roads[i].how));
    }
    obj.set("seq", json::Value(uint64_t{i}));
    if (roads[i].index) obj.set("index", json::Value(*roads[i].index));
    rows.push_back(Hit{std::string(), std::move(row), 0});
  }
  return rows;
}

}  // namespace morvane::query

#include "query/select/explain.h"

#include <string>
#include <utility>

#include "common/number_text.h"
#include "core/core_db.h"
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
  static std::string member(const std::optional<std::string>& field) { return field ? *field + "," : std::string(); }
  Described operator()(const Step::StDWithin& s) const {
    return {"Spatial Filter", "ST_DWithin(" + member(s.field) + display_number(s.lat) + "," + display_number(s.lon) +
                                  "," + display_number(s.km) + "km)"};
  }
  Described operator()(const Step::StContainsPoint& s) const {
    return {"Spatial Filter",
            "ST_Contains(" + member(s.field) + "POINT(" + display_number(s.lat) + "," + display_number(s.lon) + "))"};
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
    return {"Spatial Filter", "ST_Distance(" + s.field + "," + display_number(s.lat) + "," + display_number(s.lon) +
                                  ") < " + display_number(s.max_km) + "km"};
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

// The field of the steps a B-tree field index can serve.
const std::string* index_field(const Step& s) {
  switch (s.index()) {
    case 10: return &s.get_if<Step::WhereEq>()->field;
    case 12: return &s.get_if<Step::WhereGt>()->field;
    case 13: return &s.get_if<Step::WhereLt>()->field;
    case 14: return &s.get_if<Step::WhereGte>()->field;
    case 15: return &s.get_if<Step::WhereLte>()->field;
    case 16: return &s.get_if<Step::WhereBetween>()->field;
    case 17: return &s.get_if<Step::WhereIn>()->field;
    default: return nullptr;
  }
}

// The index a step's road goes through, as the executor chooses it; none
// when the step reads payloads (or needs no index).
std::optional<std::string_view> road_index(const CoreDB& db, const Step& s, std::optional<uint64_t> plan_collection) {
  auto btree = [&](const std::string& field) -> std::optional<std::string_view> {
    if (plan_collection && db.field_index(*plan_collection, field)) return "btree";
    return std::nullopt;
  };
  if (const std::string* field = index_field(s)) return btree(*field);
  if (const auto* like = s.get_if<Step::Like>()) return like_index(db, like->field);
  // A sort on one key reads its order from the key's B-tree index.
  if (const auto* sort = s.get_if<Step::Sort>(); sort && sort->keys.size() == 1) return btree(sort->keys[0].first);
  // The spatial predicates take their candidates from the grid when there
  // is one (ST_DISTANCE, ST_LENGTH and ST_AREA measure every node).
  const bool gridded = s.get_if<Step::StDWithin>() || s.get_if<Step::StContainsPoint>() ||
                       s.get_if<Step::StWithin>() || s.get_if<Step::StContains>() || s.get_if<Step::StIntersects>();
  if (gridded && db.spatial_grid) return "spatial";
  return std::nullopt;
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
  std::vector<Hit> rows;
  rows.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    json::Value row = describe_step(steps[i], db, plan_collection);
    json::Object& obj = row.as_object();
    if (auto detail = vector_road_detail(db, steps, i)) {
      obj.set("step", json::Value("Vector Index Scan"));
      obj.set("detail", json::Value(std::move(*detail)));
    }
    obj.set("seq", json::Value(uint64_t{i}));
    if (const auto index = road_index(db, steps[i], plan_collection)) obj.set("index", json::Value(*index));
    rows.push_back(Hit{std::string(), std::move(row), 0});
  }
  return rows;
}

}  // namespace morvane::query

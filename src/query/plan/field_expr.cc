/*
 * Turns an encoded name into a value read from a JSON row. FieldExpr picks a kind from the name's
 * prefix, strips that prefix and stores the arguments; eval then switches on the kind and does no
 * parsing of its own. CondField and ItemField wrap it for plan steps: both skip decoding unless
 * the name begins with two underscores, and otherwise keep the result behind a shared pointer to
 * const. A name that finds nothing gives nullopt, which is distinct from a JSON null.
 */
#include "query/plan/field_expr.h"

#include <cmath>

#include "common/errors.h"
#include "geo/geometry.h"
#include "query/plan/field_names.h"
#include "query/plan/value_rules.h"
#include "scalar/scalar.h"

namespace morvane::query {
namespace {

// Changes only a to z, whatever the locale; other bytes, including those of UTF-8 text, pass
// through.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

// The parts of `s` split at every "__".
std::vector<std::string_view> split_parts(std::string_view s) {
  // The parts are views into the caller's text and lie in it in order, which rejoin depends on.
  // There is always at least one part, and neighbouring separators give empty ones: "a____b"
  // splits into "a", "" and "b".
  std::vector<std::string_view> parts;
  for (size_t at; (at = s.find(kSep)) != std::string_view::npos; s.remove_prefix(at + kSep.size()))
    parts.push_back(s.substr(0, at));
  parts.push_back(s);
  return parts;
}

// Parts [from, to) joined again with "__": the text they were cut from.
std::string_view rejoin(std::span<const std::string_view> parts, size_t from, size_t to) {
  // Pointer arithmetic spans the separators between the parts without copying, so the parts must
  // all come from one split_parts call.
  if (from >= to) return {};
  const char* b = parts[from].data();
  const char* e = parts[to - 1].data() + parts[to - 1].size();
  return std::string_view(b, static_cast<size_t>(e - b));
}

// An unsigned decimal integer as a number, anything else as its text (which
// the function then refuses as the wrong kind).
json::Value bound_value(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return json::Value(s);
  for (char c : s) {
    // The bound is tested before multiplying: with v at most (UINT64_MAX - 9) / 10, v * 10 + 9
    // still fits, so the sum cannot wrap. A longer number stays text.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return json::Value(s);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return json::Value(v);
}

// JSON has no NaN or infinity, so such a coordinate becomes null.
json::Value coord(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }

json::Value point_value(const geo::Point& p) {
  json::Object o;
  // GeoJSON puts longitude first, while geo::Point is built latitude first; swapping these two
  // moves the point.
  o.set("coordinates", json::Value(json::Array{coord(p.lon), coord(p.lat)}));
  o.set("type", json::Value("Point"));
  return json::Value(std::move(o));
}

std::optional<geo::Point> centroid_of(std::string_view field, const json::Value& row) {
  // The named member when it is a geometry, so ST_CENTROID(b) of a node
  // holding two geometries reads b; else the node's geometry.
  if (const json::Value* g = row.get(field)) {
    const geo::Coords cs = geo::extract_geojson_coords(*g);
    if (!cs.empty()) {
      double lat = 0, lon = 0;
      // The centroid is the plain mean of the vertices, not weighted by area: (0,0), (0,4) and
      // (4,4) as lat, lon give lat 4/3 and lon 8/3.
      for (const geo::Point& p : cs) lat += p.lat, lon += p.lon;
      return geo::Point{lat / static_cast<double>(cs.size()), lon / static_cast<double>(cs.size())};
    }
  }
  return geo::extract_centroid(row);
}

}  // namespace

FieldExpr::FieldExpr(std::string_view name) {
  // Aliases affect only the output key, so they go first and the prefix tests below see the
  // expression itself.
  name = peel_aliases(name);
  if (name.starts_with(kAggPrefix)) {
    // An aggregate has no value on a single row, so eval gives nullopt for it.
    kind_ = Kind::Absent;
  } else if (name.starts_with(kCasePrefix)) {
    try {
      case_ = PlainCase::deserialize(name.substr(kCasePrefix.size()));
      kind_ = Kind::Case;
    } catch (const JsonError&) {
      // A CASE body that does not parse yields null on each row rather than an absent value or an
      // exception.
      kind_ = Kind::Null;
    }
  } else if (name.starts_with(kJpTextPrefix) || name.starts_with(kJpObjPrefix)) {
    kind_ = Kind::Path;
    // The prefix stays on, because MemberPath uses it to tell text results from JSON ones.
    path_.emplace(name);
  } else if (name.starts_with(kCentroidPrefix)) {
    kind_ = Kind::Centroid;
    name_ = name.substr(kCentroidPrefix.size());
  } else if (name.starts_with(kAsGeoJsonPrefix)) {
    kind_ = Kind::GeoJson;
    name_ = name.substr(kAsGeoJsonPrefix.size());
  } else if (name.starts_with(kFuncPrefix)) {
    decode_func(name.substr(kFuncPrefix.size()));
  } else {
    kind_ = Kind::Plain;
    name_ = name;
  }
}

FieldExpr FieldExpr::condition(std::string_view name) {
  if (name.starts_with(kFuncPrefix)) {
    FieldExpr e;
    e.decode_func(name.substr(kFuncPrefix.size()));
    return e;
  }
  // No alias is peeled here. MemberPath takes a name without a path prefix as one key, even if it
  // holds "__".
  FieldExpr e;
  e.kind_ = Kind::Path;  // a path reads plain keys too
  e.path_.emplace(name);
  return e;
}

// Splits the text after the function prefix and assigns each part a role, as a row member or a
// literal. Arguments missing from the name are simply not added, so the scalar function receives a
// shorter list. These shapes must match what the builders in field_names.cc write.
void FieldExpr::decode_func(std::string_view rest) {
  const std::vector<std::string_view> p = split_parts(rest);
  // A function name needs a separator after it, even with no arguments; without one the whole
  // expression is absent.
  if (p.size() < 2) {
    kind_ = Kind::Absent;
    return;
  }
  kind_ = Kind::Func;
  name_ = upper_ascii(p[0]);
  const size_t n = p.size();
  const auto field = [&](std::string_view f) { args_.push_back(Arg{true, std::string(f), json::Value()}); };
  const auto lit = [&](json::Value v) { args_.push_back(Arg{false, {}, std::move(v)}); };
  const auto text = [&](std::string_view s) { lit(json::Value(s)); };
  if (name_ == "NOW" || name_ == "UUIDV4") {
    // The empty argument only makes the name split in two.
  } else if (name_ == "UUIDV5") {
    text(p[1]);
    if (n > 2) text(rejoin(p, 2, n));
  } else if (name_ == "CONCAT") {
    field(p[1]);
    if (n > 2) text(rejoin(p, 2, n));
  } else if (name_ == "REPLACE") {
    field(p[1]);
    if (n > 2) text(p[2]);
    if (n > 3) text(rejoin(p, 3, n));
  } else if (name_ == "SUBSTRING") {
    if (n < 3) {
      field(p[1]);
      return;
    }
    // The bounds are taken from the end, so the field may itself hold "__": "SUBSTRING__a__b__2_3"
    // has four parts, giving field "a__b" and bounds 2 and 3.
    field(rejoin(p, 1, n - 1));
    const std::string_view bounds = p[n - 1];
    const size_t us = bounds.find('_');
    if (us == std::string_view::npos) {
      text(bounds);
      return;
    }
    lit(bound_value(bounds.substr(0, us)));
    lit(bound_value(bounds.substr(us + 1)));
  } else if (name_ == "DATE_TRUNC") {
    // The unit comes before the field here, so the field is the last argument and may hold "__".
    text(p[1]);
    if (n > 2) field(rejoin(p, 2, n));
  } else {
    // One-field functions; an unknown name gives null whatever it holds.
    field(rejoin(p, 1, n));
  }
}

std::optional<json::Value> FieldExpr::eval(const json::Value& row) const {
  switch (kind_) {
    case Kind::Absent: return std::nullopt;
    case Kind::Null: return json::Value();
    case Kind::Case: {
      // Branches are tried in order and the first that holds wins. The condition's field is looked
      // up directly in the row; its variable plays no part.
      for (const auto& [cond, value] : case_->branches)
        if (plain_holds(row.get(cond.field), cond.op, cond.val)) return value;
      return case_->else_val;
    }
    case Kind::Path: return path_->get(row);
    case Kind::Centroid: {
      const auto c = centroid_of(name_, row);
      if (!c) return std::nullopt;
      return point_value(*c);
    }
    case Kind::GeoJson: {
      const json::Value* m = row.get(name_);
      if (!m) return std::nullopt;
      return json::Value(json::to_string(*m));
    }
    case Kind::Func: {
      if (!row.is_object()) return std::nullopt;
      // No function shape has more than three arguments.
      const json::Value* args[3];
      // A member the row lacks goes in as a null pointer. The pointers refer into the row and into
      // args_, so nothing is copied for the call. A new shape in decode_func with more than three
      // arguments needs a larger array.
      for (size_t i = 0; i < args_.size(); ++i)
        args[i] = args_[i].field ? row.get(args_[i].name) : &args_[i].value;
      return scalar::eval_scalar_func(name_, std::span<const json::Value* const>(args, args_.size()));
    }
    case Kind::Plain: {
      const json::Value* m = row.get(name_);
      if (!m) return std::nullopt;
      return *m;
    }
  }
  return std::nullopt;
}

// Names are appended as met, so a CASE testing one field in two branches lists it twice.
bool FieldExpr::members(std::vector<std::string>& out) const {
  switch (kind_) {
    case Kind::Absent: case Kind::Null: return true;
    case Kind::Case:
      // Only the conditions read the row; the branch results and the else value are stored in the
      // CASE.
      for (const auto& b : case_->branches) out.push_back(b.first.field);
      return true;
    case Kind::Path:
      out.push_back(path_->member());
      return true;
    case Kind::Centroid: return false;
    case Kind::GeoJson: case Kind::Plain: out.push_back(name_); return true;
    case Kind::Func:
      for (const Arg& a : args_)
        if (a.field) out.push_back(a.name);
      return true;
  }
  return false;
}

namespace {

std::optional<AggPart> agg_part(std::string_view name) {
  // agg_inner returns a view into name itself, so the pointer difference below is a valid offset.
  // For "__AGG__SUM__price" it is 0 and the argument is "price"; an alias in front moves it by the
  // alias layer's length.
  const std::optional<std::string_view> inner = agg_inner(name);
  if (!inner) return std::nullopt;
  AggParts p = split_agg(*inner);
  return AggPart{static_cast<size_t>(inner->data() - name.data()), aggregate_of_code(p.func, p.arg), std::string(p.arg)};
}

}  // namespace

std::optional<json::Value> PlanField::eval(const json::Value& row) const {
  if (const FieldExpr* e = expr()) return e->eval(row);
  const json::Value* m = row.get(name);
  if (!m) return std::nullopt;
  return *m;
}

// An aggregate gets no expr, so PlanField::eval looks up the row member stored under the full
// name. Functions and paths get an expr and are computed from the row.
CondField::CondField(std::string n) : PlanField(std::move(n)) {
  // Every encoded form begins "__": most names are told apart at once.
  if (name.size() < kSep.size() || name[0] != '_' || name[1] != '_') return;
  if (name.starts_with(kFuncPrefix) || name.starts_with(kJpTextPrefix) || name.starts_with(kJpObjPrefix)) {
    auto d = std::make_shared<DecodedName>();
    d->expr.emplace(FieldExpr::condition(name));
    decoded = std::move(d);
  } else if (std::optional<AggPart> agg = agg_part(name)) {
    auto d = std::make_shared<DecodedName>();
    d->agg = std::move(agg);
    decoded = std::move(d);
  }
}

ItemField::ItemField(std::string n) : PlanField(std::move(n)) {
  // Every encoded form begins "__"; any other name is a member output under
  // itself, which needs nothing decoded.
  if (name.size() < kSep.size() || name[0] != '_' || name[1] != '_') {
    simple = is_simple_field(name);
    return;
  }
  auto d = std::make_shared<DecodedName>();
  // Unlike in CondField, an aggregate also gets an expr here, of kind Absent, so eval on it gives
  // nullopt instead of reading a member.
  d->expr.emplace(name);
  d->agg = agg_part(name);
  d->out_key = field_output_key(name);
  // Peeling only cuts from the front, so the difference in length is the offset where the bare
  // name starts. An offset stays valid when the field is copied, which a view into name would not.
  d->bare_at = name.size() - peel_aliases(name).size();
  decoded = std::move(d);
}

bool ItemField::members(std::vector<std::string>& out) const {
  if (const FieldExpr* e = expr()) return e->members(out);
  out.push_back(name);
  return true;
}

// Order and duplicates are kept, so item i belongs to names[i].
std::vector<ItemField> item_fields(std::vector<std::string> names) {
  std::vector<ItemField> out;
  out.reserve(names.size());
  for (std::string& n : names) out.emplace_back(std::move(n));
  return out;
}

}  // namespace morvane::query

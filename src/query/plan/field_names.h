// Encoded expression field names.
//
// Plan steps name what they read by plain strings. When a SELECT item, a
// condition or a sort key holds an expression instead of a payload member,
// the parser encodes the expression into such a string, which is decoded
// once when the step is made (ItemField, field_expr.h) and evaluated per
// row. This file is the one place that fixes the encoding: the writers the
// parsers call and the pure readers the decoder builds on.
//
// Names are concatenations without quoting or escaping: parts are separated
// by "__" (one "_" inside SUBSTRING's start_length, the byte 0x01 after an
// alias). Consequences kept on purpose: a "__" inside a field, key or literal
// splits it; an alias ends at the first 0x01 (identifiers never hold it and
// CASE JSON escapes it).
//
// Reading never fails: a name that matches no form is a plain member name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace morvane::query {

struct PlainCase;

inline constexpr std::string_view kJpObjPrefix = "__JP_OBJ__";
inline constexpr std::string_view kJpTextPrefix = "__JP_TEXT__";
inline constexpr std::string_view kAggPrefix = "__AGG__";
inline constexpr std::string_view kFuncPrefix = "__FUNC__";
inline constexpr std::string_view kCentroidPrefix = "__ST_Centroid__";
inline constexpr std::string_view kAsGeoJsonPrefix = "__ST_AsGeoJSON__";
inline constexpr std::string_view kCasePrefix = "__CASE__";
inline constexpr std::string_view kAsPrefix = "__AS__";
inline constexpr char kAliasEnd = '\x01';
inline constexpr std::string_view kSep = "__";
// Row keys the graph executor adds for its own ordering and path-predicate
// filtering; not encoded expressions (hop placeholders: anon_hop_var).
inline constexpr std::string_view kOrderKeyName = "__order_key__";
inline constexpr std::string_view kPathPredicateKeyName = "__pp_key__";

// ---------------------------------------------------------------- writers

// field->key1->...->keyN and field->...->>keyN.
std::string jp_obj_name(std::string_view field, std::span<const std::string> keys);
std::string jp_text_name(std::string_view field, std::span<const std::string> keys);
// An aggregate: FUNC is COUNT, COUNTD (COUNT DISTINCT), SUM, AVG, MIN or MAX;
// COUNT(*) takes the argument "*".
std::string agg_name(std::string_view func, std::string_view arg);
// A one-argument scalar function of a member: "__FUNC__UPPER__nickname".
std::string func_name(std::string_view func, std::string_view field);
// NOW(), UUIDV4(): the name and one empty argument ("__FUNC__NOW__").
std::string func0_name(std::string_view func);
std::string uuidv5_name(std::string_view ns_text, std::string_view name_text);
std::string concat_name(std::string_view field, std::string_view text);
std::string replace_name(std::string_view field, std::string_view from, std::string_view to);
std::string substring_name(std::string_view field, uint64_t start, uint64_t length);
std::string date_trunc_name(std::string_view unit, std::string_view field);
std::string centroid_name(std::string_view field);
std::string as_geojson_name(std::string_view field);
// The CASE's JSON with every condition's var written empty.
std::string case_name(const PlainCase& c);
// `inner` (any form) output under `alias`.
std::string alias_name(std::string_view alias, std::string_view inner);
// Output name of a bare BM25(field, 'query') SELECT item.
std::string bm25_score_name(std::string_view field);

// ---------------------------------------------------------------- readers

// Drops every leading alias layer ("__AS__" alias 0x01); a name that begins
// "__AS__" without a 0x01 stays whole.
std::string_view peel_aliases(std::string_view name);

// The read of a member named in a plan, the name decoded once: a plain
// member, or the walk along an object path (forms 1 to 3); keys never index
// arrays. A text path gives a string (a string value's text, any other
// value's compact JSON).
class MemberPath {
 public:
  explicit MemberPath(std::string_view name);
  std::optional<json::Value> get(const json::Value& payload) const;
  // The top-level member the path starts at.
  const std::string& member() const { return keys_.front(); }

 private:
  std::vector<std::string> keys_;  // the member, then the keys inside it
  bool text_ = false;              // ->>: a value that is not a string as its JSON text
};

// The key a SELECT item is output under. An "__AS__" name without a 0x01 is
// a plain member whose name happens to begin so; it is output as written.
std::string field_output_key(std::string_view name);

// The "__AGG__" part of an aggregate name (one alias layer removed), or none.
std::optional<std::string_view> agg_inner(std::string_view name);

// An aggregate split once after "__AGG__": the function in upper case and
// the whole remainder as the argument ("*" when nothing follows).
struct AggParts {
  std::string func;
  std::string_view arg;
};
// `inner` is what agg_inner returned.
AggParts split_agg(std::string_view inner);

// A plain member name: none of "__", "->", "*", "(", ")".
bool is_simple_field(std::string_view name);

}  // namespace morvane::query

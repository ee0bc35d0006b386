/*
 * Writes and reads the text form in which expressions travel as field names: a prefix for the
 * kind, then the arguments separated by kSep. The builders escape nothing, so the readers rely on
 * argument order and on the first or last separator to recover the parts. A change to a builder
 * must be matched here in the readers and in FieldExpr::decode_func.
 */
#include "query/plan/field_names.h"

#include "query/aggregate/aggregate_kinds.h"

#include "query/plan/score_expr.h"

namespace morvane::query {

namespace {

// Adding up the sizes first lets the result be built with a single reservation.
std::string join(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Field "meta" with keys "a" and "b" gives the prefix followed by "meta__a__b". A key must not
// hold "__" itself, since MemberPath would read it back as two keys.
std::string path_name(std::string_view prefix, std::string_view field, std::span<const std::string> keys) {
  std::string out = join({prefix, field});
  for (const std::string& k : keys) {
    out.append(kSep);
    out.append(k);
  }
  return out;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string jp_obj_name(std::string_view field, std::span<const std::string> keys) {
  return path_name(kJpObjPrefix, field, keys);
}
std::string jp_text_name(std::string_view field, std::span<const std::string> keys) {
  return path_name(kJpTextPrefix, field, keys);
}
std::string agg_name(std::string_view func, std::string_view arg) { return join({kAggPrefix, func, kSep, arg}); }
std::string func_name(std::string_view func, std::string_view field) {
  return join({kFuncPrefix, func, kSep, field});
}
// The trailing separator is required: it gives decode_func the empty second part without which the
// name counts as absent.
std::string func0_name(std::string_view func) { return join({kFuncPrefix, func, kSep}); }
std::string uuidv5_name(std::string_view ns_text, std::string_view name_text) {
  return join({kFuncPrefix, "UUIDV5", kSep, ns_text, kSep, name_text});
}
std::string concat_name(std::string_view field, std::string_view text) {
  return join({kFuncPrefix, "CONCAT", kSep, field, kSep, text});
}
// Only the last argument, the replacement, may hold "__"; in the field or the searched text it
// would shift the later arguments.
std::string replace_name(std::string_view field, std::string_view from, std::string_view to) {
  return join({kFuncPrefix, "REPLACE", kSep, field, kSep, from, kSep, to});
}
std::string substring_name(std::string_view field, uint64_t start, uint64_t length) {
  // A single underscore joins the bounds into one part, so start 2 and length 3 end the name as
  // "__2_3" and decode_func can split them off from the end.
  return join({kFuncPrefix, "SUBSTRING", kSep, field, kSep, std::to_string(start), "_", std::to_string(length)});
}
std::string date_trunc_name(std::string_view unit, std::string_view field) {
  return join({kFuncPrefix, "DATE_TRUNC", kSep, unit, kSep, field});
}
std::string centroid_name(std::string_view field) { return join({kCentroidPrefix, field}); }
std::string as_geojson_name(std::string_view field) { return join({kAsGeoJsonPrefix, field}); }

// Variables are cleared before writing, so two CASEs that differ only in them get the same name.
// The copy is made only when some branch has a variable.
std::string case_name(const PlainCase& c) {
  std::string out(kCasePrefix);
  bool vars_empty = true;
  for (const auto& b : c.branches) vars_empty = vars_empty && b.first.var.empty();
  if (vars_empty) {
    c.serialize(out);
  } else {
    PlainCase plain = c;
    for (auto& b : plain.branches) b.first.var.clear();
    plain.serialize(out);
  }
  return out;
}

// Readers stop at the first kAliasEnd, so the alias must not contain that character; the inner
// name may, and may carry an alias of its own.
std::string alias_name(std::string_view alias, std::string_view inner) {
  return join({kAsPrefix, alias, std::string_view(&kAliasEnd, 1), inner});
}
std::string bm25_score_name(std::string_view field) { return join({"_bm25_", field, "_score"}); }

// ---------------------------------------------------------------- readers

std::string_view peel_aliases(std::string_view name) {
  // Removes nested layers one by one. A layer without its end mark is left in place, which also
  // ends the loop.
  while (name.starts_with(kAsPrefix)) {
    size_t end = name.find(kAliasEnd, kAsPrefix.size());
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return name;
}

namespace {

std::optional<json::Value> path_end(const json::Value* at, bool text) {
  if (at == nullptr) return std::nullopt;
  // In text mode a string is returned without added quotes and anything else is serialized: the
  // number 5 becomes the string "5". Otherwise the value keeps its JSON type.
  if (!text || at->is_string()) return *at;
  return json::Value(json::to_string(*at));
}

}  // namespace

MemberPath::MemberPath(std::string_view name) : text_(name.starts_with(kJpTextPrefix)) {
  if (!text_ && !name.starts_with(kJpObjPrefix)) {
    keys_.emplace_back(name);
    return;
  }
  std::string_view rest = name.substr(text_ ? kJpTextPrefix.size() : kJpObjPrefix.size());
  while (true) {
    size_t sep = rest.find(kSep);
    // On the last key sep is npos and substr takes all that remains, so the key is stored before
    // the loop ends and keys_ is never empty.
    keys_.emplace_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + kSep.size());
  }
}

std::optional<json::Value> MemberPath::get(const json::Value& payload) const {
  const json::Value* at = &payload;
  for (const std::string& key : keys_)
    if ((at = at->get(key)) == nullptr) return std::nullopt;
  return path_end(at, text_);
}

std::string field_output_key(std::string_view name) {
  // The outermost alias decides the key, so it is checked before the form of the expression
  // inside.
  if (name.starts_with(kAsPrefix)) {
    size_t end = name.find(kAliasEnd, kAsPrefix.size());
    if (end == std::string_view::npos) return std::string(name);
    return std::string(name.substr(kAsPrefix.size(), end - kAsPrefix.size()));
  }
  if (name.starts_with(kAggPrefix)) {
    std::string_view rest = name.substr(kAggPrefix.size());
    const std::string_view code = rest.substr(0, rest.find(kSep));
    // The key is the function's own name: COUNT(DISTINCT x) shows "count".
    const std::optional<AggKind> kind = aggregate_of_code(code, "");
    // A code that matches no aggregate is used as written, then lowercased like the others.
    std::string func(kind ? aggregate_name(*kind).word : code);
    for (char& c : func) c = ascii_lower(c);
    return func;
  }
  if (name.starts_with(kJpTextPrefix) || name.starts_with(kJpObjPrefix)) {
    // A path is shown under its last key: "meta__a__b" after the prefix gives "b".
    return std::string(name.substr(name.rfind(kSep) + kSep.size()));
  }
  if (name.starts_with(kCasePrefix)) return "case";
  if (name.starts_with(kAsGeoJsonPrefix)) return std::string(name.substr(kAsGeoJsonPrefix.size()));
  // Scalar functions and centroids also end here, so without an alias their key is the full
  // encoded name.
  return std::string(name);
}

// The view returned still starts with the aggregate prefix, and agg_part computes its offset from
// that. Only one alias layer is looked through, unlike peel_aliases, so an aggregate under two
// aliases is not found.
std::optional<std::string_view> agg_inner(std::string_view name) {
  if (name.starts_with(kAggPrefix)) return name;
  if (name.starts_with(kAsPrefix)) {
    size_t end = name.find(kAliasEnd, kAsPrefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = name.substr(end + 1);
    if (rest.starts_with(kAggPrefix)) return rest;
  }
  return std::nullopt;
}

AggParts split_agg(std::string_view inner) {
  if (inner.starts_with(kAggPrefix)) inner.remove_prefix(kAggPrefix.size());
  size_t sep = inner.find(kSep);
  AggParts out;
  out.func = std::string(inner.substr(0, sep));
  for (char& c : out.func) c = ascii_upper(c);
  // The split is at the first separator, so the argument may hold more: "sum__a__b" gives "SUM"
  // and "a__b". With no separator the argument is "*", the whole row.
  out.arg = sep == std::string_view::npos ? std::string_view("*") : inner.substr(sep + kSep.size());
  return out;
}

bool is_simple_field(std::string_view name) {
  // One pass rather than a search per mark: the chooser asks this of every
  // filtered field on every run. The marks are kSep, "->" and "*()".
  static_assert(kSep == "__", "is_simple_field looks for kSep as two '_'");
  // Single marks are allowed, so "a_b" and "a-b" are simple while "a__b", "a->b" and "f(x)" are
  // not. The i + 1 tests keep a trailing "_" or "-" from reading past the end, and an empty name
  // counts as simple.
  for (size_t i = 0; i < name.size(); ++i) {
    switch (name[i]) {
      case '*': case '(': case ')': return false;
      case '_':
        if (i + 1 < name.size() && name[i + 1] == '_') return false;  // kSep
        break;
      case '-':
        if (i + 1 < name.size() && name[i + 1] == '>') return false;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace morvane::query

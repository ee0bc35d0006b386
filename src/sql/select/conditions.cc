// The condition grammar of WHERE and HAVING (and of UPDATE and DELETE): AND
// binds tighter than OR, NOT applies to the one condition after it, and a
// parenthesised list of several conditions is one OR group.
//
// Three refusals keep a parsed condition meaning what it says:
//   - NOT and parentheses nest at most 256 levels, so no text can exhaust
//     the stack of this parser or of the walks over the result;
//   - >, <, >=, <= and BETWEEN take numbers or strings: numbers compare by
//     value and strings bytewise, and there is no order to compare a null,
//     a boolean, an array or an object by;
//   - conditions answered from an index over all nodes (spatial,
//     VECTOR_NEAR, SEARCH, BM25) stand only at the top level: the per-node
//     filter inside OR and NOT cannot evaluate them.
// JSON path parts are joined by "__" without escaping, so a part holding
// "__" (or ending in "_" before another part) is refused rather than read
// back as a different path.
#include <utility>

#include "query/aggregate/aggregate_kinds.h"
#include "query/plan/field_names.h"
#include "query/plan/score_expr.h"
#include "sql/lexer/parser.h"
#include "sql/statements/cond_expr.h"

namespace morvane::sql {

namespace {

constexpr std::string_view kFieldOps =
    "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";
constexpr size_t kMaxInList = 1000000;

bool is_one_of(std::string_view upper, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (upper == n) return true;
  return false;
}

std::string_view cond_op_text(CondOp op) {
  switch (op) {
    case CondOp::Eq: return "=";
    case CondOp::Neq: return "!=";
    case CondOp::Gt: return ">";
    case CondOp::Lt: return "<";
    case CondOp::Gte: return ">=";
    case CondOp::Lte: return "<=";
  }
  return "=";
}

// The operator a comparison token spells, if any.
std::optional<CondOp> cond_op_of(const Tok& t) {
  switch (t.kind) {
    case TokKind::Eq: return CondOp::Eq;
    case TokKind::Neq: return CondOp::Neq;
    case TokKind::Gt: return CondOp::Gt;
    case TokKind::Lt: return CondOp::Lt;
    case TokKind::Gte: return CondOp::Gte;
    case TokKind::Lte: return CondOp::Lte;
    default: return std::nullopt;
  }
}


// Meaningful only when index_served() is true for the condition: the last branch calls anything
// not listed above it BM25, so a plain Compare would get that name too.
std::string_view index_cond_name(const CondExpr& c) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CondExpr::StDWithin>) return "ST_DWithin";
        else if constexpr (std::is_same_v<T, CondExpr::StContainsPoint> || std::is_same_v<T, CondExpr::StContains>)
          return "ST_Contains";
        else if constexpr (std::is_same_v<T, CondExpr::StWithin>) return "ST_Within";
        else if constexpr (std::is_same_v<T, CondExpr::StIntersects>) return "ST_Intersects";
        else if constexpr (std::is_same_v<T, CondExpr::StDistance>) return "ST_Distance";
        else if constexpr (std::is_same_v<T, CondExpr::StLength>) return "ST_Length";
        else if constexpr (std::is_same_v<T, CondExpr::StArea>) return "ST_Area";
        else if constexpr (std::is_same_v<T, CondExpr::VectorNear>) return "VECTOR_NEAR";
        else if constexpr (std::is_same_v<T, CondExpr::Search>) return "SEARCH";
        else return "BM25";
      },
      c.v);
}

// Looks at the condition itself without descending into it. That is enough because conditions are
// built from the inside out: whatever sits in a nested OR or NOT was checked when that inner
// condition was parsed.
void refuse_nested_index_cond(const CondExpr& c) {
  if (!c.index_served()) return;
  throw SqlError::invalid_value(std::string(index_cond_name(c)) +
                                "(...) cannot be used inside OR, NOT or a parenthesised condition list; "
                                "write it as a top-level WHERE condition joined by AND");
}

// With "__" as the joint, "a_" followed by "b" gives "a___b", the same text as "a" followed by
// "_b"; refusing the trailing "_" leaves one reading. The last part has no joint after it, so it
// may end in "_".
void check_path_part(const std::string& part, bool last) {
  if (part.find("__") != std::string::npos || (!last && !part.empty() && part.back() == '_')) {
    throw SqlError::invalid_value("JSON path part \"" + part +
                                  "\" is not supported: path parts may not contain \"__\" or end in \"_\" "
                                  "before another part");
  }
}

}  // namespace

namespace {

bool orderable(const json::Value& v) { return v.is_number() || v.is_string(); }

// Throws whatever it is given, so code after a call to it runs only for values that passed
// orderable().
void refuse_unordered(const std::string& field, std::string_view op, const json::Value& value) {
  throw SqlError::invalid_value(field + " " + std::string(op) + " " + json::to_string(value) +
                                ": ordering comparisons (>, <, >=, <=, BETWEEN) need a number or a string");
}

}  // namespace

CondExpr make_compare(std::string field, CondOp op, json::Value value) {
  if (op != CondOp::Eq && op != CondOp::Neq && !orderable(value)) refuse_unordered(field, cond_op_text(op), value);
  return CondExpr::Compare{std::move(field), op, std::move(value)};
}

// One level of NOT or "(" for as long as it is open.
class CondLevel {
 public:
  explicit CondLevel(Parser& p) : p_(p) {
    // The count goes up before the test, so with 256 levels open the next one makes 257 and is
    // refused. It is lowered by hand because a destructor does not run for an object whose
    // constructor throws; otherwise the parser would stay one level too deep.
    if (++p_.cond_depth_ > kMaxConditionNesting) {
      --p_.cond_depth_;
      throw SqlError::invalid_value("condition nesting too deep (> " + std::to_string(kMaxConditionNesting) +
                                    " levels of NOT/parentheses)");
    }
  }
  ~CondLevel() { --p_.cond_depth_; }
  CondLevel(const CondLevel&) = delete;
  CondLevel& operator=(const CondLevel&) = delete;

 private:
  Parser& p_;
};

// Without OR the result is the flat list of ANDed conditions. With OR it is a list holding a
// single Or: a = 1 AND b = 2 OR c = 3 gives the groups {a, b} and {c}.
std::vector<CondExpr> Parser::parse_conditions() {
  std::vector<CondExpr> first = parse_and_group();
  if (!at_kw(Kw::Or)) return first;
  CondExpr::Or out;
  out.groups.push_back(std::move(first));
  while (at_kw(Kw::Or)) {
    skip();
    out.groups.push_back(parse_and_group());
  }
  // Runs once all groups are read, because the first one is parsed before it is known that an OR
  // follows.
  for (const std::vector<CondExpr>& group : out.groups)
    for (const CondExpr& c : group) refuse_nested_index_cond(c);
  std::vector<CondExpr> result;
  result.emplace_back(std::move(out));
  return result;
}

// Stops at the first token that is not AND and leaves it for the caller; the list holds at least
// one condition.
std::vector<CondExpr> Parser::parse_and_group() {
  std::vector<CondExpr> out;
  out.push_back(parse_condition());
  while (at_kw(Kw::And)) {
    skip();
    out.push_back(parse_condition());
  }
  return out;
}

// Chooses by the first token, then by the name and whether "(" follows it. Parentheses and NOT
// recurse, each holding a CondLevel until its branch returns, so the depth covers everything
// parsed inside.
CondExpr Parser::parse_condition() {
  if (at(TokKind::LParen)) {
    CondLevel level(*this);
    skip();
    std::vector<CondExpr> inner = parse_conditions();
    expect_rparen();
    // A single condition loses its parentheses, so (SEARCH('x')) still counts as top level. An
    // inner OR also arrives as one condition and is passed on without another wrapper.
    if (inner.size() == 1) return std::move(inner.front());
    for (const CondExpr& c : inner) refuse_nested_index_cond(c);
    // The caller needs one CondExpr, so several ANDed conditions become an Or with one group: NOT
    // (a = 1 AND b = 2) ends up as Not over Or{{a, b}}.
    CondExpr::Or out;
    out.groups.push_back(std::move(inner));
    return out;
  }
  if (at_kw(Kw::Not)) {
    CondLevel level(*this);
    skip();
    // Takes one condition, not the rest of the AND chain: NOT a = 1 AND b = 2 negates a = 1 alone.
    // The check after it also catches NOT (SEARCH('x')), whose parentheses are already gone.
    CondExpr inner = parse_condition();
    refuse_nested_index_cond(inner);
    return CondExpr::Not{query::Box<CondExpr>(std::move(inner))};
  }
  std::string name = expect_ident();
  // Tested before the name is matched against the functions, so search IS NULL asks about a field
  // called search.
  if (at_kw(Kw::Is)) {
    skip();
    bool negated = false;
    if (at_kw(Kw::Not)) {
      skip();
      negated = true;
    }
    expect_kw(Kw::Null, "NULL");
    return CondExpr::IsNull{std::move(name), negated};
  }
  const std::string upper = ascii_upper(name);
  const bool call = at(TokKind::LParen);
  if (call && query::is_aggregate_word(upper)) return parse_aggregate_compare(upper);
  // These words are functions only when "(" follows; year = 2020 stays a field comparison.
  // Function and field are folded into one derived field name, so parse_field_compare offers the
  // same operators as for a plain field.
  if (call && is_one_of(upper, {"DAY", "DOW", "YEAR", "HOUR", "MONTH", "MINUTE", "SECOND", "QUARTER"})) {
    skip();
    std::string field = expect_ident();
    expect_rparen();
    return parse_field_compare(query::func_name(upper, field));
  }
  if (call && upper == "DATE_TRUNC") {
    skip();
    const std::string unit = expect_date_trunc_unit();
    expect_comma();
    const std::string field = expect_ident();
    expect_rparen();
    return parse_field_compare(query::date_trunc_name(unit, field));
  }
  if (upper == "SEARCH") {
    expect_lparen();
    std::string text = expect_str();
    expect_rparen();
    return CondExpr::Search{std::move(text)};
  }
  if (upper == "BM25") return parse_bm25_threshold();
  if (upper == "VECTOR_NEAR") return parse_vector_near_function();
  if (is_one_of(upper, {"ST_DWITHIN", "ST_WITHIN", "ST_CONTAINS", "ST_INTERSECTS", "ST_DISTANCE", "ST_LENGTH",
                        "ST_AREA"})) {
    return parse_spatial_function(upper);
  }
  return parse_field_compare(parse_json_path_tail(std::move(name)));
}

// Enters with "(" as the current token. The call is reduced to a name and compared like a field,
// but only with the six symbol operators; BETWEEN, IN and LIKE are refused.
CondExpr Parser::parse_aggregate_compare(const std::string& upper_name) {
  std::string name = parse_aggregate_call(upper_name);
  const std::optional<CondOp> op = cond_op_of(peek());
  if (!op) fail_at(peek(), "comparison operator after aggregate function");
  skip();
  json::Value value = parse_value();
  return make_compare(std::move(name), *op, std::move(value));
}

std::vector<json::Value> Parser::parse_in_list() {
  expect_lparen();
  std::vector<json::Value> values;
  values.push_back(parse_value());
  while (at(TokKind::Comma)) {
    skip();
    values.push_back(parse_value());
  }
  if (values.size() > kMaxInList) {
    throw SqlError::invalid_value("IN list too large (> " + std::to_string(kMaxInList) + ")");
  }
  expect_rparen();
  return values;
}

// Collects the values for = ANY(...) and for the ArrayContains operator. An array bound to a
// parameter is spread into its elements in both uses; any other bound value becomes a list of one.
std::vector<json::Value> Parser::parse_any_list(bool after_any) {
  std::vector<json::Value> out;
  if (at(TokKind::Param)) {
    const json::Value& v = param_value(advance().param);
    if (v.is_array()) return v.as_array();
    out.push_back(v);
    return out;
  }
  if (at(TokKind::LBracket)) {
    skip();
    // Commas are skipped wherever they stand, so [1, 2,] gives two values and [] gives an empty
    // list.
    for (;;) {
      if (at(TokKind::Comma)) {
        skip();
      } else if (at(TokKind::RBracket)) {
        skip();
        return out;
      } else {
        out.push_back(parse_value());
      }
    }
  }
  json::Value v = parse_value();
  // Here the two uses differ: under ANY an array value stands for its elements, while for
  // ArrayContains it stays one value.
  if (after_any && v.is_array()) return std::move(v.as_array());
  out.push_back(std::move(v));
  return out;
}

CondExpr Parser::parse_field_compare(std::string field) {
  const Tok& t = peek();
  if (const std::optional<CondOp> op = cond_op_of(t)) {
    skip();
    if (*op == CondOp::Eq && at_kw(Kw::Any)) {
      skip();
      expect_lparen();
      std::vector<json::Value> values = parse_any_list(true);
      expect_rparen();
      // One value becomes a plain equality, so x = ANY([5]) yields the same condition as x = 5. An
      // empty list goes on as an In with no values.
      if (values.size() == 1) return CondExpr::Compare{std::move(field), CondOp::Eq, std::move(values.front())};
      return CondExpr::In{std::move(field), std::move(values)};
    }
    // Only = on _key fetches its parameter through key_param_value; other operators on _key take
    // the common path below.
    if (*op == CondOp::Eq && field == "_key" && at(TokKind::Param))
      return make_compare(std::move(field), *op, key_param_value(advance().param));
    json::Value value = parse_value();
    return make_compare(std::move(field), *op, std::move(value));
  }
  switch (t.kind) {
    case TokKind::ArrayContains:
      skip();
      return CondExpr::ArrayContains{std::move(field), parse_any_list(false)};
    case TokKind::Eof:
      throw SqlError::unexpected_eof("comparison operator");
    case TokKind::Kw:
      break;
    default:
      fail_at(t, kFieldOps);
  }
  switch (t.kw) {
    case Kw::Between: {
      skip();
      json::Value low = parse_value();
      if (!orderable(low)) refuse_unordered(field, "BETWEEN", low);
      // This AND belongs to BETWEEN and is consumed here, so in x BETWEEN 1 AND 5 AND y = 2 only
      // the second one reaches parse_and_group. The bounds stay in the order written and are not
      // compared with each other.
      expect_kw(Kw::And, "AND");
      json::Value high = parse_value();
      if (!orderable(high)) refuse_unordered(field, "BETWEEN", high);
      return CondExpr::Between{std::move(field), std::move(low), std::move(high)};
    }
    case Kw::In:
      skip();
      return CondExpr::In{std::move(field), parse_in_list()};
    // After a field, NOT can only begin NOT IN. Other negations put it in front, as in NOT name
    // LIKE 'a%'.
    case Kw::Not: {
      skip();
      expect_kw(Kw::In, "IN");
      CondExpr in = CondExpr::In{std::move(field), parse_in_list()};
      return CondExpr::Not{query::Box<CondExpr>(std::move(in))};
    }
    case Kw::Like:
    case Kw::ILike: {
      const bool ci = t.kw == Kw::ILike;
      skip();
      return CondExpr::Like{std::move(field), expect_str(), ci};
    }
    // parse_condition handles IS itself after a bare name, so from there this case serves JSON
    // paths and the date functions.
    case Kw::Is: {
      skip();
      bool negated = false;
      if (at_kw(Kw::Not)) {
        skip();
        negated = true;
      }
      expect_kw(Kw::Null, "NULL");
      return CondExpr::IsNull{std::move(field), negated};
    }
    default:
      fail_at(t, kFieldOps);
  }
}

// ILIKE is a keyword token, not a symbol, hence its test in the default branch. fail_at must not
// return, or op would be used unset. The operator is consumed only once it is recognised.
query::CmpOp Parser::parse_cmp_op() {
  query::CmpOp op;
  switch (peek().kind) {
    case TokKind::Eq: op = query::CmpOp::Eq; break;
    case TokKind::Neq: op = query::CmpOp::Neq; break;
    case TokKind::Lt: op = query::CmpOp::Lt; break;
    case TokKind::Gt: op = query::CmpOp::Gt; break;
    case TokKind::Lte: op = query::CmpOp::Lte; break;
    case TokKind::Gte: op = query::CmpOp::Gte; break;
    default:
      if (at_kw(Kw::ILike)) {
        op = query::CmpOp::ILike;
        break;
      }
      fail_at(peek(), "comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)");
  }
  skip();
  return op;
}

// Folds a path into one field name. A plain field returns before any check, so "a__b" is accepted
// alone and refused only when an arrow follows.
std::string Parser::parse_json_path_tail(std::string field) {
  if (!at(TokKind::Arrow) && !at(TokKind::LongArrow)) return field;
  std::vector<std::string> keys;
  bool text = false;
  while (at(TokKind::Arrow) || at(TokKind::LongArrow)) {
    text = at(TokKind::LongArrow);
    skip();
    keys.push_back(read_path_key());
    // LongArrow ends the path and selects the text form; an arrow after it is left unread.
    if (text) break;
  }
  // The loop has read at least one key, so the field has a part after it and may not end in "_".
  check_path_part(field, keys.empty());
  for (size_t i = 0; i < keys.size(); ++i) check_path_part(keys[i], i + 1 == keys.size());
  return text ? query::jp_text_name(field, keys) : query::jp_obj_name(field, keys);
}

// A keyword used as a key gives its lower-case canonical text whatever case was typed, while names
// and strings keep their spelling.
std::string Parser::read_path_key() {
  const Tok& t = peek();
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Str: {
      std::string out = t.text;
      skip();
      return out;
    }
    case TokKind::Kw: {
      std::string out(kw_to_str(t.kw));
      skip();
      return out;
    }
    default:
      return std::string();
  }
}

}  // namespace morvane::sql

// The grammar of the statements that change nodes and edges: INSERT INTO,
// UPDATE, DELETE FROM, the edge forms INSERT/DELETE (…)-[:t]->(…) and
// MATCH … INSERT. Compilation is textual only: rows become payload texts and
// slugs, the row selections become plans; defaults, schema checks and the
// writes are the executor's.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/float_narrow.h"
#include "common/seahash.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"
#include "sql/statements/compiled_mutation.h"
#include "sql/statements/cond_expr.h"
#include "sql/statements/data_grammar.h"

namespace morvane::sql {

namespace {

constexpr size_t kMaxInsertRows = 1000000;

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A non-empty array of numbers, as 32-bit floats.
std::optional<std::vector<float>> numeric_array(const json::Value& v) {
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    if (!item.is_number()) return std::nullopt;
    out.push_back(narrow_to_f32(item.number()));
  }
  return out;
}

// A string that looks like a JSON array or object is stored as what it holds.
void unwrap_json_text(json::Value& v) {
  if (!v.is_string()) return;
  std::string_view t = trim_ascii(v.as_string());
  if (t.empty()) return;
  if (!((t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}'))) return;
  try {
    json::Value parsed = json::parse(t);
    v = std::move(parsed);
  } catch (const JsonError&) {
    // Not JSON after all: the text stays as written.
  }
}

std::string payload_text(const json::Value& payload) {
  try {
    return json::to_string(payload);
  } catch (const Error& e) {
    throw SqlError::invalid_value(e.what());
  }
}

// Writes the rows of one INSERT. The members' order and written keys are
// worked out once from the field list: the automatic "_collection" and "_id",
// then the fields, a later entry of a name replacing an earlier one, in key
// order. Each row is then written straight to the compact text that an
// object of those members gives.
class RowCompiler {
 public:
  RowCompiler(std::string_view collection, const std::vector<std::string>& fields)
      : collection_(collection), fields_(fields) {
    for (size_t i = 0; i < fields.size() && key_at_ == kNone; ++i)
      if (fields[i] == "_key") key_at_ = i;
    json::write_string(collection_text_, collection);
    std::vector<std::pair<std::string_view, size_t>> named = {{"_collection", kAutoCollection}, {"_id", kAutoId}};
    for (size_t i = 0; i < fields.size(); ++i) named.emplace_back(fields[i], i);
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, source] : named) {
      if (members_.empty() || members_.back().name != name) {
        Member m{name, {}, {}};
        json::write_string(m.key, name);
        m.key.push_back(':');
        members_.push_back(std::move(m));
      }
      members_.back().sources.push_back(source);
    }
  }

  InsertRow compile(std::vector<json::Value> values) const {
    if (fields_.size() != values.size()) throw SqlError::field_count_mismatch(fields_.size(), values.size());
    InsertRow row;
    if (key_at_ != kNone) {
      const json::Value& key = values[key_at_];
      if (!key.is_string()) throw SqlError::invalid_value("_key must be a string, got " + json::to_string(key));
      row.slug.reserve(collection_.size() + 1 + key.as_string().size());
      row.slug.append(collection_).append("/").append(key.as_string());
    }
    // A numeric array is a vector, not a member: the entry it would replace
    // stays.
    std::vector<bool> is_vector(values.size(), false);
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto vec = numeric_array(values[i])) {
        row.vectors.emplace_back(fields_[i], std::move(*vec));
        is_vector[i] = true;
      } else {
        unwrap_json_text(values[i]);
      }
    }
    std::string& out = row.payload_json;
    out.push_back('{');
    bool first = true;
    try {
      for (const Member& m : members_) {
        // The last entry of the name that gives a value.
        size_t k = m.sources.size();
        for (; k > 0; --k) {
          const size_t source = m.sources[k - 1];
          if (source == kAutoCollection || (source == kAutoId && !row.slug.empty()) ||
              (source < values.size() && !is_vector[source])) {
            break;
          }
        }
        if (k == 0) continue;
        if (!first) out.push_back(',');
        first = false;
        out.append(m.key);
        const size_t source = m.sources[k - 1];
        if (source == kAutoCollection) {
          out.append(collection_text_);
        } else if (source == kAutoId) {
          json::write_string(out, row.slug);
        } else {
          json::write(out, values[source]);
        }
      }
    } catch (const Error& e) {
      throw SqlError::invalid_value(e.what());
    }
    out.push_back('}');
    return row;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kAutoCollection = static_cast<size_t>(-2);
  static constexpr size_t kAutoId = static_cast<size_t>(-3);
  struct Member {
    std::string_view name;
    std::string key;              // the written key and its colon
    std::vector<size_t> sources;  // the entries of this name, in order
  };
  std::string_view collection_;
  const std::vector<std::string>& fields_;
  size_t key_at_ = kNone;
  std::string collection_text_;
  std::vector<Member> members_;
};

}  // namespace

uint64_t collection_id(std::string_view name) { return seahash(name.data(), name.size()); }

InsertRow compile_insert_row(std::string_view collection, const std::vector<std::string>& fields,
                             std::vector<json::Value> values) {
  return RowCompiler(collection, fields).compile(std::move(values));
}

std::vector<query::Step> compile_delete(const std::optional<std::string>& source, std::vector<CondExpr> conditions) {
  std::vector<query::Step> steps;
  steps.reserve(conditions.size() + 2);
  put_vector_near_last(conditions);
  if (source) {
    push_collection_source(steps, *source, conditions);
  } else {
    steps.emplace_back(query::Step::All{});
  }
  for (auto& c : conditions) steps.push_back(compile_cond(std::move(c)));
  refuse_unrunnable(steps);
  return steps;
}

CompiledMutation compile_update(const std::optional<std::string>& source,
                                std::vector<std::pair<std::string, json::Value>> assignments,
                                std::vector<CondExpr> conditions) {
  CompiledMutation::Update out;
  out.steps = compile_delete(source, std::move(conditions));
  out.from_text.reserve(assignments.size());
  for (auto& [field, value] : assignments) {
    const bool text = value.is_string();
    unwrap_json_text(value);
    out.from_text.push_back(text && !value.is_string());
  }
  out.assignments = std::move(assignments);
  return CompiledMutation{std::move(out)};
}

CompiledMutation Parser::parse_insert_node() {
  expect_kw(Kw::Into, "INTO");
  const std::string collection = expect_ident();
  expect_lparen();
  std::vector<std::string> fields;
  fields.push_back(expect_ident());
  while (at(TokKind::Comma)) {
    skip();
    fields.push_back(expect_ident());
  }
  expect_rparen();
  expect_kw(Kw::Values, "VALUES");
  const RowCompiler compiler(collection, fields);
  std::vector<InsertRow> rows;
  for (;;) {
    expect_lparen();
    std::vector<json::Value> values;
    values.reserve(fields.size());
    values.push_back(parse_value());
    while (at(TokKind::Comma)) {
      skip();
      values.push_back(parse_value());
    }
    expect_rparen();
    rows.push_back(compiler.compile(std::move(values)));
    if (rows.size() > kMaxInsertRows) {
      throw SqlError::invalid_value("INSERT has too many rows (> " + std::to_string(kMaxInsertRows) + ")");
    }
    if (!at(TokKind::Comma)) break;
    skip();
  }
  if (rows.size() == 1) {
    InsertRow& r = rows.front();
    return CompiledMutation{CompiledMutation::InsertOne{collection, std::move(r.slug), std::move(r.payload_json),
                                                        std::move(r.vectors)}};
  }
  return CompiledMutation{CompiledMutation::InsertMany{collection, std::move(rows)}};
}

std::string Parser::parse_slug_in_parens() {
  expect_lparen();
  std::string slug = expect_str();
  expect_pattern_rparen();
  return slug;
}

std::optional<std::string> Parser::parse_edge_meta(bool eof_is_brace) {
  if (!at(TokKind::LBrace)) return std::nullopt;
  skip();
  json::Object meta;
  for (;;) {
    if (at(TokKind::RBrace)) {
      skip();
      break;
    }
    if (eof_is_brace && at_eof()) throw SqlError::unexpected_eof("}");
    std::string key = expect_ident();
    expect_colon();
    json::Value value = parse_value();
    meta.set(std::move(key), std::move(value));
    if (at(TokKind::Comma)) skip();
  }
  if (meta.empty()) return std::nullopt;
  return payload_text(json::Value(std::move(meta)));
}

template <typename Edge, typename Inside>
std::vector<Edge> Parser::parse_edge_list(Inside&& inside) {
  std::vector<Edge> out;
  for (;;) {
    Edge e;
    e.from = parse_slug_in_parens();
    expect_tok(TokKind::Dash, "-");
    expect_lbracket();
    expect_colon();
    e.edge_type = expect_ident();
    inside(e);
    expect_pattern_rbracket();
    expect_tok(TokKind::Arrow, "->");
    e.to = parse_slug_in_parens();
    out.push_back(std::move(e));
    if (!at(TokKind::Comma)) break;
    skip();
  }
  return out;
}

std::vector<EdgeInsert> Parser::parse_insert_edge() {
  return parse_edge_list<EdgeInsert>([&](EdgeInsert& e) { e.meta_json = parse_edge_meta(true); });
}

std::vector<EdgeDelete> Parser::parse_delete_edge() {
  return parse_edge_list<EdgeDelete>([](EdgeDelete&) {});
}

CompiledMutation Parser::parse_update() {
  expect_kw(Kw::Update, "UPDATE");
  // ALL updates every node, as DELETE FROM ALL deletes every node; a
  // collection named "all" is written as a quoted name.
  std::optional<std::string> collection;
  if (at_kw(Kw::All)) {
    skip();
  } else {
    collection = expect_ident();
  }
  expect_kw(Kw::Set, "SET");
  std::vector<std::pair<std::string, json::Value>> assignments;
  for (;;) {
    std::string field = expect_ident();
    expect_tok(TokKind::Eq, "=");
    json::Value value = parse_value();
    assignments.emplace_back(std::move(field), std::move(value));
    if (!at(TokKind::Comma)) break;
    skip();
  }
  std::vector<CondExpr> conditions;
  if (at_kw(Kw::Where)) {
    skip();
    conditions = parse_conditions();
  }
  return compile_update(collection, std::move(assignments), std::move(conditions));
}

std::vector<query::Step> Parser::parse_delete_node() {
  expect_kw(Kw::From, "FROM");
  std::optional<std::string> source = parse_source();
  std::vector<CondExpr> conditions;
  if (at_kw(Kw::Where)) {
    skip();
    conditions = parse_conditions();
  }
  return compile_delete(source, std::move(conditions));
}

namespace {

query::CmpOp graph_op(CondOp op) {
  switch (op) {
    case CondOp::Eq: return query::CmpOp::Eq;
    case CondOp::Neq: return query::CmpOp::Neq;
    case CondOp::Gt: return query::CmpOp::Gt;
    case CondOp::Lt: return query::CmpOp::Lt;
    case CondOp::Gte: return query::CmpOp::Gte;
    case CondOp::Lte: return query::CmpOp::Lte;
  }
  return query::CmpOp::Eq;
}

}  // namespace

CompiledMutation Parser::parse_match_insert() {
  expect_kw(Kw::Match, "MATCH");
  MatchNode source = parse_match_node();
  // The source is a variable, as in a graph select: (p) every node, (p:people)
  // the members of a collection. A slug names no variable for the WHERE
  // and the INSERT to name.
  if (!source.var || source.slug)
    throw SqlError::unexpected_token(source.var ? "slug '" + *source.var + "'" : "unnamed node",
                                     "named node like (p:people) in MATCH source");
  const std::string& var = *source.var;
  std::vector<MatchCond> conds;
  if (at_kw(Kw::Where)) {
    skip();
    conds = parse_match_conditions();
  }
  for (const MatchCond& c : conds)
    check_name_bound(c.var, NameScope{var}, "WHERE");
  expect_kw(Kw::Insert, "INSERT");
  // The edge leaves the matched node, so the INSERT names its variable.
  const MatchNode from = parse_match_node();
  if (from.var != source.var || from.slug || from.collection || !from.props.empty())
    throw SqlError::invalid_value("INSERT after MATCH links from the matched node: write (" + var + ")");
  if (!at(TokKind::Dash)) fail_at(peek(), "-");
  skip();
  expect_lbracket();
  if (at(TokKind::Colon)) skip();
  CompiledMutation::MatchInsert out;
  out.edge_type = expect_ident();
  out.meta_json = parse_edge_meta(false);
  expect_pattern_rbracket();
  if (!at(TokKind::Arrow)) fail_here("->");
  skip();
  MatchNode target = parse_match_node();

  constexpr std::string_view kNamedTarget = "named target like (classroom/C) or (:label {_key: val})";
  if (target.var && target.var->find('/') != std::string::npos) {
    out.to = *target.var;
  } else if (target.collection) {
    // Linking to "<label>/" would make every matched node point at a node
    // that no row names.
    const json::Value* key = nullptr;
    for (const auto& [name, value] : target.props) {
      if (name == "_key") {
        key = &value;
        break;
      }
    }
    if (!key || !key->is_string()) {
      throw SqlError::unexpected_token("label '" + *target.collection + "' without a string _key", kNamedTarget);
    }
    out.to = *target.collection + "/" + key->as_string();
  } else if (target.var) {
    throw SqlError::unexpected_token("variable '" + *target.var + "' without label or slug", kNamedTarget);
  } else {
    throw SqlError::unexpected_token("unnamed node", "named target like (classroom/C)");
  }

  if (source.collection)
    out.steps.emplace_back(query::Step::Collection{collection_id(*source.collection)});
  else
    out.steps.emplace_back(query::Step::All{});
  // The node's property map and the conditions test the node as the same
  // pattern's SELECT … FROM MATCH does, so a preview with that SELECT shows
  // exactly the nodes linked: a missing field fails every operator.
  const auto where = [&](std::string field, query::CmpOp op, json::Value value) {
    out.where.push_back(query::DestWhere{var, std::move(field), op, query::WhereValue{query::WhereValue::Lit{std::move(value)}}});
  };
  for (auto& [name, value] : source.props) where(std::move(name), query::CmpOp::Eq, std::move(value));
  for (auto& c : conds) {
    // An ordering against a literal that orders nothing is refused, as in
    // the other write statements' conditions, rather than linking nothing.
    make_compare(c.field, c.op, c.value);
    where(std::move(c.field), graph_op(c.op), std::move(c.value));
  }
  return CompiledMutation{std::move(out)};
}

}  // namespace morvane::sql

// The entry of read statements and the plain SELECT grammar.
//
// A read statement must be complete and alone: once its clauses are read only
// the end may follow. A misspelt clause ("WERE x = 1") or a clause out of
// order would otherwise be passed over, and the statement would return rows
// the text did not ask for.
#include <algorithm>
#include <cmath>
#include <utility>

#include "common/seahash.h"
#include "common/variant_index.h"
#include "query/plan/field_names.h"
#include "query/select/execute.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/mistakes.h"
#include "sql/lexer/parser.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql {

namespace {

std::optional<query::VecMetric> vec_metric_of(TokKind k) {
  switch (k) {
    case TokKind::VecCosineOp: return query::VecMetric::Cosine;
    case TokKind::VecL2Op: return query::VecMetric::L2;
    case TokKind::VecDotOp: return query::VecMetric::Dot;
    case TokKind::VecL1Op: return query::VecMetric::L1;
    default: return std::nullopt;
  }
}

void check_nesting(const std::vector<Tok>& tokens) {
  size_t depth = 0;
  for (const Tok& t : tokens) {
    if (t.kind == TokKind::LParen || t.kind == TokKind::LBracket) {
      if (++depth > kMaxQueryNesting) {
        throw SqlError::invalid_value("query nesting too deep (> " + std::to_string(kMaxQueryNesting) +
                                      " levels of parentheses/brackets)");
      }
    } else if ((t.kind == TokKind::RParen || t.kind == TokKind::RBracket) && depth > 0) {
      --depth;
    }
  }
}

// The SELECT-list name checked against GROUP BY: an aliased item's
// expression part.
std::string_view grouped_name(std::string_view entry) {
  if (entry.starts_with(query::kAsPrefix)) {
    const size_t end = entry.find(query::kAliasEnd, query::kAsPrefix.size());
    if (end != std::string_view::npos) return entry.substr(end + 1);
  }
  return entry;
}

void add_score_item(SelectStmt& stmt, FieldOrBm25&& item) {
  if (auto* b = std::get_if<FieldOrBm25::Bm25>(&item.v)) {
    std::string alias = query::bm25_score_name(b->field);
    stmt.score_items.emplace_back(query::ScoreExpr::Bm25{std::move(b->field), std::move(b->query)},
                                  std::move(alias));
  } else if (auto* s = std::get_if<FieldOrBm25::Score>(&item.v)) {
    stmt.score_items.emplace_back(std::move(s->expr), std::move(s->alias));
  }
}

}  // namespace

std::optional<std::string> Parser::parse_source() {
  if (at(TokKind::Ident)) return advance().text;
  if (at_kw(Kw::All)) {
    skip();
    return std::nullopt;
  }
  fail_here("collection name or ALL");
}

bool Parser::parse_sort_dir() {
  if (at_kw(Kw::Asc)) {
    skip();
    return true;
  }
  if (at_kw(Kw::Desc)) {
    skip();
    return false;
  }
  return true;
}

namespace {

bool is_aggregate_keyword(const Tok& t) {
  return t.kind == TokKind::Kw && query::is_aggregate_word(kw_to_str(t.kw));
}

// An aggregate's output key ("count", "sum", ...) as an ORDER BY key names it.
bool is_aggregate_name(std::string_view name) { return query::is_aggregate_word(name); }

bool is_arithmetic(const Tok& t) {
  return t.kind == TokKind::Plus || t.kind == TokKind::Dash || t.kind == TokKind::Star || t.kind == TokKind::Slash;
}

// `what` names the key that is a score expression, when it has a name.
std::string score_only_key(std::string_view what) {
  if (what.empty()) return "a score expression must be the only ORDER BY key";
  return "ORDER BY " + std::string(what) + " is a score expression, which must be the only sort key";
}

// The SELECT item a column number names (1 for the first): a field item by
// its expression (what the sort reads, an alias peeled off), a score item by
// a copy of its expression.
std::variant<std::string, query::ScoreExpr> numbered_item(const SelectStmt& stmt, double n) {
  const std::string shown = display_number(n);
  if (stmt.items.empty()) {
    throw SqlError::invalid_value("ORDER BY " + shown + " names a column of the SELECT list, which * does not number");
  }
  const SelectStmt::ItemAt item = stmt.items[order_column_index(n, stmt.items.size())];
  if (item.score) return stmt.score_items[item.at].first;
  return std::string(query::peel_aliases(stmt.fields[item.at]));
}

// Grouped rows hold the SELECT items only, so a sort key that names none of
// them would leave the groups in the order they formed while the statement
// reads as sorted. Such a key is refused, as the other select forms refuse
// it: a field that is not grouped, and a grouped field or an aggregate's key
// that the items do not return.
void refuse_group_order_without_column(const SelectStmt& stmt) {
  if (stmt.group_by.empty() || !stmt.order_by || stmt.items.empty()) return;
  const auto* fields = std::get_if<OrderKey::Fields>(&stmt.order_by->v);
  if (!fields) return;
  for (const auto& field_key : fields->keys) {
    const std::string& key = field_key.first;
    const bool column = std::any_of(stmt.fields.begin(), stmt.fields.end(), [&key](const std::string& item) {
      return query::peel_aliases(item) == key || query::field_output_key(item) == key;
    });
    if (column) continue;
    const bool grouped = std::find(stmt.group_by.begin(), stmt.group_by.end(), key) != stmt.group_by.end();
    if (!grouped && !key.starts_with("__") && !is_aggregate_name(key)) throw SqlError::group_by_violation(key);
    std::string shown;
    for (const std::string& item : stmt.fields) shown += (shown.empty() ? "" : ", ") + query::field_output_key(item);
    throw SqlError::invalid_value("ORDER BY " + key + " names no column of the grouped rows, which are " + shown +
                                  "; return it as an item to sort by it");
  }
}

}  // namespace

size_t order_column_index(double n, size_t columns) {
  if (!(n >= 1 && n <= static_cast<double>(columns) && n == std::floor(n))) {
    throw SqlError::invalid_value("ORDER BY column " + display_number(n) + " is not in the SELECT list (columns 1 to " +
                                  std::to_string(columns) + ")");
  }
  return static_cast<size_t>(n) - 1;
}

OrderKey Parser::parse_order_by(const SelectStmt& stmt) {
  if (at(TokKind::Ident) && pos + 1 < tokens.size()) {
    if (const std::optional<query::VecMetric> metric = vec_metric_of(tokens[pos + 1].kind)) {
      std::string field = advance().text;
      skip();
      // The vector of a parameter stays late: a kept parse serves every
      // vector, as a nearest-neighbour search is run with a new one each time.
      uint64_t param = 0;
      std::vector<float> query = parse_f32_array_or_late_param(param);
      return OrderKey{OrderKey::Vector{std::move(field), std::move(query), *metric, param}};
    }
  }
  // The first key: a column number (a number standing alone names the
  // SELECT item at that place, as in SQL), an aggregate's output key
  // ("count", "sum", ... are keywords), a field, or a score expression.
  // Every key sorts ascending unless DESC is written.
  std::variant<std::string, query::ScoreExpr> first;
  std::string first_text;
  const bool numbered = at(TokKind::Num) && pos + 1 < tokens.size() && !is_arithmetic(tokens[pos + 1]);
  if (numbered) {
    const double n = advance().num;
    first = numbered_item(stmt, n);
    first_text = "column " + display_number(n);
  } else if (is_aggregate_keyword(peek()) && !(pos + 1 < tokens.size() && tokens[pos + 1].kind == TokKind::LParen)) {
    first = expect_ident();
  } else {
    query::ScoreExpr expr = parse_score_expr();
    if (auto* f = std::get_if<query::ScoreExpr::Field>(&expr.v)) {
      first = std::move(f->name);
    } else {
      first = std::move(expr);
    }
  }
  const bool ascending = parse_sort_dir();
  if (auto* expr = std::get_if<query::ScoreExpr>(&first)) {
    if (at(TokKind::Comma)) throw SqlError::invalid_value(score_only_key(first_text));
    return OrderKey{OrderKey::Score{std::move(*expr), ascending}};
  }
  OrderKey::Fields out;
  out.keys.emplace_back(std::move(std::get<std::string>(first)), ascending);
  while (at(TokKind::Comma)) {
    skip();
    std::string name;
    if (at(TokKind::Num)) {
      const double n = advance().num;
      auto item = numbered_item(stmt, n);
      if (!std::holds_alternative<std::string>(item)) {
        throw SqlError::invalid_value(score_only_key("column " + display_number(n)));
      }
      name = std::move(std::get<std::string>(item));
    } else {
      name = parse_json_path_tail(expect_ident());
    }
    out.keys.emplace_back(std::move(name), parse_sort_dir());
  }
  // A score item's alias in a list of keys would be looked up in the
  // payloads, where no row has it.
  if (out.keys.size() > 1) {
    for (const auto& [name, asc] : out.keys)
      for (const auto& [expr, alias] : stmt.score_items)
        if (alias == name) throw SqlError::invalid_value(score_only_key(name));
  }
  return OrderKey{std::move(out)};
}

SelectStmt Parser::parse_plain_select() {
  SelectStmt stmt;
  expect_kw(Kw::Select, "SELECT");
  if (at_kw(Kw::Distinct)) {
    skip();
    stmt.distinct = true;
  }
  if (at(TokKind::Star)) {
    skip();
    while (at(TokKind::Comma)) {
      skip();
      FieldOrBm25 item = parse_field_or_bm25();
      if (std::holds_alternative<FieldOrBm25::Field>(item.v)) {
        throw SqlError::invalid_value("cannot mix * with plain fields; use score functions with AS alias after *");
      }
      add_score_item(stmt, std::move(item));
    }
  } else {
    for (;;) {
      FieldOrBm25 item = parse_field_or_bm25();
      if (auto* f = std::get_if<FieldOrBm25::Field>(&item.v)) {
        stmt.items.push_back({false, stmt.fields.size()});
        stmt.fields.push_back(std::move(f->name));
      } else {
        stmt.items.push_back({true, stmt.score_items.size()});
        add_score_item(stmt, std::move(item));
      }
      if (!at(TokKind::Comma)) break;
      skip();
    }
  }
  expect_kw(Kw::From, "FROM");
  stmt.source = parse_source();
  if (at_kw(Kw::Where)) {
    skip();
    stmt.conditions = parse_conditions();
  }
  if (at_kw(Kw::Group)) {
    skip();
    expect_kw(Kw::By, "BY");
    stmt.group_by.push_back(expect_ident());
    while (at(TokKind::Comma)) {
      skip();
      stmt.group_by.push_back(expect_ident());
    }
    for (const std::string& entry : stmt.fields) {
      const std::string_view name = grouped_name(entry);
      if (name.starts_with("__")) continue;
      bool grouped = false;
      for (const std::string& g : stmt.group_by) grouped = grouped || g == name;
      if (!grouped) throw SqlError::group_by_violation(std::string(name));
    }
  }
  if (at_kw(Kw::Having)) {
    skip();
    stmt.having = parse_conditions();
    // Without GROUP BY only the one row of a whole-result aggregate can be
    // filtered; plain rows would come back unfiltered.
    if (stmt.group_by.empty()) {
      bool aggregate = false;
      for (const std::string& f : stmt.fields) aggregate = aggregate || query::agg_inner(f).has_value();
      if (!aggregate) {
        throw SqlError::invalid_value("HAVING requires GROUP BY or an aggregate in the SELECT list");
      }
    }
  }
  if (at_kw(Kw::Order)) {
    skip();
    expect_kw(Kw::By, "BY");
    stmt.order_by = parse_order_by(stmt);
    refuse_group_order_without_column(stmt);
  }
  while (at_kw(Kw::Limit) || at_kw(Kw::Offset)) {
    const bool limit = at_kw(Kw::Limit);
    skip();
    const uint64_t n = expect_usize();
    (limit ? stmt.limit : stmt.offset) = n;
  }
  return stmt;
}

ReadForm detect_read_form(const std::vector<Tok>& tokens) {
  size_t from = 0;
  while (from < tokens.size() && !tokens[from].is_kw(Kw::From)) ++from;
  // Commas at the top level after FROM separate sources. Commas inside
  // (...), [...] and {...} belong to a pattern; UNION starts another
  // statement and WITH an output list, whose commas separate items.
  size_t depth = 0;
  for (size_t i = from + 1; i < tokens.size(); ++i) {
    const Tok& t = tokens[i];
    switch (t.kind) {
      case TokKind::LParen:
      case TokKind::LBracket:
      case TokKind::LBrace:
        ++depth;
        continue;
      case TokKind::RParen:
      case TokKind::RBracket:
      case TokKind::RBrace:
        if (depth > 0) --depth;
        continue;
      default:
        break;
    }
    if (depth > 0) continue;
    if (t.kind == TokKind::Comma) return ReadForm::MultiFrom;
    if (t.kind == TokKind::Kw && (t.kw == Kw::Where || t.kw == Kw::Order || t.kw == Kw::Limit ||
                                  t.kw == Kw::Group || t.kw == Kw::Union || t.kw == Kw::With)) {
      break;
    }
  }
  bool graph = false;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!tokens[i].is_kw(Kw::From) || !tokens[i + 1].is_kw(Kw::Match)) continue;
    graph = true;
    const Tok& next = tokens[i + 2 < tokens.size() ? i + 2 : i + 1];
    if (next.kind == TokKind::Ident && ascii_iequals(next.text, "SHORTEST")) return ReadForm::Shortest;
  }
  return graph ? ReadForm::Match : ReadForm::Plain;
}

void refuse_unrunnable(std::span<const query::Step> steps) {
  if (auto why = query::plan_refusal(steps)) throw SqlError::invalid_value(std::move(*why));
}

namespace {

// Turns the parameter of a `_key = $n` late when the plan holds its key in
// two places a run can refill: its one `_key` filter, and the lookup of the
// key's slug that the filter put first. Only a parameter used nowhere else,
// a string (another kind compiles to a scan), in a plan of no nested steps
// (where a key could hide inside OR, NOT or HAVING) and of one `_key`
// filter (a literal one beside it could be the lookup's).
void late_key(MatchOrAgg::Plan& plan, const Parser& p, uint64_t& late_params) {
  size_t n = 0;
  for (size_t i = 0; i < p.param_uses.size() && i < 64; ++i)
    if (p.param_uses[i] == Parser::kKey && p.params[i].is_string()) {
      n = i + 1;
      break;
    }
  if (n == 0) return;
  const std::vector<query::Step>& steps = plan.steps;
  std::optional<size_t> at;
  for (size_t k = 0; k < steps.size(); ++k) {
    if (steps[k].has_nested()) return;
    const auto* eq = steps[k].get_if<query::Step::WhereEq>();
    if (!eq || eq->field != "_key") continue;
    if (at || eq->value != p.params[n - 1]) return;
    at = k;
  }
  if (!at) return;
  bool source = false;
  if (const auto* one = steps.front().get_if<query::Step::One>()) {
    const auto* in = steps.size() > 1 ? steps[1].get_if<query::Step::WhereEq>() : nullptr;
    if (!in || in->field != "_collection" || !in->value.is_string() ||
        one->id != key_slug_id(in->value.as_string(), p.params[n - 1].as_string()))
      return;
    source = true;
  }
  plan.late_key_param = n;
  plan.late_key_step = *at;
  plan.late_key_source = source;
  late_params |= uint64_t{1} << (n - 1);
}

void refuse_leftover(const Parser& p) {
  if (!p.at_eof()) fail_at(p.peek(), "end of query");
}

// One MATCH select, or several joined by UNION (never UNION ALL: the arm
// after UNION must start with SELECT).
MatchOrAgg parse_match_selects(std::vector<Tok> tokens, std::vector<json::Value> params, uint64_t* late_params) {
  Parser p(std::move(tokens), std::move(params));
  std::vector<query::MatchAggStmt> arms;
  parse_explained(p, Entry::Query, [&] {
    arms.push_back(p.parse_select_from_match());
    while (p.at_kw(Kw::Union)) {
      p.skip();
      arms.push_back(p.parse_select_from_match());
    }
    refuse_leftover(p);
  });
  if (late_params) {
    // Only a parameter used nowhere else: one folded anywhere keys the parse
    // by its value.
    for (size_t i = 0; i < p.param_uses.size() && i < 64; ++i)
      if (p.param_uses[i] == Parser::kLate) *late_params |= uint64_t{1} << i;
  }
  for (const query::MatchAggStmt& arm : arms) check_select_names(arm);
  if (arms.size() == 1) return MatchOrAgg{MatchOrAgg::MatchAgg{std::move(arms.front())}};
  // Rows are objects keyed by column name, so arms naming their columns
  // apart would give rows of different shapes where one column is meant.
  const auto columns = [](const query::MatchAggStmt& arm) {
    std::string out;
    for (const auto& [item, name] : arm.returns) out += (out.empty() ? "" : ", ") + name;
    return out;
  };
  const auto same_names = [](const query::MatchAggStmt& a, const query::MatchAggStmt& b) {
    return std::equal(a.returns.begin(), a.returns.end(), b.returns.begin(), b.returns.end(),
                      [](const auto& x, const auto& y) { return x.second == y.second; });
  };
  for (size_t i = 1; i < arms.size(); ++i)
    if (!same_names(arms[i], arms[0]))
      throw SqlError::invalid_value("every arm of a UNION returns the same columns: the first returns " +
                                    columns(arms[0]) + ", arm " + std::to_string(i + 1) + " returns " +
                                    columns(arms[i]) + "; name them alike with AS");
  query::MatchAggStmt& last = arms.back();
  if (last.order_score) throw SqlError::invalid_value("a UNION sorts by one of its columns, not a score expression");
  std::optional<query::OrderKey> order_by = std::exchange(last.order_by, std::nullopt);
  if (order_by && order_by->first.find('.') != std::string::npos) {
    // var.field names the column of the item that returns it.
    const std::string& key = order_by->first;
    const auto it = std::find_if(last.returns.begin(), last.returns.end(), [&](const auto& r) {
      const auto* f = std::get_if<query::MatchAggReturn::Field>(&r.first.v);
      return r.second == key || (f && f->var + "." + f->field == key);
    });
    if (it == last.returns.end()) {
      throw SqlError::invalid_value("ORDER BY " + key + " names no column of the UNION");
    }
    order_by->first = it->second;
  }
  std::optional<size_t> limit = std::exchange(last.limit, std::nullopt);
  return MatchOrAgg{MatchOrAgg::MatchAggUnion{std::move(arms), std::move(order_by), limit}};
}

}  // namespace

MatchOrAgg parse_match_or_agg_inner(std::string_view sql, std::vector<json::Value> params) {
  return parse_match_or_agg_tokens(tokenize(sql), std::move(params));
}

MatchOrAgg parse_match_or_agg_tokens(std::vector<Tok> tokens, std::vector<json::Value> params, uint64_t* late_params) {
  if (late_params) *late_params = 0;
  check_nesting(tokens);
  if (tokens.front().is_kw(Kw::Match)) {
    throw SqlError::unexpected_token("bare MATCH statement — write it as `SELECT ... FROM MATCH (...)`",
                                     "SELECT ... FROM MATCH (...)");
  }
  if (tokens.front().is_kw(Kw::Select)) {
    switch (detect_read_form(tokens)) {
      case ReadForm::Match:
        return parse_match_selects(std::move(tokens), std::move(params), late_params);
      case ReadForm::Shortest: {
        Parser p(std::move(tokens), std::move(params));
        query::ShortestSelectStmt stmt = parse_explained(p, Entry::Query, [&] {
          query::ShortestSelectStmt out = p.parse_shortest_select();
          refuse_leftover(p);
          return out;
        });
        check_select_names(stmt);
        return MatchOrAgg{MatchOrAgg::ShortestSelect{std::move(stmt)}};
      }
      case ReadForm::MultiFrom: {
        Parser p(std::move(tokens), std::move(params));
        query::MultiFromStmt stmt = parse_explained(p, Entry::Query, [&] {
          query::MultiFromStmt out = p.parse_multi_from();
          refuse_leftover(p);
          return out;
        });
        check_select_names(stmt);
        return MatchOrAgg{MatchOrAgg::MultiFrom{std::move(stmt)}};
      }
      case ReadForm::Plain:
        break;
    }
  }
  Parser p(std::move(tokens), std::move(params));
  SelectStmt stmt = parse_explained(p, Entry::Query, [&] {
    SelectStmt out = p.parse_plain_select();
    if (p.at_kw(Kw::Union)) {
      throw SqlError::unexpected_token(
          "UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM MATCH … UNION SELECT … "
          "FROM MATCH …`, or run the two SELECTs separately and merge",
          "end of query");
    }
    refuse_leftover(p);
    return out;
  });
  const auto* vector_key = stmt.order_by ? std::get_if<OrderKey::Vector>(&stmt.order_by->v) : nullptr;
  const uint64_t vector_param = vector_key ? vector_key->param : 0;
  std::vector<query::Step> steps = compile(std::move(stmt));
  refuse_unrunnable(steps);
  MatchOrAgg::Plan plan{std::move(steps)};
  // Only a parameter used nowhere else stays late: one folded anywhere keys
  // the parse by its value.
  if (late_params && vector_param > 0 && vector_param <= 64 && p.param_uses[vector_param - 1] == Parser::kLate) {
    for (size_t at = 0; at < plan.steps.size(); ++at) {
      if (!plan.steps[at].get_if<query::Step::SortByVector>()) continue;
      plan.late_vector_step = at;
      plan.late_vector_param = vector_param;
      *late_params |= uint64_t{1} << (vector_param - 1);
      break;
    }
  }
  if (late_params) late_key(plan, p, *late_params);
  return MatchOrAgg{std::move(plan)};
}

std::shared_ptr<const std::vector<query::Step>> bind_plan(std::shared_ptr<const MatchOrAgg> parsed,
                                                          const MatchOrAgg::Plan& plan,
                                                          const std::vector<json::Value>& params) {
  if (plan.late_vector_param == 0 && plan.late_key_param == 0) return {std::move(parsed), &plan.steps};
  const auto param = [&](uint64_t n) -> const json::Value& {
    if (n > params.size()) throw SqlError::param_out_of_range(n, params.size());
    return params[n - 1];
  };
  std::vector<float> query;
  if (plan.late_vector_param != 0) query = param_f32_array(param(plan.late_vector_param), plan.late_vector_param);
  const json::Value* key = plan.late_key_param != 0 ? &param(plan.late_key_param) : nullptr;
  if (key && !key->is_string()) throw SqlError::param_type_mismatch(plan.late_key_param, "string");
  auto bound = std::make_shared<std::vector<query::Step>>();
  bound->reserve(plan.steps.size());
  for (size_t at = 0; at < plan.steps.size(); ++at) {
    if (plan.late_vector_param != 0 && at == plan.late_vector_step) {
      const auto& sort = *plan.steps[at].get_if<query::Step::SortByVector>();
      bound->emplace_back(query::Step::SortByVector{sort.field, std::move(query), sort.metric});
    } else if (key && at == plan.late_key_step) {
      bound->emplace_back(query::Step::WhereEq{"_key", *key});
    } else if (key && at == 0 && plan.late_key_source) {
      const auto& in = *plan.steps[1].get_if<query::Step::WhereEq>();
      bound->emplace_back(query::Step::One{key_slug_id(in.value.as_string(), key->as_string())});
    } else {
      bound->push_back(plan.steps[at]);
    }
  }
  return bound;
}

// ---- compilation ------------------------------------------------------------

namespace {

bool is_spatial(const CondExpr& c) {
  using C = CondExpr;
  return holds_any_of<C::StDWithin, C::StContainsPoint, C::StWithin, C::StContains, C::StIntersects, C::StDistance,
                      C::StLength, C::StArea>(c.v);
}

// The alias a SELECT item is output under, or none for an item without AS.
std::optional<std::string_view> item_alias(std::string_view item) {
  if (!item.starts_with(query::kAsPrefix)) return std::nullopt;
  const size_t end = item.find(query::kAliasEnd, query::kAsPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  return item.substr(query::kAsPrefix.size(), end - query::kAsPrefix.size());
}

// A sort key that names the alias of a SELECT item sorts by that item's
// expression: the user named an output column, and rows rarely hold a
// member of that name, so reading the payload would leave every row tied.
// The first item with the alias wins, and it wins over a payload member of
// the same name. The expression is written in the key as ORDER BY on it
// would be, so every sort road (the index ones included) serves it alike.
void resolve_item_aliases(std::vector<std::pair<std::string, bool>>& keys, const std::vector<std::string>& fields) {
  for (auto& key : keys) {
    for (const std::string& item : fields) {
      if (item_alias(item) != std::string_view(key.first)) continue;
      key.first = std::string(query::peel_aliases(item));
      break;
    }
  }
}

}  // namespace

std::vector<query::Step> compile(SelectStmt stmt) {
  using query::Step;
  if (stmt.order_by) {
    auto* fields = std::get_if<OrderKey::Fields>(&stmt.order_by->v);
    if (fields && fields->keys.size() == 1) {
      for (const auto& [expr, alias] : stmt.score_items) {
        if (alias != fields->keys.front().first) continue;
        stmt.order_by = OrderKey{OrderKey::Score{expr, fields->keys.front().second}};
        break;
      }
    }
  }

  std::vector<Step> steps;
  steps.reserve(stmt.conditions.size() + 8);
  std::vector<CondExpr>& conds = stmt.conditions;
  put_vector_near_last(conds);
  if (!stmt.source) {
    steps.emplace_back(Step::All{});
    for (CondExpr& c : conds) steps.push_back(compile_cond(std::move(c)));
  } else {
    const std::string& coll = *stmt.source;
    bool key = false, spatial = false;
    for (const CondExpr& c : conds) {
      key = key || is_key_equality(c);
      spatial = spatial || is_spatial(c);
    }
    if (key || !spatial) {
      push_collection_source(steps, coll, conds);
      for (CondExpr& c : conds) steps.push_back(compile_cond(std::move(c)));
    } else {
      for (CondExpr& c : conds)
        if (is_spatial(c)) steps.push_back(compile_cond(std::move(c)));
      steps.emplace_back(Step::WhereEq{"_collection", json::Value(coll)});
      for (CondExpr& c : conds)
        if (!is_spatial(c)) steps.push_back(compile_cond(std::move(c)));
    }
  }
  push_group_having_distinct(steps, std::move(stmt.group_by), std::move(stmt.having), stmt.distinct);
  append_tail(steps, std::move(stmt.order_by), stmt.offset, stmt.limit, std::move(stmt.fields),
              std::move(stmt.score_items));
  return steps;
}

void push_group_having_distinct(std::vector<query::Step>& steps, std::vector<std::string> group_by,
                                std::vector<CondExpr> having, bool distinct) {
  using query::Step;
  if (!group_by.empty()) steps.emplace_back(Step::GroupBy{query::item_fields(std::move(group_by))});
  if (!having.empty()) {
    Step::Having h;
    h.steps.reserve(having.size());
    for (CondExpr& c : having) h.steps.push_back(compile_cond(std::move(c)));
    steps.emplace_back(std::move(h));
  }
  if (distinct) steps.emplace_back(Step::Distinct{});
}

void append_tail(std::vector<query::Step>& steps, std::optional<OrderKey> order_by, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<std::string> fields,
                 std::vector<std::pair<query::ScoreExpr, std::string>> score_items) {
  using query::Step;
  if (order_by) {
    if (auto* f = std::get_if<OrderKey::Fields>(&order_by->v)) {
      resolve_item_aliases(f->keys, fields);
      Step::Sort sort;
      sort.keys.reserve(f->keys.size());
      for (auto& [name, ascending] : f->keys) sort.keys.emplace_back(std::move(name), ascending);
      steps.emplace_back(std::move(sort));
    } else if (auto* vec = std::get_if<OrderKey::Vector>(&order_by->v)) {
      steps.emplace_back(Step::SortByVector{std::move(vec->field), std::move(vec->query), vec->metric});
    } else {
      auto& s = std::get<OrderKey::Score>(order_by->v);
      steps.emplace_back(Step::SortByExpr{std::move(s.expr), s.ascending});
    }
  }
  if (offset) steps.emplace_back(Step::Skip{*offset});
  if (limit) steps.emplace_back(Step::Take{*limit});
  if (!score_items.empty()) steps.emplace_back(Step::ScoreProject{std::move(score_items)});
  if (!fields.empty()) steps.emplace_back(Step::Select{query::item_fields(std::move(fields))});
}

}  // namespace morvane::sql

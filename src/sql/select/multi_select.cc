// Shortest-path selects and selects over several FROM sources.
//
// Both grammars stop on the first token they do not take and leave it to
// the read entry, which refuses anything left over. A condition that could
// not change the answer is refused rather than read and dropped.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/seahash.h"
#include "query/plan/graph_records.h"
#include "sql/lexer/parser.h"

namespace morvane::sql {

namespace {

uint64_t hash_text(std::string_view text) { return seahash(text.data(), text.size()); }

// One end of a shortest-path pattern: "(" var [":" collection] ")".
struct PathEnd {
  std::string var;
  std::optional<std::string> collection;
};

PathEnd parse_path_end(Parser& p) {
  p.expect_lparen();
  PathEnd end;
  end.var = p.expect_ident();
  if (p.at(TokKind::Colon)) {
    p.skip();
    end.collection = p.expect_ident();
  }
  p.expect_pattern_rparen();
  return end;
}

void expect_symbol(Parser& p, TokKind kind, std::string_view text) {
  if (!p.at(kind)) fail_at(p.peek(), text);
  p.skip();
}

// (a[:c])-[p[:type][*lo..hi]]->(b[:c]). The search follows edges of the
// type named (any type when none is) and finds no path longer than the
// upper bound; without a range it has no bound. A lower bound above one
// edge is refused: the search answers the fewest edges only.
std::pair<PathEnd, PathEnd> parse_shortest_pattern(Parser& p, query::ShortestSelectStmt& stmt) {
  PathEnd start = parse_path_end(p);
  expect_symbol(p, TokKind::Dash, "-");
  query::HopSpec bracket;
  const bool ranged = p.parse_edge_bracket(bracket, "-");
  stmt.path_var = std::move(bracket.edge_var);
  stmt.type_hash = bracket.type_hash;
  if (ranged) {
    if (bracket.min_depth > 1)
      throw SqlError::invalid_value("shortest path takes no lower bound above 1 (*" +
                                    std::to_string(bracket.min_depth) + ".." + std::to_string(bracket.max_depth) +
                                    ")");
    stmt.max_depth = bracket.max_depth;
  }
  expect_symbol(p, TokKind::Arrow, "->");
  PathEnd end = parse_path_end(p);
  stmt.start_var = start.var;
  stmt.end_var = end.var;
  return {std::move(start), std::move(end)};
}

// v.f = literal. Only "=" is a key condition.
struct KeyCond {
  std::string var, field;
  json::Value value;
};

KeyCond parse_key_condition(Parser& p) {
  KeyCond c;
  c.var = p.expect_ident();
  p.expect_dot();
  c.field = p.expect_ident();
  expect_symbol(p, TokKind::Eq, "=");
  c.value = p.parse_value();
  return c;
}

std::string slug_of(const PathEnd& end, const json::Value& key) {
  const std::string text = key.is_string() ? key.as_string() : std::string();
  return end.collection ? *end.collection + "/" + text : text;
}

// A key condition of a shortest-path pattern must anchor one of its ends.
void apply_end_key(const KeyCond& c, const PathEnd& start, const PathEnd& end, std::optional<std::string>& start_slug,
                   std::optional<std::string>& end_slug) {
  if (c.field == "_key" && c.var == start.var) {
    start_slug = slug_of(start, c.value);
  } else if (c.field == "_key" && c.var == end.var) {
    end_slug = slug_of(end, c.value);
  } else {
    throw SqlError::invalid_value("condition on " + c.var + "." + c.field +
                                  " has no effect: only start and end _key conditions are allowed");
  }
}

bool is_quantifier(const Tok& t) {
  return t.is_kw(Kw::All) || t.is_kw(Kw::Any) || t.is_kw(Kw::None_) || t.is_kw(Kw::Single);
}

query::PathPredicate parse_path_predicate(Parser& p) {
  using Q = query::PathPredicate::Quantifier;
  query::PathPredicate pred;
  const Kw kw = p.advance().kw;
  pred.quantifier = kw == Kw::Any ? Q::Any : kw == Kw::All ? Q::All : kw == Kw::None_ ? Q::None : Q::Single;
  p.expect_lparen();
  const std::string each = p.expect_ident();
  p.expect_kw(Kw::In, "IN");
  const std::string fn = p.expect_ident();
  if (!ascii_iequals(fn, "NODES")) throw SqlError::unexpected_token(fn, "nodes(path_var)");
  p.expect_lparen();
  pred.var = p.expect_ident();
  p.expect_rparen();
  p.expect_kw(Kw::Where, "WHERE");
  const std::string tested = p.expect_ident();
  if (tested != each) check_name_bound(tested, NameScope{each}, "a path condition");
  p.expect_dot();
  pred.field = p.expect_ident();
  pred.op = p.parse_cmp_op();
  pred.val = p.parse_value();
  p.expect_rparen();
  return pred;
}

// ORDER BY name[.name] or a column number [ASC|DESC], then LIMIT n; both
// optional.
void parse_order_and_limit(Parser& p, const query::ReturnItems& returns, std::optional<query::OrderKey>& order_by,
                           std::optional<size_t>& limit) {
  if (p.at_kw(Kw::Order)) {
    p.skip();
    p.expect_kw(Kw::By, "BY");
    std::string key = p.parse_row_order_key(returns);
    order_by = query::OrderKey{std::move(key), p.parse_sort_dir()};
  }
  if (p.at_kw(Kw::Limit)) {
    p.skip();
    limit = static_cast<size_t>(p.expect_usize());
  }
}

query::FromSource parse_shortest_source(Parser& p) {
  query::ShortestSelectStmt stmt;
  auto [start, end] = parse_shortest_pattern(p, stmt);
  p.expect_kw(Kw::Where, "WHERE");
  std::optional<std::string> start_slug, end_slug;
  for (;;) {
    apply_end_key(parse_key_condition(p), start, end, start_slug, end_slug);
    // Path predicates belong to a shortest-path select, not to a source: the
    // AND before one is left for the entry to refuse.
    if (!p.at_kw(Kw::And) || is_quantifier(p.tokens[p.pos + 1])) break;
    p.skip();
  }
  if (!start_slug) throw SqlError::unexpected_eof("start _key");
  if (!end_slug) throw SqlError::unexpected_eof("end _key");
  stmt.start_slug = std::move(*start_slug);
  stmt.end_slug = std::move(*end_slug);
  return query::FromSource{query::FromSource::Shortest{std::move(stmt)}};
}

query::FromSource parse_match_source(Parser& p) {
  query::MatchAggStmt stmt;
  const MatchNode first = p.parse_match_pattern(stmt);
  if (p.at_kw(Kw::Where)) {
    p.skip();
    for (;;) {
      KeyCond c = parse_key_condition(p);
      // The WHERE after a MATCH source is that source's own: a condition on
      // another source's name could never hold on its rows.
      const bool own = (first.var && c.var == *first.var) ||
                       std::any_of(stmt.hops.begin(), stmt.hops.end(), [&](const query::HopSpec& h) {
                         return h.dest_var == c.var || h.edge_var == c.var;
                       });
      if (!own) {
        throw SqlError::invalid_value("condition on " + c.var + "." + c.field +
                                      " names no variable of the MATCH source it follows");
      }
      // As in a MATCH select, a key anchors a labelled start only.
      if (c.field == "_key" && first.collection && first.var && c.var == *first.var && c.value.is_string()) {
        stmt.start.v = query::MatchStart::One::keyed(*first.collection, c.value.as_string());
      } else {
        // Every other condition filters the source's own rows.
        stmt.dest_where.push_back(query::DestWhere{std::move(c.var), std::move(c.field), query::CmpOp::Eq,
                                                   query::WhereValue{query::WhereValue::Lit{std::move(c.value)}}});
      }
      if (!p.at_kw(Kw::And)) break;
      p.skip();
    }
  }
  return query::FromSource{query::FromSource::Match{std::move(stmt)}};
}

query::FromSource parse_from_source(Parser& p) {
  if (p.at(TokKind::Ident)) {
    std::string name = p.advance().text;
    std::string alias;
    if (p.at_kw(Kw::As)) {
      p.skip();
      alias = p.expect_ident();
    } else if (p.at(TokKind::Ident)) {
      alias = p.advance().text;
    } else {
      alias = name;
    }
    return query::FromSource{query::FromSource::Collection{std::move(alias), hash_text(name)}};
  }
  if (p.at_kw(Kw::Match)) {
    p.skip();
    if (p.at(TokKind::Ident) && ascii_iequals(p.peek().text, "SHORTEST")) {
      p.skip();
      return parse_shortest_source(p);
    }
    return parse_match_source(p);
  }
  fail_at(p.peek(), "MATCH or collection name");
}

}  // namespace

query::ShortestSelectStmt Parser::parse_shortest_select() {
  query::ShortestSelectStmt stmt;
  expect_kw(Kw::Select, "SELECT");
  stmt.returns = parse_agg_return_list();
  expect_kw(Kw::From, "FROM");
  expect_kw(Kw::Match, "MATCH");
  expect_ident();
  auto [start, end] = parse_shortest_pattern(*this, stmt);
  expect_kw(Kw::Where, "WHERE");
  std::optional<std::string> start_slug, end_slug;
  for (;;) {
    if (is_quantifier(peek())) {
      stmt.predicates.push_back(parse_path_predicate(*this));
    } else {
      apply_end_key(parse_key_condition(*this), start, end, start_slug, end_slug);
    }
    if (!at_kw(Kw::And)) break;
    skip();
  }
  if (!start_slug) throw SqlError::unexpected_eof("start node _key condition");
  if (!end_slug) throw SqlError::unexpected_eof("end node _key condition");
  stmt.start_slug = std::move(*start_slug);
  stmt.end_slug = std::move(*end_slug);
  parse_order_and_limit(*this, stmt.returns, stmt.order_by, stmt.limit);
  return stmt;
}

query::MultiFromStmt Parser::parse_multi_from() {
  query::MultiFromStmt stmt;
  expect_kw(Kw::Select, "SELECT");
  stmt.returns = parse_agg_return_list();
  expect_kw(Kw::From, "FROM");
  stmt.sources.push_back(parse_from_source(*this));
  while (at(TokKind::Comma)) {
    skip();
    stmt.sources.push_back(parse_from_source(*this));
  }
  if (at_kw(Kw::Where)) {
    skip();
    for (;;) {
      query::DestWhere w;
      w.var = expect_ident();
      if (at(TokKind::Dot)) skip();
      w.field = expect_ident();
      w.op = parse_cmp_op();
      w.val.v = query::WhereValue::Lit{parse_value()};
      stmt.dest_where.push_back(std::move(w));
      if (!at_kw(Kw::And)) break;
      skip();
    }
  }
  stmt.group_by = parse_var_group_by(stmt.returns);
  parse_order_and_limit(*this, stmt.returns, stmt.order_by, stmt.limit);
  if (stmt.order_by) refuse_ungrouped_order_key(stmt.returns, stmt.group_by, stmt.order_by->first);
  return stmt;
}

void check_select_names(const query::ShortestSelectStmt& stmt) {
  NameScope scope{stmt.start_var, stmt.end_var};
  if (stmt.path_var) scope.push_back(*stmt.path_var);
  check_items_bound(stmt.returns, scope);
  if (stmt.order_by) check_order_key(stmt.order_by->first, stmt.returns, scope);
  for (const query::PathPredicate& pred : stmt.predicates)
    check_name_bound(pred.var, stmt.path_var ? NameScope{*stmt.path_var} : NameScope{}, "nodes()");
}

void check_select_names(const query::MultiFromStmt& stmt) {
  NameScope scope;
  // A set beside the list: a source's pattern may name thousands of edges.
  absl::flat_hash_set<std::string> bound;
  for (const query::FromSource& src : stmt.sources) {
    // The sources combine every row with every row; nothing joins them, so
    // a name two sources bind could only stand for one of them.
    NameScope own;
    if (const auto* c = std::get_if<query::FromSource::Collection>(&src.v)) {
      own.push_back(c->alias);
    } else if (const auto* m = std::get_if<query::FromSource::Match>(&src.v)) {
      if (m->stmt.start_var) own.push_back(*m->stmt.start_var);
      for (const query::HopSpec& h : m->stmt.hops) {
        own.push_back(h.dest_var);
        if (h.edge_var) own.push_back(*h.edge_var);
      }
    } else if (const auto* sp = std::get_if<query::FromSource::Shortest>(&src.v)) {
      own.push_back(sp->stmt.start_var);
      own.push_back(sp->stmt.end_var);
      if (sp->stmt.path_var) own.push_back(*sp->stmt.path_var);
    }
    // A pattern may name one node twice (the same node both times).
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    for (std::string& name : own) {
      const bool unnamed = name.empty() || name.starts_with("__");
      if (!bound.insert(name).second && !unnamed)
        throw SqlError::invalid_value("the name '" + name +
                                      "' is bound by two sources of FROM; give each source its own names");
      scope.push_back(std::move(name));
    }
  }
  WalkVars walks;
  for (const query::FromSource& src : stmt.sources)
    if (const auto* m = std::get_if<query::FromSource::Match>(&src.v)) add_walk_vars(walks, m->stmt.hops);
  for (const query::DestWhere& w : stmt.dest_where) {
    check_name_bound(w.var, scope, "WHERE");
    check_walk_field(walks, w.var, w.field);
  }
  if (stmt.group_by) {
    for (const auto& g : *stmt.group_by) {
      check_name_bound(g.first, scope, "GROUP BY");
      check_walk_field(walks, g.first, g.second);
    }
  }
  check_items_bound(stmt.returns, scope);
  check_walk_items(walks, stmt.returns);
  if (stmt.order_by) {
    check_order_key(stmt.order_by->first, stmt.returns, scope);
    check_walk_order_key(walks, stmt.order_by->first, stmt.returns);
  }
}

}  // namespace morvane::sql

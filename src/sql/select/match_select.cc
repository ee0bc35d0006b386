// SELECT ... FROM MATCH: the graph-pattern select, its hop chains, WHERE
// clauses and RETURN items.
//
// Every clause parser stops on the first token its grammar does not take;
// the read entry refuses whatever is left, so no written condition, bound
// or clause is ever dropped silently.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/interrupt.h"
#include "common/number_text.h"
#include "common/seahash.h"
#include "query/plan/graph_records.h"
#include "query/plan/score_expr.h"
#include "sql/lexer/parser.h"

namespace morvane::sql {

namespace {

// Collection names, edge types and slugs all become hashes through this one function. The bytes
// are hashed as given, with no case folding here, so two spellings of a name give different
// inputs.
uint64_t hash_text(std::string_view text) { return seahash(text.data(), text.size()); }

// A hop bound counts edges: a whole number, written or given as a
// parameter, saturated into 32 bits (the depth limit refuses it after).
uint32_t read_hop_bound(Parser& p) {
  const double v = p.expect_num();
  // The finite test has to come first. Infinity equals its own trunc() and would pass the
  // whole-number test below, then saturate as if it were a huge bound.
  if (!std::isfinite(v) || v < 0) throw SqlError::invalid_value("expected non-negative integer, got " + display_number(v));
  if (v != std::trunc(v))
    throw SqlError::invalid_value("hop bound " + display_number(v) +
                                  " is not a whole number of edges: give an integer, as in -[:type*1..3]->");
  // The comparison comes before the cast because converting a double outside the 32-bit range is
  // undefined in C++. A bound of 5000000000 becomes 4294967295, which parse_edge_bracket then
  // holds against the depth limit.
  return v >= static_cast<double>(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                        : static_cast<uint32_t>(v);
}

// Looks at the name alone, in either case, and not at a following parenthesis. An ORDER BY key
// whose first word is bm25 therefore goes to the score parser and not to the row-key parser.
bool is_score_function(const Tok& t) {
  if (t.kind != TokKind::Ident) return false;
  static constexpr std::string_view kNames[] = {"BM25",       "BM25_NORM",    "VECTOR_L2",     "VECTOR_L1",
                                                "VECTOR_DOT", "SEARCH_SCORE", "VECTOR_COSINE", "ST_DISTANCE_KM"};
  const std::string upper = ascii_upper(t.text);
  return std::find(std::begin(kNames), std::end(kNames), upper) != std::end(kNames);
}

// Expects text already in upper case. The prefix test takes every name starting with PATH_, known
// or not: PATH_FOO passes here and is refused later by path_func_variant. It also means a variable
// called path_cost cannot open a RETURN item, since a parenthesis is then required.
bool is_path_function_name(const std::string& upper) {
  return (upper.size() >= 5 && upper.starts_with("PATH_")) || upper == "AGE_DAYS" || upper == "AGE_HOURS" ||
         upper == "JSON_ARRAY_LENGTH";
}

// The start-key rule: an equality of the start variable's "_key" with a
// string anchors a labelled start at that one node instead of filtering.
// Only the first such equality anchors (`anchored` tells whether one did); a
// later one stays a condition on the anchored node, so two different keys
// match nothing rather than the last one winning. Without a label the key
// does not make a slug (every collection may hold it), so it stays a filter.
bool takes_start_key(const query::DestWhere& w, const std::optional<std::string>& start_var,
                     const std::optional<std::string>& collection, query::MatchStart& start, bool& anchored) {
  // The presence tests on collection and start_var guard the dereferences here and below. When
  // this returns false nothing has been changed, and the caller must keep the condition as a
  // filter.
  if (anchored || !collection || w.field != "_key" || w.op != query::CmpOp::Eq || !start_var || w.var != *start_var)
    return false;
  // A comparison with a row's column is no literal, so its key is unknown while parsing and the
  // condition stays a filter.
  const auto* lit = std::get_if<query::WhereValue::Lit>(&w.val.v);
  if (!lit || !lit->value.is_string()) return false;
  // Replaces the scan of the whole collection by one node. With (p:people) and p._key = "ann", the
  // start becomes the node keyed by "people" and "ann", and the caller drops the condition because
  // the start now expresses it.
  start.v = query::MatchStart::One::keyed(*collection, lit->value.as_string());
  anchored = true;
  return true;
}

// takes_start_key for the select's own WHERE, remembering a parameter that
// anchors so that a kept parse anchors at each run's key.
bool takes_select_start_key(const query::DestWhere& w, const std::optional<std::string>& collection,
                            query::MatchAggStmt& stmt, bool& anchored) {
  // Needs w.param to be set before the call, since the anchored condition is dropped afterwards
  // and the parameter's index would be lost with it.
  if (!takes_start_key(w, stmt.start_var, collection, stmt.start, anchored)) return false;
  if (w.param) {
    stmt.start_key_param = w.param;
    // The collection is present here, because takes_start_key returns true only for a labelled
    // start.
    stmt.start_key_collection = *collection;
  }
  return true;
}

// v.f of a function filter; the variable is none when only a name is written.
std::pair<std::optional<std::string>, std::string> read_filter_field(Parser& p) {
  // The first name is a variable only if a dot follows: "d.body" gives d and body, while "body"
  // gives no variable and the field body.
  std::string name = p.expect_ident();
  if (!p.at(TokKind::Dot)) return {std::nullopt, std::move(name)};
  p.skip();
  return {std::move(name), p.expect_ident()};
}

constexpr std::string_view kReturnItemExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, AGE_HOURS, "
    "JSON_ARRAY_LENGTH)";

}  // namespace

// A pattern binds each edge variable once and never under a node's name; a
// node variable written again names the same node.
void check_pattern_variables(const std::optional<std::string>& start_var, const std::vector<query::HopSpec>& hops) {
  // Without an edge variable neither error below is possible, so the sets are not built.
  if (std::none_of(hops.begin(), hops.end(), [](const query::HopSpec& h) { return h.edge_var.has_value(); })) return;
  // Sets, not lists: a pattern may have up to the hop limit of hops.
  absl::flat_hash_set<std::string_view> nodes, edges;
  // The sets hold views into start_var and hops, which must stay unchanged while they are in use.
  nodes.reserve(hops.size() + 1);
  if (start_var) nodes.insert(*start_var);
  // All node names are gathered before any edge is tested, because an edge may clash with a node
  // written later. In (a)-[b]->(c)-[]->(b) the first hop's edge is refused on account of the last
  // node. Repeated node names simply collapse in the set.
  for (const query::HopSpec& h : hops) nodes.insert(h.dest_var);
  for (const query::HopSpec& h : hops) {
    if (!h.edge_var) continue;
    const std::string& e = *h.edge_var;
    if (!edges.insert(e).second)
      throw SqlError::invalid_value("edge variable '" + e + "' is bound twice in one pattern");
    if (nodes.contains(e))
      throw SqlError::invalid_value("variable '" + e + "' names both a node and an edge of one pattern");
  }
}

// Throws when name is not in scope, quoting the clause and the names that would have been
// accepted.
void check_name_bound(std::string_view name, const NameScope& scope, std::string_view clause) {
  if (std::find(scope.begin(), scope.end(), name) != scope.end()) return;
  std::string known;
  for (const std::string& n : scope) {
    // Empty names and names starting with "__" count as bound but are kept out of the message. A
    // scope of a, __x and b is reported as "a, b".
    if (n.empty() || n.starts_with("__")) continue;
    known += known.empty() ? "" : ", ";
    known += n;
  }
  throw SqlError::invalid_value("unknown variable '" + std::string(name) + "' in " + std::string(clause) +
                                (known.empty() ? std::string(": the pattern names none")
                                               : ": the names in scope are " + known));
}

// Tests the variables an item reads, not its output name. COUNT(*) and NOW() read none, arithmetic
// may read several, and a CASE reads one per WHEN. Every other kind must have a member var, so a
// new kind without one fails to compile until it gets a branch here.
void check_items_bound(const std::vector<std::pair<query::MatchAggReturn, std::string>>& items, const NameScope& scope) {
  using R = query::MatchAggReturn;
  for (const auto& [item, name] : items) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, R::CountStar> || std::is_same_v<T, R::Now>) {
          } else if constexpr (std::is_same_v<T, R::Numeric>) {
            std::vector<std::pair<std::string, std::string>> fields;
            x.expr.collect_fields(fields);
            for (const auto& f : fields) check_name_bound(f.first, scope, "SELECT");
          } else if constexpr (std::is_same_v<T, R::Case>) {
            for (const auto& b : x.branches) check_name_bound(b.first.var, scope, "SELECT");
          } else {
            check_name_bound(x.var, scope, "SELECT");
          }
        },
        item.v);
  }
}

// Adds the edge variables of hops that can take more than one edge. -[e*1..3]-> and -[e*2]-> count
// as walks, while -[e*1]-> does not and keeps its edge's attributes readable. The whole list is
// sorted again after appending because check_walk_field searches it by bisection.
void add_walk_vars(WalkVars& walks, const std::vector<query::HopSpec>& hops) {
  for (const query::HopSpec& h : hops)
    if (h.edge_var && h.max_depth > 1) walks.push_back(*h.edge_var);
  std::sort(walks.begin(), walks.end());
}

namespace {

WalkVars walk_vars(const std::vector<query::HopSpec>& hops) {
  WalkVars out;
  add_walk_vars(out, hops);
  return out;
}

}  // namespace

// A walk holds its length and the slugs along it; a member it lacks would
// read as missing on every row.
void check_walk_field(const WalkVars& walks, std::string_view var, std::string_view field) {
  // Needs walks sorted. A variable not in the list passes, bound or not; whether it is bound is
  // for check_name_bound to decide. "*" stands for the variable as a whole and is allowed.
  if (field == "*" || field == "_depth" || field == "_path_keys" || !std::binary_search(walks.begin(), walks.end(), var))
    return;
  const std::string v(var);
  throw SqlError::invalid_value(v + "." + std::string(field) + ": " + v +
                                " names a variable-length hop, which holds the walk and no edge's attributes: read " +
                                v + "._depth (its length) or " + v + "._path_keys (the slugs along it), or give " + v +
                                " a hop without a range (-[" + v + ":type]->) to read its edge's attributes");
}

// The counterpart of check_items_bound for walk fields: it assumes nothing about whether the names
// are bound and tests just the fields read from walks.
void check_walk_items(const WalkVars& walks, const query::ReturnItems& items) {
  if (walks.empty()) return;
  using R = query::MatchAggReturn;
  for (const auto& [item, name] : items) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The kinds are told apart by their members: an expression, CASE branches, or a var with
          // a field. A kind with none of these names no single field and is passed over.
          if constexpr (requires { x.expr; }) {
            std::vector<std::pair<std::string, std::string>> fields;
            x.expr.collect_fields(fields);
            for (const auto& [var, field] : fields) check_walk_field(walks, var, field);
          } else if constexpr (std::is_same_v<T, R::Case>) {
            for (const auto& b : x.branches) check_walk_field(walks, b.first.var, b.first.field);
          } else if constexpr (requires { x.var; x.field; }) {
            check_walk_field(walks, x.var, x.field);
          }
        },
        item.v);
  }
}

namespace {

// The names come in written order, start first, then each hop's node and its edge. A node written
// twice is listed twice, which does not matter to a search by name.
NameScope pattern_names(const std::optional<std::string>& start_var, const std::vector<query::HopSpec>& hops) {
  NameScope out;
  if (start_var) out.push_back(*start_var);
  for (const query::HopSpec& h : hops) {
    out.push_back(h.dest_var);
    if (h.edge_var) out.push_back(*h.edge_var);
  }
  return out;
}

}  // namespace

// Each clause reads the names bound where it stands: the first pattern's
// variables up to the first WITH; after a WITH, that stage's columns and its
// own pattern's variables (the earlier variables are gone).
void check_select_names(const query::MatchAggStmt& stmt) {
  // scope and walks always describe the pattern in force at the clause being checked, and must be
  // replaced together when a WITH stage begins a new one.
  NameScope scope = pattern_names(stmt.start_var, stmt.hops);
  WalkVars walks = walk_vars(stmt.hops);
  // These conditions include the ones made from property maps, both the start node's and the hop
  // nodes'. Function filters are kept in another list and are checked against the node variables
  // in parse_select_from_match.
  for (const query::DestWhere& w : stmt.dest_where) {
    check_name_bound(w.var, scope, "WHERE");
    check_walk_field(walks, w.var, w.field);
  }
  if (stmt.with_stages) {
    for (const query::WithStage& stage : *stmt.with_stages) {
      // A stage's outputs are computed from the rows before it, so they are checked while scope
      // still holds the earlier names. For MATCH (a) WITH a.x AS n MATCH (b), a.x is tested
      // against a, and only then does the scope become b and n.
      for (const auto& [out, column] : stage.outputs) {
        std::visit(
            [&](const auto& o) {
              // An output kind without an expression is not examined here.
              if constexpr (requires { o.expr; }) {
                // The expression tree is walked with an explicit list instead of recursion, so a
                // deeply nested expression does not use up the call stack. The order of visits
                // decides only which unknown name is reported first.
                std::vector<const query::WithExpr*> todo{&o.expr};
                while (!todo.empty()) {
                  const query::WithExpr* e = todo.back();
                  todo.pop_back();
                  if (const auto* f = std::get_if<query::WithExpr::Field>(&e->v)) {
                    check_name_bound(f->var, scope, "WITH");
                    check_walk_field(walks, f->var, f->field);
                  } else if (const auto* n = std::get_if<query::WithExpr::Name>(&e->v)) {
                    check_name_bound(n->column, scope, "WITH");
                  } else {
                    // The cast is there to call operands() on a const node; this loop only reads
                    // the pointers it gets back. An operand may be null and is then skipped.
                    for (auto* operand : const_cast<query::WithExpr*>(e)->operands())
                      if (operand) todo.push_back(operand->get());
                  }
                }
              }
            },
            out.v);
      }
      // The columns are also kept apart from the merged scope, because the right side of a stage's
      // WHERE may name a column but not a pattern variable. With columns n and pattern (b), b.x =
      // n is accepted and b.x = b is refused.
      NameScope columns;
      for (const auto& o : stage.outputs) columns.push_back(o.second);
      scope = pattern_names(stage.start_var, stage.hops);
      scope.insert(scope.end(), columns.begin(), columns.end());
      walks = walk_vars(stage.hops);
      for (const query::DestWhere& w : stage.dest_where) {
        check_name_bound(w.var, scope, "WHERE");
        check_walk_field(walks, w.var, w.field);
        if (const auto* ref = std::get_if<query::WhereValue::RowRef>(&w.val.v))
          check_name_bound(ref->column, columns, "WHERE");
      }
    }
  }
  // From here on scope and walks are those of the last stage, or of the first pattern when there
  // is no WITH.
  check_items_bound(stmt.returns, scope);
  check_walk_items(walks, stmt.returns);
  if (stmt.group_by) {
    for (const auto& g : *stmt.group_by) {
      check_name_bound(g.first, scope, "GROUP BY");
      check_walk_field(walks, g.first, g.second);
    }
  }
  if (stmt.order_by) {
    check_order_key(stmt.order_by->first, stmt.returns, scope);
    check_walk_order_key(walks, stmt.order_by->first, stmt.returns);
  }
}

// A key equal to an output name sorts by that column, even if it contains a dot, so its parts are
// not read as variable and field. Other dotted keys are split at the first dot and checked like
// any field.
void check_walk_order_key(const WalkVars& walks, const std::string& key, const query::ReturnItems& items) {
  const size_t dot = key.find('.');
  if (dot == std::string::npos || std::any_of(items.begin(), items.end(), [&](const auto& r) { return r.second == key; }))
    return;
  check_walk_field(walks, std::string_view(key).substr(0, dot), std::string_view(key).substr(dot + 1));
}

void check_order_key(const std::string& key, const std::vector<std::pair<query::MatchAggReturn, std::string>>& items,
                     const NameScope& scope) {
  // Output names win over variables, so a key that is an alias needs no bound variable.
  if (std::any_of(items.begin(), items.end(), [&](const auto& r) { return r.second == key; })) return;
  // Without a dot, find gives npos and substr then returns the whole key: "a.x" is checked as a,
  // "n" as n.
  check_name_bound(key.substr(0, key.find('.')), scope, "ORDER BY");
}

// Expects an upper-case name that is_path_function_name accepted. That test takes any PATH_
// prefix, so the throw at the end is where an unknown one such as PATH_FOO is reported.
query::MatchAggReturn path_func_variant(std::string_view upper_name, std::string var, std::string field) {
  using R = query::MatchAggReturn;
  if (upper_name == "PATH_AVG") return R{R::PathAvg{std::move(var), std::move(field)}};
  if (upper_name == "PATH_SUM") return R{R::PathSum{std::move(var), std::move(field)}};
  if (upper_name == "PATH_MIN") return R{R::PathMin{std::move(var), std::move(field)}};
  if (upper_name == "PATH_MAX") return R{R::PathMax{std::move(var), std::move(field)}};
  if (upper_name == "PATH_PRODUCT") return R{R::PathProduct{std::move(var), std::move(field)}};
  if (upper_name == "PATH_FIRST") return R{R::PathFirst{std::move(var), std::move(field)}};
  if (upper_name == "PATH_LAST") return R{R::PathLast{std::move(var), std::move(field)}};
  if (upper_name == "AGE_DAYS") return R{R::AgeDays{std::move(var), std::move(field)}};
  if (upper_name == "AGE_HOURS") return R{R::AgeHours{std::move(var), std::move(field)}};
  if (upper_name == "JSON_ARRAY_LENGTH") return R{R::JsonArrayLength{std::move(var), std::move(field)}};
  throw SqlError::unexpected_token(std::string(upper_name), "known PATH_* or time function");
}

// ---- the statement -----------------------------------------------------------

MatchNode Parser::parse_match_pattern(query::MatchAggStmt& stmt) {
  // Fills the statement's start, hops and conditions, and returns the first node because the
  // select's WHERE still needs its label and property map to decide about anchoring.
  MatchNode first = parse_match_node();
  // A plain word is a variable bound on every node, as "()" walks from
  // every node; only a name written as a slug starts from that one node.
  if (first.collection) {
    // A label takes precedence over a slug: (p:people) starts from the collection, a quoted name
    // alone starts from one node, and (a) or () starts from every node. takes_start_key may still
    // narrow a labelled start to one node.
    stmt.start.v = query::MatchStart::Collection{hash_text(*first.collection)};
  } else if (first.var && first.slug) {
    stmt.start.v = query::MatchStart::One{hash_text(*first.var)};
  } else {
    stmt.start.v = query::MatchStart::All{};
  }
  stmt.start_var = first.var;
  // The start node's own property map filters the start variable, ahead of
  // everything the chain and WHERE add; a "_key" in it anchors the pattern
  // as the same equality in WHERE does.
  if (!first.props.empty()) {
    if (!first.var) throw SqlError::invalid_value("property map on the start node needs a variable");
    bool anchored = false;
    for (const auto& [key, value] : first.props) {
      // The key and value are copied, not moved, because the node is returned to the caller and
      // start_key_anchored reads its property map again.
      query::DestWhere w{*first.var, key, query::CmpOp::Eq, query::WhereValue{query::WhereValue::Lit{value}}};
      // With {name: "Ann", _key: "k1"} on a labelled start, name becomes a condition and _key
      // becomes the start. A second string _key in the same map stays a condition.
      if (!takes_start_key(w, first.var, first.collection, stmt.start, anchored)) stmt.dest_where.push_back(std::move(w));
    }
  }
  auto [hops, preds] = parse_hop_chain();
  stmt.hops = std::move(hops);
  for (auto& w : preds) stmt.dest_where.push_back(std::move(w));
  // Needs the finished hops, since an edge variable may clash with a node at the far end of the
  // chain.
  check_pattern_variables(stmt.start_var, stmt.hops);
  return first;
}

namespace {

// Works out again whether the property map has anchored the start, as parse_match_pattern does not
// hand that back. It has to agree with the rule in takes_start_key: a label and a string "_key".
// The variable needs no test because a map without one was refused.
bool start_key_anchored(const MatchNode& first) {
  return first.collection && std::any_of(first.props.begin(), first.props.end(),
                     [](const auto& p) { return p.first == "_key" && p.second.is_string(); });
}

}  // namespace

query::MatchAggStmt Parser::parse_select_from_match() {
  query::MatchAggStmt stmt;
  expect_kw(Kw::Select, "SELECT");
  if (at_kw(Kw::Distinct)) {
    skip();
    stmt.distinct = true;
  }
  // The items are read before the pattern that binds their variables, so names cannot be resolved
  // at this point. check_select_names does that on a complete statement.
  stmt.returns = parse_agg_return_list();
  expect_kw(Kw::From, "FROM");
  expect_kw(Kw::Match, "MATCH");

  const MatchNode first = parse_match_pattern(stmt);

  if (at_kw(Kw::Where)) {
    skip();
    // Starts from what the property map did. After (p:people {_key: "a"}), a WHERE p._key = "b"
    // must stay a filter so that nothing matches, instead of moving the start to b.
    bool anchored = start_key_anchored(first);
    for (;;) {
      // Tested before the plain form, because a function name is an identifier too and would be
      // taken for a variable.
      if (peek_is_match_filter_fn()) {
        stmt.func_filters.push_back(parse_match_func_filter());
      } else {
        query::DestWhere w;
        w.var = expect_ident();
        expect_dot();
        w.field = expect_ident();
        w.op = parse_cmp_op();
        if (at(TokKind::Param)) {
          // Compared as given, or the start's key when a string: refilled
          // in a kept parse (bind_late_params).
          const uint64_t index = advance().param;
          w.val.v = query::WhereValue::Lit{late_param_value(index)};
          w.param = static_cast<uint32_t>(index);  // at most the parameters' count
        } else {
          w.val.v = query::WhereValue::Lit{parse_value()};
        }
        // The parameter index is already in w by now, as takes_select_start_key copies it to the
        // statement. w is moved only when it was not taken as the start.
        if (!takes_select_start_key(w, first.collection, stmt, anchored)) stmt.dest_where.push_back(std::move(w));
      }
      if (!at_kw(Kw::And)) break;
      skip();
    }
    // A function filter tests the node of the variable it names.
    for (const query::MatchFuncFilter& f : stmt.func_filters) {
      const std::optional<std::string>& var = std::visit([](const auto& x) -> const auto& { return x.var; }, f.v);
      // A filter that names only a field has no variable to check.
      if (!var) continue;
      const bool node = (stmt.start_var && *var == *stmt.start_var) ||
                        std::any_of(stmt.hops.begin(), stmt.hops.end(),
                                    [&](const query::HopSpec& h) { return h.dest_var == *var; });
      // Edge variables are refused here as well as unknown ones: for (a)-[e]->(b), only a and b
      // are accepted.
      if (!node)
        throw SqlError::invalid_value(
            (std::holds_alternative<query::MatchFuncFilter::Bm25>(f.v) ? std::string("BM25") : std::string("ST_DWITHIN")) +
            " filter on '" + *var + "': not a node variable of the pattern");
    }
  }

  if (at_kw(Kw::With)) {
    // with_stages is set only if at least one WITH was read, so its absence means a select with a
    // single pattern.
    std::vector<query::WithStage> stages;
    while (at_kw(Kw::With)) stages.push_back(parse_with_stage());
    stmt.with_stages = std::move(stages);
  }

  stmt.group_by = parse_var_group_by(stmt.returns);

  auto [order_by, order_score] = parse_match_order(stmt.returns);
  // Applies to a row key only. When ORDER BY holds a score expression, order_by is empty and the
  // score goes into order_score.
  if (order_by) refuse_ungrouped_order_key(stmt.returns, stmt.group_by, order_by->first);
  stmt.order_by = std::move(order_by);
  stmt.order_score = std::move(order_score);

  if (at_kw(Kw::Limit)) {
    skip();
    stmt.limit = static_cast<size_t>(expect_usize());
  }
  return stmt;
}

// Returns no value when GROUP BY is absent, which refuse_ungrouped_order_key tells apart from a
// list of groups.
std::optional<std::vector<std::pair<std::string, std::string>>> Parser::parse_var_group_by(
    const std::vector<std::pair<query::MatchAggReturn, std::string>>& returns) {
  if (!at_kw(Kw::Group)) return std::nullopt;
  skip();
  expect_kw(Kw::By, "BY");
  std::vector<std::pair<std::string, std::string>> groups;
  for (;;) {
    std::string var = expect_ident();
    expect_dot();
    groups.emplace_back(std::move(var), expect_ident());
    if (!at(TokKind::Comma)) break;
    skip();
  }
  // Checked once the whole list is read, because any group may cover an item. SELECT a.x, COUNT(*)
  // with GROUP BY a.y is refused for a.x. Only plain fields are tested, and a whole variable, held
  // as the field "*", is exempt.
  for (const auto& [item, name] : returns) {
    const auto* f = std::get_if<query::MatchAggReturn::Field>(&item.v);
    if (!f || f->field == "*") continue;
    const bool covered = std::any_of(groups.begin(), groups.end(),
                                     [&](const auto& g) { return g.first == f->var && g.second == f->field; });
    if (!covered) throw SqlError::group_by_violation(f->var + "." + f->field);
  }
  return groups;
}

void refuse_ungrouped_order_key(const std::vector<std::pair<query::MatchAggReturn, std::string>>& returns,
                                const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by,
                                const std::string& key) {
  // A key without a dot passes here; whether it names anything is left to check_order_key.
  const size_t dot = key.find('.');
  if (!group_by || dot == std::string::npos) return;
  const bool named = std::any_of(returns.begin(), returns.end(), [&](const auto& r) { return r.second == key; });
  const bool grouped = std::any_of(group_by->begin(), group_by->end(), [&](const auto& g) {
    // Both parts are compared in full, so a group on variable a does not cover the key "ab.x": the
    // two characters before its dot are compared with "a" and differ.
    return key.compare(0, dot, g.first) == 0 && key.compare(dot + 1, std::string::npos, g.second) == 0;
  });
  if (!named && !grouped) throw SqlError::group_by_violation(key);
}

// At most one of the two results is set, the row key or the score expression, and neither without
// an ORDER BY. The bool beside each is true for ascending order.
std::pair<std::optional<std::pair<std::string, bool>>, std::optional<std::pair<query::ScoreExpr, bool>>>
Parser::parse_match_order(const query::ReturnItems& returns) {
  if (!at_kw(Kw::Order)) return {};
  skip();
  expect_kw(Kw::By, "BY");
  // Must precede the row-key parser, which would accept the function's name as an identifier.
  if (is_score_function(peek())) {
    query::ScoreExpr expr = parse_score_expr();
    const bool asc = parse_sort_dir();
    return {std::nullopt, std::make_pair(std::move(expr), asc)};
  }
  std::string key = parse_row_order_key(returns);
  const bool asc = parse_sort_dir();
  return {std::make_pair(std::move(key), asc), std::nullopt};
}

std::string Parser::parse_row_order_key(const query::ReturnItems& returns) {
  // A column number is turned into that column's output name at once, so the later checks see the
  // same key as if the name had been written.
  if (at(TokKind::Num)) return returns[order_column_index(advance().num, returns.size())].second;
  std::string key = expect_ident();
  if (at(TokKind::Dot)) {
    skip();
    key += ".";
    key += expect_ident();
  }
  return key;
}

// ---- hop chains ------------------------------------------------------------

bool Parser::parse_edge_bracket(query::HopSpec& hop, std::string_view arrow) {
  // The bracket is required on every hop; arrow serves only the message.
  if (!at(TokKind::LBracket)) fail_here("[ after " + std::string(arrow));
  skip();
  if (at(TokKind::Ident) || at(TokKind::Kw)) {
    // A keyword names its lower-case text here, as everywhere a name stands.
    hop.edge_var = expect_ident();
  }
  if (at(TokKind::Colon)) {
    skip();
    hop.type_hash = hash_text(expect_ident());
  }
  const bool ranged = at(TokKind::Star);
  // A bare "*" keeps the depths HopSpec starts with. "*2" sets both bounds to 2, "*1..3" sets 1
  // and 3, and "*..3" sets only the upper one. After ".." a number must follow, so "*2.." is
  // refused.
  if (ranged) {
    skip();
    if (at(TokKind::Num) || at(TokKind::Param)) {
      hop.min_depth = read_hop_bound(*this);
      hop.max_depth = hop.min_depth;
      if (at(TokKind::DotDot)) {
        skip();
        hop.max_depth = read_hop_bound(*this);
      }
    } else if (at(TokKind::DotDot)) {
      skip();
      hop.max_depth = read_hop_bound(*this);
    }
    // The limit is tested before the order of the bounds, so a range that breaks both rules is
    // reported as too deep. A range within the limit but reversed, such as "*5..2", fails the next
    // test.
    if (hop.min_depth > query::kMaxHopDepth || hop.max_depth > query::kMaxHopDepth) {
      throw SqlError::invalid_value(query::hop_depth_exceeds_message());
    }
    if (hop.min_depth > hop.max_depth) {
      throw SqlError::invalid_value(query::hop_range_invalid_message(hop.min_depth, hop.max_depth));
    }
  }
  expect_pattern_rbracket();
  // Tells the caller that a star was written, which the bounds alone cannot show: "*1" has both
  // bounds at 1 and still returns true.
  return ranged;
}

std::pair<std::vector<query::HopSpec>, std::vector<query::DestWhere>> Parser::parse_hop_chain() {
  std::vector<query::HopSpec> hops;
  std::vector<query::DestWhere> preds;
  // A pattern may have up to the hop limit of hops.
  InterruptPoll poll;
  while (at(TokKind::Dash) || at(TokKind::BackArrow)) {
    poll.step();
    query::HopSpec hop;
    // The direction has to be noted before skip() consumes the token that shows it.
    hop.backward = at(TokKind::BackArrow);
    skip();
    // "<--", "<-->", "- ->": hops of other query languages.
    if (!at(TokKind::LBracket) && (at(TokKind::Dash) || at(TokKind::Arrow)))
      refuse_bare_hop((hop.backward ? "<-" : "-") + std::string(at(TokKind::Dash) ? "-" : "->"));
    parse_edge_bracket(hop, hop.backward ? "<-" : "-");
    // The closing token mirrors the opening one: -[e:t]-> ends in an arrow and <-[e:t]- in a dash.
    const TokKind arrow = hop.backward ? TokKind::Dash : TokKind::Arrow;
    if (!at(arrow)) fail_here(hop.backward ? "- to close the backward hop" : "-> to close the forward hop");
    skip();
    MatchNode dest = parse_match_node();
    // An unnamed node gets a name from its hop's position, counted from 0, so this must run before
    // the hop is appended. Having a name lets a property map on an unnamed hop node become
    // ordinary conditions, whereas the start node's map needs a written variable.
    hop.dest_var = dest.var ? std::move(*dest.var) : query::anon_hop_var(hops.size());
    hop.dest_collection = std::move(dest.collection);
    for (auto& [key, value] : dest.props) {
      query::DestWhere& pred =
          preds.emplace_back(query::DestWhere{hop.dest_var, std::move(key), query::CmpOp::Eq, query::WhereValue{}});
      // Relies on a default WhereValue holding a literal; if its first alternative changed,
      // std::get would throw here.
      std::get<query::WhereValue::Lit>(pred.val.v).value = std::move(value);
    }
    hops.push_back(std::move(hop));
  }
  // The loop ends on any token that does not open a hop, so a chain with a lone "->" gets its own
  // message here.
  if (at(TokKind::Arrow)) refuse_bare_hop("->");
  return {std::move(hops), std::move(preds)};
}

// ---- WHERE -----------------------------------------------------------------

bool Parser::peek_is_match_filter_fn() const {
  // Only peeks, so the caller can still read the same token as a variable when this is false. The
  // names are matched in either case.
  if (!at(TokKind::Ident)) return false;
  const std::string upper = ascii_upper(peek().text);
  return upper == "BM25" || upper == "ST_DWITHIN";
}

query::MatchFuncFilter Parser::parse_match_func_filter() {
  const std::string name = ascii_upper(expect_ident());
  expect_lparen();
  if (name == "ST_DWITHIN") {
    auto [var, field] = read_filter_field(*this);
    expect_comma();
    const auto [lon, lat] = parse_point_literal();
    expect_comma();
    const double km = expect_num();
    expect_rparen();
    // The point literal gives longitude first, while the filter stores latitude first; keep the
    // swap when touching either side. All three numbers are doubles, so the compiler would not
    // notice a mix-up.
    return query::MatchFuncFilter{query::MatchFuncFilter::StDWithin{lat, lon, km, std::move(field), std::move(var)}};
  }
  query::MatchFuncFilter::Bm25 f;
  std::tie(f.var, f.field) = read_filter_field(*this);
  expect_comma();
  f.query = expect_str();
  expect_rparen();
  // The comparison stands after the closing parenthesis, as in BM25(d.body, 'graph') > 0.5, unlike
  // ST_DWITHIN, whose distance is an argument.
  f.op = parse_cmp_op();
  f.threshold = expect_num();
  return query::MatchFuncFilter{std::move(f)};
}

std::vector<query::DestWhere> Parser::parse_match_where_clauses(const std::optional<std::string>& start_var,
                                                                const std::optional<std::string>& collection,
                                                                query::MatchStart& start, bool anchored) {
  // anchored comes in by value and tells whether the start is already fixed; a later anchoring
  // here shows only through start. Without a WHERE the result is empty and start is untouched.
  std::vector<query::DestWhere> out;
  if (!at_kw(Kw::Where)) return out;
  skip();
  for (;;) {
    query::DestWhere w;
    w.var = expect_ident();
    expect_dot();
    w.field = expect_ident();
    w.op = parse_cmp_op();
    // An identifier on the right is a column of the incoming row, which check_select_names looks
    // up among the stage's columns. Since it is no literal, a "_key" compared with it never
    // anchors the start.
    if (at(TokKind::Ident)) {
      w.val.v = query::WhereValue::RowRef{advance().text};
    } else {
      w.val.v = query::WhereValue::Lit{parse_value()};
    }
    if (!takes_start_key(w, start_var, collection, start, anchored)) out.push_back(std::move(w));
    if (!at_kw(Kw::And)) break;
    skip();
  }
  return out;
}

// ---- RETURN items ----------------------------------------------------------

std::vector<std::pair<query::MatchAggReturn, std::string>> Parser::parse_agg_return_list() {
  std::vector<std::pair<query::MatchAggReturn, std::string>> out;
  out.push_back(parse_agg_return_item());
  while (at(TokKind::Comma)) {
    skip();
    out.push_back(parse_agg_return_item());
  }
  return out;
}

// Gives nothing for any token that is not a keyword and for aggregates that are not numeric, so
// the caller can go on to its other branches. Nothing is consumed.
std::optional<query::AggKind> Parser::numeric_aggregate(const Tok& t) {
  if (t.kind != TokKind::Kw) return std::nullopt;
  const std::optional<query::AggKind> kind = query::aggregate_called(kw_to_str(t.kw), false, false);
  return kind && query::is_numeric(*kind) ? kind : std::nullopt;
}

std::pair<query::MatchAggReturn, std::string> Parser::parse_agg_return_item() {
  using R = query::MatchAggReturn;
  R item;
  // The branches choose by this token before any skip(), so t is not read again once the parser
  // has moved on.
  const Tok& t = peek();
  if (const std::optional<query::AggKind> kind = numeric_aggregate(t)) {
    skip();
    expect_lparen();
    query::MathExpr e = parse_math_expr();
    expect_rparen();
    item = R::numeric(*kind, std::move(e));
  } else if (t.is_kw(Kw::Count)) {
    skip();
    expect_lparen();
    bool distinct = false;
    if (at_kw(Kw::Distinct)) {
      skip();
      distinct = true;
    }
    if (at(TokKind::Star)) {
      skip();
      item.v = R::CountStar{};
    } else {
      std::string var = expect_ident();
      // COUNT(v) is kept as the field "*" of v, the same marker a bare variable gets below.
      std::string field = "*";
      if (at(TokKind::Dot)) {
        skip();
        field = expect_ident();
      }
      if (distinct) {
        item.v = R::CountDistinct{std::move(var), std::move(field)};
      } else {
        // The rows whose value is not null, as SQL's COUNT(expr).
        item.v = R::Count{std::move(var), std::move(field)};
      }
    }
    expect_rparen();
  } else if (t.is_kw(Kw::Case)) {
    skip();
    query::PlainCase c;
    for (;;) {
      // A WHEN takes exactly one comparison of var.field with a value; THEN must come next, so
      // conditions cannot be joined with AND.
      if (at_kw(Kw::When)) {
        skip();
        query::CaseCond cond;
        cond.var = expect_ident();
        expect_dot();
        cond.field = expect_ident();
        cond.op = parse_cmp_op();
        cond.val = parse_value();
        expect_kw(Kw::Then, "THEN");
        json::Value result = parse_value();
        c.branches.emplace_back(std::move(cond), std::move(result));
      } else if (at_kw(Kw::Else)) {
        skip();
        c.else_val = parse_value();
      } else {
        expect_kw(Kw::End, "END");
        break;
      }
    }
    item.v = std::move(c);
  } else if (t.kind == TokKind::Ident) {
    const std::string upper = ascii_upper(t.text);
    // Function names are tried before variables, so a variable cannot be called now or age_days at
    // the start of an item.
    if (is_path_function_name(upper)) {
      skip();
      expect_lparen();
      std::string var = expect_ident();
      expect_dot();
      std::string field = expect_ident();
      expect_rparen();
      item = path_func_variant(upper, std::move(var), std::move(field));
    } else if (upper == "NOW") {
      skip();
      expect_lparen();
      expect_rparen();
      item.v = R::Now{};
    } else {
      std::string var = expect_ident();
      if (at(TokKind::Dot)) {
        skip();
        if (at(TokKind::Star)) {
          skip();
          // The two whole-variable forms differ in kind: "v.*" is a Var item, while a plain "v" is
          // a Field with "*", which GROUP BY coverage and the walk check let through.
          item.v = R::Var{std::move(var)};
        } else {
          item.v = R::Field{std::move(var), expect_ident()};
        }
      } else {
        item.v = R::Field{std::move(var), "*"};
      }
    }
  } else {
    fail_at(t, kReturnItemExpected);
  }
  if (at_kw(Kw::As)) {
    skip();
    return {std::move(item), expect_ident()};
  }
  // The default name has to be taken before item is moved into the result.
  std::string name = item.default_name();
  return {std::move(item), std::move(name)};
}

// ---- arithmetic --------------------------------------------------------------

query::MathExpr Parser::parse_math_expr() {
  // The operands of this level are whole terms and those of a term are primaries, so terms bind
  // tighter. A parenthesis in parse_math_primary comes back to this level.
  return parse_arith_level<query::MathExpr>(true, [&] { return parse_math_term(); });
}

query::MathExpr Parser::parse_math_term() {
  return parse_arith_level<query::MathExpr>(false, [&] { return parse_math_primary(); });
}

query::MathExpr Parser::parse_math_primary() {
  switch (peek().kind) {
    case TokKind::Ident:
    case TokKind::Kw: {
      std::string var = expect_ident();
      // A variable without a field is recorded with "*", as in the RETURN items.
      std::string field = "*";
      if (at(TokKind::Dot)) {
        skip();
        field = expect_ident();
      }
      return query::MathExpr::Field{std::move(var), std::move(field)};
    }
    case TokKind::Num:
      return query::MathExpr::Num{advance().num};
    case TokKind::LParen: {
      skip();
      query::MathExpr e = parse_math_expr();
      expect_rparen();
      return e;
    }
    case TokKind::Param: {
      const uint64_t index = advance().param;
      const json::Value& v = param_value(index);
      // The parameter's value becomes a constant of the expression right here, so it must already
      // be a number; null or text is refused with the parameter's index.
      if (!v.is_number()) throw SqlError::param_type_mismatch(index, "number");
      return query::MathExpr::Num{v.number()};
    }
    default:
      // No return follows, so this call must not come back.
      fail_here("number, var.field, or (expr)");
  }
}

}  // namespace morvane::sql

/*
 * Decides how a MATCH statement will run and spells that decision for EXPLAIN. plan_match tries
 * two entries that can use the parse unbound; failing these, it binds a copy, and prepare_in_place
 * moves the driver's steps out, simplifies the statement and calls choose_match. Each of these
 * steps edits the statement that the next one reads, so their order matters. choose_match goes
 * from narrow roads to the general one, asking both whether the statement fits and whether the
 * road is switched on. What it takes is kept twice, as bits in MatchChoice::roads for noting and
 * as flags that steer the run and its text.
 */
#include "query/graph/match_choice.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "common/variant_index.h"
#include "core/read_view.h"
#include "query/graph/filters.h"
#include "query/graph/hop_gate.h"
#include "query/graph/match.h"
#include "query/graph/paths.h"
#include "query/plan/field_names.h"

namespace morvane::query {

namespace {

using R = MatchAggReturn;

bool is_count_star(const MatchAggReturn& item) { return std::holds_alternative<R::CountStar>(item.v); }

// Whether road `r` is on the handle; when it is, the choice takes it.
bool take(const core::ReadView& db, MatchChoice& c, Road r) {
  // Stands last in a caller's condition, because it records the bit at once. A test placed after
  // it could fail and leave a road marked that the run does not use.
  if (!road_on(db, r)) return false;
  c.roads |= road_bit(r);
  return true;
}

// The variables the statement reads, gathered once: a pattern may name an
// edge on each of thousands of hops, and each is looked up here.
class VarsRead {
 public:
  explicit VarsRead(const MatchAggStmt& stmt) : stmt_(stmt) {
    for (const DestWhere& w : stmt.dest_where) names_.insert(w.var);
    if (stmt.group_by)
      for (const auto& [var, f] : *stmt.group_by) names_.insert(var);
    for (const MatchFuncFilter& f : stmt.func_filters)
      if (const auto var = func_filter_var(f)) names_.insert(*var);
    if (stmt.order_by) {
      const std::string& key = stmt.order_by->first;
      // "e.weight" reads the variable e. A key without a dot is an output name and adds nothing.
      if (const size_t dot = key.find('.'); dot != std::string::npos) names_.insert(std::string_view(key).substr(0, dot));
    }
    // Node names count as read, so an edge variable that shares one is kept.
    if (stmt.start_var) names_.insert(*stmt.start_var);
    for (const HopSpec& h : stmt.hops) names_.insert(h.dest_var);
  }
  bool contains(std::string_view v) const {
    // The names are gathered in a set, while the select items are asked one by one, as each kind
    // of item knows which variables it refers to.
    return names_.contains(v) || std::any_of(stmt_.returns.begin(), stmt_.returns.end(),
                                             [&](const auto& r) { return r.first.references_var(v); });
  }

 private:
  const MatchAggStmt& stmt_;
  // Views into the statement's strings: the statement must outlive this object and keep those
  // strings unchanged.
  absl::flat_hash_set<std::string_view> names_;
};

// True when there are no conditions. choose_match has moved the start's literal conditions out
// before this is asked, so a condition on the start that is still here compares with something
// else and makes this false, unless a destination shares the name.
bool all_where_on_dests(const MatchAggStmt& stmt, const DestVarIndex& dvi) {
  return std::all_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                     [&](const DestWhere& w) { return dvi.contains(w.var); });
}

bool any_row_ref(const MatchAggStmt& stmt) {
  return std::any_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                     [](const DestWhere& w) { return std::holds_alternative<WhereValue::RowRef>(w.val.v); });
}

// Aggregates of members of the start or of destinations and counts,
// grouped by such members: folded path by path.
bool accumulate_fits(const MatchAggStmt& stmt, const DestVarIndex& dvi) {
  if (any_row_ref(stmt) || !all_where_on_dests(stmt, dvi)) return false;
  // An edge variable is not a node variable here, so an item, key or condition on one keeps the
  // statement off this road.
  const auto node_var = [&](const std::string& v) { return dvi.contains(v) || (stmt.start_var && v == *stmt.start_var); };
  bool some_aggregate = false;
  for (const auto& [item, name] : stmt.returns) {
    if (item.is_aggregate()) some_aggregate = true;
    if (holds_any_of<R::CountStar, R::Now>(item.v)) continue;
    if (holds_any_of<R::CountDistinct, R::Count>(item.v)) {
      bool node = false;
      // `node` stays false for a counted item that has no variable and field, which refuses it.
      std::visit(
          [&](const auto& x) {
            if constexpr (requires { x.var; x.field; }) node = node_var(x.var);
          },
          item.v);
      if (!node) return false;
      continue;
    }
    if (std::holds_alternative<R::Numeric>(item.v)) {
      // A numeric item may read several members. One that reads a.x and e.w, with e an edge, is
      // refused for e alone; one that reads no member passes.
      std::vector<std::pair<std::string, std::string>> fields;
      std::visit(
          [&](const auto& x) {
            if constexpr (requires { x.expr; }) x.expr.collect_fields(fields);
          },
          item.v);
      for (const auto& [v, f] : fields)
        if (!node_var(v)) return false;
      continue;
    }
    // A plain field has one value per group when it is itself a group key. Any other plain field
    // would differ between the paths folded together, so it falls through to the refusal.
    if (const auto* f = std::get_if<R::Field>(&item.v); f && stmt.group_by) {
      if (std::find(stmt.group_by->begin(), stmt.group_by->end(), std::make_pair(f->var, f->field)) !=
          stmt.group_by->end())
        continue;
    }
    return false;
  }
  // Group keys with nothing to fold are left to the other roads.
  if (!some_aggregate) return false;
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by)
      if (!node_var(v)) return false;
  return true;
}

// Plain fields of the start or of destinations, nothing grouped or folded.
bool project_fields_fits(const MatchAggStmt& stmt, const DestVarIndex& dvi, bool has_aggregate) {
  if (stmt.group_by || has_aggregate || any_row_ref(stmt) || !all_where_on_dests(stmt, dvi)) return false;
  for (const auto& [item, name] : stmt.returns) {
    const auto* f = std::get_if<R::Field>(&item.v);
    if (!f || !(dvi.contains(f->var) || (stmt.start_var && f->var == *stmt.start_var))) return false;
    // A name written on both a node and an edge is refused, as the field could then mean either.
    for (const HopSpec& h : stmt.hops)
      if (h.edge_var == f->var) return false;
  }
  return true;
}

// DISTINCT over what only the last node of each path gives.
bool distinct_walk_fits(const MatchAggStmt& stmt, bool has_aggregate, bool edge_meta, bool var_path) {
  // One path per node is enough as long as nothing in the output or the conditions tells two paths
  // to the same node apart. For a pattern from a over b to c, DISTINCT c.name fits, while DISTINCT
  // b.name does not, because one c may be reached over many b.
  if (!stmt.distinct || stmt.group_by || has_aggregate || edge_meta || var_path) return false;
  // The statement must have a hop; choose_match has already returned for patterns without one.
  const HopSpec& last = stmt.hops.back();
  // Sharing the last node's name counts as read, since an item on that name would then concern
  // both positions.
  const auto read_elsewhere = [&](std::string_view v) {
    return v == last.dest_var || std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                             [&](const auto& r) { return r.first.references_var(v); });
  };
  if (stmt.start_var && read_elsewhere(*stmt.start_var)) return false;
  for (const HopSpec& h : stmt.hops) {
    // The last hop is told by its address, not by its name, so an earlier hop written with the
    // same variable is still refused.
    if (&h != &last && read_elsewhere(h.dest_var)) return false;
    if (h.edge_var && read_elsewhere(*h.edge_var)) return false;
    if (h.max_depth > kMaxDistinctDepth) return false;
  }
  if (!std::all_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                   [&](const DestWhere& w) { return w.var == last.dest_var; }))
    return false;
  // A filter that names no variable tests the last node, so it does not stand in the way.
  for (const MatchFuncFilter& f : stmt.func_filters)
    if (const auto var = func_filter_var(f); var && *var != last.dest_var) return false;
  return true;
}

// Rows of plain fields of the last node alone, nothing filtered.
bool last_node_fields_fits(const MatchAggStmt& stmt) {
  // Literal conditions on the start are already in the choice's start conditions and do not count
  // here.
  if (!stmt.dest_where.empty() || !stmt.func_filters.empty()) return false;
  const std::string& var = stmt.hops.back().dest_var;
  return std::all_of(stmt.returns.begin(), stmt.returns.end(), [&](const auto& r) {
    const auto* f = std::get_if<R::Field>(&r.first.v);
    return f && f->var == var && f->field != "*";
  });
}

bool is_key_item(const MatchAggStmt& stmt) {
  // std::get throws on anything but a plain field, so call this after last_node_fields_fits has
  // passed, or on a statement from count_distinct_reach, whose items are all plain fields.
  return stmt.returns.size() == 1 && std::get<R::Field>(stmt.returns[0].first.v).field == "_key";
}

// The rows of the distinct walk of `stmt`: from the last node alone, from
// its slugs, or bound from one path per node reached.
void choose_distinct_rows(const core::ReadView& db, const MatchAggStmt& stmt, const DestVarIndex& dvi, bool counting_keys,
                          MatchChoice& c) {
  if (last_node_fields_fits(stmt) && take(db, c, Road::kLastNodeFields)) {
    c.last_node_fields = true;
    // Keys counted for COUNT(DISTINCT) are counted by the key rows' walk.
    c.key_rows = is_key_item(stmt) && (counting_keys || take(db, c, Road::kKeyRows));
    return;
  }
  // An aggregate is ruled out by now, for both callers asked distinct_walk_fits first, hence the
  // false.
  c.project_fields = project_fields_fits(stmt, dvi, false) && take(db, c, Road::kProjectFields);
}

// COUNT(DISTINCT last.f) items alone, nothing grouped: the statement whose
// distinct rows are counted, or none.
std::optional<MatchAggStmt> count_distinct_reach(const MatchAggStmt& stmt) {
  if (stmt.group_by || stmt.distinct || stmt.returns.empty()) return std::nullopt;
  const std::string& last = stmt.hops.back().dest_var;
  for (const auto& [item, name] : stmt.returns) {
    const auto* c = std::get_if<R::CountDistinct>(&item.v);
    // All the counts must be on the last node, so that one walk over the nodes reached serves them
    // together.
    if (!c || c->var != last) return std::nullopt;
  }
  MatchAggStmt reach = stmt;
  reach.returns.clear();
  reach.distinct = true;
  // The limit belongs to the single row of counts. Left in, LIMIT 1 would stop the distinct rows
  // after one value and the count would be wrong.
  reach.limit.reset();
  for (size_t i = 0; i < stmt.returns.size(); ++i) {
    // Two items that count the same field still get a column each: the names are the byte 1
    // followed by 0, 1 and so on.
    const auto& c = std::get<R::CountDistinct>(stmt.returns[i].first.v);
    // Names no select item can have, one per item.
    reach.returns.emplace_back(MatchAggReturn{R::Field{c.var, c.field}}, "\x01" + std::to_string(i));
  }
  return reach;
}

}  // namespace

bool stmt_needs_edge_meta(const MatchAggStmt& stmt) {
  std::vector<std::string> edge_vars;
  for (const HopSpec& h : stmt.hops)
    if (h.edge_var) edge_vars.push_back(*h.edge_var);
  // Without a named edge nothing can read an edge's attributes, so the items need no look.
  if (edge_vars.empty()) return false;
  // These two names are answered from the path and not from what the edge stores, so reading them
  // alone does not call for the attributes.
  auto edge_field = [&](const std::string& var, const std::string& field) {
    return field != "_path_keys" && field != "_depth" &&
           std::find(edge_vars.begin(), edge_vars.end(), var) != edge_vars.end();
  };
  for (const auto& [item, name] : stmt.returns) {
    bool hit = false;
    // Items differ in where they keep their variables. One that returns a whole variable is asked
    // as the field "*", which is not among the two exceptions, so returning an edge needs its
    // attributes.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, MatchAggReturn::Var>) {
            hit = edge_field(x.var, "*");
          } else if constexpr (std::is_same_v<T, MatchAggReturn::Case>) {
            for (const auto& [cond, then] : x.branches) hit = hit || edge_field(cond.var, cond.field);
          } else if constexpr (requires { x.expr; }) {
            hit = math_refs_edge_field(x.expr, edge_vars);
          } else if constexpr (requires { x.var; x.field; }) {
            hit = edge_field(x.var, x.field);
          }
        },
        item.v);
    if (hit) return true;
  }
  for (const DestWhere& w : stmt.dest_where)
    if (edge_field(w.var, w.field)) return true;
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by)
      if (edge_field(v, f)) return true;
  return false;
}

// Splits both lists in two and keeps the order within each part. choose_match passes the
// statement's own lists, so what is taken leaves the statement, and the run must apply it through
// narrow_start.
StartConditions take_start_conditions(const MatchAggStmt& stmt, std::vector<DestWhere>& where,
                                      std::vector<MatchFuncFilter>& filters) {
  StartConditions out;
  if (stmt.start_var && !where.empty()) {
    std::vector<DestWhere> rest;
    for (DestWhere& w : where) {
      // Only a comparison with a literal can be decided from the start node by itself. With a as
      // the start, a.age > 30 is taken and b.age > 20 stays, as does a condition on a whose value
      // comes from elsewhere in the row.
      const bool mine = w.var == *stmt.start_var && std::holds_alternative<WhereValue::Lit>(w.val.v);
      (mine ? out.where : rest).push_back(std::move(w));
    }
    where = std::move(rest);
  }
  if (!filters.empty()) {
    std::vector<MatchFuncFilter> rest;
    for (MatchFuncFilter& f : filters) {
      const std::optional<std::string_view> var = func_filter_var(f);
      // A filter without a variable is about the pattern's last node, which is the start just when
      // there are no hops.
      const bool mine = var ? (stmt.start_var && *var == *stmt.start_var) : stmt.hops.empty();
      (mine ? out.filters : rest).push_back(std::move(f));
    }
    filters = std::move(rest);
  }
  return out;
}

void normalise_match(MatchAggStmt& stmt) {
  // After a WITH stage the first pattern's variables are gone: its rows are
  // taken as written.
  if (stmt.with_stages || stmt.hops.empty()) return;
  // A pattern variable is bound on every path, so COUNT of it is COUNT(*).
  for (auto& [item, name] : stmt.returns)
    if (const auto* c = std::get_if<R::Count>(&item.v); c && c->field == "*")
      if (c->var == stmt.start_var || std::any_of(stmt.hops.begin(), stmt.hops.end(), [&](const HopSpec& h) {
            return h.dest_var == c->var || h.edge_var == c->var;
          }))
        item.v = R::CountStar{};
  // Most patterns name no edge: nothing to gather then.
  if (std::none_of(stmt.hops.begin(), stmt.hops.end(), [](const HopSpec& h) { return h.edge_var.has_value(); }))
    return;
  // Built after the counts were rewritten above: a COUNT of an edge variable has become COUNT(*)
  // and no longer makes that edge look read.
  const VarsRead read(stmt);
  std::vector<size_t> unread;
  for (size_t i = 0; i < stmt.hops.size(); ++i)
    if (stmt.hops[i].edge_var && !read.contains(*stmt.hops[i].edge_var)) unread.push_back(i);
  // A dropped name opens roads that refuse a bound edge variable, such as the grouping roads in
  // choose_match.
  for (size_t i : unread) stmt.hops[i].edge_var.reset();
}

// Tests the parse before it is copied or bound, so it may look at nothing that depends on late
// values; the start comes in already bound. A LIMIT does not bar the road.
bool choose_one_hop_fields(const core::ReadView& db, const MatchAggStmt& stmt, const MatchStart& start) {
  const auto* one = std::get_if<MatchStart::One>(&start.v);
  if (!one || stmt.with_stages || stmt.hops.size() != 1 || !stmt.dest_where.empty() || !stmt.func_filters.empty() ||
      stmt.group_by || stmt.order_by || stmt.order_score || stmt.distinct || stmt.returns.empty())
    return false;
  // Every item is a field of the node reached, so an edge variable is read
  // by none: it changes nothing.
  const HopSpec& hop = stmt.hops.front();
  // A start and destination under one name ask for an edge from a node to itself, which reading
  // the list of its neighbours does not check.
  if (hop.max_depth != 1 || stmt.start_var == hop.dest_var) return false;
  for (const auto& [item, name] : stmt.returns) {
    const auto* f = std::get_if<R::Field>(&item.v);
    if (!f || f->var != hop.dest_var || f->field == "*") return false;
  }
  // A key that several members of a label hold starts several walks, which
  // the road, reading one node's list, does not take.
  if (one->label && (db.has_foreign_slugs(one->label) || db.has_own_key_members(one->label)) &&
      resolve_match_start(db, start).size() > 1)
    return false;
  // There is no MatchChoice to mark here. MatchPlan::roads gives this road's bit from the entry
  // instead.
  return road_on(db, Road::kOneHopFields);
}

// Fits one output, either DISTINCT of the last node's key or COUNT(DISTINCT) of it, with no
// conditions, grouping or order. Like the test above it reads the unbound parse.
bool choose_distinct_keys(const core::ReadView& db, const MatchAggStmt& stmt) {
  if (stmt.with_stages || stmt.hops.empty() || stmt.returns.size() != 1 || !stmt.dest_where.empty() ||
      !stmt.func_filters.empty() || stmt.group_by || stmt.order_by || stmt.order_score)
    return false;
  const HopSpec& last = stmt.hops.back();
  const auto& [item, name] = stmt.returns.front();
  // Takes a pointer from get_if to either kind of item; null, for an item of another kind, gives
  // false.
  const auto last_key = [&](const auto* x) { return x && x->var == last.dest_var && x->field == "_key"; };
  if (stmt.distinct) {
    // Rows under hidden names are compared by the driver, without them.
    if (!last_key(std::get_if<R::Field>(&item.v)) || name.starts_with("__")) return false;
  } else if (!last_key(std::get_if<R::CountDistinct>(&item.v))) {
    return false;
  }
  bool ranged = false;
  for (const HopSpec& h : stmt.hops) {
    // An edge variable under the last node's name would be read by the item.
    if (h.max_depth > kMaxDistinctDepth || h.edge_var == last.dest_var) return false;
    ranged = ranged || h.max_depth > 1;
  }
  // At least one hop must reach deeper than one step. A single hop of depth up to 3 qualifies; a
  // chain of plain hops is left to choose_match.
  if (!ranged) return false;
  // With one hop the sole tie between nodes is start to destination, so the names are compared
  // directly. Longer patterns need pattern_joins to find a repeated name.
  const bool joined = stmt.hops.size() == 1 ? stmt.start_var == last.dest_var
                                            : !pattern_joins(stmt.start_var, stmt.hops).empty();
  return !joined && road_on(db, Road::kDistinctKeys);
}

// The first road that fits and is switched on wins, so later tests may count on the earlier ones
// having failed. The statement is changed on the way: its start conditions move into the choice.
// It must have been through take_driver_steps and normalise_match, as prepare_in_place does.
MatchChoice choose_match(const core::ReadView& db, MatchAggStmt& stmt) {
  MatchChoice c;
  if (stmt.with_stages || stmt.hops.empty()) {
    c.road = match_road::WithPipeline{};
    // One stage that walks simply is enough to set this; the pipeline still decides stage by
    // stage.
    c.with_simple_walk = stmt.with_stages &&
                         std::any_of(stmt.with_stages->begin(), stmt.with_stages->end(), stage_walks_simply) &&
                         take(db, c, Road::kWithSimpleWalk);
    return c;
  }
  // Must come before the tests below, which look at the conditions that remain. COUNT(*) with
  // nothing but a.age > 30 on the start a has no filters left after this and can take the counting
  // road.
  c.start = take_start_conditions(stmt, stmt.dest_where, stmt.func_filters);
  c.edge_meta = stmt_needs_edge_meta(stmt);
  c.var_path = stmt_needs_var_path(stmt);
  // The three roads guarded by this give their row without a cut in execute_match_agg_inner, so
  // LIMIT 0 has to go elsewhere to come out empty.
  const bool limit_zero = stmt.limit && *stmt.limit == 0;
  // A variable written twice ties two positions to one node, which only
  // listed paths can tell: the counting roads stand aside.
  c.joins = pattern_joins(stmt.start_var, stmt.hops);
  const bool no_filters = stmt.dest_where.empty() && stmt.func_filters.empty();

  // Repeated COUNT(*) items are fine, as they all show the same number of paths.
  if (c.joins.empty() && !stmt.group_by && !stmt.returns.empty() &&
      std::all_of(stmt.returns.begin(), stmt.returns.end(), [](const auto& r) { return is_count_star(r.first); }) &&
      no_filters && !c.edge_meta && !limit_zero && take(db, c, Road::kCountPaths)) {
    c.road = match_road::CountPaths{};
    return c;
  }
  // The same count with conditions. The walk must be able to test all of them, because a count has
  // no rows left on which to test the rest.
  if (c.joins.empty() && !stmt.group_by && !stmt.returns.empty() &&
      std::all_of(stmt.returns.begin(), stmt.returns.end(), [](const auto& r) { return is_count_star(r.first); }) &&
      stmt.func_filters.empty() && !stmt.dest_where.empty() && gate_takes_all(stmt.hops, stmt.dest_where) &&
      !c.edge_meta && !limit_zero && take(db, c, Road::kWalkWhere)) {
    c.road = match_road::WalkWhere{};
    return c;
  }
  // With one hop of depth 1 a path is a single edge, so a pass over the edges sees what a walk
  // would list.
  if (c.joins.empty() && !stmt.group_by && stmt.hops.size() == 1 && no_filters && !stmt.distinct && !limit_zero &&
      stmt.hops[0].max_depth == 1 && !stmt.returns.empty() && edge_aggregate_fits(stmt) &&
      take(db, c, Road::kEdgeAggregate)) {
    c.road = match_road::EdgeAggregate{};
    return c;
  }

  // Made this late because the roads above return without reading it.
  c.dest_var_index = make_dest_var_index(stmt.hops);
  const DestVarIndex& dvi = c.dest_var_index;
  if (stmt.start_var) {
    const std::string& sv = *stmt.start_var;
    // The start is bound into paths just when something still reads it. Items on it, group keys
    // and conditions that could not be moved out count; the sort key is among the items by now if
    // it was not selected.
    bool read = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                            [&](const auto& r) { return r.first.references_var(sv); });
    if (stmt.group_by)
      for (const auto& [v, f] : *stmt.group_by) read = read || v == sv;
    for (const DestWhere& w : stmt.dest_where) read = read || w.var == sv;
    if (read) c.needed_start_var = sv;
  }
  // Call this before gate_walk, which reads the flag set here.
  const auto anchor = [&] {
    c.reverse_anchor = reverse_anchor_key(db, stmt.hops, stmt.dest_where, c.joins) && take(db, c, Road::kReverseAnchor);
  };
  // The nodes' conditions tested during a walk that lists paths; a walk back
  // from a keyed destination reads one node's edges and needs none.
  // The group roads read their nodes' fields from the B-tree indexes when
  // these hold every field read.
  const auto index_fields = [&](bool by_start) {
    c.index_field_values = group_fields_indexed(db, stmt, dvi, by_start) && take(db, c, Road::kIndexFieldValues);
  };
  const auto gate_walk = [&] {
    c.walk_where = !c.reverse_anchor && !stmt.dest_where.empty() && HopGate::tests_any(stmt.hops, stmt.dest_where) &&
                   take(db, c, Road::kWalkWhere);
  };
  // The counting roads read node fields alone: an edge variable still bound
  // is read somewhere (normalise_match drops the others).
  if (stmt.group_by && c.joins.empty() && stmt.func_filters.empty() && !c.edge_meta &&
      std::none_of(stmt.hops.begin(), stmt.hops.end(), [](const HopSpec& h) { return h.edge_var.has_value(); }) &&
      all_where_on_dests(stmt, dvi) &&
      std::none_of(stmt.returns.begin(), stmt.returns.end(),
                   [](const auto& r) { return r.first.is_aggregate() && !is_count_star(r.first); })) {
    // Once a key is on the start, the by-start road is the one grouping road tried. If it does not
    // fit or is off, control leaves this block for the general roads and does not try the branches
    // below.
    if (stmt.start_var && std::any_of(stmt.group_by->begin(), stmt.group_by->end(),
                                      [&](const auto& g) { return g.first == *stmt.start_var; })) {
      // Keys on the start and on other variables: the general road.
      if (group_by_start_fits(stmt) && take(db, c, Road::kGroupByStart)) {
        c.road = match_road::GroupByStart{};
        anchor();
        gate_walk();
        index_fields(true);
        return c;
      }
    } else if (group_by_destination_fits(stmt, dvi) && take(db, c, Road::kGroupByDestination)) {
      c.road = match_road::GroupByDestination{};
      anchor();
      index_fields(false);
      // Conditions remaining on this road concern the last node, which is why the walk is not
      // gated as it is for the other two groupings.
      return c;
    } else if (take(db, c, Road::kGroupByTuple)) {
      // Takes the keys that the destination road refused, for example keys on both b and c of a
      // pattern from a over b to c.
      c.road = match_road::GroupByTuple{};
      anchor();
      gate_walk();
      index_fields(false);
      return c;
    }
  }

  // Means an aggregate over all the rows. It stays false under GROUP BY, where aggregates belong
  // to groups.
  c.has_aggregate = !stmt.group_by && std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                                  [](const auto& r) { return r.first.is_aggregate(); });
  if (c.joins.empty()) {
    if (distinct_walk_fits(stmt, c.has_aggregate, c.edge_meta, c.var_path) && take(db, c, Road::kDistinctWalk)) {
      c.road = match_road::DistinctWalk{};
      choose_distinct_rows(db, stmt, dvi, false, c);
      return c;
    }
    if (std::optional<MatchAggStmt> reach = count_distinct_reach(stmt)) {
      // Both roads are asked before either bit is set, so if one is off neither is marked as
      // taken.
      if (distinct_walk_fits(*reach, false, c.edge_meta, c.var_path) && road_on(db, Road::kCountDistinctWalk) &&
          road_on(db, Road::kDistinctWalk)) {
        c.roads |= road_bit(Road::kCountDistinctWalk) | road_bit(Road::kDistinctWalk);
        // Must precede the next statement, which moves `reach` away.
        choose_distinct_rows(db, *reach, dvi, is_key_item(*reach), c);
        c.road = match_road::CountDistinctWalk{std::move(*reach)};
        return c;
      }
    }
  }
  // Asked before the walk's options but stored after them: the anchor and the gate serve this road
  // and the general one alike.
  const bool accumulate = accumulate_fits(stmt, dvi) && take(db, c, Road::kAccumulate);
  anchor();
  gate_walk();
  // Where the walk tests every condition, the first paths it keeps are the
  // rows' first paths.
  const bool all_gated = c.walk_where && stmt.func_filters.empty() && gate_takes_all(stmt.hops, stmt.dest_where);
  // Stopping the walk early is right when every path kept is one row. With LIMIT 10 and a
  // condition tested later, ten paths might leave three rows. When the driver sorts or drops
  // repeats it has taken the limit, so stmt.limit is empty and the walk runs on.
  c.walk_limit = !stmt.group_by && (no_filters || all_gated) && !c.has_aggregate && stmt.limit &&
                 take(db, c, Road::kWalkLimit);
  if (accumulate) {
    c.road = match_road::Accumulate{};
  } else {
    c.road = match_road::PathRows{};
    // Folding needs no projected rows, so this is asked on the general road alone.
    c.project_fields = project_fields_fits(stmt, dvi, c.has_aggregate) && take(db, c, Road::kProjectFields);
  }
  return c;
}

namespace {

// The general roads, which no switch turns off, are named here; every other
// road by the name table.
constexpr std::string_view kPathRowsText = "path-rows";
constexpr std::string_view kWithPipelineText = "with-pipeline";

std::string_view road_word(const MatchRoad& road) {
  return std::visit(
      [](const auto& r) -> std::string_view {
        using T = std::decay_t<decltype(r)>;
        using namespace match_road;
        if constexpr (std::is_same_v<T, PathRows>) return kPathRowsText;
        else if constexpr (std::is_same_v<T, WithPipeline>) return kWithPipelineText;
        else if constexpr (std::is_same_v<T, CountPaths>) return road_name(Road::kCountPaths);
        else if constexpr (std::is_same_v<T, EdgeAggregate>) return road_name(Road::kEdgeAggregate);
        else if constexpr (std::is_same_v<T, GroupByStart>) return road_name(Road::kGroupByStart);
        else if constexpr (std::is_same_v<T, GroupByDestination>) return road_name(Road::kGroupByDestination);
        else if constexpr (std::is_same_v<T, GroupByTuple>) return road_name(Road::kGroupByTuple);
        else if constexpr (std::is_same_v<T, DistinctWalk>) return road_name(Road::kDistinctWalk);
        else if constexpr (std::is_same_v<T, CountDistinctWalk>) return road_name(Road::kCountDistinctWalk);
        else if constexpr (std::is_same_v<T, Accumulate>) return road_name(Road::kAccumulate);
        else {
          // A kind of road added to the variant without a branch above stops the build here.
          static_assert(std::is_same_v<T, WalkWhere>, "every MATCH road has a name");
          return road_name(Road::kWalkWhere);
        }
      },
      road);
}

// None when the driver has nothing to do over the rows.
std::optional<DriverSteps> take_driver_steps(MatchAggStmt& stmt) {
  // The limit then stays in the statement, for the road itself to apply.
  if (!stmt.order_by && !stmt.order_score && !stmt.distinct) return std::nullopt;
  DriverSteps d;
  // The limit leaves with the order, since a road that cut first would keep the wrong rows: 3, 1,
  // 2 ascending under LIMIT 1 must give 1, not 3. std::exchange leaves the member empty, while a
  // plain move would leave an optional that still counts as set.
  d.limit = std::exchange(stmt.limit, std::nullopt);
  d.order_by = std::exchange(stmt.order_by, std::nullopt);
  d.order_score = std::exchange(stmt.order_score, std::nullopt);
  // Copied and not taken, because choose_match still asks for DISTINCT to pick its road.
  d.distinct = stmt.distinct;
  if (d.order_by) {
    const std::string& text = d.order_by->first;
    // The first dot divides variable from field, so "b.address.city" is the field "address.city"
    // of b. Without a dot the text is already an output name.
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
      d.key_name = text;
    } else {
      const std::string var = text.substr(0, dot), field = text.substr(dot + 1);
      // A selected field is sorted by under its output name, which may be an alias; the first
      // match serves.
      for (const auto& [item, name] : stmt.returns) {
        const auto* f = std::get_if<MatchAggReturn::Field>(&item.v);
        if (f && f->var == var && f->field == field) {
          d.key_name = name;
          break;
        }
      }
      if (!d.key_name) {
        // The rows must carry the sort key even if it was not selected. Appending it here, ahead
        // of the chooser, makes the chosen road produce it and keeps its variable in use;
        // run_match erases it after the sort.
        stmt.returns.emplace_back(MatchAggReturn{MatchAggReturn::Field{var, field}}, std::string(kOrderKeyName));
        d.key_name = std::string(kOrderKeyName);
        d.appended_order_key = true;
      }
    }
  }
  return d;
}

}  // namespace

std::string match_road_text(const MatchChoice& c) {
  // Goes by the flags and not by the bits in `roads`: key_rows can be set for counted keys without
  // a bit of its own. The road comes first, then its helpers in a fixed order.
  std::string out(road_word(c.road));
  const auto add = [&](bool on, Road road) {
    if (!on) return;
    out += ", ";
    out += road_name(road);
  };
  add(std::holds_alternative<match_road::CountDistinctWalk>(c.road), Road::kDistinctWalk);
  add(c.last_node_fields, Road::kLastNodeFields);
  add(c.key_rows, Road::kKeyRows);
  add(c.project_fields, Road::kProjectFields);
  add(c.reverse_anchor, Road::kReverseAnchor);
  add(c.walk_limit, Road::kWalkLimit);
  add(c.walk_where, Road::kWalkWhere);
  add(c.with_simple_walk, Road::kWithSimpleWalk);
  add(c.index_field_values, Road::kIndexFieldValues);
  return out;
}

namespace {

// prepare_match on the bound statement already in `run`, so that a plan
// holds its run without moving it there.
void prepare_in_place(const core::ReadView& db, MatchRun& run) {
  // All the function filters are still in the statement at this point; choose_match later moves
  // the start's away.
  check_func_filter_indexes(db, run.stmt.func_filters);
  // Comes before the two calls below so that they see an appended sort item, and a statement whose
  // limit is gone if the driver holds it.
  run.driver = take_driver_steps(run.stmt);
  normalise_match(run.stmt);
  run.choice = choose_match(db, run.stmt);
}

}  // namespace

MatchRun prepare_match(const core::ReadView& db, MatchAggStmt&& bound) {
  MatchRun run(std::move(bound));
  prepare_in_place(db, run);
  return run;
}

MatchPlan plan_match(const core::ReadView& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params) {
  MatchPlan plan;
  // Bound first, as both short entries need the real key and the general one takes it over.
  plan.start = bound_start(parsed, params);
  if (choose_one_hop_fields(db, parsed, plan.start)) {
    plan.entry = MatchPlan::Entry::kOneHopFields;
  } else if (choose_distinct_keys(db, parsed)) {
    plan.entry = MatchPlan::Entry::kDistinctKeys;
    // Settled with the plan, so that EXPLAIN and the run agree on whether rows are written as
    // text.
    plan.row_text = road_on(db, Road::kGraphRowText);
  } else {
    // Bound in place: the start is the one bound above.
    MatchRun& run = plan.run.emplace(parsed);
    bind_late_values(run.stmt, params);
    // plan.start is spent after this. That is fine for the general entry, whose start is read from
    // its own statement.
    run.stmt.start = std::move(plan.start);
    prepare_in_place(db, run);
  }
  return plan;
}

uint64_t MatchPlan::roads() const {
  switch (entry) {
    case Entry::kOneHopFields: return road_bit(Road::kOneHopFields);
    case Entry::kDistinctKeys:
      return road_bit(Road::kDistinctKeys) | (row_text ? road_bit(Road::kGraphRowText) : 0);
    case Entry::kGeneral: break;
  }
  // `run` is filled for the general entry alone, so it may be read here but not in the cases
  // above.
  return run->choice.roads;
}

// Has to name the same roads as MatchPlan::roads for the two short entries, as those are spelled
// out separately in both.
std::string match_plan_text(const MatchPlan& plan) {
  switch (plan.entry) {
    case MatchPlan::Entry::kOneHopFields: return std::string(road_name(Road::kOneHopFields));
    case MatchPlan::Entry::kDistinctKeys: {
      std::string out(road_name(Road::kDistinctKeys));
      if (plan.row_text) (out += ", ") += road_name(Road::kGraphRowText);
      return out;
    }
    case MatchPlan::Entry::kGeneral: break;
  }
  return match_road_text(plan.run->choice);
}

}  // namespace morvane::query

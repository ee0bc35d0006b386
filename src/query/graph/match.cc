/*
 * Runs MATCH selects from a kept parse to finished hits. select_match lets plan_match pick an
 * entry, then either calls one of two short runners or run_match, which gets rows from
 * execute_match_agg_inner and puts the driver's steps over them: repeats dropped, rows sorted,
 * cut, and a helper sort column erased. The inner executor applies the start conditions that the
 * chooser took out of the statement and hands the start nodes to the chosen road. Unions bind a
 * copy of each arm, run it with its own steps, then drop repeats, sort and cut across the arms.
 * The EXPLAIN functions go through the same planning and stop before the run.
 */
#include "query/graph/match.h"
#include "core/read_view.h"
#include "query/graph/match_choice.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "query/graph/filters.h"
#include "query/graph/match_roads.h"
#include "query/graph/paths.h"
#include "query/plan/field_names.h"
#include "query/read/row_order.h"

namespace morvane::query {

using match_detail::count_paths;
using match_detail::cut;
using match_detail::narrow_start;
using match_detail::Plan;
using match_detail::walk_rows;

namespace {

// Takes the rows over and moves their objects out, so the node ids end here; a score sort must
// have read them before. If an exception stops the loop, the rows left and the hits made both go
// to free_aside before it is rethrown.
std::vector<Hit> to_hits(std::vector<GraphRow> rows) {
  std::vector<Hit> out;
  // A handler rather than FreeAsideOnStop guards: a guard asks the runtime
  // for the exceptions in flight when made and when left, which costs more
  // than the one row a count gives.
  try {
    out.reserve(rows.size());
    InterruptPoll poll;
    for (auto& r : rows) {
      poll.step();
      out.push_back(Hit{std::string(), std::move(r.obj), 0});
    }
  } catch (...) {
    free_aside(rows);
    free_aside(out);
    throw;
  }
  return out;
}

}  // namespace

// The separator stands between neighbours, so (1, 12) and (11, 2) get different keys where plain
// joining would give 112 for both. An empty span gives an empty key.
std::string group_key(std::span<const json::Value> values) {
  std::string key;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) key.push_back('\0');
    json::write_value_key(key, values[i]);
  }
  return key;
}

// ---- the start nodes --------------------------------------------------------------------

namespace match_detail {

// The start nodes that pass the conditions the chooser took out for them.
std::vector<uint64_t> narrow_start(const core::ReadView& db, std::vector<uint64_t> start, const StartConditions& on_start) {
  // The WHERE conditions run first, so the function filters below test the nodes that are left.
  if (!on_start.where.empty()) start = filter_nodes_by_where(db, std::move(start), on_start.where);
  if (!on_start.filters.empty()) {
    // Built once for all the start nodes, outside the loop that tests them.
    const Bm25Scores scores = build_bm25_filter_scores(db, on_start.filters);
    InterruptPoll poll;
    std::erase_if(start, [&](uint64_t id) {
      poll.step();
      return !node_passes_func_filters(db, id, on_start.filters, scores);
    });
  }
  return start;
}

}  // namespace match_detail

// ---- the inner executor ---------------------------------------------------------------

std::vector<GraphRow> execute_match_agg_inner(const core::ReadView& db, const MatchAggStmt& stmt, const MatchChoice& choice,
                                              bool* distinct_done, TextRows* texts) {
  // This road comes first because it resolves its own start. choose_match returns for it before
  // taking any start conditions out, so choice.start is empty and nothing is lost by not calling
  // narrow_start.
  if (std::holds_alternative<match_road::WithPipeline>(choice.road)) return execute_match_agg_with_stages(db, stmt, choice.with_simple_walk);
  // The conditions in choice.start are no longer in the statement. Without narrow_start here they
  // would not be tested by the roads below, and rows of unwanted start nodes would come out.
  const std::vector<uint64_t> start = narrow_start(db, resolve_match_start(db, stmt.start), choice.start);
  if (std::holds_alternative<match_road::CountPaths>(choice.road)) return count_paths(db, stmt, start);
  if (std::holds_alternative<match_road::WalkWhere>(choice.road)) return match_detail::count_paths_where(db, stmt, start);
  if (std::holds_alternative<match_road::EdgeAggregate>(choice.road)) return stream_edge_agg(db, stmt, start);
  if (holds_any_of<match_road::GroupByStart, match_road::GroupByDestination, match_road::GroupByTuple>(choice.road)) {
    std::vector<GraphRow> rows = group_count_rows(db, stmt, start, choice);
    // When the driver has steps to do, it holds the limit and stmt.limit is empty here, so groups
    // are not cut ahead of the sort.
    cut(rows, stmt.limit);
    return rows;
  }

  Plan plan{db, stmt, choice.dest_var_index, choice.needed_start_var, choice.edge_meta, choice.var_path,
            choice.has_aggregate, distinct_done, texts};
  // The chooser settled these flags for the road it picked; the plan must carry them for the run
  // to match what EXPLAIN names.
  plan.project = choice.project_fields;
  plan.last_node = choice.last_node_fields;
  plan.keys = choice.key_rows;
  if (std::holds_alternative<match_road::DistinctWalk>(choice.road)) return plan.distinct_destinations(start);
  if (const auto* cd = std::get_if<match_road::CountDistinctWalk>(&choice.road))
    return plan.count_distinct_destinations(start, cd->reach);
  return walk_rows(plan, start, choice);
}

// ---- the driver --------------------------------------------------------------------------

MatchStart bound_start(const MatchAggStmt& stmt, const std::vector<json::Value>& params) {
  // Parameter slots count from 1, and 0 means that the start's key is not a parameter: slot 2
  // reads params[1]. The list must reach that slot.
  if (!stmt.start_key_param) return stmt.start;
  const std::string& key = params[stmt.start_key_param - 1].as_string();
  // The parse anchored at its own run's key, under the same label.
  if (const auto* made = std::get_if<MatchStart::One>(&stmt.start.v); made && made->label)
    return MatchStart{MatchStart::One::keyed(stmt.start_key_collection, made->label, key)};
  return MatchStart{MatchStart::One::keyed(stmt.start_key_collection, key)};
}

// Overwrites the literals in place, so a kept parse has to be copied before it is bound. A
// condition with a parameter slot must hold a literal value; std::get throws otherwise.
void bind_late_values(MatchAggStmt& stmt, const std::vector<json::Value>& params) {
  for (DestWhere& w : stmt.dest_where)
    if (w.param) std::get<WhereValue::Lit>(w.val.v).value = params[w.param - 1];
}

void bind_late_params(MatchAggStmt& stmt, const std::vector<json::Value>& params) {
  bind_late_values(stmt, params);
  // bound_start reads the label out of the old start, which is replaced once the new one is made.
  stmt.start = bound_start(stmt, params);
}

Set select_match(const core::ReadView& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params) {
  // The two short entries run `parsed` as it stands. That works because both refuse statements
  // with WHERE conditions, where the late values would go; the start's key is bound in plan.start.
  MatchPlan plan = plan_match(db, parsed, params);
  note_roads(db, plan.roads());
  TextRows texts;
  std::vector<Hit> hits;
  switch (plan.entry) {
    case MatchPlan::Entry::kOneHopFields:
      return Set{{}, std::nullopt, &db.engine(), nullptr, one_hop_fields(db, parsed, plan.start)};
    case MatchPlan::Entry::kDistinctKeys:
      hits = distinct_keys(db, parsed, plan.start, plan.row_text, texts);
      break;
    case MatchPlan::Entry::kGeneral:
      hits = run_match(db, std::move(*plan.run), &texts);
      break;
  }
  // Either the rows came as texts or they are in `hits`. A run without rows leaves both empty and
  // gives an empty list of hits.
  if (texts.empty()) return Set{{}, std::move(hits), &db.engine()};
  return Set{{}, std::nullopt, &db.engine(), nullptr, std::move(texts)};
}

Set select_match_union(const core::ReadView& db, const std::vector<MatchAggStmt>& parsed, const std::optional<OrderKey>& order_by,
                       std::optional<size_t> limit, const std::vector<json::Value>& params) {
  // The arms are bound and later taken apart, so this works on copies. All of them read their
  // values from the same parameter list.
  std::vector<MatchAggStmt> arms = parsed;
  for (MatchAggStmt& arm : arms) bind_late_params(arm, params);
  return Set{{}, execute_match_agg_union(db, std::move(arms), order_by, limit), &db.engine()};
}

Hit explain_match(const core::ReadView& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params) {
  // The counts are of the parse as written. Planning may append a hidden item for the sort, so a
  // select of one item ordered by an unselected field still says "returns: 1".
  const size_t groups = parsed.group_by ? parsed.group_by->size() : 0;
  json::Object row;
  row.set("detail", json::Value("hops: " + std::to_string(parsed.hops.size()) + ", returns: " +
                                std::to_string(parsed.returns.size()) + ", group_by: " + std::to_string(groups)));
  row.set("road", json::Value(match_plan_text(plan_match(db, parsed, params))));
  row.set("step", json::Value("MATCH Aggregate"));
  return Hit{std::string(), json::Value(std::move(row)), 0};
}

Hit explain_match_union(const core::ReadView& db, const std::vector<MatchAggStmt>& parsed,
                        const std::vector<json::Value>& params) {
  std::string roads;
  for (const MatchAggStmt& arm : parsed) {
    MatchAggStmt bound = arm;
    bind_late_params(bound, params);
    if (!roads.empty()) roads += "; ";
    // An arm goes through prepare_match, as it does in execute_match_agg, so the one-hop and
    // distinct-keys entries of plan_match are not named for it.
    roads += match_road_text(prepare_match(db, std::move(bound)).choice);
  }
  json::Object row;
  row.set("detail", json::Value("arms: " + std::to_string(parsed.size())));
  row.set("road", json::Value(std::move(roads)));
  row.set("step", json::Value("MATCH Aggregate UNION"));
  return Hit{std::string(), json::Value(std::move(row)), 0};
}

namespace {

// DISTINCT compares rows without the keys that begin with "__".
std::string distinct_key(const json::Value& obj) {
  if (!obj.is_object()) return json::value_key(obj);
  const auto& members = obj.as_object();
  // Most of the work is spared when no name is hidden: the object is keyed without a copy.
  // Otherwise a copy of the visible members is keyed, so {"a":1,"__x":1} and {"a":1,"__x":2} count
  // as one row.
  if (std::none_of(members.begin(), members.end(), [](const auto& m) { return m.first.starts_with("__"); }))
    return json::value_key(obj);
  json::Object visible;
  for (const auto& [k, v] : obj.as_object())
    if (k.compare(0, 2, "__") != 0) visible.set(k, v);
  return json::value_key(json::Value(std::move(visible)));
}

}  // namespace

std::vector<Hit> execute_match_agg(const core::ReadView& db, MatchAggStmt&& stmt, TextRows* texts) {
  return run_match(db, prepare_match(db, std::move(stmt)), texts);
}

std::vector<Hit> run_match(const core::ReadView& db, MatchRun&& run, TextRows* texts) {
  const MatchAggStmt& stmt = run.stmt;
  const MatchChoice& choice = run.choice;
  note_roads(db, choice.roads);
  const std::optional<DriverSteps>& driver = run.driver;
  // With no driver steps the statement still holds its own limit. `texts` is not passed on here,
  // so the rows come back as hits.
  if (!driver) return to_hits(execute_match_agg_inner(db, stmt, choice));
  // Named references, not a structured binding: clang 14 refuses a lambda
  // that captures a binding.
  const std::optional<size_t>& limit = driver->limit;
  const std::optional<OrderKey>& order_by = driver->order_by;
  const std::optional<std::pair<ScoreExpr, bool>>& order_score = driver->order_score;
  const bool distinct = driver->distinct;
  const std::optional<std::string>& key_name = driver->key_name;
  const bool appended_order_key = driver->appended_order_key;
  bool distinct_done = false;
  // A sort needs the row objects, so `texts` is withheld whenever one follows. That leaves
  // DISTINCT without an order as the case in which rows may come as texts.
  std::vector<GraphRow> rows =
      execute_match_agg_inner(db, stmt, choice, &distinct_done, order_by || order_score ? nullptr : texts);
  FreeAsideOnStop rows_aside(rows);
  InterruptPoll poll;
  // The first of equal rows stays. This has to precede the cut: rows a, a, b under LIMIT 2 must
  // give a and b, not a alone.
  if (distinct && !distinct_done) {
    absl::flat_hash_set<std::string> seen;
    std::erase_if(rows, [&](const GraphRow& r) {
      poll.step();
      return !seen.insert(distinct_key(r.obj)).second;
    });
  }
  if (order_score) {
    std::vector<uint64_t> nodes;
    nodes.reserve(rows.size());
    // Taken in row order, so that scores[i] belongs to rows[i].
    for (const auto& r : rows) nodes.push_back(r.node);
    const std::vector<double> scores = score_graph_rows(db, order_score->first, nodes);
    const bool asc = order_score->second;
    // Positions are sorted instead of rows, which keeps the scores lined up during the sort.
    // Scores 0.2, 0.9, 0.5 in descending order turn 0, 1, 2 into 1, 2, 0.
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN scores go last in both directions, so the others keep a total order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      poll.step();
      const double x = scores[a], y = scores[b];
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return asc ? x < y : x > y;
    });
    std::vector<GraphRow> sorted;
    sorted.reserve(rows.size());
    for (size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  } else if (key_name && rows.size() > 1) {
    // The objects get a vector of their own before the keys are looked up, since the keys are
    // pointers to values found through it. It must not grow or be reordered until the sort is
    // over.
    std::vector<json::Value> objs;
    objs.reserve(rows.size());
    for (auto& r : rows) objs.push_back(std::move(r.obj));
    std::vector<size_t> order(objs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<const json::Value*> keys;
    keys.reserve(objs.size());
    for (const auto& o : objs) keys.push_back(row_key_of(o, *key_name));
    // order_by is set whenever key_name is: take_driver_steps fills key_name from it.
    const bool asc = order_by->second;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      poll.step();
      const int c = row_order(keys[a], keys[b]);
      return asc ? c < 0 : c > 0;
    });
    std::vector<GraphRow> sorted;
    sorted.reserve(rows.size());
    // Only the objects were moved out of `rows`, so the node ids can still be read there. The key
    // pointers are spent by now.
    for (size_t i : order) sorted.push_back(GraphRow{std::move(objs[i]), rows[i].node});
    rows = std::move(sorted);
  }
  // The cut comes after DISTINCT and the sort, because the limit counts finished rows.
  cut(rows, limit);
  // The limit was taken out of the statement, so rows written as texts need the same cut here.
  if (texts && limit) texts->cut(*limit);
  // The helper column goes last: the sort had to read it, and after the cut fewer rows need the
  // erase.
  if (appended_order_key)
    for (auto& r : rows)
      if (r.obj.is_object()) r.obj.as_object().erase(kOrderKeyName);
  return to_hits(std::move(rows));
}

std::vector<Hit> execute_match_agg_union(const core::ReadView& db, std::vector<MatchAggStmt> stmts,
                                         const std::optional<OrderKey>& order_by, std::optional<size_t> limit) {
  std::vector<Hit> out;
  absl::flat_hash_set<std::string> seen;
  FreeAsideOnStop out_aside(out);
  FreeAsideOnStop seen_aside(seen);
  InterruptPoll poll;
  for (MatchAggStmt& s : stmts) {
    // An arm's own DISTINCT, order and limit are done inside this call, before its rows meet those
    // of other arms.
    std::vector<Hit> arm = execute_match_agg(db, std::move(s));
    FreeAsideOnStop arm_aside(arm);
    for (Hit& h : arm) {
      poll.step();
      // The key is made before the hit is moved. It covers the whole payload, so unlike in
      // distinct_key, members beginning with "__" tell rows apart here.
      std::string key = h.payload ? json::value_key(*h.payload) : h.slug;
      if (seen.insert(std::move(key)).second) out.push_back(std::move(h));
    }
    // What is left of the arm, its repeats included, is freed before the next arm runs, so
    // finished arms do not pile up.
    free_in_pieces(arm);
  }
  if (order_by) {
    // Looked up afresh in each comparison, since the sort moves the hits about. A hit without a
    // payload has a null key.
    const auto key_of = [&](const Hit& h) { return h.payload ? row_key_of(*h.payload, order_by->first) : nullptr; };
    std::stable_sort(out.begin(), out.end(), [&](const Hit& a, const Hit& b) {
      poll.step();
      const int c = row_order(key_of(a), key_of(b));
      return order_by->second ? c < 0 : c > 0;
    });
  }
  if (limit) cut_in_pieces(out, *limit);
  return out;
}

}  // namespace morvane::query

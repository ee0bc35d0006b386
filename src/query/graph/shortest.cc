/*
 * Answers a shortest-path select with one row bound from the search. The two slugs are hashed to
 * node ids, a breadth-first search joins them, and the payloads of both ends and a path object go
 * into a StageRow. Predicates read the slugs back from that path object, so they can run only once
 * the row is built. The RETURN items are evaluated last, over that row or over an empty group.
 */
#include "query/graph/shortest.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "core/read_view.h"
#include "query/plan/value_rules.h"
#include "query/read/row_order.h"

namespace morvane::query {

namespace {

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value path_object(const BfsPath& path) {
  json::Array slugs;
  slugs.reserve(path.nodes.size());
  for (const Hit& h : path.nodes) slugs.emplace_back(h.slug);
  json::Array edges;
  edges.reserve(path.edges.size());
  for (const EdgeHit& e : path.edges) {
    json::Object o;
    o.set("from", opt_text(e.from_slug));
    o.set("to", opt_text(e.to_slug));
    o.set("type", opt_text(e.edge_type));
    if (e.meta) o.set("attrs", *e.meta);
    edges.emplace_back(std::move(o));
  }
  json::Object out;
  // Copies the slugs, which "nodes" below moves away, so this must come first. eval_path_predicate
  // reads this member back.
  out.set("_path_keys", json::Value(slugs));
  out.set("edges", json::Value(std::move(edges)));
  out.set("length", json::Value(static_cast<uint64_t>(path.length)));
  out.set("nodes", json::Value(std::move(slugs)));
  return json::Value(std::move(out));
}

void warn_missing(const char* which, const std::string& slug, const std::string& var) {
  std::fprintf(stderr, "MATCH SHORTEST: %s node '%s' not found \xE2\x80\x94 did you specify the collection? e.g. (%s:collection)\n",
               which, slug.c_str(), var.c_str());
  std::fflush(stderr);
}

}  // namespace

std::optional<StageRow> build_shortest_path_row(const core::ReadView& db, const ShortestSelectStmt& stmt) {
  const uint64_t start = seahash(stmt.start_slug);
  const uint64_t end = seahash(stmt.end_slug);
  if (!db.node_data(start)) {
    warn_missing("start", stmt.start_slug, stmt.start_var);
    return std::nullopt;
  }
  if (!db.node_data(end)) {
    warn_missing("end", stmt.end_slug, stmt.end_var);
    return std::nullopt;
  }
  // Even a max_depth of 0 finds a path when both slugs are equal: the search returns the single
  // node before it looks at the limit.
  std::optional<BfsPath> path = bfs_shortest_path(db, start, end, stmt.type_hash, stmt.max_depth.value_or(UINT32_MAX));
  if (!path) return std::nullopt;
  StageRow row;
  // An end without a payload leaves its variable unbound but does not drop the row. If names
  // coincide, the later binding replaces the earlier one.
  if (auto p = db.get_payload(start)) row.insert_or_assign(stmt.start_var, std::move(*p));
  if (auto p = db.get_payload(end)) row.insert_or_assign(stmt.end_var, std::move(*p));
  if (stmt.path_var) row.insert_or_assign(*stmt.path_var, path_object(*path));
  return row;
}

bool eval_path_predicate(const core::ReadView& db, const StageRow& row, const PathPredicate& pred) {
  size_t seen = 0, held = 0;
  auto it = row.find(pred.var);
  const json::Value* keys = it == row.end() ? nullptr : it->second.get("_path_keys");
  if (keys && keys->is_array()) {
    for (const json::Value& slug : keys->as_array()) {
      if (!slug.is_string()) continue;
      ++seen;
      const std::optional<json::Value> payload = db.get_payload(seahash(slug.as_string()));
      // The slug is already in `seen`, so a node without a payload makes All fail but leaves None
      // unaffected.
      if (!payload) continue;
      // A node without the member is tested as holding null.
      static const json::Value kNull;
      const json::Value* member = payload->is_object() ? payload->get(pred.field) : nullptr;
      if (plain_holds(member ? member : &kNull, pred.op, pred.val)) ++held;
    }
  }
  // With three slugs of which two hold, Any is true and the other three are false. With no slugs,
  // or an unbound variable, only None is true.
  switch (pred.quantifier) {
    case PathPredicate::Quantifier::Any:
      return held > 0;
    case PathPredicate::Quantifier::All:
      return seen > 0 && held == seen;
    case PathPredicate::Quantifier::None:
      return held == 0;
    case PathPredicate::Quantifier::Single:
      return held == 1;
  }
  return false;
}

std::vector<Hit> execute_shortest_select(const core::ReadView& db, ShortestSelectStmt stmt) {
  std::optional<StageRow> row = build_shortest_path_row(db, stmt);
  if (row)
    for (const PathPredicate& p : stmt.predicates)
      if (!eval_path_predicate(db, *row, p)) {
        row.reset();
        // The loop has to end here, since another pass would dereference the row just reset.
        break;
      }
  // Without a path there is no row, except that aggregates give their one
  // row over no row, as in SQL.
  const bool aggregate =
      std::any_of(stmt.returns.begin(), stmt.returns.end(), [](const auto& r) { return r.first.is_aggregate(); });
  if (!row && !aggregate) return {};
  json::ObjectBuilder out;
  // The span points into the optional, so `row` must stay untouched until the items are evaluated.
  const std::span<const StageRow> group = row ? std::span<const StageRow>(&*row, 1) : std::span<const StageRow>();
  for (const auto& [item, name] : stmt.returns) out.set(name, item.eval_group(group));
  std::vector<json::Value> rows;
  rows.emplace_back(std::move(out).finish());
  return finalize_rows(std::move(rows), stmt.order_by, stmt.limit);
}

}  // namespace morvane::query

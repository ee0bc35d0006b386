// Aggregates folded path by path into accumulators, without path rows.

#include "query/graph/match_roads.h"

#include <algorithm>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "query/graph/returns.h"

namespace morvane::query::match_detail {

std::vector<GraphRow> Plan::accumulate_rows(const RawPaths& paths) const {
  // The variables read and their members: only those members are read of
  // each node, unless some item reads a node whole.
  StrSet needed;
  std::vector<std::string> fields;
  bool whole = false;
  const auto read = [&](const std::string& v, const std::string& f) {
    needed.insert(v);
    if (f == "*")
      whole = true;
    else if (std::find(fields.begin(), fields.end(), f) == fields.end())
      fields.push_back(f);
  };
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by) read(v, f);
  for (const auto& [item, name] : stmt.returns) {
    if (const auto* cd = std::get_if<MatchAggReturn::CountDistinct>(&item.v)) read(cd->var, cd->field);
    if (const auto* c = std::get_if<MatchAggReturn::Count>(&item.v)) read(c->var, c->field);
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.expr; }) {
            std::vector<std::pair<std::string, std::string>> expr_fields;
            x.expr.collect_fields(expr_fields);
            for (auto& [v, f] : expr_fields) read(v, f);
          }
        },
        item.v);
  }
  const std::string* start_var = needed_start_var ? &*needed_start_var : nullptr;
  const bool start_read = start_var && needed.contains(*start_var) && !is_dest_var(*start_var);
  std::vector<char> hop_read(stmt.hops.size());
  for (size_t h = 0; h < stmt.hops.size(); ++h) hop_read[h] = needed.contains(stmt.hops[h].dest_var);
  std::vector<uint64_t> ids;
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i) {
    poll.step();
    if (start_read && (i == 0 || paths.start(i) != paths.start(i - 1))) ids.push_back(paths.start(i));
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < dests.size(); ++h)
      if (hop_read[h]) ids.push_back(dests[h]);
  }
  std::sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) {
    poll.step();
    return a < b;
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  NodeValues payloads = load_node_fields(db, ids, whole ? std::span<const std::string>() : fields);
  FreeAsideOnStop payloads_aside(payloads);
  const PathMathContext ctx{&dest_var_index, &paths, &payloads, start_var};
  const auto* group_by = stmt.group_by ? &*stmt.group_by : nullptr;
  std::vector<Acc> templ;
  templ.reserve(stmt.returns.size());
  for (const auto& [item, name] : stmt.returns) templ.push_back(Acc::make(item, group_by));
  AccGroups groups;
  FreeAsideOnStop groups_aside(groups);
  std::vector<std::string> order;
  std::vector<uint64_t> group_nodes;
  std::vector<json::Value> values;
  if (!group_by) {
    // One group: every path updates the same accumulators.
    for (size_t i = 0; i < paths.size(); ++i) {
      poll.step();
      for (size_t k = 0; k < templ.size(); ++k) templ[k].update(stmt.returns[k].first, ctx, i);
    }
    order.emplace_back();
    group_nodes.push_back(paths.empty() ? 0 : paths.final_dest(0));
    groups.emplace(std::string(), std::make_pair(std::vector<json::Value>(), std::move(templ)));
  }
  for (size_t i = 0; group_by && i < paths.size(); ++i) {
    poll.step();
    values.clear();
    if (group_by)
      for (const auto& [v, f] : *group_by) {
        const json::Value* x = path_var_field(ctx, i, v, f);
        values.push_back(x ? *x : json::Value());
      }
    std::string key = group_key(values);
    auto it = groups.find(key);
    if (it == groups.end()) {
      order.push_back(key);
      group_nodes.push_back(paths.final_dest(i));
      it = groups.emplace(std::move(key), std::make_pair(values, templ)).first;
    }
    auto& accs = it->second.second;
    for (size_t k = 0; k < accs.size(); ++k) accs[k].update(stmt.returns[k].first, ctx, i);
  }
  std::vector<json::Value> objs = build_row_from_accs(order, groups, stmt.returns);
  // The rows hold copies: the nodes read are freed with polls between pieces.
  free_map_in_pieces(payloads);
  std::vector<GraphRow> out;
  out.reserve(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) out.push_back(GraphRow{std::move(objs[i]), group_nodes[i]});
  return out;
}

}  // namespace morvane::query::match_detail

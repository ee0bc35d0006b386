// One pass over a single hop's edges for COUNT(*), NOW() and aggregates of
// edge attributes: no path, no path row and no payload is ever built.
#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "common/compensated_sum.h"
#include "common/interrupt.h"
#include "core/read_view.h"
#include "query/graph/paths.h"
#include "query/graph/match.h"
#include "query/graph/returns.h"
#include "query/plan/roads.h"
#include "scalar/scalar.h"
#include "storage/edgestore.h"

namespace morvane::query {

namespace {

struct EdgeItem {
  std::optional<Aggregator> agg;  // none: NOW()
  const MathExpr* expr = nullptr;
  // A plain `e.name` argument: the name's place, whose value is taken as
  // stored rather than as arithmetic's float.
  std::optional<size_t> plain;
};

// The number a column's float stands for, as the column reads it back: an
// integral value below 2^53 as an integer.
NumBits column_number(double x) {
  constexpr double kTwo53 = 9007199254740992.0;
  if (std::trunc(x) == x && std::fabs(x) < kTwo53) {
    if (x >= 0) return {json::Kind::U64, static_cast<uint64_t>(x)};
    return {json::Kind::I64, static_cast<uint64_t>(static_cast<int64_t>(x))};
  }
  return NumBits::of_double(x);
}

}  // namespace

bool edge_aggregate_fits(const MatchAggStmt& stmt) {
  if (stmt.hops.size() != 1 || !stmt.hops[0].edge_var) return false;
  const std::string& e = *stmt.hops[0].edge_var;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [item, name] : stmt.returns) {
    if (holds_any_of<MatchAggReturn::CountStar, MatchAggReturn::Now>(item.v)) continue;
    if (!std::holds_alternative<MatchAggReturn::Numeric>(item.v)) return false;
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.expr; }) x.expr.collect_fields(fields);
        },
        item.v);
  }
  return std::all_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == e && !f.second.starts_with("_"); });
}

std::vector<GraphRow> stream_edge_agg(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start) {
  const HopSpec& hop = stmt.hops[0];
  const std::string& e = *hop.edge_var;
  std::vector<EdgeItem> accs;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [item, name] : stmt.returns) {
    // The items edge_aggregate_fits lets through: COUNT(*), NOW() and the
    // numeric aggregates.
    EdgeItem acc;
    if (const std::optional<AggKind> kind = item.aggregate()) acc.agg.emplace(*kind);
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.expr; }) acc.expr = &x.expr;
        },
        item.v);
    if (acc.expr) acc.expr->collect_fields(fields);
    accs.push_back(std::move(acc));
  }
  std::vector<std::string> names;
  for (const auto& [var, field] : fields) names.push_back(field);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (EdgeItem& acc : accs)
    if (const auto* f = acc.expr ? std::get_if<MathExpr::Field>(&acc.expr->v) : nullptr)
      acc.plain = static_cast<size_t>(std::lower_bound(names.begin(), names.end(), f->field) - names.begin());
  const bool any_plain = std::any_of(accs.begin(), accs.end(), [](const EdgeItem& a) { return a.plain.has_value(); });
  std::vector<std::optional<NumBits>> exact(names.size());
  // The columns of each name for one edge type: the hop's, or, on a hop of
  // any type, each entry's own (looked up once per type met).
  using Columns = std::vector<const storage::edgestore::EdgeColumn*>;
  absl::flat_hash_map<uint64_t, Columns> columns_by_type;
  auto columns_of = [&](uint64_t type) -> const Columns& {
    auto [it, fresh] = columns_by_type.try_emplace(type);
    if (fresh)
      for (const std::string& n : names) it->second.push_back(db.edge_column(type, n));
    return it->second;
  };
  const std::optional<SharedName> label = hop_label(hop);

  // The names stay put; only the values change from edge to edge.
  std::vector<std::pair<std::string, std::optional<double>>> values;
  values.reserve(names.size());
  for (const std::string& n : names) values.emplace_back(n, std::nullopt);
  uint64_t count = 0;
  const Columns* columns = nullptr;
  uint64_t columns_type = 0;
  if (!names.empty()) columns = &columns_of(0);
  InterruptPoll poll;
  for (uint64_t s : start) {
    poll.step();
    const auto* adj = hop.backward ? db.rev_edges(s) : db.fwd_edges(s);
    if (!adj) continue;
    for (const auto& entry : *adj) {
      poll.step();
      if (hop.type_hash != 0 && entry.edge_type != hop.type_hash) continue;
      const NodeData* peer = db.node_data(entry.peer);
      if (!peer || !label_admits(label, *peer)) continue;
      std::optional<std::optional<json::Value>> meta;  // read once, on first need
      const bool indexed = static_cast<int32_t>(entry.meta_idx) >= 0;
      if (!names.empty() && entry.edge_type != columns_type) {
        columns = &columns_of(entry.edge_type);
        columns_type = entry.edge_type;
      }
      for (size_t i = 0; i < names.size(); ++i) {
        const storage::edgestore::EdgeColumn* column = (*columns)[i];
        if (indexed && column) {
          // NaN marks an edge without a value; a boolean is no number.
          const double x = column->raw(entry.meta_idx);
          if (!std::isnan(x)) {
            values[i].second = column->is_bool ? std::nullopt : std::optional<double>(x);
            if (any_plain) exact[i] = column->is_bool ? std::nullopt : std::optional<NumBits>(column_number(x));
            continue;
          }
        }
        if (!meta) meta = db.edge_meta(entry);
        const json::Value* m = *meta ? (*meta)->get(names[i]) : nullptr;
        values[i].second = m && m->is_number() ? std::optional<double>(m->number()) : std::nullopt;
        if (any_plain) exact[i] = m ? NumBits::of(*m) : std::nullopt;
      }
      ++count;
      for (EdgeItem& acc : accs) {
        if (!acc.expr) continue;
        std::optional<NumBits> x;
        if (acc.plain) {
          x = exact[*acc.plain];
        } else if (const std::optional<double> d = eval_edge_math(*acc.expr, e, values)) {
          x = NumBits::of_double(*d);
        }
        if (x) acc.agg->add_number(*x);
      }
    }
  }
  json::ObjectBuilder obj;
  for (size_t i = 0; i < accs.size(); ++i) {
    EdgeItem& acc = accs[i];
    json::Value v;
    if (!acc.agg) {
      v = json::Value(static_cast<long long>(scalar::now_unix()));
    } else {
      // Every edge walked is a row of each aggregate.
      acc.agg->add_rows(count, count);
      v = acc.agg->finish();
    }
    obj.set(stmt.returns[i].second, std::move(v));
  }
  std::vector<GraphRow> out;
  out.push_back(GraphRow{json::Value(std::move(obj).finish()), 0});
  return out;
}

}  // namespace morvane::query

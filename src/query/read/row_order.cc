/*
 * Tests the bindings of a row against literal predicates and turns finished rows into hits.
 * Sorting runs before the cut, so a limit keeps the first rows of the requested order.
 */
#include "query/read/row_order.h"

#include <algorithm>
#include <string>

#include "common/interrupt.h"

namespace morvane::query {

const json::Value* row_key_of(const json::Value& row, std::string_view key) {
  return row.is_object() ? row.as_object().find(key) : nullptr;
}

std::vector<Hit> finalize_rows(std::vector<json::Value> rows, const std::optional<OrderKey>& order,
                               std::optional<size_t> limit) {
  if (order && rows.size() >= 2) {
    const std::string& key = order->first;
    const bool asc = order->second;
    InterruptPoll poll;
    std::stable_sort(rows.begin(), rows.end(), [&](const json::Value& a, const json::Value& b) {
      poll.step();
      const int c = row_order(row_key_of(a, key), row_key_of(b, key));
      // Descending flips the test instead of reversing the result, so tied rows keep their
      // incoming order in both directions.
      return asc ? c < 0 : c > 0;
    });
  }
  if (limit && *limit < rows.size()) rows.resize(*limit);
  std::vector<Hit> out;
  out.reserve(rows.size());
  for (json::Value& row : rows) out.push_back(Hit{std::string(), std::move(row), 0});
  return out;
}

bool dest_where_holds(const DestWhere& w, const json::Value* bound) {
  const auto* lit = std::get_if<WhereValue::Lit>(&w.val.v);
  // A predicate without a literal passes here, even when its variable is unbound.
  if (!lit) return true;
  const json::Value* member = bound && bound->is_object() ? bound->as_object().find(w.field) : nullptr;
  return graph_holds(member, w.op, lit->value);
}

bool row_passes_where(const Bindings& row, std::span<const DestWhere> preds) {
  for (const DestWhere& w : preds) {
    const auto it = row.find(w.var);
    // An unbound variable reaches the graph rule as a missing member, which fails every literal
    // comparison, != included.
    if (!dest_where_holds(w, it == row.end() ? nullptr : it->second)) return false;
  }
  return true;
}

}  // namespace morvane::query

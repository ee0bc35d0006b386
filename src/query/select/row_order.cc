#include "query/select/row_order.h"

#include <algorithm>
#include <string>

#include "common/interrupt.h"
#include "common/json_compare.h"

namespace morvane::query {

int row_key_cmp(const json::Value* a, const json::Value* b) {
  const bool an = a && a->is_number();
  const bool bn = b && b->is_number();
  if (an && bn) {
    // Two values without an order (NaN) compare equal.
    const std::partial_ordering c = json::compare_numbers(*a, *b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an != bn) return an ? 1 : -1;
  // Two strings compare by their bytes, as ORDER BY of a collection has
  // them: their JSON texts would put "a b" before "a", since the closing
  // quote is not the lowest byte. Every string's text starts with a quote,
  // below any other value's text, so strings still come before the rest.
  if (a && b && a->is_string() && b->is_string()) {
    const int c = a->as_string().compare(b->as_string());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const std::string ta = a ? json::to_string(*a) : std::string();
  const std::string tb = b ? json::to_string(*b) : std::string();
  // std::string compares its bytes as unsigned char, a proper prefix first.
  const int c = std::string_view(ta).compare(tb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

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
      const int c = row_key_cmp(row_key_of(a, key), row_key_of(b, key));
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
  if (!lit) return true;
  if (!bound || !bound->is_object()) return false;
  const json::Value* member = bound->as_object().find(w.field);
  return member && w.op.apply(*member, lit->value);
}

bool row_passes_where(const Bindings& row, std::span<const DestWhere> preds) {
  for (const DestWhere& w : preds) {
    const auto it = row.find(w.var);
    if (!dest_where_holds(w, it == row.end() ? nullptr : it->second)) return false;
  }
  return true;
}

}  // namespace morvane::query

/*
 * Orders JSON rows by one member and wraps them as hits. finalize_rows sorts through
 * sort_rows_by_key, which gets positions from row_key_permutation; that builds one RowKey per row
 * and compares them with compare_row_keys.
 */
#include "query/row_order.h"

#include <algorithm>
#include <numeric>

namespace morvane::query {

RowKey RowKey::of(const json::Value* value) {
  RowKey k;
  // A missing member keeps the empty text, whereas a present null gets the text "null" and sorts
  // later.
  if (!value) return k;
  if (value->is_number())
    k.number = value->number();
  else
    k.text = json::to_string(*value);
  return k;
}

RowKey RowKey::of_row(const json::Value& row, std::string_view key) {
  return of(row.is_object() ? row.get(key) : nullptr);
}

int compare_row_keys(const RowKey& a, const RowKey& b) {
  if (a.number && b.number) return *a.number < *b.number ? -1 : (*b.number < *a.number ? 1 : 0);
  if (a.number || b.number) return a.number ? 1 : -1;
  const int c = a.text.compare(b.text);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<size_t> row_key_permutation(std::span<const json::Value> rows, std::string_view key, bool ascending) {
  std::vector<RowKey> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(RowKey::of_row(r, key));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Descending flips the test instead of reversing the result, so ties keep input order: keys 2,
  // 1, 2 give 1, 0, 2 ascending and 0, 2, 1 descending.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const int c = compare_row_keys(keys[x], keys[y]);
    return ascending ? c < 0 : c > 0;
  });
  return order;
}

void sort_rows_by_key(std::vector<json::Value>& rows, std::string_view key, bool ascending) {
  if (rows.size() < 2) return;
  const std::vector<size_t> order = row_key_permutation(rows, key, ascending);
  std::vector<json::Value> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in the permutation, so no row is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<Hit> finalize_rows(std::vector<json::Value> rows, const std::optional<std::pair<std::string, bool>>& order,
                               std::optional<size_t> limit) {
  if (order) sort_rows_by_key(rows, order->first, order->second);
  // Cutting follows sorting; the size test stops resize from padding short results.
  if (limit && *limit < rows.size()) rows.resize(*limit);
  std::vector<Hit> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(Hit{std::string(), std::move(r), 0});
  return out;
}

}  // namespace morvane::query

// Row-key order: how result rows are sorted by one member ("key").
//
// A key value that is a JSON number compares as a 64-bit float and sorts
// after every other value; other values compare by their compact JSON text
// bytewise, a proper prefix first, a missing key having the empty text (so
// it comes first). Descending is the exact reverse. The order is meant for
// stable sorts: rows with equal keys keep their order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "query/hit.h"

namespace morvane::query {

// A row's sort key, computed once per row.
struct RowKey {
  std::optional<double> number;  // the value when it is a JSON number
  std::string text;              // compact JSON text otherwise ("" when missing)

  static RowKey of(const json::Value* value);
  // The key of `row`'s member `key` (missing when the row is no object).
  static RowKey of_row(const json::Value& row, std::string_view key);
};

// -1, 0 or 1 in ascending row-key order.
int compare_row_keys(const RowKey& a, const RowKey& b);

// The positions of `rows` in stable row-key order of their member `key`.
std::vector<size_t> row_key_permutation(std::span<const json::Value> rows, std::string_view key, bool ascending);

// Stable sort of rows by their member `key`.
void sort_rows_by_key(std::vector<json::Value>& rows, std::string_view key, bool ascending);

// Sorts (when an order is given), cuts to `limit` and wraps each row as a
// hit with an empty slug and node id 0.
std::vector<Hit> finalize_rows(std::vector<json::Value> rows, const std::optional<std::pair<std::string, bool>>& order,
                               std::optional<size_t> limit);

}  // namespace morvane::query

/*
 * Builds one merged row for each way of picking a row from start and one from each source, so an
 * empty source leaves no rows at all.
 */
#include "query/graph/product.h"

#include <utility>

namespace morvane::query {

std::vector<StageRow> cartesian_product(std::vector<StageRow> start, std::vector<std::vector<StageRow>> sources) {
  if (sources.empty()) return start;
  std::vector<std::vector<StageRow>> lists;
  lists.reserve(sources.size() + 1);
  lists.push_back(std::move(start));
  for (auto& s : sources) lists.push_back(std::move(s));
  size_t total = 1;
  for (const auto& l : lists) total *= l.size();
  std::vector<StageRow> out;
  out.reserve(total);
  for_each_combination(lists, [&](const std::vector<size_t>& at) {
    StageRow row = lists[0][at[0]];
    // Lists are merged in order, so a name bound twice takes the value from the later list.
    for (size_t k = 1; k < lists.size(); ++k)
      for (const auto& [name, value] : lists[k][at[k]]) row.insert_or_assign(name, value);
    out.push_back(std::move(row));
    return true;
  });
  return out;
}

}  // namespace morvane::query

// RETURN items of graph selects: values over groups of rows, aggregate
// accumulators over enumerated paths, and the builders of output row
// objects.
//
// Float results become JSON numbers when finite and null otherwise; counts,
// ages and the current time are integers. The first row of a group stands
// for the group in every per-row item.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "common/number_extremes.h"
#include "query/aggregate/aggregate.h"
#include "query/graph/filters.h"
#include "query/graph/paths.h"
#include "query/plan/graph_records.h"

namespace morvane::query {

// The numbers of the array under the first row's var.field, in order;
// other elements are skipped.
std::vector<double> path_field_nums(std::span<const PathRow> rows, std::string_view var, std::string_view field);

// A finite float as a JSON number, anything else as null.
json::Value finite_or_null(double d);

// The number an aggregate's argument gives: a plain `v.field` gives the
// value as stored (an integer exact, and MIN and MAX keep its kind), any
// other arithmetic its float; none where it gives no number. `field` reads
// one leaf's value, `eval` the whole expression.
template <typename Field, typename Eval>
std::optional<NumBits> argument_number(const MathExpr& e, Field&& field, Eval&& eval) {
  if (const auto* f = std::get_if<MathExpr::Field>(&e.v)) {
    const json::Value* v = field(*f);
    return v ? NumBits::of(*v) : std::nullopt;
  }
  const std::optional<double> x = eval();
  return x ? std::optional<NumBits>(NumBits::of_double(*x)) : std::nullopt;
}
// Writes one item into a row object: a Var item spreads the members of the
// object its variable holds; any other item stores its value under `name`.
void spread_or_insert(json::ObjectBuilder& row, const MatchAggReturn& item, const std::string& name,
                      std::span<const PathRow> rows);

// What arithmetic over one enumerated path reads: hop destination
// variables, the start variable (when read), the paths, and the payloads
// loaded for their nodes.
struct PathMathContext {
  const DestVarIndex* dest_var_index = nullptr;
  const RawPaths* paths = nullptr;
  const NodeValues* payloads = nullptr;
  const std::string* start_var = nullptr;
};
// The value a path binds to var.field ("*": the whole payload), if any.
const json::Value* path_var_field(const PathMathContext& ctx, size_t path, std::string_view var,
                                  std::string_view field);
// None when a value the expression reads is missing or not a number.
std::optional<double> eval_math(const MathExpr& expr, const PathMathContext& ctx, size_t path);
// Arithmetic over one edge's attributes: `edge_var`.name reads the first
// pair of that name (none: the edge has no number under it).
std::optional<double> eval_edge_math(const MathExpr& expr, std::string_view edge_var,
                                     std::span<const std::pair<std::string, std::optional<double>>> attributes);

// What one RETURN item keeps in grouped aggregation: an aggregate's
// accumulator, a group key's position, or nothing (an item read at the end).
struct Acc {
  enum class Role : uint8_t { Aggregate, GroupKey, Deferred };
  Role role = Role::Deferred;
  Aggregator agg{AggKind::kCountRows};  // Aggregate
  size_t key_at = SIZE_MAX;             // GroupKey: the key's position, if the group has it

  // The accumulator made for an item; `group_by` places GroupKey items.
  static Acc make(const MatchAggReturn& item, const std::vector<std::pair<std::string, std::string>>* group_by);
  void update(const MatchAggReturn& item, const PathMathContext& ctx, size_t path);
  json::Value finish(const MatchAggReturn& item, std::span<const json::Value> key_values) const;
};

// RETURN items folded over a group's rows one row at a time, so that a
// group need not be held whole: finish() gives what eval_group gives over
// all the rows added (aggregates over every row, every other item read from
// the first row).
class GroupFold {
 public:
  explicit GroupFold(const ReturnItems& items);
  void add(const StageRow& row);
  json::Object finish() const;

 private:
  const ReturnItems& items_;
  // Per item: the accumulator of an aggregate, none for an item read from
  // the first row.
  std::vector<std::optional<Aggregator>> state_;
  // The items read from the first row keep their values, not the row, which
  // binds whole documents: a fold per group of millions of groups then
  // stays small. Items that read the clock are read at finish(), from the
  // first row, which is kept for them alone.
  bool keeps_row_ = false;
  bool seen_ = false;
  std::vector<json::Value> first_values_;
  std::optional<StageRow> first_;
};

// ---- row builders: one output row object per input element, in order ----------

std::vector<json::Value> project_row(std::span<const PathRow> rows, const ReturnItems& items);
// `groups[k]` holds key k's rows.
std::vector<json::Value> project_group(std::span<const std::string> keys,
                                       const StrMap<std::vector<PathRow>>& groups, const ReturnItems& items);
// (count, representative node) per key; the node's payload is bound to var.
std::vector<json::Value> build_row_from_node_count(std::span<const std::string> keys,
                                                   const StrMap<std::pair<uint64_t, uint64_t>>& counts,
                                                   const NodeValues& payloads, const std::string& var,
                                                   const ReturnItems& items);
// (count, representative path position) per key; names[i] binds hop i's node.
std::vector<json::Value> build_row_from_path_count(std::span<const std::string> keys,
                                                   const StrMap<std::pair<uint64_t, size_t>>& counts,
                                                   const RawPaths& paths, std::span<const std::string> names,
                                                   const NodeValues& payloads, const ReturnItems& items);
// Key values and accumulators per key; entries are taken out of `groups`.
using AccGroups = StrMap<std::pair<std::vector<json::Value>, std::vector<Acc>>>;
std::vector<json::Value> build_row_from_accs(std::span<const std::string> keys, AccGroups& groups,
                                             const ReturnItems& items);

}  // namespace morvane::query

// Grouped and aggregated results of plain SELECTs: the paths that fold
// candidate nodes into synthesized rows (through the aggregates'
// accumulator, query/aggregate/aggregate.h).
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/read_view.h"
#include "query/aggregate/aggregate_kinds.h"
#include "query/hit.h"
#include "query/plan/step.h"

namespace morvane::query {

struct PlainChoice;

// One aggregate column as the index roads see it.
struct AggField {
  std::optional<AggKind> kind;  // none: the column shows null
  std::string field;
  std::string out_key;
};

// Keeps the first of each set of rows whose payloads are equal by value
// (json_compare.h), a member holding null counting as absent, in order: the
// DISTINCT of every row path.
void drop_repeated_rows(std::vector<Hit>& rows);

// Whether the plan is answered by grouping or aggregating instead of one
// row per node.
bool is_aggregate_plan(std::span<const Step> steps);
// Why an aggregate plan cannot run: a HAVING condition on a name that has
// no value in a group's row. None when it can.
std::optional<std::string> having_refusal(std::span<const Step> steps);
// How an aggregate plan's rows are made, chosen before it runs: folded from
// the candidates' documents, the count of the collection's member list, the
// aggregates folded from the B-tree indexes of `fields`, or the groups read
// from the B-tree indexes of `fields` (the group field first).
struct AggregateRoad {
  enum class Kind : uint8_t { kFold, kCountMembers, kIndexAggregate, kIndexGroupBy } kind = Kind::kFold;
  std::vector<std::string> fields;
};
AggregateRoad choose_aggregate(const core::ReadView& db, std::span<const Step> steps);
// The positions of the steps that list such a plan's candidates on `road`:
// every step but OFFSET and LIMIT, and but ORDER BY when the plan groups
// (its groups are ordered once made). None when the road lists no
// candidates.
std::vector<size_t> aggregate_body(std::span<const Step> steps, const AggregateRoad& road);
// The rows of such a plan, on the road chosen for it: its body's steps
// (aggregate_body), run on `choice`, list the candidates.
std::vector<Hit> collect_aggregates(const core::ReadView& db, std::span<const Step> steps, const AggregateRoad& road,
                                    std::span<const Step> body, const PlainChoice& choice);

}  // namespace morvane::query

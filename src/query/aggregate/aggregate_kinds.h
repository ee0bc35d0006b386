// The aggregates every read road computes: their kinds and the names the
// grammars and the plan's field names know them by. A new aggregate is a
// row of kAggregates (and a case in Aggregator, aggregate.h): the grammars
// read their lists from this table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::query {

enum class AggKind : uint8_t {
  kCountRows,      // COUNT(*): every row, whatever it holds
  kCount,          // COUNT(x): the rows whose argument holds a value other than null
  kCountDistinct,  // COUNT(DISTINCT x): the distinct values other than null
  kSum,            // exact; 0.0 over no number
  kAvg,            // exact sum over the count of numbers; null over none
  kMin,            // the winner as stored, its kind kept; null over none
  kMax,
};

// One aggregate as the grammars and the plan's field names know it.
struct AggregateName {
  AggKind kind;
  std::string_view word;  // what a statement writes (COUNT for the three counts)
  std::string_view code;  // what a plan's "__AGG__" name holds
  bool numeric;           // folds the numbers its argument gives
};

inline constexpr std::array<AggregateName, 7> kAggregates = {{
    {AggKind::kCountRows, "COUNT", "COUNT", false},
    {AggKind::kCount, "COUNT", "COUNT", false},
    {AggKind::kCountDistinct, "COUNT", "COUNTD", false},
    {AggKind::kSum, "SUM", "SUM", true},
    {AggKind::kAvg, "AVG", "AVG", true},
    {AggKind::kMin, "MIN", "MIN", true},
    {AggKind::kMax, "MAX", "MAX", true},
}};

// Each kind's row lies at the kind's own place.
constexpr bool kinds_in_order() {
  for (size_t i = 0; i < kAggregates.size(); ++i)
    if (static_cast<size_t>(kAggregates[i].kind) != i) return false;
  return true;
}
static_assert(kinds_in_order(), "kAggregates lists the kinds in their order");
constexpr const AggregateName& aggregate_name(AggKind kind) { return kAggregates[static_cast<size_t>(kind)]; }
// Whether `word` (any case) names an aggregate function in a statement.
bool is_aggregate_word(std::string_view word);
// The kind a statement's call means: `word` the function (any case), `star`
// for COUNT(*), `distinct` for COUNT(DISTINCT x). None for a word that is no
// aggregate, or DISTINCT or * with a function other than COUNT.
std::optional<AggKind> aggregate_called(std::string_view word, bool star, bool distinct);
// The kind a plan's "__AGG__" code means (any case), with its argument
// (`*` is the whole row); none for a code that is no aggregate.
std::optional<AggKind> aggregate_of_code(std::string_view code, std::string_view arg);
// The code a plan's name writes for the kind.
constexpr std::string_view aggregate_code(AggKind kind) { return aggregate_name(kind).code; }
constexpr bool is_numeric(AggKind kind) { return aggregate_name(kind).numeric; }

}  // namespace morvane::query

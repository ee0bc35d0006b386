// The one accumulator of the aggregates (aggregate_kinds.h): every road
// (plain GROUP BY, the index roads, the graph accumulators, WITH stages, the
// one-pass edge road) folds rows into an aggregate's value through it.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_compare.h"
#include "common/number_extremes.h"
#include "query/aggregate/aggregate_kinds.h"

namespace morvane::query {

// The running value of one aggregate over the rows added to it.
//
// A row is added with add() (the value its argument holds, null or none
// for a row without one), or, on roads that already know what a row holds,
// with add_rows()/add_number()/add_key(). Two accumulators of one kind
// merge into the accumulator of both their rows; finish() gives the value
// whatever order the rows came in (sums are exact).
class Aggregator {
 public:
  explicit Aggregator(AggKind kind) : kind_(kind) {
    if (kind == AggKind::kCountDistinct) distinct_ = std::make_unique<absl::flat_hash_set<std::string>>();
  }
  Aggregator(const Aggregator& o);
  Aggregator& operator=(const Aggregator& o);
  Aggregator(Aggregator&&) noexcept = default;
  Aggregator& operator=(Aggregator&&) noexcept = default;

  AggKind kind() const { return kind_; }

  // One row whose argument holds `v` (none: the row lacks it).
  void add(const json::Value* v) {
    if (kind_ == AggKind::kCountRows) {
      ++count_;
      return;
    }
    if (!v || v->is_null()) return;
    if (kind_ == AggKind::kCount) {
      ++count_;
    } else if (distinct_) {
      distinct_->insert(json::value_key(*v));
    } else if (is_numeric(kind_)) {
      if (const std::optional<NumBits> n = NumBits::of(*v)) add_number(*n);
    }
  }
  // `rows` rows, `values` of them holding a value, whose numbers are added
  // apart (the index roads count from their lists).
  void add_rows(uint64_t rows, uint64_t values) {
    if (kind_ == AggKind::kCountRows) count_ += rows;
    if (kind_ == AggKind::kCount) count_ += values;
  }
  // One number the argument gives (`times` rows of it); the rows are
  // counted apart, if at all.
  void add_number(const NumBits& n) {
    if (kind_ == AggKind::kSum || kind_ == AggKind::kAvg) {
      numbers_.add_to_sum(n);
    } else {
      numbers_.add(n);
    }
  }
  void add_number(const NumBits& n, uint64_t times) { numbers_.add_times(n, times); }
  // Totals folded elsewhere for the same rows (an index road's per-group
  // totals).
  void add_totals(const NumTotals& totals);
  // One distinct value, already in value-key form (json::value_key).
  void add_key(std::string key) {
    if (distinct_) distinct_->insert(std::move(key));
  }

  void merge(const Aggregator& o);
  json::Value finish() const;

 private:
  AggKind kind_;
  // kCountRows: the rows added; kCount: those whose argument held a value
  // other than null.
  uint64_t count_ = 0;
  NumTotals numbers_;
  std::unique_ptr<absl::flat_hash_set<std::string>> distinct_;  // kCountDistinct
};

}  // namespace morvane::query

// The one accumulator of the aggregates (aggregate_kinds.h): every road
// (plain GROUP BY, the index roads, the graph accumulators, WITH stages, the
// one-pass edge road) folds rows into an aggregate's value through it, or,
// for a GROUP BY's many groups, through arrays of the same states.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_compare.h"
#include "common/number_extremes.h"
#include "query/aggregate/aggregate_kinds.h"

namespace morvane::query {

// The state each kind keeps over the rows added to it, at the kind's own
// place in AggState, with how a value other than null folds into it (add)
// and the aggregate's value (value). Aggregator holds one; GroupAggregates
// holds arrays of each.
namespace agg_state {

struct CountRows {
  uint64_t n = 0;
  json::Value value() const { return json::Value(n); }
};
struct Count {
  uint64_t n = 0;
  void add(const json::Value&) { ++n; }
  json::Value value() const { return json::Value(n); }
};
struct Distinct {
  using ValueSet = absl::flat_hash_set<std::string>;
  // Null only once moved from.
  std::unique_ptr<ValueSet> values = std::make_unique<ValueSet>();

  Distinct() = default;
  Distinct(const Distinct& o) : values(o.values ? std::make_unique<ValueSet>(*o.values) : nullptr) {}
  Distinct& operator=(const Distinct& o) {
    Distinct t(o);
    values = std::move(t.values);
    return *this;
  }
  Distinct(Distinct&&) noexcept = default;
  Distinct& operator=(Distinct&&) noexcept = default;

  void add(const json::Value& v) { add_key(json::value_key(v)); }
  // One value already in value-key form (json::value_key).
  void add_key(std::string key) {
    if (values) values->insert(std::move(key));
  }
  void merge(const Distinct& o) {
    if (values && o.values) values->insert(o.values->begin(), o.values->end());
  }
  json::Value value() const { return json::Value(static_cast<uint64_t>(values ? values->size() : 0)); }
};
// Folds the numbers a value gives; any other value is passed over.
template <typename Totals>
struct Numbers : Totals {
  using Totals::add;
  void add(const json::Value& v) {
    if (const std::optional<NumBits> n = NumBits::of(v)) Totals::add(*n);
  }
};
struct Sum : Numbers<NumTotal> {
  json::Value value() const { return sum_value(); }
};
struct Avg : Numbers<NumSum> {
  json::Value value() const { return avg_value(); }
};
// The winner as stored; a float zero shows as 0.0 whatever its sign.
struct Min : Numbers<NumMin> {};
struct Max : Numbers<NumMax> {};

}  // namespace agg_state

using AggState = std::variant<agg_state::CountRows, agg_state::Count, agg_state::Distinct, agg_state::Sum,
                              agg_state::Avg, agg_state::Min, agg_state::Max>;

// The running value of one aggregate over the rows added to it.
//
// A row is added with add() (the value its argument holds, null or none
// for a row without one), or, on roads that already know what a row holds,
// with add_rows()/add_number()/add_key(). Two accumulators of one kind
// merge into the accumulator of both their rows; finish() gives the value
// whatever order the rows came in (sums are exact).
//
// Each holds only its kind's state (agg_state); a call that does not
// concern the kind (add_key on a SUM, add_number on a COUNT) leaves it
// alone.
class Aggregator {
 public:
  explicit Aggregator(AggKind kind) : state_(fresh(kind)) {}

  AggKind kind() const { return static_cast<AggKind>(state_.index()); }

  // One row whose argument holds `v` (none: the row lacks it).
  void add(const json::Value* v) {
    if (auto* c = std::get_if<agg_state::CountRows>(&state_)) {
      ++c->n;
      return;
    }
    if (!v || v->is_null()) return;
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, agg_state::CountRows>) s.add(*v);
        },
        state_);
  }
  // `rows` rows, `values` of them holding a value, whose numbers are added
  // apart (the index roads count from their lists).
  void add_rows(uint64_t rows, uint64_t values) {
    if (auto* c = std::get_if<agg_state::CountRows>(&state_)) c->n += rows;
    if (auto* c = std::get_if<agg_state::Count>(&state_)) c->n += values;
  }
  // One number the argument gives (`times` rows of it); the rows are
  // counted apart, if at all.
  void add_number(const NumBits& n) {
    switch (kind()) {
      case AggKind::kSum: std::get<agg_state::Sum>(state_).add(n); break;
      case AggKind::kAvg: std::get<agg_state::Avg>(state_).add(n); break;
      case AggKind::kMin: std::get<agg_state::Min>(state_).add(n); break;
      case AggKind::kMax: std::get<agg_state::Max>(state_).add(n); break;
      default: break;
    }
  }
  void add_number(const NumBits& n, uint64_t times);
  // Totals folded elsewhere for the same rows (an index road's per-group
  // totals).
  void add_totals(const NumTotals& totals);
  // One distinct value, already in value-key form (json::value_key).
  void add_key(std::string key) {
    if (auto* d = std::get_if<agg_state::Distinct>(&state_)) d->add_key(std::move(key));
  }

  void merge(const Aggregator& o);
  json::Value finish() const {
    return std::visit([](const auto& s) { return s.value(); }, state_);
  }

 private:
  static AggState fresh(AggKind kind);

  AggState state_;
};

// The aggregates of a block of groups (a GROUP BY's table): per group, its
// row count (what COUNT(*) shows, kept once for all such columns) and, per
// other column, only its kind's state, the states of a kind in one array. A
// group so costs the sum of its columns' states, and a block a few
// allocations however many groups it holds.
class GroupAggregates {
 public:
  // The columns of every block: each one's kind (none: the column shows
  // null) and its place among a group's states of that kind.
  class Layout {
   public:
    explicit Layout(const std::vector<std::optional<AggKind>>& kinds);
    size_t width() const { return columns_.size(); }

   private:
    friend class GroupAggregates;
    struct Column {
      std::optional<AggKind> kind;
      uint32_t slot = 0;
    };
    std::vector<Column> columns_;
    std::array<uint32_t, kAggregates.size()> per_kind_{};  // states of each kind a group keeps
  };

  void reserve(const Layout& layout, size_t groups);
  // A new group, the block's size() before the call.
  void add_group(const Layout& layout);
  size_t size() const { return rows_.size(); }

  // One row of group i (column k's argument holding `v`, null or none for a
  // row without one, as Aggregator::add takes it).
  void add_row(size_t i) { ++rows_[i]; }
  void add(const Layout& layout, size_t i, size_t k, const json::Value* v) {
    const Layout::Column& c = layout.columns_[k];
    if (!c.kind || *c.kind == AggKind::kCountRows || !v || v->is_null()) return;
    const size_t at = i * layout.per_kind_[static_cast<size_t>(*c.kind)] + c.slot;
    switch (*c.kind) {
      case AggKind::kCountRows: break;
      case AggKind::kCount: ++counts_[at].n; break;
      case AggKind::kCountDistinct: sets_[at].add(*v); break;
      case AggKind::kSum: sums_[at].add(*v); break;
      case AggKind::kAvg: avgs_[at].add(*v); break;
      case AggKind::kMin: mins_[at].add(*v); break;
      case AggKind::kMax: maxes_[at].add(*v); break;
    }
  }
  // Column k's value for group i, as Aggregator::finish gives it.
  json::Value value(const Layout& layout, size_t i, size_t k) const;

 private:
  std::vector<uint64_t> rows_;
  std::vector<agg_state::Count> counts_;
  std::vector<agg_state::Distinct> sets_;
  std::vector<agg_state::Sum> sums_;
  std::vector<agg_state::Avg> avgs_;
  std::vector<agg_state::Min> mins_;
  std::vector<agg_state::Max> maxes_;
};

}  // namespace morvane::query

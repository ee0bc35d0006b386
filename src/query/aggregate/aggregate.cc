/*
 * Resolves aggregate words and plan codes to kinds, and folds values into the state of each kind,
 * for one aggregate or for a block of groups. In Aggregator the active alternative of the variant
 * is itself the kind, chosen once by fresh(), and the folding calls dispatch on it.
 * GroupAggregates instead keeps flat arrays per kind: a Layout gives each column a slot,
 * add_group() appends one group's states, and value() finds them again by index arithmetic. A
 * block must therefore see the same Layout in all its calls.
 */
#include "query/aggregate/aggregate.h"

namespace morvane::query {

namespace {

// Only `a` is folded, and only ASCII a-z, so `upper` must already be in upper case and the locale
// plays no part.
bool same_word(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

bool is_aggregate_word(std::string_view word) {
  for (const AggregateName& a : kAggregates)
    if (same_word(word, a.word)) return true;
  return false;
}

// COUNT is settled first because three table rows share that word and only the flags tell them
// apart; `star` wins when both are set.
std::optional<AggKind> aggregate_called(std::string_view word, bool star, bool distinct) {
  if (same_word(word, "COUNT")) {
    if (star) return AggKind::kCountRows;
    return distinct ? AggKind::kCountDistinct : AggKind::kCount;
  }
  if (star || distinct) return std::nullopt;
  for (const AggregateName& a : kAggregates)
    if (a.numeric && same_word(word, a.word)) return a.kind;
  return std::nullopt;
}

// "COUNT" stands for two kinds and the argument decides. "COUNTD" differs in length, so it falls
// through to the table.
std::optional<AggKind> aggregate_of_code(std::string_view code, std::string_view arg) {
  if (same_word(code, "COUNT")) return arg == "*" ? AggKind::kCountRows : AggKind::kCount;
  for (const AggregateName& a : kAggregates)
    if (a.kind != AggKind::kCountRows && a.kind != AggKind::kCount && same_word(code, a.code)) return a.kind;
  return std::nullopt;
}

// Each kind must yield the alternative at its own index, since kind() casts state_.index() back:
// kSum is 3, and Sum is alternative 3.
AggState Aggregator::fresh(AggKind kind) {
  switch (kind) {
    case AggKind::kCountRows: return agg_state::CountRows{};
    case AggKind::kCount: return agg_state::Count{};
    case AggKind::kCountDistinct: return agg_state::Distinct{};
    case AggKind::kSum: return agg_state::Sum{};
    case AggKind::kAvg: return agg_state::Avg{};
    case AggKind::kMin: return agg_state::Min{};
    case AggKind::kMax: return agg_state::Max{};
  }
  return agg_state::CountRows{};
}

void Aggregator::add_number(const NumBits& n, uint64_t times) {
  // Without this, MIN and MAX would take in a number that no row holds, as they ignore `times`:
  // repeats cannot move an extreme.
  if (times == 0) return;
  switch (kind()) {
    case AggKind::kSum: std::get<agg_state::Sum>(state_).add_times(n, times); break;
    case AggKind::kAvg: std::get<agg_state::Avg>(state_).add_times(n, times); break;
    case AggKind::kMin: std::get<agg_state::Min>(state_).add(n); break;
    case AggKind::kMax: std::get<agg_state::Max>(state_).add(n); break;
    default: break;
  }
}

void Aggregator::add_totals(const NumTotals& totals) {
  switch (kind()) {
    case AggKind::kSum: std::get<agg_state::Sum>(state_).merge(totals); break;
    case AggKind::kAvg: std::get<agg_state::Avg>(state_).merge(totals); break;
    case AggKind::kMin: std::get<agg_state::Min>(state_).merge(totals.extremes.min); break;
    case AggKind::kMax: std::get<agg_state::Max>(state_).merge(totals.extremes.max); break;
    default: break;
  }
}

// Accumulators of two kinds have nothing to merge: the other's state is not
// one of this kind's.
void Aggregator::merge(const Aggregator& o) {
  // Also protects the std::get below, which throws when the other variant holds a different
  // alternative.
  if (o.state_.index() != state_.index()) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        const T& other = std::get<T>(o.state_);
        // These two states are bare counters without a merge() of their own.
        if constexpr (std::is_same_v<T, agg_state::CountRows> || std::is_same_v<T, agg_state::Count>) {
          s.n += other.n;
        } else {
          s.merge(other);
        }
      },
      state_);
}

// Slots count up separately per kind: SUM, AVG, SUM get slots 0, 0, 1 and leave two SUM states per
// group. A column without a kind uses no state.
GroupAggregates::Layout::Layout(const std::vector<std::optional<AggKind>>& kinds) {
  for (const std::optional<AggKind>& kind : kinds) {
    Column& c = columns_.emplace_back(Column{kind, 0});
    if (kind) c.slot = per_kind_[static_cast<size_t>(*kind)]++;
  }
}

void GroupAggregates::reserve(const Layout& layout, size_t groups) {
  const auto n = [&](AggKind kind) { return groups * layout.per_kind_[static_cast<size_t>(kind)]; };
  rows_.reserve(groups);
  counts_.reserve(n(AggKind::kCount));
  sets_.reserve(n(AggKind::kCountDistinct));
  sums_.reserve(n(AggKind::kSum));
  avgs_.reserve(n(AggKind::kAvg));
  mins_.reserve(n(AggKind::kMin));
  maxes_.reserve(n(AggKind::kMax));
}

// Every array grows by its full per-group share at once, which keeps group i's states of a kind
// starting at i times that share.
void GroupAggregates::add_group(const Layout& layout) {
  const auto n = [&](AggKind kind) { return layout.per_kind_[static_cast<size_t>(kind)]; };
  // Added even when no column is COUNT(*), because size() is read from this array.
  rows_.push_back(0);
  counts_.resize(counts_.size() + n(AggKind::kCount));
  for (uint32_t i = 0; i < n(AggKind::kCountDistinct); ++i) sets_.emplace_back();
  sums_.resize(sums_.size() + n(AggKind::kSum));
  avgs_.resize(avgs_.size() + n(AggKind::kAvg));
  mins_.resize(mins_.size() + n(AggKind::kMin));
  maxes_.resize(maxes_.size() + n(AggKind::kMax));
}

// With columns SUM, AVG, SUM, column 2 of group 2 lies at 2 * 2 + 1 = 5 in sums_. Neither i nor k
// is range-checked.
json::Value GroupAggregates::value(const Layout& layout, size_t i, size_t k) const {
  const Layout::Column& c = layout.columns_[k];
  if (!c.kind) return json::Value();
  const size_t at = i * layout.per_kind_[static_cast<size_t>(*c.kind)] + c.slot;
  switch (*c.kind) {
    // Indexed by group alone, since all COUNT(*) columns share the one row count.
    case AggKind::kCountRows: return json::Value(rows_[i]);
    case AggKind::kCount: return counts_[at].value();
    case AggKind::kCountDistinct: return sets_[at].value();
    case AggKind::kSum: return sums_[at].value();
    case AggKind::kAvg: return avgs_[at].value();
    case AggKind::kMin: return mins_[at].value();
    case AggKind::kMax: return maxes_[at].value();
  }
  return json::Value();
}

}  // namespace morvane::query

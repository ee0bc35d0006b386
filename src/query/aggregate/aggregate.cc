#include "query/aggregate/aggregate.h"

namespace morvane::query {

namespace {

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

std::optional<AggKind> aggregate_of_code(std::string_view code, std::string_view arg) {
  if (same_word(code, "COUNT")) return arg == "*" ? AggKind::kCountRows : AggKind::kCount;
  for (const AggregateName& a : kAggregates)
    if (a.kind != AggKind::kCountRows && a.kind != AggKind::kCount && same_word(code, a.code)) return a.kind;
  return std::nullopt;
}

Aggregator::Aggregator(const Aggregator& o)
    : kind_(o.kind_), count_(o.count_), numbers_(o.numbers_),
      distinct_(o.distinct_ ? std::make_unique<absl::flat_hash_set<std::string>>(*o.distinct_) : nullptr) {}

Aggregator& Aggregator::operator=(const Aggregator& o) {
  Aggregator t(o);
  *this = std::move(t);
  return *this;
}

void Aggregator::add_totals(const NumTotals& totals) { numbers_.merge(totals); }

void Aggregator::merge(const Aggregator& o) {
  count_ += o.count_;
  numbers_.merge(o.numbers_);
  if (distinct_ && o.distinct_) distinct_->insert(o.distinct_->begin(), o.distinct_->end());
}

json::Value Aggregator::finish() const {
  switch (kind_) {
    case AggKind::kCountRows:
    case AggKind::kCount: return json::Value(count_);
    case AggKind::kCountDistinct: return json::Value(static_cast<uint64_t>(distinct_ ? distinct_->size() : 0));
    case AggKind::kSum: return numbers_.sum_value();
    case AggKind::kAvg: return numbers_.avg_value();
    // The winner as stored; a float zero shows as 0.0 whatever its sign.
    case AggKind::kMin: return numbers_.extremes.min_value();
    case AggKind::kMax: return numbers_.extremes.max_value();
  }
  return json::Value();
}

}  // namespace morvane::query

// SUM, AVG, MIN and MAX over numbers as they are stored. Integers are added
// exactly, whatever their size, and the total is rounded once; the winner of
// MIN and MAX keeps its kind, so that MAX of 30 and 20 is 30 (not 30.0) and an
// integer beyond 2^53 comes back exact.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>

#include "common/compensated_sum.h"
#include "common/json.h"
#include "common/json_compare.h"

namespace morvane {

// A number as stored: its kind (U64, I64 or F64) and the bits of the u64,
// the i64 or the double.
struct NumBits {
  json::Kind kind;
  uint64_t bits;

  static NumBits of_double(double x) { return {json::Kind::F64, std::bit_cast<uint64_t>(x)}; }
  // A JSON number; none for any other value.
  static std::optional<NumBits> of(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::U64: return NumBits{json::Kind::U64, v.as_u64()};
      case json::Kind::I64: return NumBits{json::Kind::I64, static_cast<uint64_t>(v.as_i64())};
      case json::Kind::F64: return of_double(v.as_f64_raw());
      default: return std::nullopt;
    }
  }

  // Of two numbers equal in value, the one MIN and MAX show: an unsigned
  // integer, then a signed one, then a float, 0.0 before -0.0. The winner so
  // does not depend on the order the values come in.
  int tie_rank() const {
    switch (kind) {
      case json::Kind::U64: return 3;
      case json::Kind::I64: return 2;
      default: return bits == (uint64_t{1} << 63) ? 0 : 1;
    }
  }

  // Order by exact value; unordered only for NaN (which only arithmetic
  // makes).
  std::partial_ordering compare(const NumBits& o) const {
    if (kind == o.kind && kind == json::Kind::F64) return std::bit_cast<double>(bits) <=> std::bit_cast<double>(o.bits);
    if (kind == o.kind && kind == json::Kind::U64) return bits <=> o.bits;
    return json::compare_number_bits(kind, bits, o.kind, o.bits);
  }

  // The value shown: the number of its kind; a float zero as 0.0, and a
  // float that is not finite as null.
  json::Value value() const {
    switch (kind) {
      case json::Kind::U64: return json::Value(bits);
      case json::Kind::I64: return json::Value(static_cast<long long>(static_cast<int64_t>(bits)));
      default: {
        const double d = std::bit_cast<double>(bits) + 0.0;
        return std::isfinite(d) ? json::Value(d) : json::Value();
      }
    }
  }
};

// The running MIN (kMax: MAX) of the numbers added: one number, kind Null
// while nothing was added.
template <bool kMax>
class NumExtreme {
 public:
  void add(const NumBits& n) {
    // A number of the kind already held compares as that kind; two integers
    // equal in value are the same number.
    if (n.kind == best_.kind) {
      switch (n.kind) {
        case json::Kind::U64:
          if (kMax ? n.bits > best_.bits : n.bits < best_.bits) best_ = n;
          return;
        case json::Kind::I64: {
          const auto x = static_cast<int64_t>(n.bits), b = static_cast<int64_t>(best_.bits);
          if (kMax ? x > b : x < b) best_ = n;
          return;
        }
        default: {
          const double x = std::bit_cast<double>(n.bits), b = std::bit_cast<double>(best_.bits);
          if ((kMax ? x >= b : x <= b) && (x != b || n.tie_rank() > best_.tie_rank())) best_ = n;
          return;
        }
      }
    }
    if (best_.kind == json::Kind::Null) {
      best_ = n;
      return;
    }
    const std::partial_ordering c = n.compare(best_);
    if ((kMax ? c > 0 : c < 0) || (c == 0 && n.tie_rank() > best_.tie_rank())) best_ = n;
  }
  void merge(const NumExtreme& o) {
    if (o.best_.kind != json::Kind::Null) add(o.best_);
  }
  // Null over no number.
  json::Value value() const { return best_.kind == json::Kind::Null ? json::Value() : best_.value(); }

 private:
  NumBits best_{json::Kind::Null, 0};
};
using NumMin = NumExtreme<false>;
using NumMax = NumExtreme<true>;

// The running MIN and MAX of the numbers added.
struct NumExtremes {
  NumMin min;
  NumMax max;

  void add(const NumBits& n) {
    min.add(n);
    max.add(n);
  }
  void merge(const NumExtremes& o) {
    min.merge(o.min);
    max.merge(o.max);
  }
  json::Value min_value() const { return min.value(); }
  json::Value max_value() const { return max.value(); }
};

// The exact total of the numbers added: what SUM keeps.
struct NumTotal {
  CompensatedSum sum;

  void add(const NumBits& n) {
    switch (n.kind) {
      case json::Kind::U64: sum.add_integer(n.bits); break;
      case json::Kind::I64: sum.add_integer(static_cast<int64_t>(n.bits)); break;
      default: sum.add(std::bit_cast<double>(n.bits)); break;
    }
  }
  // The same number `times` times over (an index key and its list of ids),
  // added as one exact product. Kept out of line: it serves keys of many
  // ids, and inlined it slows the walk over keys of one id each.
  [[gnu::noinline]] void add_times(const NumBits& n, uint64_t times) {
    if (times == 1) return add(n);
    switch (n.kind) {
      case json::Kind::U64: sum.add_integer(static_cast<__int128>(n.bits) * times); break;
      case json::Kind::I64: sum.add_integer(static_cast<__int128>(static_cast<int64_t>(n.bits)) * times); break;
      default: sum.add_times(std::bit_cast<double>(n.bits), times); break;
    }
  }
  void merge(const NumTotal& o) { sum.merge(o.sum); }
  // 0.0 over no number; null beyond the range of floats.
  json::Value sum_value() const { return finite(sum.value()); }

 protected:
  static json::Value finite(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }
};

// The running SUM and AVG of the numbers added: what a column that shows
// neither MIN nor MAX keeps.
struct NumSum : NumTotal {
  uint64_t count = 0;

  void add(const NumBits& n) {
    ++count;
    NumTotal::add(n);
  }
  void add_times(const NumBits& n, uint64_t times) {
    count += times;
    NumTotal::add_times(n, times);
  }
  void merge(const NumSum& o) {
    NumTotal::merge(o);
    count += o.count;
  }
  // Null over no number.
  json::Value avg_value() const { return count ? finite(sum.value() / static_cast<double>(count)) : json::Value(); }
};

// The running SUM, AVG, MIN and MAX of the numbers added.
struct NumTotals : NumSum {
  NumExtremes extremes;

  void add(const NumBits& n) {
    NumSum::add(n);
    extremes.add(n);
  }
  void merge(const NumTotals& o) {
    NumSum::merge(o);
    extremes.merge(o.extremes);
  }
  // For SUM and AVG alone: the extremes are left as they are.
  void add_to_sum(const NumBits& n) { NumSum::add(n); }
  // Out of line, as NumTotal::add_times.
  [[gnu::noinline]] void add_times(const NumBits& n, uint64_t times) {
    if (times == 0) return;
    NumSum::add_times(n, times);
    extremes.add(n);
  }
};

}  // namespace morvane

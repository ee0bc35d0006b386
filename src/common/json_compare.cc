/*
 * Orders and compares JSON values, and writes keys under which equal values meet. Number pairs are
 * reduced to a kind and 64 raw bits, and one dispatcher picks the integer, mixed or floating
 * comparison; equality and ordering both go through it. Keys follow the same rule by printing an
 * integral double as integer digits, so a change to number comparison has to be matched in the key
 * writer. Arrays and objects recurse in equality and in keys.
 */
#include "common/json_compare.h"

#include <bit>
#include <cmath>

namespace morvane::json {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

std::partial_ordering to_partial(std::strong_ordering o) {
  if (o < 0) return std::partial_ordering::less;
  if (o > 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// An integer against a double whose value lies within the integer's type:
// the double's integral part decides, then its fraction. Both casts and the
// subtraction are exact there.
template <typename Int>
std::partial_ordering int_vs_double(Int a, double d) {
  const Int t = static_cast<Int>(d);  // truncates toward zero
  if (a != t) return to_partial(a <=> t);
  // The fraction has the sign of d. 2 against 2.5 leaves 0.5, so the integer is less; -2 against
  // -2.5 leaves -0.5, so it is greater.
  const double rest = d - static_cast<double>(t);
  if (rest > 0) return std::partial_ordering::less;
  if (rest < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::partial_ordering u64_vs_f64(uint64_t a, double d) {
  // NaN has to go first: it fails each range test below and would reach the cast, which is
  // undefined for it, as for a value outside the integer's range.
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d < 0) return std::partial_ordering::greater;
  if (d >= kTwo64) return std::partial_ordering::less;
  return int_vs_double<uint64_t>(a, d);
}

std::partial_ordering i64_vs_f64(int64_t a, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo63) return std::partial_ordering::less;
  // -2^63 itself is a valid int64_t, so only values below it are turned away here, while the upper
  // test also excludes 2^63.
  if (d < -kTwo63) return std::partial_ordering::greater;
  return int_vs_double<int64_t>(a, d);
}

std::partial_ordering u64_vs_i64(uint64_t a, int64_t b) {
  // Without this test the cast would turn -1 into 18446744073709551615 and make it the larger
  // number.
  if (b < 0) return std::partial_ordering::greater;
  return to_partial(a <=> static_cast<uint64_t>(b));
}

std::partial_ordering flip(std::partial_ordering o) {
  if (o < 0) return std::partial_ordering::greater;
  if (o > 0) return std::partial_ordering::less;
  return o;
}

void write_number_key(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::U64:
      out += std::to_string(v.as_u64());
      return;
    case Kind::I64:
      out += std::to_string(v.as_i64());
      return;
    default:
      break;
  }
  const double d = v.as_f64_raw();
  // 1.0 becomes 1, while 1.5 keeps its float form. Integral doubles from 2^63 up to 2^64 still fit
  // a u64, hence the separate casts by sign below; the range test keeps both casts defined.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo64) {
    if (d < 0) {
      out += std::to_string(static_cast<int64_t>(d));
    } else {
      out += std::to_string(static_cast<uint64_t>(d));  // -0.0 too
    }
    return;
  }
  write_f64(out, d);
}

}  // namespace

// Both kinds must be numeric: whatever is not U64 or I64 is read as the bits of a double.
std::partial_ordering compare_number_bits(Kind ka, uint64_t a, Kind kb, uint64_t b) {
  const auto as_i64 = [](uint64_t x) { return static_cast<int64_t>(x); };
  const auto as_f64 = [](uint64_t x) { return std::bit_cast<double>(x); };
  switch (ka) {
    case Kind::U64:
      switch (kb) {
        case Kind::U64: return to_partial(a <=> b);
        case Kind::I64: return u64_vs_i64(a, as_i64(b));
        default: return u64_vs_f64(a, as_f64(b));
      }
    case Kind::I64:
      switch (kb) {
        // The mixed helpers take one fixed operand order, so the operands are swapped and the
        // answer reversed; unordered and equivalent pass through flip unchanged.
        case Kind::U64: return flip(u64_vs_i64(b, as_i64(a)));
        case Kind::I64: return to_partial(as_i64(a) <=> as_i64(b));
        default: return i64_vs_f64(as_i64(a), as_f64(b));
      }
    default:
      switch (kb) {
        case Kind::U64: return flip(u64_vs_f64(b, as_f64(a)));
        case Kind::I64: return flip(i64_vs_f64(as_i64(b), as_f64(a)));
        default: return as_f64(a) <=> as_f64(b);
      }
  }
}

namespace {

uint64_t number_bits(const Value& v) {
  switch (v.kind()) {
    case Kind::U64: return v.as_u64();
    case Kind::I64: return static_cast<uint64_t>(v.as_i64());
    default: return std::bit_cast<uint64_t>(v.as_f64_raw());
  }
}

}  // namespace

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
  return compare_number_bits(a.kind(), number_bits(a), b.kind(), number_bits(b));
}

bool values_equal(const Value& a, const Value& b) {
  // Numbers come before the kind test because 1 and 1.0 differ in kind. An unordered result is not
  // 0, so NaN equals nothing, itself included.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Both hold their keys sorted, so members pair up in order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !values_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<std::strong_ordering> compare_ordered(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    const std::partial_ordering o = compare_numbers(a, b);
    if (o == std::partial_ordering::unordered) return std::nullopt;
    return o < 0 ? std::strong_ordering::less : (o > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  if (a.is_string() && b.is_string()) {
    const int c = a.as_string().compare(b.as_string());  // char_traits<char> compares as unsigned
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  return std::nullopt;
}

void write_value_key(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
      write_number_key(out, v);
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        // Recurses here rather than calling write, so that nested numbers are canonical as well:
        // [1.0,-0.0] gives [1,0].
        write_value_key(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // Members arrive sorted by key, so the order in which they were inserted leaves no trace in
      // the text.
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value_key(out, e);
      }
      out += '}';
      return;
    }
    default:
      write(out, v);
      return;
  }
}

std::string value_key(const Value& v) {
  std::string out;
  write_value_key(out, v);
  return out;
}

}  // namespace morvane::json

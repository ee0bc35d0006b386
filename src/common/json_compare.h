// The one rule by which the engine compares JSON values, on every road.
//
// Numbers compare by their exact value whatever kind holds them: 1 = 1.0,
// -0 = 0, and the integer 2^53 + 1 is greater than the float 2^53 (no
// integer is rounded to a float first). Strings compare bytewise (UTF-8
// bytes as unsigned, a proper prefix first). Arrays and objects are equal
// when their elements and members are; they have no order. Values of
// different kinds are never equal and never ordered.
//
// The value key is a text that two values share exactly when they are
// equal by this rule: the compact JSON text with every number written in
// one canonical form (an integral value within the 64-bit integer range as
// its integer digits, "-0" as "0", any other value as the float writer
// writes it). Grouping, DISTINCT and COUNT(DISTINCT) key by it.
#pragma once

#include <compare>
#include <optional>
#include <string>

#include "common/json.h"

namespace morvane::json {

// Order of two numbers by exact value; unordered only when one is NaN
// (which arithmetic can make, and which no stored value holds).
std::partial_ordering compare_numbers(const Value& a, const Value& b);
// The same for numbers held as a kind (U64, I64 or F64) and the bits of the
// u64, the i64 or the double.
std::partial_ordering compare_number_bits(Kind ka, uint64_t a, Kind kb, uint64_t b);

// Equality by the rule above (recursive for arrays and objects).
bool values_equal(const Value& a, const Value& b);

// Order of two values of one comparable kind: two numbers by value, two
// strings bytewise; none for any other pair (different kinds, booleans,
// nulls, arrays, objects) and for NaN.
std::optional<std::strong_ordering> compare_ordered(const Value& a, const Value& b);

// The value key (see above).
void write_value_key(std::string& out, const Value& v);
std::string value_key(const Value& v);

}  // namespace morvane::json

// A one-field test against constants (=, <>, <, >, <=, >=, BETWEEN with a
// number or a string) answered straight from the bytes of the stored value,
// without building the value: number against number by value, string
// against string bytewise, as the general test compares them.
//
// It answers only what it can read for certain: a number, or a string of
// ASCII characters without escapes, found by the quick key search of a raw
// JSON record, or a member the record surely lacks. For anything else
// (another value, a binary or compressed record, a key that may be written
// with escapes) it gives none, and the caller takes the general road.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "query/plan/step.h"

namespace morvane::query {

class ConstantTest {
 public:
  // None for a step it does not cover (another test, a function or path,
  // a constant that is neither a number nor a string).
  static std::optional<ConstantTest> compile(const Step& step);
  // Whether the member of a stored record passes; none when this test cannot
  // tell.
  std::optional<bool> test(std::string_view record) const;

 private:
  enum class Op : uint8_t { kEq, kNeq, kLt, kGt, kLte, kGte, kBetween };
  struct Bound {
    json::Kind kind = json::Kind::Null;  // U64, I64, F64 or String
    uint64_t bits = 0;                   // a number's bits
    std::string_view text;               // a string's bytes (held by the step)
  };
  static std::optional<Bound> bound_of(const json::Value& v);
  std::string_view field_;
  Op op_ = Op::kEq;
  Bound low_, high_;
};

}  // namespace morvane::query

/*
 * Checks that value_hash and compare_value agree on which keys are one value, and that a
 * ValueProbe built from a FieldIndex reports a pair count and, when known, the single id for a
 * value. The second test drives one probe through remove, learn and add, so each expectation rests
 * on the calls before it.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/field_key.h"
#include "core/value_probe.h"

namespace morvane::core {
namespace {

FieldKey key_of(std::string_view json_text) { return *FieldKey::from_json(json::parse(json_text)); }

TEST(ValueProbe, KeysEqualInValueHashAlikeAndOthersApart) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: hashing it through double would
  // merge it with 9007199254740992. The largest uint64 beside 18446744073709551616.0 tests the
  // same at the top of the range.
  const std::vector<FieldKey> keys = {
      FieldKey::missing(), FieldKey::null(), key_of("true"), key_of("false"), key_of("0"), key_of("-0"),
      key_of("-0.0"), key_of("0.0"), key_of("3"), key_of("3.0"), key_of("-5"), key_of("-5.0"),
      key_of("0.5"), key_of("9007199254740992"), key_of("9007199254740992.0"), key_of("9007199254740993"),
      key_of("18446744073709551615"), key_of("18446744073709551616.0"), key_of("-9223372036854775808"),
      key_of("-9223372036854775808.0"), key_of("1e300"), key_of("\"\""), key_of("\"3\""), key_of("\"a\""),
  };
  for (const FieldKey& a : keys) {
    for (const FieldKey& b : keys) {
      const bool same = compare_value(a, b) == 0;
      EXPECT_EQ(value_hash(a) == value_hash(b), same) << a.to_json() << " " << b.to_json();
    }
  }
}

TEST(ValueProbe, CountsPairsAndKnowsTheOnlyId) {
  FieldIndex index;
  index[key_of("1")] = {10};
  index[key_of("1.0")] = {11};
  index[key_of("\"a\"")] = {12};
  index[key_of("\"b\"")] = {13, 14};
  ValueProbe p = ValueProbe::of(index);
  auto found = [&](std::string_view k) {
    const ValueProbe::Found f = p.find(key_of(k));
    return std::pair(f.count, f.id);
  };
  constexpr uint64_t kUnknown = ValueProbe::kUnknown;
  using Pair = std::pair<uint64_t, uint64_t>;
  // 1 and 1.0 are two index entries but one value, so ids 10 and 11 are counted together and
  // neither can be named.
  EXPECT_EQ(found("1"), Pair(2, kUnknown));
  EXPECT_EQ(found("\"a\""), Pair(1, 12));
  EXPECT_EQ(found("\"b\""), Pair(2, kUnknown));
  EXPECT_EQ(found("\"c\""), Pair(0, kUnknown));

  p.remove(key_of("1.0"));  // which of the two is left is not known
  EXPECT_EQ(found("1"), Pair(1, kUnknown));
  p.learn(key_of("1"), 10);
  EXPECT_EQ(found("1.0"), Pair(1, 10));
  p.remove(key_of("\"a\""));
  EXPECT_EQ(found("\"a\""), Pair(0, kUnknown));
  p.add(key_of("\"a\""), 15);
  p.learn(key_of("\"b\""), 13);  // two pairs: nothing to learn
  EXPECT_EQ(found("\"a\""), Pair(1, 15));
  EXPECT_EQ(found("\"b\""), Pair(2, kUnknown));
  p.add(key_of("\"a\""), 16);
  EXPECT_EQ(found("\"a\""), Pair(2, kUnknown));
}

}  // namespace
}  // namespace morvane::core

#include "engine/read_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sql/lexer/sql_error.h"

namespace morvane::engine {
namespace {

const std::string kSelect = "SELECT _key FROM people WHERE age = $1";

TEST(ReadCache, KeepsAParseFromItsSecondSightingAndSharesIt) {
  ReadCache cache;
  const std::vector<json::Value> params{json::Value(3)};
  auto first = cache.parse(kSelect, params);
  EXPECT_EQ(cache.size(), 0u);
  auto second = cache.parse(kSelect, params);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(cache.parse(kSelect, params).get(), second.get());
  // New values get their own parse.
  EXPECT_NE(cache.parse(kSelect, {json::Value(4)}).get(), second.get());
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_NE(cache.parse(kSelect, params).get(), second.get());
}

TEST(ReadCache, KeysTellParameterKindsAndBitsApart) {
  const std::vector<json::Value> values{
      json::Value(1),          json::Value(-1),           json::Value(1.0),  json::Value(-0.0),
      json::Value(0.0),        json::Value(0),            json::Value("1"),  json::Value(true),
      json::Value(nullptr),    json::Value(json::Array{json::Value(1)}),     json::Value(json::Array{}),
      json::Value(json::Object{}), json::Value(""),
  };
  std::set<std::string> keys;
  for (const json::Value& v : values) keys.insert(read_cache_key(kSelect, {v}));
  EXPECT_EQ(keys.size(), values.size());
  // The text's length is part of the key: a text never runs into its values.
  EXPECT_NE(read_cache_key("ab", {json::Value("c")}), read_cache_key("abc", {}));
  EXPECT_NE(read_cache_key(kSelect, {json::Value("a"), json::Value("b")}),
            read_cache_key(kSelect, {json::Value("ab")}));
}

TEST(ReadCache, FailuresAreNeverKept) {
  ReadCache cache;
  for (int i = 0; i < 4; ++i) {
    EXPECT_THROW(cache.parse("SELECT _key FROM people WHERE", {}), sql::SqlError);
    EXPECT_THROW(cache.parse(kSelect, {}), sql::SqlError);  // $1 without a value
  }
  EXPECT_EQ(cache.size(), 0u);
  // The text that failed for want of a value runs once it has one.
  cache.parse(kSelect, {json::Value(1)});
  cache.parse(kSelect, {json::Value(1)});
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ReadCache, StaysBounded) {
  ReadCache cache;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 600; ++i) cache.parse(kSelect, {json::Value(i)});
  EXPECT_EQ(cache.size(), ReadCache::kCapacity);
  const std::string long_text = "SELECT _key FROM people WHERE name = '" + std::string(ReadCache::kMaxKeyBytes, 'x') + "'";
  for (int i = 0; i < 3; ++i) cache.parse(long_text, {});
  const std::vector<json::Value> long_value{json::Value(std::string(ReadCache::kMaxKeyBytes, 'y'))};
  for (int i = 0; i < 3; ++i) cache.parse(kSelect, long_value);
  EXPECT_EQ(cache.size(), ReadCache::kCapacity);
  cache.clear();
  for (int i = 0; i < 3; ++i) cache.parse(long_text, {});
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace morvane::engine

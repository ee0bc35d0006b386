/*
 * Checks a cache of parsed SELECT texts through what a caller can see: the shared pointer a parse
 * returns, the cache's size and its keys. A parse is kept at the second sighting of its key, so
 * the tests repeat calls to fill the cache and compare pointers to tell a shared parse from a new
 * one. In MATCH selects some parameters can be bound after parsing, and the last test compares a
 * parse bound that way with a fresh one.
 */
#include "engine/read_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sql/lexer/lexer.h"
#include "sql/lexer/sql_error.h"
#include "query/graph/match.h"
#include "sql/select/select_stmt.h"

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
  // `second` still owns the dropped parse, so its address cannot be reused and a different pointer
  // proves a new parse.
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
  // The set folds equal keys, so 13 keys for 13 values means that no two collide, not even 1 and
  // 1.0, or 0.0 and -0.0, which compare equal as numbers.
  EXPECT_EQ(keys.size(), values.size());
  // The text's length is part of the key: a text never runs into its values.
  EXPECT_NE(read_cache_key("ab", {json::Value("c")}), read_cache_key("abc", {}));
  EXPECT_NE(read_cache_key(kSelect, {json::Value("a"), json::Value("b")}),
            read_cache_key(kSelect, {json::Value("ab")}));
}

TEST(ReadCache, FailuresAreNeverKept) {
  ReadCache cache;
  // Two tries are enough to keep a good parse; four show that repeating a failing one adds
  // nothing.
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
  // One round would give first sightings alone. The second makes the 600 keys candidates for
  // keeping, and the size has to stop at kCapacity.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 600; ++i) cache.parse(kSelect, {json::Value(i)});
  EXPECT_EQ(cache.size(), ReadCache::kCapacity);
  const std::string long_text = "SELECT _key FROM people WHERE name = '" + std::string(ReadCache::kMaxKeyBytes, 'x') + "'";
  for (int i = 0; i < 3; ++i) cache.parse(long_text, {});
  const std::vector<json::Value> long_value{json::Value(std::string(ReadCache::kMaxKeyBytes, 'y'))};
  for (int i = 0; i < 3; ++i) cache.parse(kSelect, long_value);
  EXPECT_EQ(cache.size(), ReadCache::kCapacity);
  // A full cache has the same size after one entry replaces another, so the oversized text is
  // tried again on an empty cache, where a kept parse would show as size 1.
  cache.clear();
  for (int i = 0; i < 3; ++i) cache.parse(long_text, {});
  EXPECT_EQ(cache.size(), 0u);
}

const std::string kNeighbours = "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1";

TEST(ReadCache, AMatchSelectSharesOneParseAcrossValuesOfAKind) {
  ReadCache cache;
  // "p0" is the first sighting, "p1" gets the parse kept, and later strings share it, since the
  // key tells the kind of $1 and not its value.
  for (int i = 0; i < 4; ++i) cache.parse(kNeighbours, {json::Value("p" + std::to_string(i))});
  const auto kept = cache.parse(kNeighbours, {json::Value("p9")});
  EXPECT_EQ(cache.parse(kNeighbours, {json::Value("other")}).get(), kept.get());
  // Another kind anchors differently: its own parse.
  EXPECT_NE(cache.parse(kNeighbours, {json::Value(9)}).get(), kept.get());
  EXPECT_NE(cache.parse(kNeighbours, {json::Value(nullptr)}).get(), kept.get());
  // A parameter also folded elsewhere keys by its value.
  const std::string folded = "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > $1 LIMIT $1";
  for (int i = 0; i < 3; ++i) cache.parse(folded, {json::Value(2)});
  EXPECT_NE(cache.parse(folded, {json::Value(3)}).get(), cache.parse(folded, {json::Value(2)}).get());
}

// Flattens both shapes into one list: a single MATCH as one arm, a union as its arms in order. The
// statements are copied, so binding values into them leaves the parse they came from unchanged.
std::vector<query::MatchAggStmt> arms(const sql::MatchOrAgg& m) {
  if (auto* one = std::get_if<sql::MatchOrAgg::MatchAgg>(&m.v)) return {one->stmt};
  return std::get<sql::MatchOrAgg::MatchAggUnion>(m.v).stmts;
}

// A kept parse with another run's values put in equals that run's own parse,
// whichever values the kept one was made with.
TEST(ReadCache, BoundParseEqualsAFreshParse) {
  const std::vector<std::pair<std::string, std::vector<std::vector<json::Value>>>> cases{
      {kNeighbours, {{json::Value("p1")}, {json::Value("p2")}, {json::Value(1)}, {json::Value(2.5)},
                     {json::Value(nullptr)}, {json::Value(true)}}},
      {"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1 AND a._key = $2 AND b.age >= $3",
       {{json::Value("p1"), json::Value("p2"), json::Value(3)},
        {json::Value(1), json::Value("p2"), json::Value(4)},
        {json::Value("p3"), json::Value(1), json::Value("x")},
        {json::Value(nullptr), json::Value(nullptr), json::Value(nullptr)}}},
      {"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE b._key = $2 AND a.name = $1 "
       "UNION SELECT a._key AS k FROM MATCH (a)-[:knows]->(b:people) WHERE b._key = $1",
       {{json::Value("p1"), json::Value("p2")}, {json::Value("p3"), json::Value(7)},
        {json::Value(7), json::Value("p4")}}},
  };
  for (const auto& [text, runs] : cases) {
    std::vector<sql::MatchOrAgg> fresh;
    std::vector<uint64_t> late(runs.size());
    for (size_t i = 0; i < runs.size(); ++i)
      fresh.push_back(sql::parse_match_or_agg_tokens(sql::tokenize(text), runs[i], &late[i]));
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_NE(late[i], 0u) << text;
      for (size_t j = 0; j < runs.size(); ++j) {
        // Only runs with equal keys may share a parse. For the first text "p1" and "p2" do, so the
        // parse made with "p1" and bound with "p2" must equal the one made with "p2"; "p1" and 1
        // differ in kind and are skipped.
        if (read_cache_key(text, runs[i], late[i]) != read_cache_key(text, runs[j], late[j])) continue;
        std::vector<query::MatchAggStmt> kept = arms(fresh[i]);
        for (query::MatchAggStmt& arm : kept) query::bind_late_params(arm, runs[j]);
        EXPECT_EQ(kept, arms(fresh[j])) << text << " run " << i << " bound with run " << j;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::engine

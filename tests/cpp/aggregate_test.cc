#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "query/aggregate/aggregate.h"

namespace morvane::query {
namespace {

json::Value parse(const char* text) { return json::parse(text); }

void add_text(Aggregator& a, const char* text) {
  const json::Value v = parse(text);
  a.add(&v);
}

// One row of a plan's aggregate column: the value its field holds ("*" is
// the whole row, which no aggregate reads a value of).
void add_row(Aggregator& a, const json::Value& row, std::string_view field) {
  a.add(field == "*" ? nullptr : row.get(field));
}

TEST(Aggregate, AccumulatorTable) {
  const std::vector<const char*> rows = {
      R"({"v":1})", R"({"v":2.5})", R"({"v":"3"})", R"({"v":null})", R"({})", R"({"v":[1]})",
      R"({"v":1.0})", R"({"v":true})", R"(7)",
  };
  struct Case {
    const char* code;
    const char* field;
    const char* expected;  // compact JSON of finish()
  };
  const std::vector<Case> cases = {
      {"count", "*", "9"},          // every row, whatever it holds
      {"COUNT", "v", "6"},          // values other than null, of any kind
      {"SUM", "v", "4.5"},
      {"AVG", "v", "1.5"},
      {"MIN", "v", "1"},            // 1 and 1.0 tie: the integer shows
      {"MAX", "v", "2.5"},
      {"COUNTD", "v", "5"},  // 1 (= 1.0), 2.5, "3", [1], true; null skipped
      {"SUM", "none", "0.0"},
      {"AVG", "none", "null"},
      {"MIN", "none", "null"},
      {"MAX", "none", "null"},
      {"COUNT", "none", "0"},
      {"COUNTD", "none", "0"},
  };
  for (const Case& c : cases) {
    const std::optional<AggKind> kind = aggregate_of_code(c.code, c.field);
    ASSERT_TRUE(kind) << c.code;
    Aggregator a(*kind);
    for (const char* r : rows) add_row(a, parse(r), c.field);
    EXPECT_EQ(json::to_string(a.finish()), c.expected) << c.code << "(" << c.field << ")";
    EXPECT_EQ(json::to_string(a.finish()), c.expected) << "finish leaves the accumulator alone";
    // Split anywhere, the two halves merge into the same value.
    for (size_t cut = 0; cut <= rows.size(); ++cut) {
      Aggregator front(*kind), back(*kind);
      for (size_t i = 0; i < rows.size(); ++i) add_row(i < cut ? front : back, parse(rows[i]), c.field);
      front.merge(back);
      EXPECT_EQ(json::to_string(front.finish()), c.expected) << c.code << "(" << c.field << ") cut at " << cut;
    }
  }
  // A code that names no aggregate has no kind (its column shows null).
  EXPECT_FALSE(aggregate_of_code("MEDIAN", "v"));
}

TEST(Aggregate, CountsAreIntegersAndNonFiniteIsNull) {
  Aggregator c(AggKind::kCountRows);
  EXPECT_TRUE(c.finish().is_u64());
  Aggregator s(AggKind::kSum);
  add_text(s, "6");
  EXPECT_EQ(json::to_string(s.finish()), "6.0");
  s.add_number(NumBits::of_double(std::numeric_limits<double>::max()));
  s.add_number(NumBits::of_double(std::numeric_limits<double>::max()));
  EXPECT_TRUE(s.finish().is_null());
  Aggregator m(AggKind::kMax);
  m.add_number(NumBits::of_double(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(m.finish().is_null());
  Aggregator big(AggKind::kSum);
  add_text(big, "18446744073709551615");
  EXPECT_EQ(big.finish().number(), 18446744073709551616.0);
}

// Merged sums are exact whatever each side held: floats of one scale,
// floats far apart (each side's total kept as partials), integers beyond
// 2^53, and a side that overflows the range of doubles on its own.
TEST(Aggregate, MergedSumsAreExact) {
  const std::vector<std::vector<const char*>> sides = {
      {"0.1", "0.1", "0.1"},
      {"1", "1", "18446744073709551615"},
      {"1e300", "-1e300", "1e16", "2.5"},
      {"1e308", "1e308"},
      {"-1e308", "-1e308", "0.5"},
      {},
  };
  for (AggKind kind : {AggKind::kSum, AggKind::kAvg, AggKind::kMin, AggKind::kMax}) {
    Aggregator all(kind);
    std::vector<Aggregator> parts;
    for (const auto& side : sides) {
      Aggregator part(kind);
      for (const char* x : side) {
        const json::Value v = parse(x);
        all.add(&v);
        part.add(&v);
      }
      parts.push_back(std::move(part));
    }
    // Merged into an empty one, one after another, and in the other order.
    Aggregator forward(kind), backward(kind);
    for (const Aggregator& p : parts) forward.merge(p);
    for (size_t i = parts.size(); i-- > 0;) backward.merge(parts[i]);
    const std::string want = json::to_string(all.finish());
    EXPECT_EQ(json::to_string(forward.finish()), want) << aggregate_code(kind);
    EXPECT_EQ(json::to_string(backward.finish()), want) << aggregate_code(kind);
  }
}

TEST(Aggregate, CountDistinctMergesValueSets) {
  Aggregator a(AggKind::kCountDistinct), b(AggKind::kCountDistinct);
  for (const char* x : {"1", "\"a\"", "2"}) add_text(a, x);
  for (const char* x : {"1.0", "\"a\"", "null", "3"}) add_text(b, x);
  a.merge(b);
  EXPECT_EQ(json::to_string(a.finish()), "4");  // 1, "a", 2, 3
  const Aggregator copy = a;
  add_text(a, "4");
  EXPECT_EQ(json::to_string(copy.finish()), "4") << "a copy keeps its own set";
}

// Each accumulator keeps its own kind's state: a copy or a move keeps it,
// calls meant for other kinds leave it alone, and accumulators of two kinds
// do not mix when merged.
TEST(Aggregate, StateStaysWithItsKind) {
  const std::vector<const char*> values = {"3", "-2", "2.5", "\"x\"", "null", "18446744073709551615"};
  for (const AggregateName& name : kAggregates) {
    Aggregator a(name.kind);
    for (const char* x : values) add_text(a, x);
    const std::string want = json::to_string(a.finish());
    Aggregator copy = a;
    Aggregator assigned(name.kind == AggKind::kSum ? AggKind::kMax : AggKind::kSum);
    assigned = a;
    EXPECT_EQ(assigned.kind(), name.kind);
    Aggregator moved = std::move(copy);
    // Calls meant for other kinds.
    if (name.kind != AggKind::kCountDistinct) a.add_key("\"y\"");
    if (name.kind != AggKind::kCountRows && name.kind != AggKind::kCount) a.add_rows(5, 5);
    if (!is_numeric(name.kind)) {
      NumTotals totals;
      totals.add(NumBits::of_double(-100.0));
      a.add_number(NumBits::of_double(-100.0));
      a.add_number(NumBits::of_double(-100.0), 3);
      a.add_totals(totals);
    }
    EXPECT_EQ(json::to_string(a.finish()), want) << name.code << " given another kind's rows";
    Aggregator other(name.kind == AggKind::kMin ? AggKind::kMax : AggKind::kMin);
    add_text(other, "-1000");
    moved.merge(other);
    for (const Aggregator* x : {&assigned, &moved})
      EXPECT_EQ(json::to_string(x->finish()), want) << name.code << " copied, moved or merged with another kind";
  }
}

// A GROUP BY's table of states answers as one accumulator per group and
// column would, with several columns of a kind, columns of no aggregate
// and rows coming in any order of groups.
TEST(Aggregate, GroupTableMatchesAccumulators) {
  std::vector<std::optional<AggKind>> kinds;
  for (int twice = 0; twice < 2; ++twice)
    for (const AggregateName& name : kAggregates) kinds.push_back(name.kind);
  kinds.insert(kinds.begin() + 3, std::nullopt);
  const GroupAggregates::Layout layout(kinds);
  const std::vector<const char*> values = {"1", "2.5", "null", "\"s\"", "-7", "1.0", "1e300", "-0.0", "9007199254740993"};
  const size_t groups = 5;
  GroupAggregates table;
  table.reserve(layout, 2);  // fewer than it will hold
  std::vector<std::vector<std::optional<Aggregator>>> want(groups);
  for (size_t g = 0; g < groups; ++g) {
    table.add_group(layout);
    for (const auto& kind : kinds) want[g].push_back(kind ? std::optional<Aggregator>(*kind) : std::nullopt);
  }
  for (size_t r = 0; r < 40; ++r) {
    const size_t g = (r * 3) % groups;
    table.add_row(g);
    for (size_t k = 0; k < kinds.size(); ++k) {
      // Each column sees its own value of the row, and some rows lack it.
      const size_t at = (r + k) % (values.size() + 1);
      const std::optional<json::Value> v = at < values.size() ? std::optional(parse(values[at])) : std::nullopt;
      table.add(layout, g, k, v ? &*v : nullptr);
      if (want[g][k]) want[g][k]->add(v ? &*v : nullptr);
    }
  }
  for (size_t g = 0; g < groups; ++g)
    for (size_t k = 0; k < kinds.size(); ++k)
      EXPECT_EQ(json::to_string(table.value(layout, g, k)),
                want[g][k] ? json::to_string(want[g][k]->finish()) : std::string("null"))
          << "group " << g << " column " << k;
}

TEST(Aggregate, NamesReadFromOneTable) {
  struct Call {
    const char* word;
    bool star, distinct;
    std::optional<AggKind> kind;
  };
  const std::vector<Call> calls = {
      {"count", true, false, AggKind::kCountRows},  {"COUNT", false, false, AggKind::kCount},
      {"Count", false, true, AggKind::kCountDistinct}, {"sum", false, false, AggKind::kSum},
      {"AVG", false, false, AggKind::kAvg},           {"min", false, false, AggKind::kMin},
      {"MAX", false, false, AggKind::kMax},           {"SUM", true, false, std::nullopt},
      {"AVG", false, true, std::nullopt},             {"MEDIAN", false, false, std::nullopt},
      {"COUNTD", false, false, std::nullopt},  // a plan's code, not a function
  };
  for (const Call& c : calls) {
    EXPECT_EQ(aggregate_called(c.word, c.star, c.distinct), c.kind) << c.word << c.star << c.distinct;
    EXPECT_EQ(is_aggregate_word(c.word), std::string_view(c.word) != "MEDIAN" && std::string_view(c.word) != "COUNTD")
        << c.word;
  }
  // Every kind's code reads back as the kind (COUNT as the two counts, by
  // their argument).
  for (const AggregateName& a : kAggregates)
    EXPECT_EQ(aggregate_of_code(a.code, a.kind == AggKind::kCountRows ? "*" : "x"), a.kind) << a.code;
}

}  // namespace
}  // namespace morvane::query

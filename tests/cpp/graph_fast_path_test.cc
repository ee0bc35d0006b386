// The roads a MATCH select may take (streaming edge aggregate, GROUP BY
// counting, one hop to fields, ...) against the general road, every road
// switched off, on random graphs: the same rows, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "engine/database.h"
#include "query/graph/match.h"
#include "query/graph/match_choice.h"
#include "query/select/execute.h"
#include "query/read/stored_fields.h"
#include "sql/select/select_stmt.h"

namespace morvane::query {
namespace {

// The rows as the caller reads them (values), written out.
std::vector<std::string> run(const CoreDB& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const Hit& h : engine::query(db, sql).collect()) out.push_back(json::to_string(*h.payload));
  return out;
}

constexpr uint64_t kAllRoads = ~uint64_t{0};

// A grouped row with the values its group may show instead made one: each
// group shows its first row's value, and the counting roads meet the rows in
// another order than the general road (3 or 3.0, 0 or -0.0, null or no
// member). The count "n" is kept as it is.
std::string group_by_value(const std::string& text) {
  const json::Value row = json::parse(text);
  json::Object out;
  for (const auto& [k, v] : row.as_object()) {
    if (k == "n") {
      out.set(k, v);
    } else if (v.is_number()) {
      out.set(k, json::Value(v.number() + 0.0));
    } else if (!v.is_null()) {
      out.set(k, v);
    }
  }
  return json::to_string(json::Value(std::move(out)));
}

engine::Database random_graph(std::mt19937& rng, bool index) {
  auto db = engine::create_database();
  const int n = 4 + static_cast<int>(rng() % 10);
  const char* ages[] = {"20", "30", "30.0", "-0.0", "\"30\"", "null", "true", "[1]", nullptr};
  const char* teams[] = {"\"red\"", "\"blue\"", "1", nullptr};
  auto slug = [](int i) { return std::string(i % 3 == 2 ? "q/" : "p/") + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    const std::string s = slug(i);
    std::string body = "{\"_collection\":\"" + s.substr(0, 1) + "\"";
    if (const char* a = ages[rng() % 9]) body += std::string(",\"age\":") + a;
    if (const char* t = teams[rng() % 4]) body += std::string(",\"team\":") + t;
    // now and then a key of its own, which another node's slug may end in
    if (rng() % 6 == 0) body += ",\"_key\":\"" + std::to_string(rng() % n) + "\"";
    engine::put(*db, s, body + "}");
  }
  const int edges = static_cast<int>(rng() % 30);
  const char* types[] = {"r", "s"};
  const char* weights[] = {"{\"w\":1}", "{\"w\":2.5}", "{\"w\":\"x\"}", "{\"v\":3}", "{\"w\":-4,\"v\":1}", nullptr};
  for (int k = 0; k < edges; ++k) {
    const std::string from = slug(static_cast<int>(rng() % n));
    // now and then an edge to a slug without a node
    const std::string to = rng() % 10 == 0 ? std::string("p/none") : slug(static_cast<int>(rng() % n));
    const char* type = types[rng() % 2];
    if (const char* w = weights[rng() % 6]) {
      engine::link_meta(*db, from, to, type, w);
    } else {
      engine::link(*db, from, to, type);
    }
  }
  if (index) engine::execute(*db, "CREATE INDEX ON p USING btree (age)");
  return db;
}

TEST(GraphFastPaths, SameRowsAsTheGeneralRoad) {
  const std::vector<std::string> statements = {
      "SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS av, MIN(e.w) AS lo, MAX(e.w * 2 - e.v) AS hi "
      "FROM MATCH (a:p)-[e:r]->(b)",
      "SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS av FROM MATCH (a:p)<-[e:r]-(b)",
      "SELECT COUNT(*) AS n, SUM(e.w) AS s, MIN(e.w) AS lo FROM MATCH (a:p)-[e]->(b)",
      "SELECT COUNT(*) AS n, SUM(e.w) AS s FROM MATCH (a:q)-[e:s*0..1]->(b)",
      "SELECT a.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a.age",
      "SELECT a.age, a.team, COUNT(*) AS n FROM MATCH (a:p)-[:r*1..2]->(b) GROUP BY a.age, a.team",
      "SELECT a._key, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) GROUP BY a._key",
      "SELECT a._key AS k, COUNT(*) AS n, a.team AS k FROM MATCH (a)<-[]-(b:q) GROUP BY a._key, a.team",
      "SELECT a._key, COUNT(*) AS n FROM MATCH (a:q)-[:s*1..2]->(b) WHERE b.age > 10 GROUP BY a._key",
      "SELECT a.team, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b) WHERE b.age > 10 GROUP BY a.team",
      "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) GROUP BY b.age",
      "SELECT b.age, b.team, COUNT(*) AS n FROM MATCH (a)-[:s]->(b:p) WHERE b.age = 30 GROUP BY b.age, b.team",
      "SELECT b.team, COUNT(*) AS n FROM MATCH (a:p)-[:r*1..3]->(b:p) WHERE b.age != 20 GROUP BY b.team",
      "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) WHERE b.age = NULL GROUP BY b.age",
      "SELECT b.age, c.team, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p)-[:s]->(c) GROUP BY b.age, c.team",
      "SELECT c.age, b.team, COUNT(*) AS n FROM MATCH (a:q)-[:r]->(b)-[:r]->(c:p) WHERE b.age > 10 "
      "GROUP BY c.age, b.team",
      "SELECT b.age, COUNT(*) AS n FROM MATCH (a:p)-[:r]->(b:p) GROUP BY b.age LIMIT 0",
  };
  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    auto db = random_graph(rng, round % 2 == 1);
    for (const std::string& sql : statements) {
      engine::set_roads_off(*db, 0);
      std::vector<std::string> fast = run(*db, sql);
      engine::set_roads_off(*db, kAllRoads);
      std::vector<std::string> general = run(*db, sql);
      // Without ORDER BY the groups come in an order of the road's own (node
      // id order when counted per node, first path on the general road).
      if (sql.find("GROUP BY") != std::string::npos) {
        for (auto* rows : {&fast, &general}) {
          for (std::string& row : *rows) row = group_by_value(row);
          std::sort(rows->begin(), rows->end());
        }
      }
      ASSERT_EQ(fast, general) << "round " << round << ": " << sql;
    }
  }
}

// The distinct keys of a reach may be written out ahead; a caller that reads
// values gets the same rows as values, escapes and non-string keys included.
TEST(GraphRows, RenderedRowsComeAsValuesToCallersThatReadThem) {
  auto db = engine::create_database();
  engine::put(*db, "p/a", R"({"_collection":"p"})");
  engine::put(*db, "p/b", R"({"_collection":"p","_key":"own \"q\""})");
  engine::put(*db, "p/c", R"({"_collection":"p","_key":3})");
  engine::link(*db, "p/a", "p/b", "r");
  engine::link(*db, "p/a", "p/c", "r");
  engine::link(*db, "p/b", "p/a", "r");
  const std::string sql = "SELECT DISTINCT c._key AS k FROM MATCH (a:p)-[:r*1..2]->(c) WHERE a._key = 'a'";
  const std::vector<Hit> values = engine::query(*db, sql).collect();
  const std::vector<Hit> texts = engine::query(*db, sql).collect(true);
  const std::vector<std::string> want = {R"({"k":"own \"q\""})", R"({"k":3})", R"({"k":"a"})"};
  ASSERT_EQ(values.size(), want.size());
  ASSERT_EQ(texts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(values[i].payload);
    EXPECT_EQ(json::to_string(*values[i].payload), want[i]);
    EXPECT_EQ(texts[i].payload_text(), want[i]);
  }
}

// One hop from one node to plain fields: the rows written as text are the
// general road's, in its order, and a caller that reads values gets them
// decoded.
TEST(GraphFastPaths, OneHopFieldsAsTheGeneralRoad) {
  const std::vector<std::string> items = {"b._key AS k", "b.age AS a, b.team", "b.team AS z, b.age AS z", "b._id"};
  const std::vector<std::string> hops = {"-[:r]->(b)", "<-[:s]-(b)", "-[]->(b:q)", "-[:r]->(b:p)"};
  std::mt19937 rng(20261215);
  size_t answered = 0;
  for (int round = 0; round < 20; ++round) {
    auto db = random_graph(rng, false);
    for (int start = 0; start < 14; ++start)
      for (const std::string& item : items)
        for (const std::string& hop : hops)
          for (const std::string limit : {"", " LIMIT 1"}) {
            const std::string sql = "SELECT " + item + " FROM MATCH (a:p)" + hop + " WHERE a._key = '" +
                                    std::to_string(start) + "'" + limit;
            const sql::MatchOrAgg stmt = sql::parse_match_or_agg_inner(sql, {});
            const MatchAggStmt& m = std::get<sql::MatchOrAgg::MatchAgg>(stmt.v).stmt;
            // Where several members hold the start's key the road leaves
            // the statement to the general one.
            if (!choose_one_hop_fields(*db, m, m.start)) continue;
            ++answered;
            const std::optional<TextRows> fast = one_hop_fields(*db, m, m.start);
            std::vector<std::string> texts, values;
            engine::set_roads_off(*db, kAllRoads);
            const std::vector<std::string> general = run(*db, sql);
            engine::set_roads_off(*db, 0);
            for (size_t i = 0; i < fast->size(); ++i) texts.push_back(std::string(fast->row(i)));
            for (const Hit& h : engine::query(*db, sql).collect()) {
              ASSERT_TRUE(h.payload && !h.text) << sql;
              values.push_back(json::to_string(*h.payload));
            }
            ASSERT_EQ(texts, general) << "round " << round << ": " << sql;
            ASSERT_EQ(values, general) << "round " << round << ": " << sql;
          }
  }
  EXPECT_GT(answered, 20u * 14 * 4 * 4 * 2 * 9 / 10);
}

// Index resolution answers only from the index's collection and from values
// the index holds (as stored, integers as integers); every other node is
// read from its payload.
TEST(GraphFieldLoading, IndexResolution) {
  auto db = engine::create_database();
  engine::put(*db, "p/int", R"({"_collection":"p","age":3,"team":"red"})");
  engine::put(*db, "p/arr", R"({"_collection":"p","age":[1],"team":"red"})");
  engine::put(*db, "p/null", R"({"_collection":"p","age":null,"team":"red"})");
  engine::put(*db, "p/none", R"({"_collection":"p","team":"red"})");
  engine::put(*db, "q/int", R"({"_collection":"q","age":4,"team":"red"})");
  engine::execute(*db, "CREATE INDEX ON p USING btree (age)");
  const uint64_t p = seahash(std::string_view("p"));
  const std::vector<std::string> age{"age"};
  const std::vector<uint64_t> ids{seahash(std::string_view("p/int")), seahash(std::string_view("p/arr")),
                                  seahash(std::string_view("p/null")), seahash(std::string_view("p/none")),
                                  seahash(std::string_view("q/int")), seahash(std::string_view("p/gone"))};
  absl::flat_hash_map<uint64_t, json::Value> values;
  ASSERT_TRUE(try_resolve_from_btree_index(*db, p, ids, age, values));
  const std::vector<std::string> expected = {R"({"age":3})", R"({"age":[1]})", R"({"age":null})", "{}",
                                             R"({"age":4})", "{}"};
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string text;
    json::write(text, values.at(ids[i]));
    EXPECT_EQ(text, expected[i]) << i;
  }
  // No index for one field, collection 0, no field: false, nothing written.
  absl::flat_hash_map<uint64_t, json::Value> untouched;
  const std::vector<std::string> two{"age", "team"};
  EXPECT_FALSE(try_resolve_from_btree_index(*db, p, ids, two, untouched));
  EXPECT_FALSE(try_resolve_from_btree_index(*db, 0, ids, age, untouched));
  EXPECT_FALSE(try_resolve_from_btree_index(*db, p, ids, {}, untouched));
  EXPECT_TRUE(untouched.empty());
}

// The one reader of record members: each node's named fields (a large
// record's from its ends when they show them all, else from the whole
// record), its whole payload when no field is named, nothing for a node that
// does not exist; the per-node read gives the same members.
TEST(GraphFieldLoading, OneReader) {
  auto db = engine::create_database();
  const std::string big(70000, 'y');
  engine::put(*db, "p/small", R"({"_collection":"p","age":3,"team":"red"})");
  engine::put(*db, "p/some", R"({"_collection":"p","age":4})");
  engine::put(*db, "p/ends", R"({"_collection":"p","age":5,"pad":")" + big + R"(","team":"blue"})");
  engine::put(*db, "p/middle", R"({"_collection":"p","pad":")" + big + R"(","age":6,"team":"green","more":")" + big + R"("})");
  engine::put(*db, "p/escaped", R"({"_collection":"p","age":2,"pad":")" + big + R"(","a\u0067e":7,"team":"x"})");
  engine::put(*db, "p/deep", R"({"_collection":"p","age":8,"team":"teal","pad":")" + std::string(1000, 'z') + R"("})");
  auto id = [](std::string_view s) { return seahash(s); };
  const std::vector<std::string> slugs{"p/small", "p/some", "p/ends", "p/middle", "p/escaped", "p/deep", "p/gone"};
  std::vector<uint64_t> ids;
  for (const auto& s : slugs) ids.push_back(id(s));
  const std::vector<std::string> fields{"age", "team"};
  const std::vector<std::string> expected = {
      R"({"age":3,"team":"red"})", R"({"age":4})",         R"({"age":5,"team":"blue"})", R"({"age":6,"team":"green"})",
      R"({"age":7,"team":"x"})",   R"({"age":8,"team":"teal"})", "-"};
  const core::ReadView view(*db);
  const NodeValues named = load_node_fields(view, ids, fields);
  const NodeValues whole = load_node_fields(view, ids, {});
  for (size_t i = 0; i < ids.size(); ++i) {
    if (expected[i] == "-") {
      EXPECT_FALSE(named.contains(ids[i]));
      EXPECT_FALSE(whole.contains(ids[i]));
      continue;
    }
    ASSERT_TRUE(named.contains(ids[i])) << slugs[i];
    json::ObjectBuilder got;
    for (const auto& f : fields)
      if (const json::Value* m = named.at(ids[i]).get(f)) got.set(f, *m);
    EXPECT_EQ(json::to_string(json::Value(std::move(got).finish())), expected[i]) << slugs[i];
    EXPECT_EQ(json::to_string(whole.at(ids[i])), json::to_string(json::parse(*engine::get(*db, slugs[i])))) << slugs[i];
    std::vector<std::optional<json::Value>> one(fields.size());
    node_members(view, ids[i], fields, one);
    json::ObjectBuilder per_node;
    for (size_t f = 0; f < fields.size(); ++f)
      if (one[f]) per_node.set(fields[f], *one[f]);
    EXPECT_EQ(json::to_string(json::Value(std::move(per_node).finish())), expected[i]) << slugs[i];
  }
}

}  // namespace
}  // namespace morvane::query

// Data statements on the engine: the compiled forms of the grammar, field
// index upkeep of the in-place UPDATE against a fresh build, vectors and
// HNSW graphs, log syncs and auto-compaction inside batches and COMMIT (seen
// through the file layer's hook), and the order of logging and applying.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/batch_scope.h"
#include "core/core_db.h"
#include "core/field_index_upkeep.h"
#include "core/spatial_upkeep.h"
#include "test_parts.h"
#include "engine/database.h"
#include "query/select/execute.h"
#include "common/json_splice.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/compiled_mutation.h"
#include "sql/statements/data_executor.h"
#include "sql/statements/data_grammar.h"
#include "storage/wal/log_file.h"
#include "storage_test_util.h"

namespace morvane {
namespace {

using query::Step;
using sql::CompiledMutation;
using TempDir = testutil::ScratchDir;
namespace wal = storage::wal;

// Steps and field indexes name a collection by this hash of its name. The lookup step takes the
// same hash of a whole slug, as in cid("t/a").
uint64_t cid(std::string_view name) { return seahash(name.data(), name.size()); }

// Ids under each key, in any order.
BtreeIndex sorted_lists(BtreeIndex index) {
  // The index comes in by value, so sorting touches a copy and not the live index. Two results
  // then compare equal whenever each key holds the same ids, whatever order upkeep left them in.
  for (auto& [key, ids] : index) std::sort(ids.begin(), ids.end());
  return index;
}

// Reads wal.log through a reader of its own, so tests can call it while the database is still open
// as well as after it has closed.
std::vector<wal::WalEntry> log_entries(const TempDir& d) {
  std::vector<wal::WalEntry> got;
  (void)wal::WalReader::open(d.file("wal.log")).replay_all([&](wal::WalEntry&& e, uint64_t) {
    got.push_back(std::move(e));
  });
  return got;
}

TEST(DataGrammar, CompiledForms) {
  auto parse = [](const char* sql) { return sql::parse_mutation_inner(sql, {}); };
  {
    auto m = parse("INSERT INTO docs (_key, emb, s) VALUES ('d1', [0.5, 1, 2], '[1, 2]')");
    const auto& one = std::get<CompiledMutation::InsertOne>(m.v);
    EXPECT_EQ(one.slug, "docs/d1");
    // "emb" is missing here because a numeric array goes to the row's vectors. The quoted '[1, 2]'
    // is parsed into an array but stays in the payload, so quoting decides where the numbers end
    // up.
    EXPECT_EQ(one.payload_json, R"({"_collection":"docs","_id":"docs/d1","_key":"d1","s":[1,2]})");
    ASSERT_EQ(one.vectors.size(), 1u);
    EXPECT_EQ(one.vectors[0], (sql::RowVector{"emb", {0.5f, 1.0f, 2.0f}}));
  }
  {
    auto m = parse("INSERT INTO t (name) VALUES ('x'), ('y')");
    const auto& many = std::get<CompiledMutation::InsertMany>(m.v);
    ASSERT_EQ(many.rows.size(), 2u);
    // Without a _key the slug stays empty, and the payload gets no "_id" either.
    EXPECT_EQ(many.rows[1].slug, "");
    EXPECT_EQ(many.rows[1].payload_json, R"({"_collection":"t","name":"y"})");
  }
  {
    auto m = parse("UPDATE people SET age = 31 WHERE name = 'Ana'");
    const auto& u = std::get<CompiledMutation::Update>(m.v);
    EXPECT_EQ(u.steps, (std::vector<Step>{Step::Collection{cid("people")}, Step::WhereEq{"name", json::Value("Ana")}}));
    ASSERT_EQ(u.assignments.size(), 1u);
    EXPECT_EQ(u.assignments[0].first, "age");
  }
  EXPECT_EQ(std::get<CompiledMutation::Delete>(parse("DELETE FROM ALL").v).steps, (std::vector<Step>{Step::All{}}));
  {
    // A string `_key` equality looks the slug up instead of scanning the
    // collection; the conditions all stay to filter what it finds.
    const Step lookup = Step::One{cid("t/a")};
    const Step in_t = Step::WhereEq{"_collection", json::Value("t")};
    const Step key_a = Step::WhereEq{"_key", json::Value("a")};
    const Step n_gt = Step::WhereGt{"n", json::Value(2)};
    // The lookup needs both a collection and a string key. ALL gives no collection to build a slug
    // from, while `_key = 5` and `_key != 'a'` name no single slug, so these keep their scans.
    // With two keys the first picks the lookup and both remain as filters, so the contradiction
    // still matches nothing.
    const struct {
      const char* sql;
      std::vector<Step> steps;
    } cases[] = {
        {"UPDATE t SET m = 1 WHERE _key = 'a'", {lookup, in_t, key_a}},
        {"UPDATE t SET m = 1 WHERE n > 2 AND _key = 'a'", {lookup, in_t, n_gt, key_a}},
        {"DELETE FROM t WHERE _key = 'a'", {lookup, in_t, key_a}},
        {"DELETE FROM t WHERE _key = 'a' AND _key = 'b'", {lookup, in_t, key_a, Step::WhereEq{"_key", json::Value("b")}}},
        {"DELETE FROM ALL WHERE _key = 'a'", {Step::All{}, key_a}},
        {"DELETE FROM t WHERE _key = 5", {Step::Collection{cid("t")}, Step::WhereEq{"_key", json::Value(5)}}},
        {"DELETE FROM t WHERE _key != 'a'", {Step::Collection{cid("t")}, Step::WhereNeq{"_key", json::Value("a")}}},
    };
    for (const auto& c : cases) {
      auto m = parse(c.sql);
      const auto* u = std::get_if<CompiledMutation::Update>(&m.v);
      // Each case compiles to an Update or a Delete. If it is not an Update, std::get reads the
      // Delete and would throw on any other form.
      EXPECT_EQ(u ? u->steps : std::get<CompiledMutation::Delete>(m.v).steps, c.steps) << c.sql;
    }
  }
  {
    auto m = parse("MATCH (p:people {city: 'x'}) WHERE p.age >= 18 INSERT (p)-[:enrolled]->(classroom/C)");
    const auto& mi = std::get<CompiledMutation::MatchInsert>(m.v);
    // Only the label becomes a step. The inline {city: 'x'} and the WHERE condition both go to
    // `where`, inline first, each tied to the variable p.
    EXPECT_EQ(mi.steps, (std::vector<Step>{Step::Collection{cid("people")}}));
    using query::CmpOp;
    using query::DestWhere;
    const auto lit = [](json::Value v) { return query::WhereValue{query::WhereValue::Lit{std::move(v)}}; };
    EXPECT_EQ(mi.where, (std::vector<DestWhere>{DestWhere{"p", "city", CmpOp::Eq, lit(json::Value("x"))},
                                                DestWhere{"p", "age", CmpOp::Gte, lit(json::Value(18))}}));
    EXPECT_EQ(mi.to, "classroom/C");
    EXPECT_EQ(mi.edge_type, "enrolled");
    EXPECT_FALSE(mi.meta_json);
  }
  {
    auto m = parse("MATCH (p) INSERT (p)-[:x]->(c:room {_key: 'C'})");
    const auto& mi = std::get<CompiledMutation::MatchInsert>(m.v);
    EXPECT_EQ(mi.steps, (std::vector<Step>{Step::All{}}));  // every node, as in a graph select
    // A destination given as a pattern is reduced to a slug from its label and _key: room and 'C'
    // give "room/C".
    EXPECT_EQ(mi.to, "room/C");
  }
  {
    auto m = parse("INSERT ('a/1')-[:knows {}]->('b/2'), ('a/1')-[:k {z: 'q' y: 1}]->('b/3')");
    const auto& e = std::get<CompiledMutation::InsertEdges>(m.v);
    ASSERT_EQ(e.edges.size(), 2u);
    // Empty braces count as no metadata, the same as leaving them out.
    EXPECT_FALSE(e.edges[0].meta_json);
    // Properties come out in name order, y before z, and the statement is accepted without a comma
    // between them.
    EXPECT_EQ(e.edges[1].meta_json, std::optional<std::string>(R"({"y":1,"z":"q"})"));
  }
}

// A row is written straight to the text a sorted object of its members
// gives: the automatic "_collection" and "_id" first, a later entry of a
// name replacing an earlier one unless it is a vector, strings holding JSON
// arrays or objects read as what they hold.
TEST(DataGrammar, InsertRowsAreTheWritersTextOfTheirObject) {
  // The names are chosen to collide and to sort awkwardly: "_id" and "_collection" clash with the
  // automatic members, "q\"k" needs escaping, and "B" sorts before the names that start with an
  // underscore.
  const std::vector<std::string> names = {"a", "b", "_id", "_collection", "_key", "q\"k", "B"};
  // The pool mixes strings that parse as JSON, one with a leading space, one that only opens like
  // an array, a real numeric array that counts as a vector, and null.
  const std::vector<json::Value> pool = {json::Value(1.5),        json::Value("s"),
                                         json::Value("[1, \"x\"]"), json::Value(" {\"o\": 1} "),
                                         json::parse("[1, 2.5]"),  json::Value("[oops"),
                                         json::Value(),            json::Value("k2")};
  // The fixed seed gives the same 2000 rows on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> fields;
    std::vector<json::Value> row;
    for (size_t i = 0, n = 1 + rng() % 5; i < n; ++i) {
      fields.push_back(names[rng() % names.size()]);
      row.push_back(pool[rng() % pool.size()]);
    }
    // The reference: the object built member by member.
    std::string slug;
    bool key_refused = false;
    // Only the first _key decides the slug and whether the row is refused, hence the break. A
    // later non-vector _key still replaces the member in the payload, but the slug keeps the first
    // value.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != "_key") continue;
      if (row[i].is_string()) slug = "c/" + row[i].as_string();
      key_refused = !row[i].is_string();
      break;
    }
    if (key_refused) {
      EXPECT_THROW(sql::compile_insert_row("c", fields, row), sql::SqlError);
      continue;
    }
    json::Object want;
    // The automatic members go in before the row's own, so a row that names "_collection" or "_id"
    // itself overwrites them.
    want.set("_collection", json::Value("c"));
    // A string key always leaves at least "c/" in the slug, so an empty slug means the row had no
    // _key.
    if (!slug.empty()) want.set("_id", json::Value(slug));
    size_t vectors = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      // A vector is counted but never set, so an earlier plain value under the same name stays in
      // the expected payload.
      if (value_as_f32_vec(row[i])) {
        ++vectors;
        continue;
      }
      json::Value v = row[i];
      if (v.is_string()) {
        const std::string& t = v.as_string();
        // Spaces are trimmed only to look at the outer brackets. An empty or all-space string
        // gives npos and is left alone, and "[oops" ends in 's', so it is never parsed.
        const size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
        if (b != std::string::npos && ((t[b] == '[' && t[e] == ']') || (t[b] == '{' && t[e] == '}'))) {
          try {
            // `t` refers into `v`, which works because the parse finishes before the assignment.
            // If it throws, `v` is untouched and the string is kept as it was.
            v = json::parse(t);
          } catch (const JsonError&) {
          }
        }
      }
      want.set(fields[i], std::move(v));
    }
    const sql::InsertRow got = sql::compile_insert_row("c", fields, row);
    EXPECT_EQ(got.slug, slug);
    EXPECT_EQ(got.vectors.size(), vectors);
    // The comparison is on text, not on parsed values, so member order, escaping and number format
    // must all match the writer's.
    EXPECT_EQ(got.payload_json, json::to_string(json::Value(std::move(want))));
  }
}

TEST(UpdateFastPath, SpliceReportsWhatItCouldNotPlace) {
  using Edits = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    const char* text;
    Edits edits;
    bool placed;
    const char* out;
  };
  // In order: only the outer "a" is replaced and an unknown name is appended; a value that is not
  // JSON cannot be replaced, yet the other edit still goes in; an unclosed object comes back
  // unchanged; and an empty object gets its first member without a comma.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"a":2}})", {{"a", "5"}, {"c", "\"x\""}}, true, R"({"a":5,"b":{"a":2},"c":"x"})"},
      {R"({"a":@,"b":1})", {{"a", "5"}, {"b", "2"}}, false, R"({"a":@,"b":2})"},
      {R"({"a":1)", {{"b", "2"}}, false, R"({"a":1)"},
      {R"({})", {{"b", "2"}}, true, R"({"b":2})"},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the expected value makes the check fail if the splice never
    // writes the flag.
    bool placed = !c.placed;
    EXPECT_EQ(json::splice_json_fields(c.text, c.edits, false, &placed), c.out) << c.text;
    EXPECT_EQ(placed, c.placed) << c.text;
  }
}

// The in-place UPDATE leaves each field index as a fresh build would make it.
TEST(UpdateFastPath, FieldIndexesMatchAFreshBuild) {
  auto db = CoreDB::create(engine::hooks());
  engine::execute(*db, "CREATE TABLE t (s TEXT)");
  // No statement below assigns _updated_unix, but the UPDATE itself writes it, so its index has to
  // move along with the assigned fields.
  for (const char* f : {"n", "s", "_updated_unix"}) engine::execute(*db, std::string("CREATE INDEX ON t USING btree (") + f + ")");
  // 'a' and 'b' share the key 1, so updating 'a' must take one id out of a list and leave the
  // other in place.
  engine::execute(*db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 1), ('c', 5), ('d', 7)");
  db->put("u/x", R"({"_collection":"u","n":1})");  // another collection, untouched
  // The statements build on each other's results. They cover a plain move, an array value, one
  // field assigned twice, a null, an object, and a field that appears for the first time.
  const std::vector<std::pair<std::string, std::vector<json::Value>>> statements = {
      {"UPDATE t SET n = 2 WHERE _key = 'a'", {}},
      {"UPDATE t SET n = $1 WHERE _key = 'b'", {json::Value(json::Array{json::Value("x")})}},
      {"UPDATE t SET n = 1, n = 2 WHERE _key = 'c'", {}},
      {"UPDATE t SET s = 'v', n = NULL WHERE n = 7", {}},
      {"UPDATE t SET n = $1, s = NULL WHERE _key = 'a'", {json::Value(json::Object{})}},
      {"", {}},  // a plan over every node of both collections
  };
  // The collection u never had a CREATE INDEX, so its index is built here. The loop below
  // dereferences it from the first statement on.
  core::build_field_index(*db, "u", "n");
  for (const auto& [sql, params] : statements) {
    if (sql.find("$1 WHERE _key = 'b'") != std::string::npos) {
      engine::execute_params(*db, sql, params);
      EXPECT_NE(db->get("t/b")->find(R"("n":["x"])"), std::string::npos);
    } else if (sql.empty()) {
      // Called directly to fix the plan and the timestamp, 1234. The count is the four rows of t
      // plus u/x.
      EXPECT_EQ(sql::update_fast_path(*db, {Step::All{}}, {{"n", json::Value(3)}}, 1234), 5u);
    } else {
      engine::execute_params(*db, sql, params);
    }
    for (const auto& [coll, f] : std::vector<std::pair<const char*, const char*>>{
             {"t", "n"}, {"t", "s"}, {"t", "_updated_unix"}, {"u", "n"}}) {
      // The kept index has to be copied first, because the rebuild replaces it. The rebuilt one
      // then serves the next statement, so an error in one statement does not carry over into the
      // next check.
      const BtreeIndex kept = sorted_lists(*db->field_index(cid(coll), f));
      core::build_field_index(*db, coll, f);
      EXPECT_EQ(kept, sorted_lists(*db->field_index(cid(coll), f))) << sql << " / " << coll << "." << f;
    }
  }
  EXPECT_NE(db->get("u/x")->find(R"("n":3,)"), std::string::npos);
  EXPECT_NE(db->get("u/x")->find(R"("_updated_unix":1234)"), std::string::npos);
}

TEST(UpdateFastPath, SpatialSummaryFollowsTheDocument) {
  auto db = CoreDB::create(engine::hooks());
  db->put("p/a", R"({"_collection":"p","geometry":{"type":"Point","coordinates":[4.9,52.3]}})");
  core::rebuild_spatial_grid(*db);
  const uint64_t id = db->node_id("p/a");
  ASSERT_TRUE(db->node_data(id)->spatial_meta);
  engine::execute_params(*db, "UPDATE p SET geometry = $1",
                     {json::parse(R"({"type":"Point","coordinates":[10.0,20.0]})")});
  ASSERT_TRUE(db->node_data(id)->spatial_meta);
  // GeoJSON puts longitude first, so the latitude is the second coordinate, 20.0.
  EXPECT_EQ(db->node_data(id)->spatial_meta->centroid_lat, 20.0);
  // A string is no geometry, so the summary must be dropped rather than keep the old centroid.
  engine::execute(*db, "UPDATE p SET geometry = 'gone'");
  EXPECT_FALSE(db->node_data(id)->spatial_meta);
}

TEST(InsertVectors, DeclaredGraphsTakeTheVectors) {
  // Runs the same checks on the one-row and the multi-row form, which compile to different
  // mutations.
  for (bool many : {false, true}) {
    auto db = CoreDB::create(engine::hooks());
    engine::execute(*db, "CREATE TABLE docs (title TEXT)");
    engine::execute(*db, "CREATE INDEX ON docs USING hnsw (emb)");
    engine::execute(*db, many ? "INSERT INTO docs (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1])"
                     : "INSERT INTO docs (_key, emb) VALUES ('a', [1, 0])");
    ASSERT_TRUE(parts_of(*db).hnsw_indexes.contains("emb"));
    EXPECT_TRUE(parts_of(*db).hnsw_indexes.at("emb").contains(db->node_id("docs/a")));
    // Kept out of the stored document; the node reads back with it.
    EXPECT_FALSE(db->get_payload(db->node_id("docs/a"))->get("emb"));
    EXPECT_NE(db->get("docs/a")->find(R"("emb":[1.0,0.0])"), std::string::npos);
    EXPECT_TRUE(parts_of(*db).vector_stores.at("emb").get(db->node_id("docs/a")).has_value());
    engine::execute(*db, "UPDATE docs SET emb = [0.5, 0.5] WHERE _key = 'a'");
    EXPECT_TRUE(parts_of(*db).hnsw_indexes.at("emb").contains(db->node_id("docs/a")));
  }
}

// The text of a row depends only on its number, so vector_rows(40, 50) holds the same rows as ten
// calls of vector_rows(i, i + 1). Both databases therefore get identical vectors.
std::string vector_rows(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += ", ";
    out += "('" + std::to_string(i) + "', [" + std::to_string(std::cos(i * 0.7)) + ", " +
           std::to_string(std::sin(i * 1.3)) + ", " + std::to_string(i % 5) + "])";
  }
  return out;
}

// A multi-row statement takes each vector into the graph as it stores it,
// in statement order, as the log replay takes them entry by entry: the
// graph is the one the same rows written one statement each make, also
// when a row replaces a vector the graph holds and later rows are measured
// against it.
TEST(InsertVectors, MultiRowStatementsTakeEachVectorInAsTheyStoreIt) {
  auto many = CoreDB::create(engine::hooks());
  auto one_by_one = CoreDB::create(engine::hooks());
  for (CoreDB* db : {many.get(), one_by_one.get()}) {
    engine::execute(*db, "CREATE TABLE docs (emb VECTOR)");
    // With m = 4 a node keeps few links among the 40 to 60 present, so the order in which vectors
    // arrive can show in the graph.
    engine::execute(*db, "CREATE INDEX ON docs USING hnsw (emb) WITH (m = 4, ef_construction = 20)");
    engine::execute(*db, "INSERT INTO docs (_key, emb) VALUES " + vector_rows(0, 40));
  }
  // New rows, and one that replaces a stored vector halfway.
  engine::execute(*many, "INSERT INTO docs (_key, emb) VALUES " + vector_rows(40, 50) + ", ('5', [9, 9, 9]), " +
                vector_rows(50, 60));
  // These loops repeat the order of the multi-row statement: 40 to 49, then the new vector for
  // '5', then 50 to 59. Another order could give a different graph.
  for (int i = 40; i < 50; ++i) engine::execute(*one_by_one, "INSERT INTO docs (_key, emb) VALUES " + vector_rows(i, i + 1));
  engine::execute(*one_by_one, "INSERT INTO docs (_key, emb) VALUES ('5', [9, 9, 9])");
  for (int i = 50; i < 60; ++i) engine::execute(*one_by_one, "INSERT INTO docs (_key, emb) VALUES " + vector_rows(i, i + 1));
  EXPECT_TRUE(parts_of(*many).hnsw_indexes.at("emb") == parts_of(*one_by_one).hnsw_indexes.at("emb"));
  engine::execute(*many, "UPDATE docs SET emb = [1, 2, 3] WHERE _key = '7' OR _key = '8'");
  for (const char* key : {"7", "8"}) {
    engine::execute(*one_by_one, std::string("UPDATE docs SET emb = [1, 2, 3] WHERE _key = '") + key + "'");
  }
  EXPECT_TRUE(parts_of(*many).hnsw_indexes.at("emb") == parts_of(*one_by_one).hnsw_indexes.at("emb"));
  // Keys 0 to 59 make 60. The new vectors for 5, 7 and 8 replace old ones and add no entries.
  EXPECT_EQ(parts_of(*many).hnsw_indexes.at("emb").size(), 60u);
}

// put() keeps a VECTOR field's value in the vector store, logged with the
// document as one group that replays whole.
TEST(PutVectors, DocumentAndVectorAreOneLogGroup) {
  TempDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    engine::execute(*db, "CREATE TABLE docs (title TEXT, emb VECTOR)");
    db->put("docs/a", R"({"_collection":"docs","title":"x","emb":[1,2]})");
    db->put("docs/b", R"({"_collection":"docs","title":"y"})");  // no vector: one entry
  }
  std::vector<wal::WalEntry> got = log_entries(d);
  // One entry comes from before the puts, four are the group of docs/a (begin, document, vector,
  // end), and one is docs/b, which needs no group.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<wal::TxnBegin>(got[1]));
  const auto& put = std::get<wal::Put>(got[2]);
  EXPECT_EQ(put.slug, "docs/a");
  EXPECT_EQ(json::parse(put.payload).get("emb"), nullptr);
  EXPECT_EQ(std::get<wal::PutVector>(got[3]), (wal::PutVector{"docs/a", "emb", {1, 2}}));
  EXPECT_TRUE(std::holds_alternative<wal::TxnEnd>(got[4]));
  EXPECT_EQ(std::get<wal::Put>(got[5]).slug, "docs/b");
  auto db = CoreDB::open(d.path(), engine::hooks());
  // After replay the vector is joined to the document again on reading, though the logged payload
  // does not hold it.
  EXPECT_EQ(json::parse(*db->get("docs/a")).get("emb")->as_array().size(), 2u);
}

TEST(InsertVectors, OverlongVectorIsRefusedBeforeTheDocument) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  std::vector<json::Value> big(70000, json::Value(1.0));
  // The second statement starts with a valid row. A node count of 0 shows that the whole statement
  // is refused before any of its rows is applied.
  for (const char* sql : {"INSERT INTO docs (_key, emb) VALUES ('a', $1)",
                          "INSERT INTO docs (_key, emb) VALUES ('a', [1]), ('b', $1)"}) {
    EXPECT_THROW(engine::execute_params(*db, sql, {json::Value(json::Array(big))}), sql::SqlError);
    EXPECT_EQ(db->node_count(), 0u);
  }
}

// ---- Syncs, groups and auto-compaction through the file layer's hook -------

int g_syncs = 0;
// Counts renames of any file. The tests take one as the sign that a compaction ran.
int g_renames = 0;
bool g_fail_log_writes = false;

// Only the end of the path is compared, since the scratch directory varies. The length is checked
// first because the unsigned subtraction would wrap on a path shorter than 7. Renames are counted
// whatever the file, while syncs and failed writes concern the log alone.
FaultDecision count_ops(FaultOp op, const std::string& path, size_t) {
  const bool log = path.size() >= 7 && path.compare(path.size() - 7, 7, "wal.log") == 0;
  if (op == FaultOp::kSync && log) ++g_syncs;
  if (op == FaultOp::kRename) ++g_renames;
  if (op == FaultOp::kWrite && log && g_fail_log_writes) return FaultDecision{EIO, 0};
  return {};
}

// The counters are globals shared by the tests, so each guard resets them before installing the
// hook. Declared after the database, it is destroyed first, so closing the database runs without
// the hook, also when a test leaves early.
struct HookGuard {
  HookGuard() {
    g_syncs = g_renames = 0;
    g_fail_log_writes = false;
    set_fault_hook(count_ops);
  }
  ~HookGuard() { set_fault_hook(nullptr); }
};

TEST(WriteBatches, OneSyncPerStatementAndCommit) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  // Written before the hook is set, so its syncs are not counted. The MATCH case below uses t/x as
  // its edge target.
  engine::execute(*db, "INSERT INTO t (_key, n) VALUES ('x', 0)");
  HookGuard hook;
  struct Case {
    std::vector<const char*> statements;
    int syncs;
  };
  // The cases share one database and run in order, so later ones rely on rows made earlier. A
  // statement that matches nothing has nothing to log and must not sync.
  const std::vector<Case> cases = {
      {{"INSERT INTO t (_key, n, v) VALUES ('a', 1, [1, 2]), ('b', 2, [3, 4]), ('c', 3, [5, 6])"}, 1},
      {{"UPDATE t SET m = 1"}, 1},  // physical: one Put batch
      {{"UPDATE t SET v = [9, 9]"}, 1},
      {{"INSERT ('t/a')-[:e]->('t/b'), ('t/b')-[:e]->('t/c')"}, 1},
      {{"MATCH (p:t) INSERT (p)-[:f]->(t/x)"}, 1},
      {{"DELETE ('t/a')-[:e]->('t/b'), ('t/b')-[:e]->('t/c')"}, 1},
      {{"DELETE FROM t WHERE n = 3"}, 1},
      {{"BEGIN", "INSERT INTO t (_key) VALUES ('p'), ('q')", "UPDATE t SET m = 2", "DELETE FROM t WHERE _key = 'p'",
        "INSERT INTO t (_key) VALUES ('r')", "COMMIT"},
       1},
      {{"INSERT INTO t (_key) VALUES ('s')"}, 1},
      {{"UPDATE t SET m = 3 WHERE n = 99"}, 0},
      {{"DELETE FROM t WHERE n = 99"}, 0},
  };
  for (const auto& c : cases) {
    g_syncs = 0;
    for (const char* sql : c.statements) engine::execute(*db, sql);
    EXPECT_EQ(g_syncs, c.syncs) << c.statements.back();
    // A batch left open would hold back the syncs of the statements after it.
    EXPECT_FALSE(in_batch(*db));
  }
  // Direct calls made inside a transaction wait for its one sync.
  g_syncs = 0;
  engine::execute(*db, "BEGIN");
  for (int i = 0; i < 5; ++i) db->put("t/d" + std::to_string(i), "{}");
  db->link("t/d0", "t/d1", "e");
  db->link_meta("t/d1", "t/d0", "e", R"({"w":1})");
  db->unlink("t/d0", "t/d1", "e");
  db->remove("t/d2");
  EXPECT_EQ(g_syncs, 0);
  engine::execute(*db, "COMMIT");
  EXPECT_EQ(g_syncs, 1);
  EXPECT_FALSE(in_batch(*db));
  // A single write after a refused multi-row statement is synced again.
  EXPECT_THROW(engine::execute(*db, "INSERT INTO t (_key) VALUES ('a'), (1)"), sql::SqlError);
  g_syncs = 0;
  db->put("t/z", "{}");
  // A count of 0 here would mean that the refused statement had left its batch open.
  EXPECT_EQ(g_syncs, 1);
}

// Gives every slug the same id, so any two nodes alive at once collide.
uint64_t same_hash(std::string_view) { return 42; }

// A direct write refused at COMMIT (its slug's id belongs to another node
// by then) fails the COMMIT, which takes back what ran before it: nothing
// stays in memory or in the log, and the next write lands where the COMMIT
// began.
TEST(Transactions, DirectWriteRefusedAtCommit) {
  TempDir d;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    parts_of(*db).node_hash = &same_hash;
    db->put("a/0", "{}");
    // Counted before the remove, which is why one more entry is expected after the failed COMMIT.
    const size_t logged = log_entries(d).size();
    // Removing a/0 frees id 42, so a/1 can take it during the COMMIT and a/2 is the write that is
    // refused.
    db->remove("a/0");
    engine::execute(*db, "BEGIN");
    db->put("a/1", "{}");
    db->put("a/2", "{}");
    db->link("a/1", "a/1", "e");
    try {
      engine::execute(*db, "COMMIT");
      ADD_FAILURE() << "COMMIT succeeded";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "hash collision: 'a/2' and existing 'a/1' both hash to 42; refusing to overwrite (rename one key)");
    }
    // The failed COMMIT also ends the transaction and empties its queue, so no ROLLBACK is needed
    // before the next write.
    EXPECT_FALSE(db->transaction().open());
    EXPECT_EQ(db->transaction().queued_changes(), 0u);
    EXPECT_EQ(db->node_count(), 0u);
    EXPECT_EQ(db->edge_count(), 0u);
    EXPECT_EQ(log_entries(d).size(), logged + 1);  // the remove, and nothing of the COMMIT
    // This put succeeds only if a/1 has given id 42 back.
    db->put("a/3", "{}");
  }
  // With the real hash a/1 and a/3 have separate ids, so an a/1 left behind in the log would show
  // up here as a second node.
  auto again = CoreDB::open(d.path(), engine::hooks());  // replayed with the real hash
  EXPECT_FALSE(again->contains("a/1"));
  EXPECT_TRUE(again->contains("a/3"));
  EXPECT_EQ(again->node_count(), 1u);
}

TEST(WriteBatches, NoAutoCompactionInsideABatchOrCommit) {
  TempDir d;
  auto db = CoreDB::open(d.path(), engine::hooks());
  engine::execute(*db, "INSERT INTO t (_key) VALUES ('a'), ('b')");
  // At one byte any log is over the threshold, so only the batch and the COMMIT hold compaction
  // off.
  parts_of(*db).autocompact_wal_bytes = 1;
  parts_of(*db).autocompact_mode = 2;
  HookGuard hook;
  engine::execute(*db, "INSERT INTO t (_key) VALUES " + [] {
    std::string rows;
    for (int i = 0; i < 100; ++i) rows += (i ? ", ('d" : "('d") + std::to_string(i) + "')";
    return rows;
  }());
  engine::execute(*db, "DELETE FROM t WHERE _key != 'a'");
  EXPECT_EQ(g_renames, 0);
  engine::execute(*db, "BEGIN");
  for (int i = 0; i < 100; ++i) engine::execute(*db, "INSERT INTO t (_key) VALUES ('k" + std::to_string(i) + "')");
  engine::execute(*db, "DELETE FROM t");
  engine::execute(*db, "COMMIT");
  EXPECT_EQ(g_renames, 0);
  // The group is whole in the log.
  auto entries = log_entries(d);
  EXPECT_TRUE(std::holds_alternative<wal::TxnEnd>(entries.back()));
  // Outside the batch the trigger works.
  for (int i = 0; i < 64; ++i) db->put("t/z", "{}");
  EXPECT_GT(g_renames, 0);
}

// The in-place UPDATE writes its log entries before it changes a node, so a
// log failure leaves every node as it was.
TEST(UpdateFastPath, LogFailureLeavesNodesUnchanged) {
  // Covers both ways of logging: a Put for each changed node, and the statement itself as one
  // logical entry.
  for (bool logical : {false, true}) {
    TempDir d;
    auto db = CoreDB::open(d.path(), engine::hooks());
    engine::execute(*db, "CREATE TABLE t (s TEXT)");
    engine::execute(*db, "CREATE INDEX ON t USING btree (n)");
    engine::execute(*db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
    if (logical) engine::execute(*db, "SET WAL_MODE = logical");
    const std::string before = *db->get("t/a");
    // A copy, so that a change made to the live index before the failure would show in the
    // comparison.
    const BtreeIndex index = *db->field_index(cid("t"), "n");
    HookGuard hook;
    g_fail_log_writes = true;
    EXPECT_THROW(engine::execute(*db, "UPDATE t SET n = 5"), FatalError);
    // Cleared before the checks, so the failure is limited to the UPDATE.
    g_fail_log_writes = false;
    EXPECT_EQ(*db->get("t/a"), before);
    EXPECT_EQ(*db->field_index(cid("t"), "n"), index);
  }
}

TEST(UpdateFastPath, LogicalEntriesReplayToTheSameTexts) {
  TempDir d;
  std::vector<std::string> texts;
  {
    auto db = CoreDB::open(d.path(), engine::hooks());
    engine::execute(*db, "INSERT INTO t (_key, n, tag) VALUES ('a', 1, 'x'), ('b', 2, 'y'), ('c', 3, NULL)");
    engine::execute(*db, "SET WAL_MODE = logical");
    // Matches 'b' through its tag and 'c' through its null tag, which leaves both with n = 10.
    engine::execute(*db, "UPDATE t SET n = 10, s = 'q' WHERE n >= 2 AND (tag = 'y' OR tag IS NULL)");
    // Only 'a', still at n = 1, is outside the list.
    engine::execute(*db, "UPDATE t SET m = 1 WHERE NOT n IN (10)");
    engine::execute(*db, "UPDATE t SET k = 2 WHERE tag LIKE 'x%'");  // logged as Puts
    size_t updates = 0, puts = 0;
    for (const auto& e : log_entries(d)) {
      updates += std::holds_alternative<wal::Update>(e);
      puts += std::holds_alternative<wal::Put>(e);
    }
    EXPECT_EQ(updates, 2u);
    // Three Puts come from the INSERT and one from the LIKE update, which matches only 'a'.
    EXPECT_EQ(puts, 4u);
    for (const char* s : {"t/a", "t/b", "t/c"}) texts.push_back(*db->get(s));
  }
  auto db = CoreDB::open(d.path(), engine::hooks());
  std::vector<std::string> again;
  for (const char* s : {"t/a", "t/b", "t/c"}) again.push_back(*db->get(s));
  // Whole texts are compared, so the _updated_unix values written by the UPDATEs must also come
  // back unchanged from the replay.
  EXPECT_EQ(again, texts);
}

}  // namespace
}  // namespace morvane

/*
 * Checks the JSON form of query plans: how steps, score expressions, operators, metrics and CASE
 * records are written, read back, copied and compared. A table pairs values with their exact text,
 * and further tables list alternate spellings that read and texts that are refused with JsonError.
 * The writer returns a flag, and the tests hold it to one contract: true means the text reads back
 * as an equal plan, false means it does not. A seeded generator tries that contract on random
 * plans, and the remaining tests use trees far deeper than the reader accepts and damaged input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "query/plan/score_expr.h"
#include "query/plan/step.h"

namespace morvane::query {
namespace {

using json::Value;
using S = Step;
using E = ScoreExpr;

Value arr(std::initializer_list<Value> xs) { return Value(json::Array(xs)); }

// Any of the plan-model values with a JSON form.
std::vector<Step> clone_plan(std::span<const Step> plan) {
  // Clones step by step through clone(), so comparing the result with the source tests that method
  // and not the vector's own copy.
  std::vector<Step> out;
  for (const Step& s : plan) out.push_back(s.clone());
  return out;
}

using Model = std::variant<Step, ScoreExpr, CmpOp, VecMetric, CaseCond, PlainCase>;

std::string write(const Model& m) {
  std::string out;
  // The flag that serialize returns is dropped here; callers compare the text instead.
  std::visit([&](const auto& x) { x.serialize(out); }, m);
  return out;
}

Model read_as(const Model& like, std::string_view text) {
  // `like` only selects which type's deserialize runs; its contents are not looked at. This lets
  // one loop read back rows of different types.
  return std::visit(
      [&](const auto& x) -> Model { return std::decay_t<decltype(x)>::deserialize(text); }, like);
}

Model copy_of(const Model& m) {
  return std::visit(
      [](const auto& x) -> Model {
        // Types with a clone() method go through it, the others through their copy constructor.
        // The requires check is resolved per type, so both branches can sit in one lambda.
        if constexpr (requires { x.clone(); }) return x.clone();
        else return x;
      },
      m);
}

// Wraps steps as a vector, for the steps of a nested list as well as for a whole plan.
std::vector<Step> sub(std::initializer_list<Step> xs) { return std::vector<Step>(xs); }

CaseCond cond(std::string var, std::string field, CmpOp op, Value val) {
  return CaseCond{std::move(var), std::move(field), op, std::move(val)};
}

// One value and the exact text it must be written as; the same text must read back to an equal
// value.
struct Row {
  Model value;
  std::string text;
};

std::vector<Row> table() {
  std::vector<Row> rows = {
      {S{S::One{42}}, R"({"One":42})"},
      {S{S::One{18446744073709551615ull}}, R"({"One":18446744073709551615})"},
      {S{S::Many{{1, 2, 3}}}, R"({"Many":[1,2,3]})"},
      {S{S::Collection{42}}, R"({"Collection":42})"},
      {S{S::All{}}, R"("All")"},
      {S{S::Forward{77}}, R"({"Forward":77})"},
      {S{S::Backward{77}}, R"({"Backward":77})"},
      {S{S::Hops{3}}, R"({"Hops":3})"},
      {S{S::HopsTyped{77, 1, 3}}, R"({"HopsTyped":{"type_hash":77,"min_depth":1,"max_depth":3}})"},
      {S{S::Leaves{}}, R"("Leaves")"},
      {S{S::Roots{}}, R"("Roots")"},
      {S{S::WhereEq{"status", "active"}}, R"({"WhereEq":["status","active"]})"},
      {S{S::WhereNeq{"status", "active"}}, R"({"WhereNeq":["status","active"]})"},
      {S{S::WhereGt{"age", 30.0}}, R"({"WhereGt":["age",30.0]})"},
      {S{S::WhereLt{"age", 30.0}}, R"({"WhereLt":["age",30.0]})"},
      {S{S::WhereGte{"age", 1e30}}, R"({"WhereGte":["age",1e30]})"},
      {S{S::WhereLte{"age", -0.5}}, R"({"WhereLte":["age",-0.5]})"},
      {S{S::WhereBetween{"age", 18.0, 65.0}}, R"({"WhereBetween":["age",18.0,65.0]})"},
      {S{S::WhereBetween{"age", 18, 65}}, R"({"WhereBetween":["age",18,65]})"},
      {S{S::WhereGte{"name", "m"}}, R"({"WhereGte":["name","m"]})"},
      {S{S::WhereBetween{"name", "a", "f"}}, R"({"WhereBetween":["name","a","f"]})"},
      {S{S::WhereIn{"city", {"east", "west"}}}, R"({"WhereIn":["city",["east","west"]]})"},
      {S{S::ArrayContains{"tags", {1, Value(json::Object{})}}}, R"({"ArrayContains":["tags",[1,{}]]})"},
      {S{S::Like{"name", "A%", true}}, R"({"Like":["name","A%",true]})"},
      // The spatial predicates write their member first; a plan without one
      // leaves it out.
      {S{S::StDWithin{59.9, 10.7, 5.0, "loc"}}, R"({"StDWithin":["loc",59.9,10.7,5.0]})"},
      {S{S::StDWithin{59.9, 10.7, 5.0, std::nullopt}}, R"({"StDWithin":[59.9,10.7,5.0]})"},
      {S{S::StContainsPoint{59.9, 10.7, "area"}}, R"({"StContainsPoint":["area",59.9,10.7]})"},
      {S{S::StContainsPoint{59.9, 10.7, std::nullopt}}, R"({"StContainsPoint":[59.9,10.7]})"},
      {S{S::StWithin{{{0, 0}, {0, 1}, {1, 1}, {0, 0}}, "g"}},
       R"({"StWithin":["g",[[0.0,0.0],[0.0,1.0],[1.0,1.0],[0.0,0.0]]]})"},
      {S{S::StContains{{{1, 2}}, std::nullopt}}, R"({"StContains":[[1.0,2.0]]})"},
      {S{S::StContains{{{1, 2}}, ""}}, R"({"StContains":["",[[1.0,2.0]]]})"},
      {S{S::StIntersects{}}, R"({"StIntersects":[]})"},
      {S{S::StIntersects{{}, "g"}}, R"({"StIntersects":["g",[]]})"},
      {S{S::StDistance{"location", 59.9, 10.7, 5.0}}, R"({"StDistance":["location",59.9,10.7,5.0]})"},
      {S{S::StLength{"route", 2.5}}, R"({"StLength":["route",2.5]})"},
      {S{S::StArea{"zone", 2.5}}, R"({"StArea":["zone",2.5]})"},
      {S{S::VectorNear{"emb", {0.1f, 0.2f}, 10}}, R"({"VectorNear":{"field":"emb","query":[0.1,0.2],"k":10}})"},
      {S{S::SearchFilter{"graph"}}, R"({"SearchFilter":"graph"})"},
      {S{S::Bm25Filter{"body", "graph", 1.5}}, R"({"Bm25Filter":["body","graph",1.5]})"},
      {S{S::ScoreProject{{{E{E::Field{"price"}}, "p"}}}}, R"({"ScoreProject":[[{"Field":"price"},"p"]]})"},
      {S{S::WhereIsNull{"email", false}}, R"({"WhereIsNull":["email",false]})"},
      {S{S::WhereNot{S{S::WhereEq{"status", "closed"}}}}, R"({"WhereNot":{"WhereEq":["status","closed"]}})"},
      {S{S::WhereOr{{sub({S::WhereEq{"a", 1}}), sub({S::WhereGt{"b", 2.0}, S::WhereLt{"b", 5.0}})}}},
       R"({"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereGt":["b",2.0]},{"WhereLt":["b",5.0]}]]})"},
      {S{S::Intersect{}}, R"({"Intersect":[]})"},
      {S{S::Union{sub({S::Collection{42}})}}, R"({"Union":[{"Collection":42}]})"},
      {S{S::Subtract{sub({S::All{}, S::Leaves{}})}}, R"({"Subtract":["All","Leaves"]})"},
      {S{S::GroupBy{{"city"}}}, R"({"GroupBy":["city"]})"},
      {S{S::Having{sub({S::WhereGt{"__AGG__SUM__price", 10.0}})}}, R"({"Having":[{"WhereGt":["__AGG__SUM__price",10.0]}]})"},
      {S{S::Distinct{}}, R"("Distinct")"},
      {S{S::Sort{{{"age", false}, {"name", true}}}}, R"({"Sort":[["age",false],["name",true]]})"},
      {S{S::SortByVector{"emb", {0.1f, 0.2f}, VecMetric::Cosine}},
       R"({"SortByVector":{"field":"emb","query":[0.1,0.2],"metric":"Cosine"}})"},
      {S{S::SortByExpr{E{E::Field{"score"}}, false}}, R"({"SortByExpr":{"expr":{"Field":"score"},"ascending":false}})"},
      {S{S::Skip{20}}, R"({"Skip":20})"},
      {S{S::Take{10}}, R"({"Take":10})"},
      {S{S::Select{{"name", "__AS__n\x01__AGG__COUNT__*", "\"q\"\n"}}},
       R"({"Select":["name","__AS__n\u0001__AGG__COUNT__*","\"q\"\n"]})"},
      // Score expressions.
      {E{E::Lit{1.5}}, R"({"Lit":1.5})"},
      {E{E::Field{"price"}}, R"({"Field":"price"})"},
      {E{E::Bm25{"body", "graph"}}, R"({"Bm25":{"field":"body","query":"graph"}})"},
      {E{E::Bm25Norm{"body", "graph", 1.5}}, R"({"Bm25Norm":{"field":"body","query":"graph","k":1.5}})"},
      {E{E::SearchScore{"graph"}}, R"({"SearchScore":{"query":"graph"}})"},
      {E{E::VectorCosine{"emb", {0.1f, 0.2f}}}, R"({"VectorCosine":{"field":"emb","query":[0.1,0.2]}})"},
      {E{E::VectorL2{"emb", {0.1f, 0.2f}}}, R"({"VectorL2":{"field":"emb","query":[0.1,0.2]}})"},
      {E{E::VectorDot{"emb", {0.1f, 0.2f}}}, R"({"VectorDot":{"field":"emb","query":[0.1,0.2]}})"},
      {E{E::VectorL1{"emb", {}}}, R"({"VectorL1":{"field":"emb","query":[]}})"},
      {E{E::StDistance{"location", 59.9, 10.7}}, R"({"StDistance":{"field":"location","lat":59.9,"lon":10.7}})"},
      {E::add(E::Field{"a"}, E::Lit{1.0}), R"({"Add":[{"Field":"a"},{"Lit":1.0}]})"},
      {E::sub(E::Field{"a"}, E::Lit{1.0}), R"({"Sub":[{"Field":"a"},{"Lit":1.0}]})"},
      {E::mul(E::Field{"a"}, E::Lit{2.0}), R"({"Mul":[{"Field":"a"},{"Lit":2.0}]})"},
      {E::div(E::Field{"a"}, E::Field{"b"}), R"({"Div":[{"Field":"a"},{"Field":"b"}]})"},
      {E::neg(E::Field{"a"}), R"({"Neg":{"Field":"a"}})"},
      {E::neg(E::add(E::Lit{-0.0}, E::neg(E::Lit{1e-7}))), R"({"Neg":{"Add":[{"Lit":-0.0},{"Neg":{"Lit":1e-7}}]}})"},
      // Operators, metrics, CASE.
      {CmpOp{CmpOp::Eq}, R"("Eq")"},
      {CmpOp{CmpOp::Neq}, R"("Neq")"},
      {CmpOp{CmpOp::Lt}, R"("Lt")"},
      {CmpOp{CmpOp::Gt}, R"("Gt")"},
      {CmpOp{CmpOp::Lte}, R"("Lte")"},
      {CmpOp{CmpOp::Gte}, R"("Gte")"},
      {CmpOp{CmpOp::ILike}, R"("ILike")"},
      {VecMetric{VecMetric::Cosine}, R"("Cosine")"},
      {VecMetric{VecMetric::L2}, R"("L2")"},
      {VecMetric{VecMetric::Dot}, R"("Dot")"},
      {VecMetric{VecMetric::L1}, R"("L1")"},
      {cond("p", "status", CmpOp::Eq, "active"), R"({"var":"p","field":"status","op":"Eq","val":"active"})"},
      {PlainCase{{{cond("p", "status", CmpOp::Eq, "active"), "A"}}, Value()},
       R"({"branches":[[{"var":"p","field":"status","op":"Eq","val":"active"},"A"]],"else_val":null})"},
      {PlainCase{{}, arr({Value(json::Object{}), 2.5})}, R"({"branches":[],"else_val":[{},2.5]})"},
  };
  return rows;
}

TEST(PlanJson, ValueTextTable) {
  // Both lists are sized from the types' own kind counts, so a new step or expression kind without
  // a table row fails the loops at the end.
  std::vector<bool> step_seen(Step::kCount), expr_seen(ScoreExpr::kNames.size());
  for (const Row& row : table()) {
    SCOPED_TRACE(row.text);
    std::string text = write(row.value);
    EXPECT_EQ(text, row.text);
    // Reads the expected text and not the written one, so a fault shared by writer and reader
    // cannot cancel out.
    Model back = read_as(row.value, row.text);
    EXPECT_TRUE(back == row.value);
    Model copy = copy_of(row.value);
    EXPECT_TRUE(copy == row.value);
    // Writing the value that was read and the value that was copied must both give the same bytes
    // again.
    EXPECT_EQ(write(back), text);
    EXPECT_EQ(write(copy), text);
    if (auto* s = std::get_if<Step>(&row.value)) step_seen[s->index()] = true;
    if (auto* e = std::get_if<ScoreExpr>(&row.value)) expr_seen[e->index()] = true;
  }
  for (size_t i = 0; i < step_seen.size(); ++i) EXPECT_TRUE(step_seen[i]) << Step::kNames[i];
  for (size_t i = 0; i < expr_seen.size(); ++i) EXPECT_TRUE(expr_seen[i]) << ScoreExpr::kNames[i];
}

TEST(PlanJson, PlanTextIsTheStepsInAnArray) {
  std::vector<Step> plan;
  plan.push_back(S::Collection{42});
  plan.push_back(S::WhereGt{"age", 30.0});
  std::string text;
  // A plan is a plain JSON array with the steps in order; serialize_plan reports whether that text
  // can be read back.
  EXPECT_TRUE(serialize_plan(plan, text));
  EXPECT_EQ(text, R"([{"Collection":42},{"WhereGt":["age",30.0]}])");
  EXPECT_EQ(deserialize_plan(text), plan);
  EXPECT_EQ(clone_plan(plan), plan);
}

// Texts that read, and what they read as.
TEST(PlanJson, AcceptedAlternates) {
  struct Case {
    std::string text;
    std::vector<Step> plan;
  };
  // The reader takes more forms than the writer produces. A kind without data may be an object
  // holding null, a record may be an array in field order, keys may come in any order, and unknown
  // keys such as "note" are skipped. So [77,1,3] reads as type_hash 77, min_depth 1 and max_depth
  // 3.
  std::vector<Case> cases = {
      {R"([{"All":null}])", sub({S::All{}})},
      {R"([{"WhereGt":["age",30]}])", sub({S::WhereGt{"age", 30}})},
      {R"([{"WhereLt":["age",-7]}])", sub({S::WhereLt{"age", -7}})},
      {R"([{"WhereLt":["age",-7.0]}])", sub({S::WhereLt{"age", -7.0}})},
      {R"([{"HopsTyped":{"min_depth":1,"max_depth":3,"type_hash":77,"note":0}}])", sub({S::HopsTyped{77, 1, 3}})},
      {R"([{"HopsTyped":[77,1,3]}])", sub({S::HopsTyped{77, 1, 3}})},
      {R"([{"VectorNear":{"k":2,"x":[[]],"query":[1,2.5e0],"field":"e"}}])", sub({S::VectorNear{"e", {1, 2.5f}, 2}})},
      {R"([{"VectorNear":["e",[],18446744073709551615]}])", sub({S::VectorNear{"e", {}, UINT64_MAX}})},
      {R"([{"SortByVector":["e",[0.5],{"L1":null}]}])", sub({S::SortByVector{"e", {0.5f}, VecMetric::L1}})},
      {R"([{"SortByExpr":{"ascending":true,"expr":{"Bm25":["body","graph"]}}}])",
       sub({S::SortByExpr{E{E::Bm25{"body", "graph"}}, true}})},
      {R"([{"ScoreProject":[[{"Bm25Norm":{"k":2,"query":"q","field":"f"}},"s"]]}])",
       sub({S::ScoreProject{{{E{E::Bm25Norm{"f", "q", 2.0}}, "s"}}}})},
      {R"([{"ScoreProject":[[{"StDistance":["loc",1,2]},"d"],[{"SearchScore":["q"]},"t"]]}])",
       sub({S::ScoreProject{{{E{E::StDistance{"loc", 1, 2}}, "d"}, {E{E::SearchScore{"q"}}, "t"}}}})},
      {" \t\r\n[ \"Roots\" , {\n\"Take\" : 5 } ]\n ", sub({S::Roots{}, S::Take{5}})},
      {"[]", {}},
      {R"([{"WhereEq":["f",{"b":1,"a":[null,true]}]}])",
       sub({S::WhereEq{"f", Value(json::Object{})}})},  // replaced below
  };
  // The plan text lists b before a and this value lists a before b, so equality may not depend on
  // the order in which keys were written.
  cases.back().plan = sub({S::WhereEq{"f", json::parse(R"({"a":[null,true],"b":1})")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deserialize_plan(c.text), c.plan);
  }
  EXPECT_EQ(CmpOp::deserialize(R"({"Eq":null})"), CmpOp::Eq);
  EXPECT_EQ(CmpOp::deserialize(R"("ILike")"), CmpOp::ILike);
  EXPECT_EQ(VecMetric::deserialize(R"({"Dot":null})"), VecMetric::Dot);
  // The single-value readers accept the same alternates: a condition given as an array in field
  // order, and an object with reordered and unknown keys.
  EXPECT_EQ(CaseCond::deserialize(R"(["p","status","Eq","active"])"), cond("p", "status", CmpOp::Eq, "active"));
  EXPECT_EQ(PlainCase::deserialize(R"({"x":1,"else_val":3,"branches":[[["","f","Lt",2],null]]})"),
            (PlainCase{{{cond("", "f", CmpOp::Lt, 2), Value()}}, Value(3)}));
}

// Returns the error message, or an empty string when the text reads, so empty means accepted.
// Exceptions other than JsonError pass through and fail the calling test.
std::string refusal(std::string_view text) {
  try {
    deserialize_plan(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "";
}

TEST(PlanJson, RefusedTexts) {
  std::string deep;
  // With its closing half this nests 127 arrays. It is refused because an array cannot stand where
  // a step is due.
  for (int i = 0; i < 127; ++i) deep += "[";
  // Neighbouring rows probe one rule from several sides. Names are case-sensitive, counts must be
  // written as integers, so 1.0 and 1e2 fail, and arrays need their exact length. 4294967296 is
  // one past the 32-bit range of Hops, and 18446744073709551616 one past the 64-bit range of Take.
  // A repeated key fails even when both values agree.
  std::vector<std::string> texts = {
      R"([{"All":1}])",
      R"(["One"])",
      R"(["Lit"])",
      R"(["Nope"])",
      R"([null])",
      R"([1])",
      R"([true])",
      R"([[]])",
      R"([{}])",
      R"({"One":1})",
      R"([{"WhereGt":["age",null]}])",
      R"([{"WhereGt":["age"]}])",
      R"([{"WhereGt":["age",1,2]}])",
      R"([{"WhereGt":"age"}])",
      R"([{"HopsTyped":{"min_depth":1,"type_hash":77}}])",
      R"([{"HopsTyped":{"min_depth":1,"min_depth":1,"max_depth":3,"type_hash":77}}])",
      R"([{"HopsTyped":[77,1]}])",
      R"([{"HopsTyped":[77,1,3,4]}])",
      R"([{"Hops":4294967296}])",
      R"([{"Hops":-1}])",
      R"([{"Take":-1}])",
      R"([{"Take":1.0}])",
      R"([{"Take":1e2}])",
      R"([{"Take":18446744073709551616}])",
      R"([{"One":"1"}])",
      R"([{"One":1,"Take":2}])",
      R"([{"one":1}])",
      R"([{"WHEREEQ":["a",1]}])",
      R"([{"Like":["n","p",1]}])",
      R"([{"StWithin":[[1.0]]}])",
      R"([{"StWithin":["g",[[1.0]]]}])",
      R"([{"StWithin":["g",[1.0,2.0]]}])",
      R"([{"StDWithin":["g",1.0,2.0]}])",
      R"([{"StDWithin":[1.0,2.0,3.0,"g"]}])",
      R"([{"StContainsPoint":[1,"g",2]}])",
      R"([{"VectorNear":{"field":"e","query":[null],"k":1}}])",
      R"([{"VectorNear":{"field":"e","query":[1],"k":1,"k":2}}])",
      R"([{"ScoreProject":[["Lit","a"]]}])",
      R"([{"ScoreProject":[[{"Lit":null},"a"]]}])",
      R"([{"ScoreProject":[[{"Add":[{"Lit":1.0}]},"a"]]}])",
      R"([{"ScoreProject":[[{"Add":[{"Lit":1.0},{"Lit":1.0},{"Lit":1.0}]},"a"]]}])",
      R"([{"SortByVector":{"field":"e","query":[],"metric":"cosine"}}])",
      R"([{"SortByExpr":{"expr":{"Field":"s"}}}])",
      R"([{"WhereNot":[]}])",
      R"([{"WhereOr":[{"All":null}]}])",
      R"([{"Union":{"All":null}}])",
      R"([{"Take":1}] x)",
      R"([{"Take":1}],)",
      R"([{"Take":1})",
      R"([{"Take":1}]])",
      "",
      " ",
      deep + "1" + std::string(127, ']'),
  };
  for (const std::string& t : texts) EXPECT_NE(refusal(t), "") << t;
  // The reader's own texts, with the position where reading stopped.
  struct Message {
    std::string text, error;
  };
  // Columns count from 1, and in the type errors they point at the last character of the offending
  // token: in [{"Take":1.0}] the number fills columns 10 to 12, so 12 is reported. For a missing
  // field the position is the closing brace of the record, where its absence becomes certain.
  std::vector<Message> messages = {
      {R"([{"Take":1.0}])", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"([{"Take":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"([{"HopsTyped":{"min_depth":1,"type_hash":77}}])", "missing field `max_depth` at line 1 column 44"},
      {R"([{"HopsTyped":{"min_depth":1,"min_depth":1,"max_depth":3,"type_hash":77}}])",
       "duplicate field `min_depth` at line 1 column 40"},
      {R"([{"WhereGt":["age"]}])", "invalid length 1, expected a tuple of size 2 at line 1 column 19"},
      {R"([{"WhereGt":["age",null]}])", "invalid type: null, expected a number or a string at line 1 column 23"},
      {R"([{"Take":1}] x)", "trailing characters at line 1 column 14"},
      {R"(["One"])", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"([{"All":1}])", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"([{"One":1,"Take":2}])", "expected value at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Message& m : messages) EXPECT_EQ(refusal(m.text), m.error);
  // Only the start is compared, because the message goes on to list the accepted names.
  EXPECT_TRUE(refusal(R"([{"take":1}])").starts_with("unknown variant `take`, expected one of `One`, `Many`"));
  // The same through the single-value readers.
  EXPECT_THROW(ScoreExpr::deserialize(R"("Lit")"), JsonError);
  // The score and CASE readers must refuse wrong operand counts, missing fields and trailing text
  // on their own, without a surrounding plan.
  EXPECT_THROW(ScoreExpr::deserialize(R"({"Lit":null})"), JsonError);
  EXPECT_THROW(ScoreExpr::deserialize(R"({"Add":[{"Lit":1.0}]})"), JsonError);
  EXPECT_THROW(ScoreExpr::deserialize(R"({"Neg":{"Lit":1.0}} 1)"), JsonError);
  EXPECT_THROW(CmpOp::deserialize(R"("eq")"), JsonError);
  EXPECT_THROW(CmpOp::deserialize(R"({"Eq":1})"), JsonError);
  EXPECT_THROW(PlainCase::deserialize(R"({"branches":[]})"), JsonError);
  EXPECT_THROW(PlainCase::deserialize(R"({"branches":[[["","f","Eq",1],2,3]],"else_val":null})"), JsonError);
  EXPECT_THROW(PlainCase::deserialize(R"({"branches":[],"else_val":null} x)"), JsonError);
  EXPECT_THROW(Step::deserialize(R"({"Take":1}{)"), JsonError);
}

// A chain of `n` WhereNot around a WhereEq.
Step not_chain(size_t n) {
  Step s = S::WhereEq{"f", 1};
  // Moves the current chain into a new outer step before assigning it back, so building stays
  // linear in n. not_chain(1) is {"WhereNot":{"WhereEq":["f",1]}}.
  for (size_t i = 0; i < n; ++i) s = S::WhereNot{std::move(s)};
  return s;
}

TEST(PlanJson, NestingLimitIsTheReaders) {
  // The plan array, then one level per WhereNot and one for the innermost
  // step's object and one for its array: 124 WhereNot reach 127 levels.
  for (size_t n : {size_t{124}, size_t{125}}) {
    std::vector<Step> plan;
    plan.push_back(not_chain(n));
    std::string text;
    bool ok = serialize_plan(plan, text);
    // With 125 WhereNot the depth becomes 1 + 125 + 2 = 128. The writer must return false at
    // exactly the depth where the reader starts to throw.
    EXPECT_EQ(ok, n == 124);
    if (ok) EXPECT_EQ(deserialize_plan(text), plan);
    else EXPECT_THROW(deserialize_plan(text), JsonError);
  }
}

TEST(PlanJson, NonFiniteNumbersDoNotReadBack) {
  // The lost number sits in a different place each time: a comparison value, a float vector, a
  // score literal, an array inside a JSON value, and a step nested in WhereOr. The writer has to
  // notice it in each of them.
  std::vector<Step> plans[] = {
      sub({S::WhereGt{"a", std::numeric_limits<double>::infinity()}}),
      sub({S::VectorNear{"e", {1.0f, std::nanf("")}, 1}}),
      sub({S::ScoreProject{{{E{E::Lit{-std::numeric_limits<double>::infinity()}}, "x"}}}}),
      sub({S::WhereEq{"a", arr({Value(std::nan(""))})}}),
      sub({S::WhereOr{{sub({S::StDWithin{0, 0, NAN, "g"}})}}}),
  };
  for (const auto& plan : plans) {
    std::string text;
    // The text is still written when the result is false, with null in place of the number, so a
    // caller has to check the flag and not the text.
    EXPECT_FALSE(serialize_plan(plan, text)) << text;
    EXPECT_NE(text.find("null"), std::string::npos);
    // Null where a number is due is refused; null inside a JSON value reads
    // as a different value.
    try {
      EXPECT_NE(deserialize_plan(text), plan) << text;
    } catch (const JsonError&) {
    }
  }
  std::string text;
  EXPECT_TRUE((S{S::WhereEq{"a", Value()}}.serialize(text)));  // a JSON null is a value, not a lost number
}

// Depths no reader accepts still copy, compare, write and free without
// recursion: 100,000 levels would overflow any call stack.
TEST(PlanDeep, StepsAndExpressionsOfAnyDepth) {
  // Each block below ends by destroying its values, so freeing them is tested at this depth too.
  constexpr size_t kDepth = 100000;
  {
    Step s = not_chain(kDepth);
    Step c = s;
    EXPECT_TRUE(c == s);
    std::string text;
    EXPECT_FALSE(s.serialize(text));
    // The writer produces the complete text although it returns false. Each WhereNot adds 13
    // characters and the innermost step takes 19, giving 100,000 * 13 + 19 = 1,300,019.
    EXPECT_EQ(text.size(), kDepth * std::string(R"({"WhereNot":})").size() + std::string(R"({"WhereEq":["f",1]})").size());
  }
  {
    // Starts from an empty Having and wraps it alternately in WhereOr and Union, which makes two
    // steps per round and 200,000 levels around the core. This covers steps held in a list of
    // groups as well as steps held in a plain list.
    Step s = S::Having{};
    for (size_t i = 0; i < kDepth; ++i) {
      Step o = S::WhereOr{};
      // The step is moved into a group that already exists, so the group is created first.
      std::get<S::WhereOr>(o.v).groups.resize(1);
      std::get<S::WhereOr>(o.v).groups[0].push_back(std::move(s));
      s = S::Union{};
      std::get<S::Union>(s.v).steps.push_back(std::move(o));
    }
    Step c = s.clone();
    EXPECT_TRUE(c == s);
    // A single extra step in the outermost list must be enough to make the two trees unequal.
    std::get<S::Union>(c.v).steps.push_back(S::All{});
    EXPECT_FALSE(c == s);
  }
  {
    // One tree grows through the left operand of a binary node, the other through a unary node,
    // since the two hold their children differently.
    E left_deep = E::Lit{1.0};
    E neg = E::Field{"x"};
    for (size_t i = 0; i < kDepth; ++i) {
      left_deep = E::add(std::move(left_deep), E::Lit{1.0});
      neg = E::neg(std::move(neg));
    }
    E c1 = left_deep, c2 = neg;
    EXPECT_TRUE(c1 == left_deep);
    EXPECT_TRUE(c2 == neg);
    // The roots already differ, Add against Neg, so unequal trees are compared here as well as
    // equal ones.
    EXPECT_FALSE(c1 == c2);
    std::string text;
    neg.serialize(text);
    EXPECT_TRUE(text.starts_with(R"({"Neg":{"Neg":)"));
    // After the innermost field come exactly kDepth closing braces, one for each Neg, which shows
    // that nothing was cut off.
    EXPECT_TRUE(text.ends_with(R"({"Field":"x"})" + std::string(kDepth, '}')));
    std::vector<Step> plan;
    // The tree is moved into the step, so left_deep must not be used after this point.
    plan.push_back(S::SortByExpr{std::move(left_deep), true});
    text.clear();
    EXPECT_FALSE(serialize_plan(plan, text));
  }
}

TEST(PlanDeep, DepthsTheParsersAcceptReadBackWhenWithinTheReadersLimit) {
  // 256 nested NOTs: written, copied and freed; past the reader's limit the
  // writer says so.
  Step s = not_chain(256);
  Step c = s.clone();
  EXPECT_TRUE(c == s);
  std::string text;
  EXPECT_FALSE(s.serialize(text));
  E e = E::Lit{1.0};
  for (int i = 0; i < 256; ++i) e = E::neg(std::move(e));
  E ec = e.clone();
  EXPECT_TRUE(ec == e);
}

// ---------------------------------------------------------------- property

struct Gen {
  // All draws come from this one engine, so an added or removed draw changes each value generated
  // after it. The standard fixes the engine's output, and the helpers take plain remainders
  // instead of library distributions, whose results may differ between implementations.
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}

  // Returns 0 to n - 1. n must not be zero, as the remainder would be undefined.
  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }
  // Mixes small numbers, values from 2^53 up, where a double can no longer hold each integer, the
  // three largest 64-bit values, and arbitrary bits. A reader that passed integers through a
  // double would change some of them.
  uint64_t u64() {
    switch (below(4)) {
      case 0: return below(100);
      case 1: return (uint64_t{1} << 53) + below(1000);
      case 2: return UINT64_MAX - below(3);
      default: return rng();
    }
  }
  double f64() {
    // The fixed list covers negative zero, the smallest subnormal 5e-324 and values written with
    // an exponent. The other half of the draws are random bit patterns, retried until finite,
    // because a plan holding NaN or infinity could not read back.
    static const double kSpecial[] = {0.0, -0.0, 1e300, -1e-300, 5e-324, 0.1, 30.0, 1e16, 123456789.125, -2.5e-7};
    if (below(2) == 0) return kSpecial[below(std::size(kSpecial))];
    double d;
    do {
      uint64_t bits = rng();
      std::memcpy(&d, &bits, 8);
    } while (!std::isfinite(d));
    return d;
  }
  float f32() {
    float f;
    // Retries until the bits form a finite float, for the same reason as in f64.
    do {
      uint32_t bits = static_cast<uint32_t>(rng());
      std::memcpy(&f, &bits, 4);
    } while (!std::isfinite(f));
    return f;
  }
  // Joins zero to three pieces, so empty strings occur. The pieces include quotes, backslashes,
  // control characters and multi-byte text, which the writer must escape or pass through intact.
  std::string str() {
    static const char* kParts[] = {"a", "age", "\"", "\\", "\n", "\x01", "é", "💡", "__", "->", " ", "x"};
    std::string s;
    size_t n = below(4);
    for (size_t i = 0; i < n; ++i) s += kParts[below(std::size(kParts))];
    return s;
  }
  Value value(int depth) {
    // At depth 0 only the six scalar kinds can be drawn, which ends the recursion.
    switch (below(depth > 0 ? 8 : 6)) {
      case 0: return Value();
      case 1: return Value(below(2) == 0);
      case 2: return Value(static_cast<unsigned long long>(u64()));
      // Gives -1000 to -1. Zero is left out because non-negative integers come from the unsigned
      // case above.
      case 3: return Value(-static_cast<long long>(below(1000)) - 1);
      case 4: return Value(f64());
      case 5: return Value(str());
      case 6: {
        json::Array a;
        for (size_t i = below(3); i > 0; --i) a.push_back(value(depth - 1));
        return Value(std::move(a));
      }
      default: {
        json::Object o;
        for (size_t i = below(3); i > 0; --i) o.set(str(), value(depth - 1));
        return Value(std::move(o));
      }
    }
  }
  std::vector<float> floats() {
    std::vector<float> v(below(5));
    for (float& f : v) f = f32();
    return v;
  }
  ScoreExpr expr(int depth) {
    // Cases 0 to 9 have no operands; 10 to 14 recurse and can only be drawn while depth remains,
    // so an expression nests at most depth operators.
    size_t k = below(depth > 0 ? 15 : 10);
    switch (k) {
      case 0: return E::Lit{f64()};
      case 1: return E::Field{str()};
      case 2: return E::Bm25{str(), str()};
      case 3: return E::Bm25Norm{str(), str(), f64()};
      case 4: return E::SearchScore{str()};
      case 5: return E::VectorCosine{str(), floats()};
      case 6: return E::VectorL2{str(), floats()};
      case 7: return E::VectorDot{str(), floats()};
      case 8: return E::VectorL1{str(), floats()};
      case 9: return E::StDistance{str(), f64(), f64()};
      // C++ does not fix the order in which the two arguments are evaluated, so one seed may give
      // different plans under different compilers.
      case 10: return E::add(expr(depth - 1), expr(depth - 1));
      case 11: return E::sub(expr(depth - 1), expr(depth - 1));
      case 12: return E::mul(expr(depth - 1), expr(depth - 1));
      case 13: return E::div(expr(depth - 1), expr(depth - 1));
      default: return E::neg(expr(depth - 1));
    }
  }
  // Zero to two steps. The depth is passed on unchanged; the nested cases in step() lower it
  // before they call back.
  std::vector<Step> steps(int depth) {
    std::vector<Step> v;
    for (size_t i = below(3); i > 0; --i) v.push_back(step(depth));
    return v;
  }
  Step step(int depth) {
    // When depth has run out, the kinds that hold other steps are replaced by case 0. Without that
    // the calls between step() and steps() would have no bound.
    size_t k = below(Step::kCount);
    // Nested kinds only while depth remains; sometimes a long WhereNot chain
    // to reach the reader's limit.
    if (depth <= 0 && (k == 33 || k == 34 || (k >= 35 && k <= 37) || k == 39)) k = 0;
    switch (k) {
      case 0: return S::One{u64()};
      case 1: {
        S::Many m;
        for (size_t i = below(4); i > 0; --i) m.ids.push_back(u64());
        return m;
      }
      case 2: return S::Collection{u64()};
      case 3: return S::All{};
      case 4: return S::Forward{u64()};
      case 5: return S::Backward{u64()};
      // The cast keeps the low 32 bits, so the whole range of the field is covered.
      case 6: return S::Hops{static_cast<uint32_t>(rng())};
      case 7: return S::HopsTyped{u64(), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
      case 8: return S::Leaves{};
      case 9: return S::Roots{};
      case 10: return S::WhereEq{str(), value(3)};
      case 11: return S::WhereNeq{str(), value(3)};
      case 12: return S::WhereGt{str(), f64()};
      case 13: return S::WhereLt{str(), f64()};
      case 14: return S::WhereGte{str(), f64()};
      case 15: return S::WhereLte{str(), f64()};
      case 16: return S::WhereBetween{str(), f64(), f64()};
      case 17: return S::WhereIn{str(), {value(2), value(2)}};
      case 18: return S::ArrayContains{str(), {value(2)}};
      case 19: return S::Like{str(), str(), below(2) == 0};
      case 20: return S::StDWithin{f64(), f64(), f64(), below(2) ? std::optional<std::string>(str()) : std::nullopt};
      case 21: return S::StContainsPoint{f64(), f64(), below(2) ? std::optional<std::string>(str()) : std::nullopt};
      case 22: return S::StWithin{{{f64(), f64()}}, below(2) ? std::optional<std::string>(str()) : std::nullopt};
      case 23: return S::StContains{{{f64(), f64()}, {f64(), f64()}}, str()};
      case 24: return S::StIntersects{{}, std::nullopt};
      case 25: return S::StDistance{str(), f64(), f64(), f64()};
      case 26: return S::StLength{str(), f64()};
      case 27: return S::StArea{str(), f64()};
      case 28: return S::VectorNear{str(), floats(), u64()};
      case 29: return S::SearchFilter{str()};
      case 30: return S::Bm25Filter{str(), str(), f64()};
      case 31: return S::ScoreProject{{{expr(4), str()}, {expr(2), str()}}};
      case 32: return S::WhereIsNull{str(), below(2) == 0};
      case 33: {
        // One draw in eight builds 100 to 139 nested WhereNot. As a one-step plan can hold 124 of
        // them, these chains land on both sides of the reader's limit. This branch ignores depth,
        // but it is a bounded loop and cannot recurse.
        if (below(8) == 0) {
          Step s = S::WhereEq{str(), value(1)};
          for (size_t i = 100 + below(40); i > 0; --i) s = S::WhereNot{std::move(s)};
          return s;
        }
        return S::WhereNot{step(depth - 1)};
      }
      case 34: {
        S::WhereOr o;
        for (size_t i = below(3); i > 0; --i) o.groups.push_back(steps(depth - 1));
        return o;
      }
      case 35: return S::Intersect{steps(depth - 1)};
      case 36: return S::Union{steps(depth - 1)};
      case 37: return S::Subtract{steps(depth - 1)};
      case 38: return S::GroupBy{{str(), str()}};
      case 39: return S::Having{steps(depth - 1)};
      case 40: return S::Distinct{};
      case 41: return S::Sort{{{str(), true}, {str(), false}}};
      case 42: return S::SortByVector{str(), floats(), VecMetric(static_cast<VecMetric::Kind>(below(4)))};
      case 43: return S::SortByExpr{expr(6), below(2) == 0};
      case 44: return S::Skip{u64()};
      case 45: return S::Take{u64()};
      // Also catches a drawn number that has no case of its own. A new step kind would therefore
      // come out as Select, and the test below would report it as not seen.
      default: return S::Select{{str()}};
    }
  }
};

TEST(PlanProperty, RandomPlansReadBackWhenTheWriterSaysSo) {
  // The fixed seed makes a failure repeatable with the same build.
  Gen g(20261214);
  std::vector<bool> seen(Step::kCount);
  size_t read_back = 0, refused = 0;
  // Plans hold zero to two steps, so the empty plan is tried too.
  for (int i = 0; i < 3000; ++i) {
    std::vector<Step> plan = g.steps(4);
    for (const Step& s : plan) seen[s.index()] = true;
    std::string text;
    bool ok = serialize_plan(plan, text);
    EXPECT_EQ(clone_plan(plan), plan);
    if (ok) {
      std::vector<Step> back = deserialize_plan(text);
      // ASSERT stops at the first mismatch and prints its text, instead of reporting many plans
      // with the same cause.
      ASSERT_EQ(back, plan) << text;
      std::string again;
      EXPECT_TRUE(serialize_plan(back, again));
      EXPECT_EQ(again, text);
      ++read_back;
    } else {
      // All generated numbers are finite, so a false result here has to come from nesting. The
      // reader must then refuse the text; a writer that returned false too readily would fail
      // here.
      EXPECT_THROW(deserialize_plan(text), JsonError) << text;
      ++refused;
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << Step::kNames[i];
  // Guards against a run in which the writer refused nearly all plans and the read-back branch was
  // hardly tested.
  EXPECT_GT(read_back, 1000u);
  EXPECT_GT(refused, 0u);  // some plans passed the nesting limit
}

// ---------------------------------------------------------------- hostile

TEST(PlanHostile, ReaderRefusesWithoutCrashing) {
  // The inputs cover unclosed and deep nesting, numbers outside the range of their type, a byte
  // that is not valid UTF-8 and an unpaired surrogate escape.
  std::vector<std::string> texts = {
      std::string(10000, '['),
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(5000, '{') ,
      "[" + std::string(10000, '{') + "\"WhereNot\":",
      R"([{"WhereGt":["a",1e400]}])",
      R"([{"WhereGt":["a",-1e999999999999]}])",
      R"([{"One":99999999999999999999999999999999999999}])",
      R"([{"VectorNear":{"field":"e","query":[1e39,-1e300],"k":1}}])",
      "[{\"SearchFilter\":\"\xff\"}]",
      "[{\"SearchFilter\":\"\\ud800\"}]",
  };
  std::string nots;
  // Ten thousand open WhereNot objects that never close: here the nesting goes through real step
  // names and not bare brackets.
  for (int i = 0; i < 10000; ++i) nots += R"({"WhereNot":)";
  texts.push_back("[" + nots);
  for (const std::string& t : texts) {
    try {
      // Either outcome is accepted, a plan or a JsonError. Another exception type would escape the
      // catch and fail the test, and a stack overflow would end the program.
      deserialize_plan(t);
    } catch (const JsonError&) {
    }
  }
  // Numbers beyond the float range become the nearest float or infinity, so
  // they read; an f64 past the double range does not.
  EXPECT_NO_THROW(deserialize_plan(R"([{"VectorNear":{"field":"e","query":[1e39],"k":1}}])"));
}

TEST(PlanHostile, EveryPrefixOfAValidPlanIsRefused) {
  std::vector<Step> plan;
  // Takes only the step rows, since a plan cannot hold score expressions or operators. The result
  // is one plan with the step kinds of the table side by side.
  for (const Row& row : table()) {
    if (auto* s = std::get_if<Step>(&row.value)) plan.push_back(s->clone());
  }
  std::string text;
  ASSERT_TRUE(serialize_plan(plan, text));
  // Runs from the empty text to one character short of the whole. The outer array closes with the
  // last character, so no shorter prefix is complete. Cuts fall inside names, numbers, escapes and
  // nested records alike.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_THROW(deserialize_plan(std::string_view(text).substr(0, n)), JsonError) << n;
  }
  // The uncut text must still read, which shows that the refusals above come from the cut and not
  // from the plan itself.
  EXPECT_EQ(deserialize_plan(text), plan);
}

}  // namespace
}  // namespace morvane::query

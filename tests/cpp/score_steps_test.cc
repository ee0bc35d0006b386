// Score expressions, the index-served steps and vector fields in rows, on
// hand-built plans and on small engines: the roads SQL cannot pick (kernel
// or plain loop, HNSW or exact scan, an unseeded plan) are taken here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/spatial_upkeep.h"
#include "test_parts.h"
#include "engine/database.h"
#include "query/select/execute.h"
#include "query/select/index_steps.h"
#include "query/read/score.h"
#include "vector/distance.h"

namespace morvane::query {
namespace {

using Ids = std::vector<uint64_t>;
// What L2 and L1 give a node without a vector, so that it ranks behind each node at a finite
// distance.
constexpr double kInf = std::numeric_limits<double>::infinity();
// What StDistance gives when the document has no geometry: the largest finite double, not
// infinity. The tests compare exactly, so the two must not be swapped.
constexpr double kFar = std::numeric_limits<double>::max();

// A node's id is the hash of its slug, and a collection's id the hash of its name, so expected
// results can be written as slugs without asking the engine.
uint64_t id(std::string_view slug) { return seahash(slug); }

// Keeps the order of its arguments, which matters wherever a result is compared without sorted.
Ids ids(std::initializer_list<std::string_view> slugs) {
  Ids out;
  for (auto s : slugs) out.push_back(id(s));
  return out;
}

// For results whose order the plan does not fix. It takes a copy, so the caller's list keeps its
// order.
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

// body is a run of ready-made JSON members without the outer braces. When it is empty the comma is
// left out too, or the text would end in ",}" and not parse.
std::string doc(std::string_view coll, const std::string& body) {
  return "{\"_collection\":\"" + std::string(coll) + "\"" + (body.empty() ? "" : "," + body) + "}";
}

// GeoJSON order: longitude first. The spatial steps and StDistance take latitude first, so the
// same place is point(13.4, 52.5) here and 52.5, 13.4 there.
std::string point(double lon, double lat) {
  return "\"geometry\":{\"type\":\"Point\",\"coordinates\":[" + json::to_string(json::Value(lon)) + "," +
         json::to_string(json::Value(lat)) + "]}";
}

// L1 is the default branch, so a metric added to VecMetric without a case here would be tested as
// L1 without any warning.
ScoreExpr vec(VecMetric m, std::vector<float> q, std::string field = "emb") {
  switch (m) {
    case VecMetric::Cosine: return ScoreExpr::VectorCosine{field, q};
    case VecMetric::L2: return ScoreExpr::VectorL2{field, q};
    case VecMetric::Dot: return ScoreExpr::VectorDot{field, q};
    default: return ScoreExpr::VectorL1{field, q};
  }
}

// Scoring has two phases: the keys of all expressions are gathered first, then the score maps are
// built for those keys in one go. eval_score reads its BM25 and vector scores from these maps, so
// they must be built from the expression that is later evaluated. With candidates given, the form
// limited to those nodes is used.
ScoreMaps maps_for(const CoreDB& db, const std::vector<ScoreExpr>& exprs, const Ids* candidates = nullptr) {
  Bm25Keys b;
  VectorKeys v;
  for (const auto& e : exprs) {
    gather_bm25_keys(e, b);
    gather_vector_keys(e, v);
  }
  return candidates ? build_candidate_score_maps(db, b, v, *candidates) : build_score_maps(db, b, v);
}

// Builds the maps for this one expression on each call. d is the document the expression sees; it
// is passed in, not fetched from the engine, so a test can pair a stored node with any document.
double score(const CoreDB& db, const ScoreExpr& e, uint64_t node, const json::Value& d = json::Value()) {
  const ScoreMaps m = maps_for(db, {e});
  return eval_score(e, node, d, db, m);
}

Ids run(const CoreDB& db, std::vector<Step> plan) { return execute(db, plan); }

// docs/a..c with vectors (c has none, but its document holds an "emb"
// member, as documents stored before writes took vectors out of them do),
// notes/n with a vector of another length (stored before lengths were
// checked), and a BM25 index over body.
std::unique_ptr<CoreDB> docs_engine() {
  // The steps depend on each other: the table must exist before its vectors and index. The index
  // is made last and so has to take in documents already stored.
  auto db = CoreDB::create(engine::hooks());
  engine::execute(*db, "CREATE TABLE docs (title TEXT, body TEXT, emb VECTOR)");
  db->put("docs/a", doc("docs", "\"title\":\"graph db\",\"body\":\"graph graph database\""));
  db->put("docs/b", doc("docs", "\"title\":\"cats\",\"body\":\"cats and graph\""));
  const std::string c = doc("docs", "\"title\":\"none\",\"body\":\"nothing here\",\"emb\":[9]");
  // Stored by the raw road so that the emb member stays in the document. The vector store gets
  // nothing for docs/c, which makes it the node without a vector in the tests below.
  db->put_raw_inner("docs/c", c, json::parse(c));
  db->put("notes/n", doc("notes", "\"body\":\"graph notes\""));
  db->put_vector("docs/a", "emb", std::vector<float>{0.1f, 1.0f});
  db->put_vector("docs/b", "emb", std::vector<float>{1.0f, 0.0f});
  // Goes straight to the store, past put_vector, to get three components in beside the
  // two-component vectors of docs.
  db->ensure_vector_store("emb").put(id("notes/n"), std::vector<float>{0.5f, 0.5f, 7.0f});
  // Although created on docs, the index also serves body in other collections: SearchAndBm25 finds
  // notes/n and other/o through it.
  engine::execute(*db, "CREATE INDEX ON docs USING bm25 (body)");
  return db;
}

TEST(ScoreEval, LeavesAndArithmetic) {
  auto db = docs_engine();
  const uint64_t a = id("docs/a");
  // Handed to the fields as their document, while the BM25 cases use the stored text of docs/a.
  const auto d = json::parse(R"({"n": 12, "s": "12", "t": true, "x": 2.5})");
  const ScoreExpr bm = ScoreExpr::Bm25{"body", "graph"};
  const double s_a = score(*db, bm, a);
  // Several expected values are built from s_a. Were it 0, the normalised case would compare 0
  // with 0 and prove nothing, so the test stops here.
  ASSERT_GT(s_a, 0.0);
  struct Case {
    const char* name;
    ScoreExpr e;
    double expected;
  };
  // Only JSON numbers count as field values: the string "12" and true both give 0. Division by
  // zero gives 0 instead of infinity or NaN, for -0 as well. The arithmetic case is 2.5 * 4 - (-(1
  // + 2)) = 10 + 3 = 13. A BM25 field without an index, or a word without a match, scores 0 and is
  // not an error.
  const std::vector<Case> cases = {
      {"literal", ScoreExpr::Lit{1.5}, 1.5},
      {"number field", ScoreExpr::Field{"n"}, 12},
      {"numeric string", ScoreExpr::Field{"s"}, 0},
      {"boolean", ScoreExpr::Field{"t"}, 0},
      {"missing field", ScoreExpr::Field{"zz"}, 0},
      {"bm25 without index", ScoreExpr::Bm25{"title", "graph"}, 0},
      {"bm25 no match", ScoreExpr::Bm25{"body", "zebra"}, 0},
      {"bm25 norm", ScoreExpr::Bm25Norm{"body", "graph", 1.2}, s_a / (1.2 + s_a)},
      {"bm25 norm no match", ScoreExpr::Bm25Norm{"body", "zebra", 1.2}, 0},
      {"x / 0", ScoreExpr::div(ScoreExpr::Field{"x"}, ScoreExpr::Lit{0}), 0},
      {"0 / 0", ScoreExpr::div(ScoreExpr::Lit{0}, ScoreExpr::Lit{0}), 0},
      {"1 / -0", ScoreExpr::div(ScoreExpr::Lit{1}, ScoreExpr::Lit{-0.0}), 0},
      {"bm25 / 0", ScoreExpr::div(bm, ScoreExpr::Lit{0}), 0},
      {"arithmetic", ScoreExpr::sub(ScoreExpr::mul(ScoreExpr::Field{"x"}, ScoreExpr::Lit{4}),
                                    ScoreExpr::neg(ScoreExpr::add(ScoreExpr::Lit{1}, ScoreExpr::Lit{2}))),
       13},
      {"distance without field", ScoreExpr::StDistance{"geometry", 52.5, 13.4}, kFar},
      {"search score without index", ScoreExpr::SearchScore{"graph"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(score(*db, c.e, a, d), c.expected) << c.name;
  // The zero rule covers a divisor equal to zero and nothing else: a NaN divisor still gives NaN,
  // which SortByExpr then has to place.
  EXPECT_TRUE(std::isnan(score(*db, ScoreExpr::div(ScoreExpr::Lit{1}, ScoreExpr::Lit{NAN}), a)));
  // A document that is not an object has no fields, so the field reads as 0.
  EXPECT_EQ(score(*db, ScoreExpr::Field{"n"}, a, json::parse("[12]")), 0);

  const auto at = json::parse(R"({"geometry": {"type": "Point", "coordinates": [13.4, 52.5]}})");
  // The document says 13.4, 52.5 and the expression 52.5, 13.4. A distance of 0 proves that the
  // two orders are matched up correctly.
  EXPECT_EQ(score(*db, ScoreExpr::StDistance{"geometry", 52.5, 13.4}, a, at), 0);
  // One degree of longitude is about 111.2 km at the equator; times cos(52.5°), about 0.609, that
  // is 67.7 km.
  EXPECT_NEAR(score(*db, ScoreExpr::StDistance{"geometry", 52.5, 14.4}, a, at), 67.7, 0.1);
}

TEST(ScoreEval, WhichExpressionsReadTheDocument) {
  // BM25, vector and search scores come from indexes and stores, so a tree made of such leaves
  // needs no document. One Field or StDistance leaf at any depth is enough to need it, such as the
  // Field under mul and neg below.
  EXPECT_FALSE(score_reads_document(ScoreExpr::add(ScoreExpr::Bm25{"b", "q"}, vec(VecMetric::L2, {1}))));
  EXPECT_FALSE(score_reads_document(ScoreExpr::neg(ScoreExpr::SearchScore{"q"})));
  EXPECT_TRUE(score_reads_document(ScoreExpr::mul(ScoreExpr::Lit{2}, ScoreExpr::neg(ScoreExpr::Field{"n"}))));
  EXPECT_TRUE(score_reads_document(ScoreExpr::div(ScoreExpr::Lit{1}, ScoreExpr::StDistance{"g", 0, 0})));
}

TEST(ScoreEval, DeepChainsDoNotRecurse) {
  auto db = CoreDB::create(engine::hooks());
  ScoreExpr e = ScoreExpr::Lit{1};
  // Each round puts the tree so far under a new add, giving a chain 200,000 levels deep. Gathering
  // keys, evaluating and destroying it must each cope with that depth; one call frame per level
  // could exhaust the stack. The sum is 1 + 200,000.
  for (int i = 0; i < 200'000; ++i) e = ScoreExpr::add(std::move(e), ScoreExpr::Lit{1});
  EXPECT_EQ(score(*db, e, 1), 200'001);
  ScoreExpr n = ScoreExpr::Lit{2};
  // The count is odd on purpose: 100,001 negations turn 2 into -2, while losing one of them would
  // give 2.
  for (int i = 0; i < 100'001; ++i) n = ScoreExpr::neg(std::move(n));
  EXPECT_EQ(score(*db, n, 1), -2);
}

TEST(ScoreEval, VectorMetrics) {
  auto db = docs_engine();
  const uint64_t a = id("docs/a"), c = id("docs/c"), n = id("notes/n");
  const std::vector<float> q{1.0f, 0.0f};
  // A node without a vector: no similarity, and farther than anything.
  struct Case {
    VecMetric m;
    // Expected scores: a for docs/a, and c for a node without a vector, which is also what a field
    // without any store must give.
    double a, c;
  };
  // With q = [1, 0] and docs/a = [0.1, 1], L2 is 0.81 + 1 = 1.81, the sum of squares without a
  // root, and L1 is 0.9 + 1 = 1.9. Cosine is a similarity, one minus the distance the vector code
  // returns.
  for (const Case& k : {Case{VecMetric::Cosine, 1.0 - vector::cosine_distance(q, std::vector<float>{0.1f, 1.0f}), 0},
                        Case{VecMetric::L2, (1 - 0.1f) * (1 - 0.1f) + 1.0f, kInf},
                        Case{VecMetric::Dot, 0.1f, 0}, Case{VecMetric::L1, 0.9f + 1.0f, kInf}}) {
    EXPECT_FLOAT_EQ(score(*db, vec(k.m, q), a), k.a) << k.m.name();
    EXPECT_EQ(score(*db, vec(k.m, q), c), k.c) << k.m.name();
    EXPECT_EQ(score(*db, vec(k.m, q, "nofield"), a), k.c) << k.m.name() << " without a store";
  }
  // Common prefix: a 2-value query against a 3-value vector, and back.
  EXPECT_FLOAT_EQ(score(*db, vec(VecMetric::Dot, {2, 4}), n), 3.0f);
  // Only the shared components count. Dot above is 2 * 0.5 + 4 * 0.5 = 3, leaving out the stored
  // 7; here |1 - 0.1| + |1 - 1| = 0.9, leaving out the query's last two values.
  EXPECT_FLOAT_EQ(score(*db, vec(VecMetric::L1, {1, 1, 1, 1}), a), 0.9f);
  // A zero vector has no direction, and the plain formula would divide 0 by 0; the score is 0
  // instead of NaN.
  EXPECT_EQ(score(*db, vec(VecMetric::Cosine, {0, 0}), a), 0);

  // Two query vectors over one field keep their own scores.
  const ScoreExpr diff = ScoreExpr::sub(vec(VecMetric::Cosine, {1, 0}), vec(VecMetric::Cosine, {0, 1}));
  Bm25Keys bk;
  VectorKeys vk;
  gather_vector_keys(diff, vk);
  // The same metric, field and query as the left half of diff. It is gathered again and the count
  // stays 2, so equal keys are held once while different query vectors stay apart.
  gather_vector_keys(vec(VecMetric::Cosine, {1, 0}), vk);
  gather_bm25_keys(diff, bk);
  EXPECT_EQ(vk.size(), 2u);
  EXPECT_TRUE(bk.empty());
  // docs/b is [1, 0]: similarity 1 to the first query and 0 to the second. docs/a leans to the
  // second axis, so its difference is negative.
  EXPECT_FLOAT_EQ(score(*db, diff, id("docs/b")), 1.0f);
  EXPECT_LT(score(*db, diff, a), 0.0);
}

TEST(ScoreEval, KernelAndPlainLoopAgree) {
  // The engine picks the kernel when the processor has AVX2 and FMA; both
  // must give the metric's value over the common prefix.
  std::vector<float> q, v;
  // Both vectors get 37 values but only 36 are shared, since qs below is cut short. The extra 100
  // in the last v would throw the result far off if a loop ran past the prefix. 36 is not a
  // multiple of the 8 floats in an AVX2 register, so leftover values are covered as well.
  for (int i = 0; i < 37; ++i) {
    q.push_back(std::sin(i * 0.7f));
    v.push_back(std::cos(i * 0.3f) + (i == 36 ? 100.0f : 0.0f));
  }
  // Reference sums in double over the 36 shared components, so their rounding is far below the
  // tolerances used for the float results.
  double dot = 0, qq = 0, vv = 0, l2 = 0, l1 = 0;
  for (size_t i = 0; i < 36; ++i) {
    dot += double(q[i]) * v[i];
    qq += double(q[i]) * q[i];
    vv += double(v[i]) * v[i];
    l2 += (double(q[i]) - v[i]) * (double(q[i]) - v[i]);
    l1 += std::abs(double(q[i]) - v[i]);
  }
  const std::span<const float> qs(q.data(), 36), vs(v);
  const double cos = dot / std::sqrt(qq) / std::sqrt(vv);
  // The cosine functions return a distance, so it is taken from 1 to compare with vector_score,
  // which returns the similarity.
  for (float got : {1.0f - vector::cosine_avx2(qs, vs), 1.0f - vector::cosine_portable(qs, vs),
                    vector_score(VecMetric::Cosine, qs, vs)})
    EXPECT_NEAR(got, cos, 1e-5);
  for (float got : {vector::dot_avx2(qs, vs), vector::dot_portable(qs, vs), vector_score(VecMetric::Dot, qs, vs)})
    EXPECT_NEAR(got, dot, 1e-4);
  for (float got : {vector::l2_avx2(qs, vs), vector::l2_portable(qs, vs), vector_score(VecMetric::L2, qs, vs)})
    EXPECT_NEAR(got, l2, 1e-4);
  EXPECT_NEAR(vector_score(VecMetric::L1, qs, vs), l1, 1e-4);
  const bool kernel = vector::has_avx2_fma();
  // Exact equality on purpose: the two roads add in different orders and may differ in the last
  // bits, so the result has to match the one chosen for this processor.
  EXPECT_EQ(vector_score(VecMetric::Dot, qs, vs), kernel ? vector::dot_avx2(qs, vs) : vector::dot_portable(qs, vs));
}

TEST(ScoreMaps, NoCapAndCandidateForm) {
  auto db = CoreDB::create(engine::hooks());
  engine::execute(*db, "CREATE TABLE t (body TEXT, emb VECTOR)");
  for (int i = 0; i < 150; ++i) {
    const std::string slug = "t/" + std::to_string(i);
    // Between 0 and 30 leading spaces vary the stored text, while each body still holds wolf once.
    // Each of the 150 documents must therefore match.
    db->put(slug, doc("t", "\"body\":\"" + std::string(size_t(i % 7) * 5, ' ') + "wolf filler\""));
    // Against the query [0, 1] the squared distance of t/i is i * i, which gives the 16 expected
    // for t/4.
    db->put_vector(slug, "emb", std::vector<float>{float(i), 1.0f});
  }
  engine::execute(*db, "CREATE INDEX ON t USING bm25 (body)");
  const ScoreExpr bm = ScoreExpr::Bm25{"body", "wolf"};
  const ScoreExpr l2 = vec(VecMetric::L2, {0, 1});
  const ScoreMaps whole = maps_for(*db, {bm, l2});
  ASSERT_EQ(whole.bm25.size(), 1u);
  EXPECT_EQ(whole.bm25.begin()->second.size(), 150u);  // every match, not the best 100
  EXPECT_EQ(whole.vectors.begin()->second.size(), 150u);

  const Ids few = ids({"t/3", "t/4", "t/nope"});
  const ScoreMaps part = maps_for(*db, {bm, l2}, &few);
  // The candidate list narrows the vector map only. BM25 still holds its 150 matches, while the
  // vectors shrink to t/3 and t/4; t/nope has no vector and gets no entry.
  EXPECT_EQ(part.bm25.begin()->second.size(), 150u);
  EXPECT_EQ(part.vectors.begin()->second.size(), 2u);
  EXPECT_EQ(eval_score(l2, id("t/4"), json::Value(), *db, part), 16.0);
  // t/5 does have a vector, at distance 25, but it was not a candidate and so scores like a node
  // without one. A candidate map must not be used for nodes outside its list.
  EXPECT_EQ(eval_score(l2, id("t/5"), json::Value(), *db, part), kInf);

  // The threshold filter also sees every match.
  EXPECT_EQ(run(*db, {Step::Collection{seahash(std::string_view("t"))}, Step::Bm25Filter{"body", "wolf", 0.0}}).size(),
            150u);
}

// Places around the world, with and without the grid.
std::unique_ptr<CoreDB> places(bool grid) {
  auto db = CoreDB::create(engine::hooks());
  // Slug, longitude, latitude. The pairs sit at hard spots: either side of the 180° line and on
  // opposite sides of a pole. q/berlin repeats the point of p/berlin in another collection, to
  // show whether a plan is scoped.
  const std::vector<std::tuple<const char*, double, double>> pts = {
      {"p/berlin", 13.4, 52.5},     {"p/potsdam", 13.06, 52.4}, {"p/east", 179.99, 10.0},
      {"p/west", -179.99, 10.0},    {"p/pole_a", 0.0, 89.95},   {"p/pole_b", 180.0, 89.95},
      {"p/origin", 0.0, 0.0},       {"q/berlin", 13.4, 52.5}};
  // The collection is the first letter of the slug, p or q.
  for (auto [slug, lon, lat] : pts) db->put(slug, doc(std::string_view(slug).substr(0, 1), point(lon, lat)));
  db->put("p/square", doc("p", "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]}"));
  db->put("p/nogeo", doc("p", "\"name\":\"x\""));
  // Built after the last put, so that it covers each place. Without this call the engine has no
  // grid, which SpatialRoadsAgree asserts before comparing the two roads.
  if (grid) core::rebuild_spatial_grid(*db);
  return db;
}

// A plan without a member tests the geometry the grid summarises.
const std::optional<std::string> kSummary;

// The plan with every spatial predicate naming `member`.
std::vector<Step> naming(std::vector<Step> plan, const std::string& member) {
  for (Step& s : plan)
    std::visit(
        [&](auto& x) {
          // Picks steps by shape instead of by name: the step must have a field, and it must be an
          // optional string. StDistance, StLength, StArea and the column of WhereEq are left as
          // they are.
          if constexpr (requires { x.field; }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(x.field)>, std::optional<std::string>>) x.field = member;
          }
        },
        s.v);
  return plan;
}

TEST(IndexSteps, SpatialRoadsAgree) {
  using Poly = std::vector<std::array<double, 2>>;
  // Polygons in steps are lists of latitude, longitude pairs, the reverse of the stored GeoJSON,
  // and need not repeat their first vertex.
  const Poly around_berlin = {{52, 13}, {53, 13}, {53, 14}, {52, 14}};
  const Poly unit = {{-0.5, -0.5}, {-0.5, 1.5}, {1.5, 1.5}, {1.5, -0.5}};
  const double d_west_east = geo::haversine_km(10.0, 179.99, 10.0, -179.99);
  // Used as a radius in two cases to fix the boundary: StDWithin includes a place at exactly this
  // distance, StDistance leaves it out.
  const double d_potsdam = geo::haversine_km(52.5, 13.4, 52.4, 13.06);
  struct Case {
    const char* name;
    std::vector<Step> plan;
    Ids expected;
  };
  // The pole case works because both points lie 0.05° from the pole, about 7.9 km from the query
  // point though 90° of longitude away. A polygon with fewer than three vertices matches nothing.
  // The square is about 111 km on a side: its area, near 12,300 square km, is above 10,000 and far
  // below 1e9, while points have neither length nor area. When the first spatial step finds
  // nothing, the second must not start over from the whole engine.
  const std::vector<Case> cases = {
      {"dwithin", {Step::StDWithin{52.5, 13.4, 10, kSummary}}, ids({"p/berlin", "q/berlin"})},
      {"dwithin at exactly km", {Step::StDWithin{52.5, 13.4, d_potsdam, kSummary}}, ids({"p/berlin", "p/potsdam", "q/berlin"})},
      {"dwithin 0", {Step::StDWithin{52.5, 13.4, 0, kSummary}}, ids({"p/berlin", "q/berlin"})},
      {"dwithin across 180", {Step::StDWithin{10.0, 179.99, d_west_east + 0.01, kSummary}}, ids({"p/east", "p/west"})},
      {"dwithin near a pole", {Step::StDWithin{89.95, 90.0, 20, kSummary}}, ids({"p/pole_a", "p/pole_b"})},
      {"dwithin large radius", {Step::StDWithin{60, 13.4, 1000, kSummary}}, ids({"p/berlin", "p/potsdam", "q/berlin"})},
      {"dwithin scoped", {Step::StDWithin{52.5, 13.4, 10, kSummary}, Step::WhereEq{"_collection", json::Value("p")}},
       ids({"p/berlin"})},
      {"first spatial finds nothing", {Step::StDWithin{-40, -40, 1, kSummary}, Step::StDWithin{52.5, 13.4, 10, kSummary}}, {}},
      {"contains point", {Step::StContainsPoint{0.5, 0.5, kSummary}}, ids({"p/square"})},
      {"within", {Step::StWithin{around_berlin, kSummary}}, ids({"p/berlin", "p/potsdam", "q/berlin"})},
      {"within unit", {Step::StWithin{unit, kSummary}}, ids({"p/origin", "p/square"})},
      {"contains", {Step::StContains{Poly{{0.2, 0.2}, {0.2, 0.4}, {0.4, 0.4}}, kSummary}}, ids({"p/square"})},
      {"intersects", {Step::StIntersects{Poly{{0.5, 0.5}, {0.5, 3}, {3, 3}, {3, 0.5}}, kSummary}}, ids({"p/square"})},
      {"two vertices", {Step::StIntersects{Poly{{0, 0}, {1, 1}}, kSummary}}, {}},
      {"two vertices within", {Step::StWithin{Poly{{-1, -1}, {2, 2}}, kSummary}}, {}},
      {"no vertices", {Step::StWithin{Poly{}, kSummary}}, {}},
      {"distance strict", {Step::StDistance{"geometry", 52.5, 13.4, d_potsdam}}, ids({"p/berlin", "q/berlin"})},
      {"length", {Step::StLength{"geometry", 200}}, ids({"p/square"})},
      {"area", {Step::StArea{"geometry", 10000}}, ids({"p/square"})},
      {"area none", {Step::StArea{"geometry", 1e9}}, {}},
  };
  // The same cases must give the same nodes with the grid and without it; the grid may change the
  // road, not the answer.
  for (bool grid : {false, true}) {
    auto db = places(grid);
    ASSERT_EQ(parts_of(*db).spatial_grid.has_value(), grid);
    for (const auto& c : cases) {
      // Sorted on both sides, because the order of the nodes may differ between the two roads.
      EXPECT_EQ(sorted(run(*db, c.plan)), sorted(c.expected)) << c.name << " grid " << grid;
      // Every place keeps its geometry under "geometry": naming it finds the
      // same nodes, naming another member none.
      EXPECT_EQ(sorted(run(*db, naming(c.plan, "geometry"))), sorted(c.expected)) << c.name << " grid " << grid;
      // These three carry a member name of their own that naming does not replace, so they would
      // still find their nodes.
      if (c.plan.front().get_if<Step::StDistance>() == nullptr && c.plan.front().get_if<Step::StLength>() == nullptr &&
          c.plan.front().get_if<Step::StArea>() == nullptr) {
        EXPECT_EQ(run(*db, naming(c.plan, "nowhere")), Ids{}) << c.name << " grid " << grid;
      }
    }
    // After a source the list is narrowed, never refilled.
    const uint64_t p = seahash(std::string_view("p"));
    EXPECT_EQ(sorted(run(*db, {Step::Collection{p}, Step::StDWithin{52.5, 13.4, 10, kSummary}})), ids({"p/berlin"}));
    // No document in p has a name equal to none, so the list is empty before the spatial step,
    // which must not take that for an unseeded plan.
    EXPECT_EQ(run(*db, {Step::Collection{p}, Step::WhereEq{"name", json::Value("none")}, Step::StDWithin{52.5, 13.4, 10, kSummary}}),
              Ids{});
    // The point lies inside p/square, so a refilled list would show up here. The source names a
    // node that does not exist, and the result stays empty.
    EXPECT_EQ(run(*db, {Step::One{id("p/gone")}, Step::StContainsPoint{0.5, 0.5, kSummary}}), Ids{});
    // The length must be strictly above the limit: p/berlin is a point of length 0 and drops out
    // even at 0.
    EXPECT_EQ(run(*db, {Step::Many{{id("p/square"), id("p/berlin")}}, Step::StLength{"geometry", 0}}),
              ids({"p/square"}));
  }
}

TEST(IndexSteps, VectorNearRoads) {
  auto db = CoreDB::create(engine::hooks());
  engine::execute(*db, "CREATE TABLE v (emb VECTOR)");
  Ids all;
  // Unit vectors turned by 0.05 radians a step, from 0 to 1.95. The angle to [1, 0] grows with i
  // and stays below half a turn, so nearness follows the number in the slug.
  for (int i = 0; i < 40; ++i) {
    const std::string slug = "v/" + std::to_string(i);
    db->put(slug, doc("v", ""));
    db->put_vector(slug, "emb", std::vector<float>{std::cos(i * 0.05f), std::sin(i * 0.05f)});
    all.push_back(id(slug));
  }
  db->put("v/novec", doc("v", ""));
  const std::vector<float> q{1, 0};
  const Ids nearest5 = ids({"v/0", "v/1", "v/2", "v/3", "v/4"});
  const uint64_t v = seahash(std::string_view("v"));
  // Unseeded: the exact scan over the store, with or without a graph.
  EXPECT_EQ(run(*db, {Step::VectorNear{"emb", q, 5}}), nearest5);
  engine::execute(*db, "CREATE INDEX ON v USING hnsw (emb)");
  // Without the graph the next check would only repeat the first one.
  ASSERT_TRUE(parts_of(*db).hnsw_indexes.contains("emb"));
  EXPECT_EQ(run(*db, {Step::VectorNear{"emb", q, 5}}), nearest5);
  struct Case {
    const char* name;
    std::vector<Step> plan;
    Ids expected;
  };
  // After a source, the step ranks the candidates it was given and no others. In the repeats case
  // k is 5 but only two remain: v/30 is counted once, v/novec has no vector, and v/20 comes first
  // because it is nearer, whatever the input order.
  const std::vector<Case> cases = {
      {"after a source", {Step::Collection{v}, Step::VectorNear{"emb", q, 3}}, ids({"v/0", "v/1", "v/2"})},
      {"k = 0", {Step::Collection{v}, Step::VectorNear{"emb", q, 0}}, {}},
      {"k = 0 unseeded", {Step::VectorNear{"emb", q, 0}}, {}},
      {"no store", {Step::Collection{v}, Step::VectorNear{"nofield", q, 3}}, {}},
      {"candidates only, repeats once, no vector drops",
       {Step::Many{{id("v/30"), id("v/novec"), id("v/20"), id("v/30")}}, Step::VectorNear{"emb", q, 5}},
       ids({"v/20", "v/30"})},
      {"emptied by a filter stays empty",
       {Step::Collection{v}, Step::WhereEq{"title", json::Value("none")}, Step::VectorNear{"emb", q, 5}}, {}},
      {"missing source stays empty", {Step::One{id("v/ghost")}, Step::VectorNear{"emb", q, 5}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*db, c.plan), c.expected) << c.name;
}

TEST(IndexSteps, SearchAndBm25) {
  auto db = docs_engine();
  // Declares notes but gives it no search index, so its stored text about graph must not be found
  // by a search.
  engine::execute(*db, "CREATE TABLE notes (body TEXT)");
  engine::execute(*db, "CREATE INDEX ON docs USING search (title, body)");
  db->put("other/o", doc("other", "\"body\":\"graph\""));  // no search index
  const uint64_t docs = seahash(std::string_view("docs"));
  struct Case {
    const char* name;
    std::vector<Step> plan;
    Ids expected;
    // Set for plans that do not fix an order, so that only the set of nodes is compared; the
    // others must match in order as well.
    bool any_order = false;
  };
  // SearchFilter keeps the order of the list it receives: b before a. The threshold of -1 is there
  // on purpose: title has no BM25 index, and if its nodes were treated as scoring 0 they would
  // pass. A node without a match has to be left out, not scored.
  const std::vector<Case> cases = {
      {"search keeps order", {Step::Many{{id("docs/b"), id("docs/c"), id("docs/a")}}, Step::SearchFilter{"graph"}},
       ids({"docs/b", "docs/a"})},
      {"search after key lookup", {Step::One{id("docs/a")}, Step::SearchFilter{"graph"}}, ids({"docs/a"})},
      {"search over all", {Step::All{}, Step::SearchFilter{"graph"}}, ids({"docs/a", "docs/b"}), true},
      {"search unseeded", {Step::SearchFilter{"graph"}}, ids({"docs/a", "docs/b"}), true},
      {"search without index", {Step::Many{{id("other/o"), id("notes/n")}}, Step::SearchFilter{"graph"}}, {}},
      {"search emptied stays empty",
       {Step::Collection{docs}, Step::WhereEq{"title", json::Value("x")}, Step::SearchFilter{"graph"}}, {}},
      {"bm25 > 0", {Step::Collection{docs}, Step::Bm25Filter{"body", "graph", 0}}, ids({"docs/a", "docs/b"})},
      {"bm25 unseeded", {Step::Bm25Filter{"body", "graph", 0}}, ids({"docs/a", "docs/b", "notes/n", "other/o"}), true},
      {"bm25 without index", {Step::Collection{docs}, Step::Bm25Filter{"title", "graph", -1}}, {}},
      {"bm25 emptied stays empty",
       {Step::Collection{docs}, Step::WhereEq{"title", json::Value("x")}, Step::Bm25Filter{"body", "graph", -1}}, {}},
  };
  for (const auto& c : cases) {
    const Ids got = run(*db, c.plan);
    EXPECT_EQ(c.any_order ? sorted(got) : got, c.any_order ? sorted(c.expected) : c.expected) << c.name;
  }
  // Strictly above the threshold.
  const ScoreMaps m = maps_for(*db, {ScoreExpr::Bm25{"body", "graph"}});
  // The score of docs/b serves as the threshold. Equal is not enough, so only docs/a is left; with
  // the next smaller double as the threshold, docs/b passes again.
  const double s_b = m.bm25.begin()->second.at(id("docs/b"));
  EXPECT_EQ(run(*db, {Step::Collection{docs}, Step::Bm25Filter{"body", "graph", s_b}}), ids({"docs/a"}));
  EXPECT_EQ(run(*db, {Step::Collection{docs}, Step::Bm25Filter{"body", "graph", std::nextafter(s_b, 0.0)}}),
            ids({"docs/a", "docs/b"}));
}

// UPDATE and DELETE find their rows through collect_hashes: filters that
// leave nothing must not let an index step refill the list.
TEST(IndexSteps, RowsOfChangesAfterAnEmptyingFilter) {
  auto db = docs_engine();
  // Gives the spatial predicate a place it would find, so a refilled list could not go unnoticed.
  db->put("places/x", doc("places", point(13.4, 52.5)));
  engine::execute(*db, "CREATE INDEX ON docs USING search (title, body)");
  // Each predicate matches something when used alone, and no title equals 'none!'. Any id in the
  // result would therefore be a row that an UPDATE or DELETE should not touch.
  for (const char* where : {"VECTOR_NEAR(emb, [1, 0], 5)", "BM25(body, 'graph') > 0", "SEARCH('graph')",
                            "ST_DWITHIN(geometry, POINT(13.4 52.5), 10)"}) {
    const std::string sql = std::string("SELECT * FROM docs WHERE title = 'none!' AND ") + where;
    EXPECT_EQ(engine::query(*db, sql).collect_hashes(), Ids{}) << where;
  }
  // The title does select docs/c. Its document holds an emb member, but nearness goes by the
  // vector store, where docs/c has nothing.
  EXPECT_EQ(engine::query(*db, "SELECT * FROM docs WHERE title = 'none' AND VECTOR_NEAR(emb, [1, 0], 5)").collect_hashes(),
            Ids{});  // docs/c has no vector
  EXPECT_EQ(engine::query(*db, "SELECT * FROM docs WHERE title = 'cats' AND VECTOR_NEAR(emb, [1, 0], 5)").collect_hashes(),
            ids({"docs/b"}));
}

TEST(ScoreSort, OrderByAScoreExpression) {
  auto db = CoreDB::create(engine::hooks());
  engine::execute(*db, "CREATE TABLE s (emb VECTOR)");
  // s/e holds a string under n, which reads as 0. s/b and s/d tie at 3. Only s/a and s/b get
  // vectors below.
  const std::vector<std::pair<const char*, const char*>> nodes = {
      {"s/a", "\"n\":1"}, {"s/b", "\"n\":3"}, {"s/c", "\"n\":2"}, {"s/d", "\"n\":3"}, {"s/e", "\"n\":\"x\""}};
  for (auto [slug, body] : nodes) db->put(slug, doc("s", body));
  db->put_vector("s/a", "emb", std::vector<float>{1, 0});
  db->put_vector("s/b", "emb", std::vector<float>{0, 1});
  const uint64_t s = seahash(std::string_view("s"));
  const ScoreExpr n = ScoreExpr::Field{"n"};
  struct Case {
    const char* name;
    std::vector<Step> plan;
    Ids expected;
  };
  // Ties keep their incoming order in both directions: b before d at 3. NaN goes last whichever
  // way the sort runs. In the descending case a gives 64 - 1 = 63 and b gives 82 - 1 = 81, while
  // the others are infinity minus infinity. Under cosine, s/a is at a right angle to the query and
  // scores 0, the same as a node without a vector, so those four stay in order.
  const std::vector<Case> cases = {
      {"descending, ties in order", {Step::Collection{s}, Step::SortByExpr{n, false}},
       ids({"s/b", "s/d", "s/c", "s/a", "s/e"})},
      {"ascending", {Step::Collection{s}, Step::SortByExpr{n, true}}, ids({"s/e", "s/a", "s/c", "s/b", "s/d"})},
      {"page", {Step::Collection{s}, Step::SortByExpr{n, false}, Step::Skip{1}, Step::Take{2}}, ids({"s/d", "s/c"})},
      // infinity - infinity for the nodes without a vector
      {"NaN last ascending",
       {Step::Collection{s}, Step::SortByExpr{ScoreExpr::sub(vec(VecMetric::L1, {0, 0}), vec(VecMetric::L2, {0, 0})), true}},
       ids({"s/a", "s/b", "s/c", "s/d", "s/e"})},
      {"NaN last descending",
       {Step::Collection{s}, Step::SortByExpr{ScoreExpr::sub(vec(VecMetric::L2, {9, 0}), vec(VecMetric::L1, {0, 0})), false}},
       ids({"s/b", "s/a", "s/c", "s/d", "s/e"})},  // 81 and 63
      {"no vector last under L2", {Step::Collection{s}, Step::SortByExpr{vec(VecMetric::L2, {1, 0}), true}, Step::Take{3}},
       ids({"s/a", "s/b", "s/c"})},
      {"cosine, most similar first", {Step::Collection{s}, Step::SortByExpr{vec(VecMetric::Cosine, {0, 1}), false}},
       ids({"s/b", "s/a", "s/c", "s/d", "s/e"})},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*db, c.plan), c.expected) << c.name;
}

// A hit without a payload shows as the bare word none, which is not JSON and so cannot be confused
// with a document.
std::vector<std::string> payloads(std::vector<Hit> rows) {
  std::vector<std::string> out;
  for (const auto& h : rows) out.push_back(h.payload ? json::to_string(*h.payload) : "none");
  return out;
}

TEST(ScoreSort, ByAVectorOfAnyStoredLength) {
  auto db = CoreDB::create(engine::hooks());
  for (auto s : {"v/a", "v/b", "v/c", "v/d"}) db->put(s, R"({"_collection":"v"})");
  const std::vector<float> a{1, 0, 0}, b{0, 2, 0}, c{3, 1};
  db->put_vector("v/a", "emb", a);
  db->put_vector("v/b", "emb", b);
  // Shorter, as stored before lengths were checked: compared over its two
  // components.
  parts_of(*db).vector_stores.at("emb").put(id("v/c"), c);
  // v/d has no vector but stands first, so finding it last proves that the sort moved it.
  const Ids all = ids({"v/d", "v/a", "v/b", "v/c"});
  // SortByVector takes no direction; the metric decides. Dot and cosine put the largest value
  // first, L2 and L1 the smallest. The lambda hides the run function above.
  auto run = [&](std::vector<float> q, VecMetric m, std::string field = "emb") {
    std::vector<Step> plan{Step::Many{all}, Step::SortByVector{field, std::move(q), m}};
    return execute(*db, plan);
  };
  // Dot: a 1, b 1, c 3 with [1, 1, 9]: largest product first, d last.
  EXPECT_EQ(run({1, 1, 9}, VecMetric::Dot)[0], id("v/c"));
  EXPECT_EQ(run({1, 1, 9}, VecMetric::Dot).back(), id("v/d"));
  EXPECT_EQ(run({0, 1, 0}, VecMetric::Dot), ids({"v/b", "v/c", "v/a", "v/d"}));
  // L2 to [0, 2, 0]: b 0, a 1 + 4 = 5, c 9 + 1 = 10 over its two components.
  EXPECT_EQ(run({0, 2, 0}, VecMetric::L2), ids({"v/b", "v/a", "v/c", "v/d"}));
  // c matches its two components exactly and skips the query's 100, so its distance is 0. a gives
  // 2 + 1 + 100 = 103 and b gives 3 + 1 + 100 = 104.
  EXPECT_EQ(run({3, 1, 100}, VecMetric::L1), ids({"v/c", "v/a", "v/b", "v/d"}));
  EXPECT_EQ(run({0, 1, 0}, VecMetric::Cosine), ids({"v/b", "v/c", "v/a", "v/d"}));
  // A field without a store leaves the list as it came, neither emptied nor reordered.
  EXPECT_EQ(run({1, 0}, VecMetric::Dot, "none"), all);
  // Without a source there is nothing to sort: the step does not fetch nodes itself.
  EXPECT_EQ(execute(*db, std::vector<Step>{Step::SortByVector{"emb", {1}, VecMetric::Dot}}), Ids{});
}

TEST(RowVectors, FilledPerNodeCollection) {
  auto db = docs_engine();
  // Shares its title with docs/b but has another vector, which the DISTINCT check below relies on.
  db->put("docs/d", doc("docs", "\"title\":\"cats\""));
  db->put_vector("docs/d", "emb", std::vector<float>{0.5f, 0.25f});
  auto rows = [&](std::string_view sql) { return payloads(engine::query(*db, sql).collect()); };
  using S = std::vector<std::string>;
  // Stored vectors are floats widened to double, so 0.1 prints as 0.10000000149011612. docs/c has
  // nothing in the store and shows the [9] of its own document.
  EXPECT_EQ(rows("SELECT title, emb FROM docs"),
            (S{R"({"emb":[0.10000000149011612,1.0],"title":"graph db"})", R"({"emb":[1.0,0.0],"title":"cats"})",
               R"({"emb":[9],"title":"none"})", R"({"emb":[0.5,0.25],"title":"cats"})"}));
  // The vector is filled in only where the query asks for it: without emb in the list, the row
  // holds the title alone.
  EXPECT_EQ(rows("SELECT title FROM docs WHERE _key = 'b'"), S{R"({"title":"cats"})"});
  EXPECT_EQ(rows("SELECT emb AS e FROM docs WHERE _key = 'b'"), S{R"({"e":[1.0,0.0]})"});
  // Rows whose vectors differ are not merged.
  EXPECT_EQ(rows("SELECT DISTINCT title, emb FROM docs WHERE title = 'cats'").size(), 2u);
  // A node of an undeclared collection shows only its document.
  auto hits = Set{{Step::One{id("notes/n")}}, std::nullopt, db.get()};
  // notes/n does have a stored vector, but docs_engine declares no table for notes, so no column
  // says that emb should be filled in.
  EXPECT_EQ(payloads(std::move(hits).collect())[0].find("emb"), std::string::npos);
  // No store at all: nothing to fill, and no failure.
  auto bare = CoreDB::create(engine::hooks());
  // The column is declared but no vector is ever stored, so filling the row has to cope with an
  // absent store.
  engine::execute(*bare, "CREATE TABLE docs (emb VECTOR)");
  bare->put("docs/a", doc("docs", ""));
  EXPECT_EQ(payloads(engine::query(*bare, "SELECT * FROM docs").collect()).size(), 1u);
}

}  // namespace
}  // namespace morvane::query

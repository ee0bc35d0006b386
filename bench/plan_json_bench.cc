// Plan text read and write beside RapidJSON, and the per-row cost of the
// graph-side evaluators.
//
// The plan: a collection source, 40 condition steps (among them a 768-float
// VectorNear, a nested WhereOr and ids above 2^53) and a tail, about 12 KB
// of text. RapidJSON parses the same text into its DOM and writes that DOM
// back with its Writer. Bytes processed are the plan text's bytes.
//
// The evaluators run over 1M rows; "allocs_per_row" counts the calls to
// operator new made while they run (expected 0).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "query/plan/graph_records.h"
#include "query/plan/step.h"
#include "query/plan/value_rules.h"

namespace {
// A running total that is not reset. The row benchmarks read it before and after their inner loop
// and use the difference. Relaxed order is enough, since no other data depends on the count.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Replaces the global operator new for the whole program, so allocations made inside the libraries
// through it are counted as well.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for running out of memory, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace morvane;
using query::Step;
using S = query::Step;

// Builds the plan that the read and write benchmarks share. The generator has a fixed seed, so the
// vector's numbers and the resulting text do not change between runs.
std::vector<Step> make_plan() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // 2^53 + 12345 is odd, and above 2^53 a double can hold only even integers. The value survives a
  // round trip only if it is kept as an integer.
  const uint64_t big = (uint64_t{1} << 53) + 12345;
  std::vector<Step> plan;
  // This id is above the signed 64-bit maximum, so it needs an unsigned reading.
  plan.push_back(S::Collection{18446744073709551557ull});
  S::VectorNear near{"embedding", {}, 10};
  for (int i = 0; i < 768; ++i) near.query.push_back(unit(rng));
  plan.push_back(std::move(near));
  const char* fields[] = {"age", "city", "name", "score", "status", "owner", "tags", "created"};
  // The bound counts the two steps already in the plan, so the loop adds 38, with i from 0 to 37.
  // Each case must push exactly one step. Sort and Take then bring the plan to 42.
  for (int i = 0; plan.size() < 40; ++i) {
    // Fields repeat after 8 steps and kinds after 9, so the same kind meets a new field the next
    // time: i = 0 gives WhereEq on "age", i = 9 gives WhereEq on "city".
    std::string f = fields[i % 8];
    switch (i % 9) {
      case 0: plan.push_back(S::WhereEq{f, json::Value(static_cast<unsigned long long>(big + i))}); break;
      case 1: plan.push_back(S::WhereGt{f, 30.5 + i}); break;
      case 2: plan.push_back(S::WhereIn{f, {"east", "west", json::Value(static_cast<unsigned long long>(big))}}); break;
      case 3: plan.push_back(S::Like{f, "A%b%", i % 2 == 0}); break;
      case 4: plan.push_back(S::WhereBetween{f, 18.0, 65.25}); break;
      case 5: plan.push_back(S::WhereIsNull{f, true}); break;
      case 6: plan.push_back(S::StDWithin{59.91273, 10.74609, 5.0, std::nullopt}); break;
      case 7: plan.push_back(S::WhereNeq{f, "closed"}); break;
      default: {
        // Reached for i = 8, 17, 26 and 35. The second group of the outer WhereOr holds another
        // WhereOr, so reader and writer both have to recurse.
        S::WhereOr o;
        o.groups.push_back({S::WhereEq{"a", 1}, S::WhereNot{S{S::WhereLt{"b", 2.0}}}});
        S::WhereOr inner;
        inner.groups.push_back({S::WhereEq{"c", "x"}});
        inner.groups.push_back({S::WhereGte{"d", 0.001}});
        o.groups.push_back({std::move(inner), S::ArrayContains{"tags", {"x", "y"}}});
        plan.push_back(std::move(o));
      }
    }
  }
  plan.push_back(S::Sort{{{"age", false}}});
  plan.push_back(S::Take{20});
  return plan;
}

// Kept for the life of the program, so the write benchmark does not time building the steps.
const std::vector<Step>& plan() {
  static const std::vector<Step> p = make_plan();
  return p;
}

const std::string& plan_text() {
  // Serialized once from plan(). Both libraries read this same string, and its size is the byte
  // count for the write benchmarks too.
  static const std::string t = [] {
    std::string out;
    query::serialize_plan(plan(), out);
    return out;
  }();
  return t;
}

void BM_PlanRead_Morvane(benchmark::State& state) {
  const std::string& t = plan_text();
  for (auto _ : state) {
    // The steps are created and destroyed within the iteration, so freeing them is part of the
    // measured time.
    std::vector<Step> p = query::deserialize_plan(t);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
  state.counters["text_bytes"] = static_cast<double>(t.size());
}

// The record reader's tree alone, without building steps from it.
void BM_PlanRawParse_Morvane(benchmark::State& state) {
  const std::string& t = plan_text();
  for (auto _ : state) {
    json::RawDocument d = json::RawDocument::parse(t);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

void BM_PlanRead_RapidJson(benchmark::State& state) {
  const std::string& t = plan_text();
  for (auto _ : state) {
    // A new document each time, so the allocations for its tree are timed as they are on the other
    // side.
    rapidjson::Document d;
    // This form of Parse leaves its input unchanged, which lets the next iteration reuse the text.
    d.Parse(t.data(), t.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

void BM_PlanWrite_Morvane(benchmark::State& state) {
  const std::string& t = plan_text();
  for (auto _ : state) {
    // Starts empty in each iteration, so growing the buffer is included, as it is for the
    // StringBuffer in the RapidJSON version.
    std::string out;
    bool ok = query::serialize_plan(plan(), out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

void BM_PlanWrite_RapidJson(benchmark::State& state) {
  const std::string& t = plan_text();
  rapidjson::Document d;
  // The tree is parsed before the loop, leaving just the writing to be timed.
  d.Parse(t.data(), t.size());
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

constexpr size_t kRows = 1000000;

// Row values of mixed kinds, as predicates meet them.
const std::vector<json::Value>& row_values() {
  static const std::vector<json::Value> rows = [] {
    std::mt19937_64 rng(3);
    std::vector<json::Value> out;
    out.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      // Each of the four kinds gets about a quarter of the rows. The doubles reach at most 999 /
      // 7, about 142.7, so they are all below the literal 500.0 used in BM_CmpOpApply, while the
      // integers 0 to 999 fall on both sides of it.
      switch (rng() % 4) {
        case 0: out.emplace_back(static_cast<double>(rng() % 1000) / 7); break;
        case 1: out.emplace_back(static_cast<unsigned long long>(rng() % 1000)); break;
        case 2: out.emplace_back("name-" + std::to_string(rng() % 1000)); break;
        default: out.emplace_back(); break;
      }
    }
    return out;
  }();
  return rows;
}

// Time per row (seconds, shown with an SI prefix) and allocations per row.
void report_rows(benchmark::State& state, uint64_t allocs) {
  const double rows = static_cast<double>(state.iterations()) * static_cast<double>(kRows);
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  // kIsRate divides the rows by the elapsed seconds and kInvert takes the reciprocal. For
  // 10,000,000 rows in 0.5 s the rate is 20,000,000 per second, shown as 50 ns per row.
  state.counters["s_per_row"] = benchmark::Counter(rows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_row"] = static_cast<double>(allocs) / rows;
}

void BM_CmpOpApply(benchmark::State& state) {
  const auto& rows = row_values();
  const json::Value num(500.0), str("name-500");
  query::CmpOp ops[] = {query::CmpOp::Lt, query::CmpOp::Eq, query::CmpOp::Gte};
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Read inside the iteration, right before the row loop, so allocations made by the benchmark
    // library between iterations are left out.
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    size_t hits = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The literal alternates by 2 and the operator by 3, so six consecutive rows cover the six
      // pairs: string with Lt, number with Eq, string with Gte, number with Lt, string with Eq,
      // number with Gte.
      const json::Value& lit = (i & 1) ? num : str;
      hits += query::graph_holds(&rows[i], ops[i % 3], lit);
    }
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(hits);
  }
  report_rows(state, allocs);
}

void BM_MathExprEval(benchmark::State& state) {
  using M = query::MathExpr;
  // SUM(a.price * a.qty / (b.rate + 1))
  M expr = M::Div{M{M::Mul{M{M::Field{"a", "price"}}, M{M::Field{"a", "qty"}}}},
                  M{M::Add{M{M::Field{"b", "rate"}}, M{M::Num{1.0}}}}};
  // The bindings will hold pointers to these elements, so the vector must not grow once the timed
  // loop runs.
  std::vector<json::Value> nodes;
  nodes.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    json::Object o;
    o.set("price", json::Value(i * 0.25));
    o.set("qty", json::Value(i % 7));
    // The expression divides by rate + 1, which is therefore 1.0 or 1.5 and not zero.
    o.set("rate", json::Value(i % 3 == 0 ? 0.0 : 0.5));
    o.set("name", json::Value("node" + std::to_string(i)));
    nodes.emplace_back(std::move(o));
  }
  query::Bindings bindings;
  // Both names are inserted before the addresses of their slots are taken, so no later insertion
  // can move an entry. The loop then rebinds a row by writing through the two pointers, without a
  // lookup by name.
  bindings["a"] = nullptr;
  bindings["b"] = nullptr;
  const json::Value** a = &bindings.find("a")->second;
  const json::Value** b = &bindings.find("b")->second;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    double sum = 0;
    for (size_t i = 0; i < kRows; ++i) {
      *a = &nodes[i % 1000];
      *b = &nodes[(i * 7) % 1000];
      // For i = 1, a is node 1 (price 0.25, qty 1) and b is node 7 (rate 0.5), which adds 0.25 * 1
      // / 1.5, about 0.167. Summing keeps the results in use.
      sum += expr.eval(bindings);
    }
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(sum);
  }
  report_rows(state, allocs);
}

BENCHMARK(BM_PlanRead_Morvane);
BENCHMARK(BM_PlanRawParse_Morvane);
BENCHMARK(BM_PlanRead_RapidJson);
BENCHMARK(BM_PlanWrite_Morvane);
BENCHMARK(BM_PlanWrite_RapidJson);
// The two row benchmarks are shown in milliseconds because one iteration covers a million rows.
BENCHMARK(BM_CmpOpApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MathExprEval)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

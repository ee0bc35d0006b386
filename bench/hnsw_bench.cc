// HNSW graph and distance kernels beside hnswlib, on the same data.
//
// Data: 100k 128-d float vectors and 1000 queries of each set: clustered
// points from a fixed seed, and text vectors written by
// bench/make_text_vectors.py when that file exists; cosine distance (hnswlib: inner product over normalised copies, as
// its cosine mode does). Both graphs use M 16 and ef_construction 200 and
// are built single-threaded. The summary printed after the Google Benchmark
// runs gives build time, memory per vector and, for each side, the smallest
// ef whose recall@10 reaches 0.95 and 0.99; both sides are swept over ef
// together, their timed passes alternated at each ef, and the two found ef
// values are timed again in five alternated rounds for the ratio of queries
// per second (median and range).
//
// MORVANE_BENCH_N overrides the number of base vectors (for quick runs),
// MORVANE_HNSW_SETS picks the sets, MORVANE_HNSW_TEXT the text file;
// MORVANE_HNSW_INCREMENTAL=n times only the write path's store-then-insert;
// MORVANE_HNSW_CHURN=n measures recall and costs after changes and deletes
// (see churn()).

// hnswlib picks its SIMD at compile time from the -m flags, which the house
// build does not pass; let it use its AVX kernels so the peer runs at its best
// on an AVX2 machine (our own kernels choose AVX2+FMA at run time).
#pragma GCC target("avx2,fma")
#define USE_SSE
#define USE_AVX
#include <hnswlib/hnswlib.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <random>
#include <unordered_map>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw.h"
#include "vector/vector_map.h"
#include "../tests/cpp/clustered_vectors.h"

namespace {

using morvane::vector::VectorMap;
using morvane::vector::hnsw::HnswGraph;
using Vec = std::vector<float>;
using morvane::testing::clustered;

constexpr size_t kDim = 128, kQueries = 1000, kK = 10, kM = 16, kEfConstruction = 200;

Vec normalised(const Vec& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  Vec o(v);
  const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
  for (auto& x : o) x *= inv;
  return o;
}

// Bytes the allocator has handed out and not taken back; unlike the resident
// size it does not hide memory that the other side freed and this one reuses.
size_t heap_bytes() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}


// Thread CPU time: the machines these run on are shared and noisy, and both
// sides are single-threaded, so CPU time compares them more fairly.
struct Clock {
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
  }
};
double seconds_since(double t0) { return Clock::now() - t0; }

// ---- Kernel throughput ---------------------------------------------------------

float plain_dot(const float* a, const float* b, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

template <int Which>
void BM_Kernel(benchmark::State& st) {
  const size_t n = st.range(0);
  auto v = clustered(2, n, 1, 5);
  const std::span<const float> a(v[0]), b(v[1]);
  double flops_per_call = 0;
  for (auto _ : st) {
    float r = 0;
    switch (Which) {
      case 0: r = morvane::vector::cosine_distance(a, b); flops_per_call = 6.0 * n; break;
      case 1: r = morvane::vector::l2_distance_sq(a, b); flops_per_call = 3.0 * n; break;
      case 2: r = morvane::vector::dot_product(a, b); flops_per_call = 2.0 * n; break;
      case 3: r = morvane::vector::l1_distance(a, b); flops_per_call = 3.0 * n; break;
      case 4: r = morvane::vector::cosine_portable(a, b); flops_per_call = 6.0 * n; break;
      case 5: r = morvane::vector::dot_portable(a, b); flops_per_call = 2.0 * n; break;
      case 6: r = plain_dot(a.data(), b.data(), n); flops_per_call = 2.0 * n; break;
    }
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  st.counters["GFLOP/s"] =
      benchmark::Counter(flops_per_call * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Kernel<0>)->Name("kernel/cosine_distance")->Arg(128)->Arg(768);
BENCHMARK(BM_Kernel<1>)->Name("kernel/l2_distance_sq")->Arg(128)->Arg(768);
BENCHMARK(BM_Kernel<2>)->Name("kernel/dot_product")->Arg(128)->Arg(768);
BENCHMARK(BM_Kernel<3>)->Name("kernel/l1_distance(portable)")->Arg(128)->Arg(768);
BENCHMARK(BM_Kernel<4>)->Name("kernel/cosine_portable")->Arg(128)->Arg(768);
BENCHMARK(BM_Kernel<5>)->Name("kernel/dot_portable")->Arg(128)->Arg(768);
BENCHMARK(BM_Kernel<6>)->Name("kernel/plain_loop_dot")->Arg(128)->Arg(768);

// ---- Graph comparison ------------------------------------------------------------

struct Level {
  size_t ef = 0;
  double recall = 0, qps = 0;
};
constexpr double kTargets[] = {0.95, 0.99};

struct Side {
  double build_s = 0;
  size_t mem_bytes = 0;
  Level at[2];
};

// FNV-1a, to show that two builds made the same graph and the same answers.
uint64_t fnv(const void* p, size_t n, uint64_t h = 1469598103934665603ULL) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  return h;
}

// Exact answers: the k nearest ids of each query and the k-th distance. A
// returned id counts as a hit when it is one of them or lies no farther than
// the k-th (another id at the same distance is as good an answer).
struct Truth {
  std::vector<std::vector<uint64_t>> ids;
  std::vector<float> kth;
  std::unordered_map<uint64_t, size_t> row;  // id -> base vector
};

using SearchFn = std::function<void(const Vec& q, size_t ef, std::vector<uint64_t>& out)>;

// One side of the sweep: its search, the queries in the form it takes, what
// it found at the current ef and the levels it has reached.
struct Swept {
  const char* name;
  SearchFn search;
  const std::vector<Vec>* queries;
  Side* side;
  std::vector<std::vector<uint64_t>> got;
  size_t next = 0;  // index of the next recall target to reach
};

double recall_of(const Swept& s, const std::vector<Vec>& queries, const std::vector<Vec>& base, const Truth& truth) {
  size_t hit = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    for (uint64_t id : s.got[q]) {
      const auto& t = truth.ids[q];
      if (std::find(t.begin(), t.end(), id) != t.end() ||
          morvane::vector::cosine_distance(queries[q], base[truth.row.at(id)]) <= truth.kth[q])
        ++hit;
    }
  }
  return double(hit) / double(queries.size() * kK);
}

// Both sides at each ef in turn, their passes alternated (best of three, the
// side that goes first changing each pass), so that a change of load on the
// shared machine falls on both alike. ef grows by about a tenth at each step,
// so that the ef each side needs for a recall is found closely on both.
void sweep(std::vector<Swept>& sides, const std::vector<Vec>& queries, const std::vector<Vec>& base,
           const Truth& truth) {
  for (auto& s : sides) {
    s.got.assign(queries.size(), {});
    for (size_t q = 0; q < queries.size(); ++q) s.search((*s.queries)[q], 64, s.got[q]);  // warm the caches
  }
  for (size_t ef = 10; ef <= 800; ef = std::max(ef + 1, ef * 11 / 10)) {
    std::vector<double> best(sides.size(), 1e30);
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t k = 0; k < sides.size(); ++k) {
        const size_t i = (k + pass) % sides.size();
        Swept& s = sides[i];
        if (s.next == 2) continue;
        const double t0 = Clock::now();
        for (size_t q = 0; q < queries.size(); ++q) s.search((*s.queries)[q], ef, s.got[q]);
        best[i] = std::min(best[i], seconds_since(t0));
      }
    }
    bool done = true;
    for (size_t i = 0; i < sides.size(); ++i) {
      Swept& s = sides[i];
      if (s.next == 2) continue;
      const double recall = recall_of(s, queries, base, truth);
      const double qps = queries.size() / best[i];
      std::printf("  %-8s ef %4zu  recall@10 %.4f  %9.0f QPS (CPU time)\n", s.name, ef, recall, qps);
      while (s.next < 2 && recall >= kTargets[s.next]) s.side->at[s.next++] = Level{ef, recall, qps};
      done = done && s.next == 2;
    }
    if (done) return;
  }
}

// Base vectors and queries of one data set.
struct DataSet {
  std::string name;
  std::vector<Vec> base, queries;
};

DataSet clustered_set(size_t n) {
  DataSet d{"clustered", clustered(n + kQueries, kDim, 100, 42), {}};
  d.queries.assign(d.base.begin() + n, d.base.end());
  d.base.resize(n);
  return d;
}

// The file written by bench/make_text_vectors.py; queries come from its end.
std::optional<DataSet> text_set(size_t n) {
  const char* path = std::getenv("MORVANE_HNSW_TEXT");
  std::FILE* f = std::fopen(path ? path : "build-bench/text_vectors.bin", "rb");
  if (!f) return std::nullopt;
  uint32_t head[2] = {0, 0};
  DataSet d{"text (LSA of docstrings)", {}, {}};
  if (std::fread(head, 4, 2, f) == 2 && head[1] == kDim && head[0] > kQueries) {
    const size_t total = head[0];
    n = std::min(n, total - kQueries);
    std::vector<float> row(kDim);
    for (size_t i = 0; i < total; ++i) {
      if (std::fread(row.data(), 4, kDim, f) != kDim) break;
      if (i < n) d.base.push_back(row);
      else if (i >= total - kQueries) d.queries.push_back(row);
    }
  }
  std::fclose(f);
  if (d.queries.size() != kQueries) return std::nullopt;
  return d;
}

void compare_graphs(const DataSet& data) {
  const size_t n = data.base.size();
  const auto& all = data.base;
  const auto& queries = data.queries;
  std::printf("\nHNSW: %zu %s %zu-d vectors, %zu queries, M %zu, ef_construction %zu, cosine\n", n, data.name.c_str(),
              kDim, kQueries, kM, kEfConstruction);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 0x9E3779B97F4A7C15ULL * (i + 1);

  Truth truth;
  truth.ids.resize(kQueries);
  for (size_t i = 0; i < n; ++i) truth.row[ids[i]] = i;
  for (size_t q = 0; q < kQueries; ++q) {
    std::vector<std::pair<float, uint64_t>> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = {morvane::vector::cosine_distance(queries[q], all[i]), ids[i]};
    std::partial_sort(d.begin(), d.begin() + kK, d.end());
    for (size_t i = 0; i < kK; ++i) truth.ids[q].push_back(d[i].second);
    truth.kth.push_back(d[kK - 1].first);
  }

  Side ours, peer;
  VectorMap src;
  HnswGraph g(kM);
  {
    size_t heap0 = heap_bytes();
    src.reserve(n);
    for (size_t i = 0; i < n; ++i) src.put(ids[i], all[i]);
    const size_t source_bytes = heap_bytes() - heap0;
    heap0 = heap_bytes();
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) g.insert_node(ids[i], src, kEfConstruction);
    ours.build_s = seconds_since(t0);
    // Everything the build allocated (links, slots, the graph's own copies of
    // the vectors); the source's vectors were there before.
    ours.mem_bytes = heap_bytes() - heap0;
    const std::string json = g.to_json();
    uint64_t answers = 1469598103934665603ULL;
    for (const auto& q : queries) {
      const auto r = g.search(q, src, kK, 50);
      answers = fnv(r.data(), r.size() * sizeof(uint64_t), answers);
    }
    std::printf("  morvane  build %.2f s CPU; %.1f MiB allocated (%.0f B per vector), graph's own count %.1f MiB, "
                "the map source's vectors %.0f B per vector; graph digest %016llx, answers at ef 50 %016llx\n",
                ours.build_s, ours.mem_bytes / 1048576.0, double(ours.mem_bytes) / n, g.memory_bytes() / 1048576.0,
                double(source_bytes) / n,
                (unsigned long long)fnv(json.data(), json.size()), (unsigned long long)answers);
  }
  std::vector<Vec> nq(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) nq[q] = normalised(queries[q]);
  hnswlib::InnerProductSpace space(kDim);
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  {
    const size_t heap0 = heap_bytes();
    auto t0 = Clock::now();
    index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, kM, kEfConstruction, 100);
    Vec tmp;
    for (size_t i = 0; i < n; ++i) {
      tmp = normalised(all[i]);
      index->addPoint(tmp.data(), ids[i]);
    }
    peer.build_s = seconds_since(t0);
    peer.mem_bytes = heap_bytes() - heap0;
    std::printf("  hnswlib  build %.2f s CPU; index with its vector copies %.1f MiB allocated (%.0f B per vector)\n",
                peer.build_s, peer.mem_bytes / 1048576.0, double(peer.mem_bytes) / n);
  }
  std::vector<Swept> sides;
  sides.push_back(Swept{"morvane",
                        [&](const Vec& q, size_t ef, std::vector<uint64_t>& out) { out = g.search(q, src, kK, ef); },
                        &queries, &ours, {}});
  sides.push_back(Swept{"hnswlib",
                        [&](const Vec& q, size_t ef, std::vector<uint64_t>& out) {
                          index->setEf(ef);
                          auto pq = index->searchKnn(q.data(), kK);
                          out.clear();
                          while (!pq.empty()) {
                            out.push_back(pq.top().second);
                            pq.pop();
                          }
                        },
                        &nq, &peer, {}});
  sweep(sides, queries, all, truth);
  std::printf("\nSummary (%s): build %.2f s vs %.2f s (%.2fx, goal <= 1.3x); memory %.0f vs %.0f B per vector "
              "(%.2fx, goal <= 1.2x)\n",
              data.name.c_str(), ours.build_s, peer.build_s, ours.build_s / peer.build_s, double(ours.mem_bytes) / n,
              double(peer.mem_bytes) / n, double(ours.mem_bytes) / double(peer.mem_bytes));
  // Each side at its own ef for the recall, re-timed in alternated rounds.
  for (int t = 0; t < 2; ++t) {
    const Level &a = ours.at[t], &b = peer.at[t];
    if (a.ef == 0 || b.ef == 0) {
      std::printf("  recall >= %.2f not reached by %s\n", kTargets[t], a.ef == 0 ? "morvane" : "hnswlib");
      continue;
    }
    std::vector<double> ratios;
    for (int round = 0; round < 5; ++round) {
      double took[2];
      for (int k = 0; k < 2; ++k) {
        const int i = (k + round) % 2;
        const size_t ef = i == 0 ? a.ef : b.ef;
        const double t0 = Clock::now();
        for (size_t q = 0; q < queries.size(); ++q) sides[i].search((*sides[i].queries)[q], ef, sides[i].got[q]);
        took[i] = seconds_since(t0);
      }
      ratios.push_back(took[1] / took[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  QPS at recall >= %.2f: ef %zu vs ef %zu, ratio %.2fx [%.2f-%.2f] (goal >= 1x)\n", kTargets[t],
                a.ef, b.ef, ratios[2], ratios.front(), ratios.back());
  }
}

}  // namespace

// The engine's write path: each vector is stored, then inserted, so the
// source changes before every insert (MORVANE_HNSW_INCREMENTAL=n vectors).
void incremental(size_t n) {
  const DataSet data = clustered_set(n);
  VectorMap src;
  src.reserve(n);
  HnswGraph g(kM);
  const double t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = 0x9E3779B97F4A7C15ULL * (i + 1);
    src.put(id, data.base[i]);
    g.insert_node(id, src, kEfConstruction);
  }
  const std::string json = g.to_json();
  std::printf("\nIncremental: %zu clustered vectors stored and inserted one by one: %.2f s CPU; graph digest %016llx\n",
              n, seconds_since(t0), (unsigned long long)fnv(json.data(), json.size()));
}

// ---- Churn ------------------------------------------------------------------------

// Builds a graph over n clustered vectors, then changes 30% of them (a
// removal and an insert of a new vector: the engine's UPDATE) and deletes
// 10%, in one shuffled sequence; hnswlib does the same with its update path
// (addPoint on a known label) and markDelete. Then recall@10 against the
// exact answer over what is left, and queries per second at fixed ef. Each
// round builds and churns both sides again, the side that goes first
// alternating; medians and ranges over the rounds (MORVANE_HNSW_CHURN=n,
// MORVANE_HNSW_ROUNDS=r, default 3).
void churn(size_t n, int rounds) {
  const size_t n_upd = n * 3 / 10, n_del = n / 10;
  const auto all = clustered(n + n_upd + kQueries, kDim, 100, 42);
  const std::vector<Vec> queries(all.end() - kQueries, all.end());
  std::vector<Vec> nq;
  for (const auto& q : queries) nq.push_back(normalised(q));
  auto id_of = [](size_t i) { return 0x9E3779B97F4A7C15ULL * (i + 1); };
  // Ops: (row, new row) for a change, (row, SIZE_MAX) for a delete.
  std::vector<size_t> perm(n);
  for (size_t i = 0; i < n; ++i) perm[i] = i;
  std::mt19937 rng(7);
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<std::pair<size_t, size_t>> ops;
  for (size_t j = 0; j < n_upd; ++j) ops.push_back({perm[j], n + j});
  for (size_t j = 0; j < n_del; ++j) ops.push_back({perm[n_upd + j], SIZE_MAX});
  std::shuffle(ops.begin(), ops.end(), rng);
  std::vector<size_t> now(n);  // row -> row of its final vector, SIZE_MAX when deleted
  for (size_t i = 0; i < n; ++i) now[i] = i;
  for (const auto& [row, to] : ops) now[row] = to;

  Truth truth;
  truth.ids.resize(kQueries);
  std::vector<Vec> live_vecs;
  for (size_t i = 0; i < n; ++i) {
    if (now[i] == SIZE_MAX) continue;
    truth.row[id_of(i)] = live_vecs.size();
    live_vecs.push_back(all[now[i]]);
  }
  for (size_t q = 0; q < kQueries; ++q) {
    std::vector<std::pair<float, uint64_t>> d;
    for (size_t i = 0; i < n; ++i)
      if (now[i] != SIZE_MAX) d.push_back({morvane::vector::cosine_distance(queries[q], all[now[i]]), id_of(i)});
    std::partial_sort(d.begin(), d.begin() + kK, d.end());
    for (size_t i = 0; i < kK; ++i) truth.ids[q].push_back(d[i].second);
    truth.kth.push_back(d[kK - 1].first);
  }
  auto recall = [&](const std::vector<std::vector<uint64_t>>& got) {
    Swept s{"", {}, nullptr, nullptr, got};
    return recall_of(s, queries, live_vecs, truth);
  };
  constexpr size_t kEfs[] = {40, 100};
  std::printf("\nChurn: %zu clustered %zu-d vectors, M %zu, ef_construction %zu; %zu changed (remove + insert), "
              "%zu deleted, shuffled; %zu queries, recall@10 over the %zu left\n",
              n, kDim, kM, kEfConstruction, n_upd, n_del, kQueries, live_vecs.size());

  // A graph built afresh over what is left: what churn should come close to.
  {
    VectorMap fsrc;
    HnswGraph fg(kM);
    for (size_t i = 0; i < n; ++i)
      if (now[i] != SIZE_MAX) fsrc.put(id_of(i), all[now[i]]);
    for (size_t i = 0; i < n; ++i)
      if (now[i] != SIZE_MAX) fg.insert_node(id_of(i), fsrc, kEfConstruction);
    for (size_t ef : kEfs) {
      std::vector<std::vector<uint64_t>> got(kQueries);
      for (size_t q = 0; q < kQueries; ++q) got[q] = fg.search(queries[q], fsrc, kK, ef);
      std::printf("  fresh build of what is left: ef %zu recall@10 %.4f\n", ef, recall(got));
    }
  }

  struct Round {
    double rm_us = 0, ins_us = 0, ours_churn_s = 0, peer_upd_us = 0, peer_del_us = 0, peer_churn_s = 0;
    double recall[2][2] = {}, qps_ratio[2] = {};
  };
  std::vector<Round> out;
  for (int r = 0; r < rounds; ++r) {
    Round rd;
    VectorMap src;
    HnswGraph g(kM);
    hnswlib::InnerProductSpace space(kDim);
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
    for (int k = 0; k < 2; ++k) {
      if ((k + r) % 2 == 0) {
        for (size_t i = 0; i < n; ++i) src.put(id_of(i), all[i]);
        for (size_t i = 0; i < n; ++i) g.insert_node(id_of(i), src, kEfConstruction);
        double rm = 0, ins = 0;
        size_t rm_n = 0, ins_n = 0;
        for (const auto& [row, to] : ops) {
          const uint64_t id = id_of(row);
          double t0 = Clock::now();
          // The engine's order: the store changes first, then the graph.
          if (to == SIZE_MAX) src.erase(id);
          g.remove(id, src);
          rm += seconds_since(t0);
          ++rm_n;
          if (to == SIZE_MAX) continue;
          src.put(id, all[to]);
          t0 = Clock::now();
          g.insert_node(id, src, kEfConstruction);
          ins += seconds_since(t0);
          ++ins_n;
        }
        rd.rm_us = rm / rm_n * 1e6;
        rd.ins_us = ins / ins_n * 1e6;
        rd.ours_churn_s = rm + ins;
      } else {
        index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, kM, kEfConstruction, 100);
        Vec tmp;
        for (size_t i = 0; i < n; ++i) {
          tmp = normalised(all[i]);
          index->addPoint(tmp.data(), id_of(i));
        }
        double upd = 0, del = 0;
        size_t upd_n = 0, del_n = 0;
        for (const auto& [row, to] : ops) {
          const uint64_t id = id_of(row);
          if (to == SIZE_MAX) {
            const double t0 = Clock::now();
            index->markDelete(id);
            del += seconds_since(t0);
            ++del_n;
            continue;
          }
          tmp = normalised(all[to]);
          const double t0 = Clock::now();
          index->addPoint(tmp.data(), id);  // a known label: hnswlib's update
          upd += seconds_since(t0);
          ++upd_n;
        }
        rd.peer_upd_us = upd / upd_n * 1e6;
        rd.peer_del_us = del / del_n * 1e6;
        rd.peer_churn_s = upd + del;
      }
    }
    auto ours_search = [&](size_t q, size_t ef, std::vector<uint64_t>& o) { o = g.search(queries[q], src, kK, ef); };
    auto peer_search = [&](size_t q, size_t ef, std::vector<uint64_t>& o) {
      index->setEf(ef);
      auto pq = index->searchKnn(nq[q].data(), kK);
      o.clear();
      while (!pq.empty()) {
        o.push_back(pq.top().second);
        pq.pop();
      }
    };
    for (size_t e = 0; e < 2; ++e) {
      std::vector<std::vector<uint64_t>> got[2];
      double took[2] = {1e30, 1e30};
      for (int pass = 0; pass < 3; ++pass) {
        for (int k = 0; k < 2; ++k) {
          const int side = (k + pass + r) % 2;
          got[side].assign(kQueries, {});
          const double t0 = Clock::now();
          for (size_t q = 0; q < kQueries; ++q) {
            if (side == 0) ours_search(q, kEfs[e], got[side][q]);
            else peer_search(q, kEfs[e], got[side][q]);
          }
          took[side] = std::min(took[side], seconds_since(t0));
        }
      }
      rd.recall[0][e] = recall(got[0]);
      rd.recall[1][e] = recall(got[1]);
      rd.qps_ratio[e] = took[1] / took[0];
    }
    std::printf("  round %d: remove %.1f us, insert %.1f us per op (churn %.2f s CPU) | hnswlib update %.1f us, "
                "markDelete %.2f us (churn %.2f s CPU) | recall@10 ef %zu %.4f vs %.4f, ef %zu %.4f vs %.4f | "
                "QPS ratio %.2fx, %.2fx\n",
                r, rd.rm_us, rd.ins_us, rd.ours_churn_s, rd.peer_upd_us, rd.peer_del_us, rd.peer_churn_s, kEfs[0],
                rd.recall[0][0], rd.recall[1][0], kEfs[1], rd.recall[0][1], rd.recall[1][1], rd.qps_ratio[0],
                rd.qps_ratio[1]);
    out.push_back(rd);
  }
  auto med = [&](auto field) {
    std::vector<double> v;
    for (const auto& rd : out) v.push_back(field(rd));
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g [%.3g-%.3g]", v[v.size() / 2], v.front(), v.back());
    return std::string(buf);
  };
  std::printf("\nSummary (churn, median [range] of %d rounds):\n", rounds);
  std::printf("  morvane remove %s us, insert of the new vector %s us per op; churn %s s CPU\n",
              med([](const Round& x) { return x.rm_us; }).c_str(), med([](const Round& x) { return x.ins_us; }).c_str(),
              med([](const Round& x) { return x.ours_churn_s; }).c_str());
  std::printf("  hnswlib update %s us, markDelete %s us per op; churn %s s CPU; churn time ratio (hnswlib / morvane) %s\n",
              med([](const Round& x) { return x.peer_upd_us; }).c_str(),
              med([](const Round& x) { return x.peer_del_us; }).c_str(),
              med([](const Round& x) { return x.peer_churn_s; }).c_str(),
              med([](const Round& x) { return x.peer_churn_s / x.ours_churn_s; }).c_str());
  for (size_t e = 0; e < 2; ++e)
    std::printf("  ef %zu: recall@10 morvane %s, hnswlib %s; QPS ratio (morvane / hnswlib) %s\n", kEfs[e],
                med([&](const Round& x) { return x.recall[0][e]; }).c_str(),
                med([&](const Round& x) { return x.recall[1][e]; }).c_str(),
                med([&](const Round& x) { return x.qps_ratio[e]; }).c_str());
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  size_t n = 100000;
  if (const char* e = std::getenv("MORVANE_BENCH_N")) n = std::strtoull(e, nullptr, 10);
  if (const char* e = std::getenv("MORVANE_HNSW_CHURN")) {
    const char* r = std::getenv("MORVANE_HNSW_ROUNDS");
    churn(std::strtoull(e, nullptr, 10), r ? std::atoi(r) : 3);
    return 0;
  }
  if (const char* e = std::getenv("MORVANE_HNSW_INCREMENTAL")) {
    incremental(std::strtoull(e, nullptr, 10));
    return 0;
  }
  const char* sets = std::getenv("MORVANE_HNSW_SETS");  // "clustered", "text" or both (the default)
  const std::string which = sets ? sets : "clustered,text";
  if (which.find("clustered") != std::string::npos) compare_graphs(clustered_set(n));
  if (which.find("text") != std::string::npos) {
    if (auto t = text_set(n)) compare_graphs(*t);
    else std::printf("\nNo text vectors: run .venv/bin/python bench/make_text_vectors.py (or set MORVANE_HNSW_TEXT)\n");
  }
  return 0;
}

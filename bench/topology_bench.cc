// Topology segment files on a power-law graph of 1M nodes and 5M edges:
// - RawRead: the nine files read whole with plain open/read (the peer);
// - ViewDecode: the bounded view over those bytes decoding every node record,
//   slug and forward block (what loading costs beyond the read);
// - EngineLoad: core::load_topology_files, i.e. read, decode and fill the
//   node map, memberships and edge store;
// - Build: encoding the nine files from the node and edge lists.
// Counters report the bytes of the delta + stream-VByte part per adjacency
// entry and the total bytes per edge.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <variant>

#include "common/file.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/topology_load.h"
#include "engine/database.h"
#include "../tests/cpp/test_parts.h"
#include "storage/topology/topology.h"

namespace {

using namespace morvane;
namespace topo = morvane::storage::topology;

constexpr size_t kNodes = 1'000'000;
constexpr size_t kEdges = 5'000'000;

struct Fixture {
  std::vector<topo::TopoNode> nodes;
  std::vector<topo::TopoEdge> edges;
  topo::TopologyBlob blob;
  topo::TopologyBlob blob_degree_order;  // nodes by descending degree
  std::string dir;  // the topology files, removed at exit (some 200 MB)
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// For comparison: nodes by descending degree, ties by id, which gives the
// hubs most entries name the smallest node indexes. The engine writes nodes
// in id order.
void order_by_degree(std::vector<topo::TopoNode>& nodes, std::span<const topo::TopoEdge> edges) {
  absl::flat_hash_map<uint64_t, uint64_t> degree;
  degree.reserve(nodes.size());
  for (const topo::TopoNode& node : nodes) degree.try_emplace(node.hash, 0);
  for (const topo::TopoEdge& e : edges) {
    auto f = degree.find(e.from);
    auto t = degree.find(e.to);
    if (f == degree.end() || t == degree.end()) continue;
    ++f->second;
    ++t->second;
  }
  std::vector<std::pair<uint64_t, uint64_t>> keys(nodes.size());  // (degree, position)
  for (size_t i = 0; i < nodes.size(); ++i) keys[i] = {degree[nodes[i].hash], i};
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return nodes[a.second].hash < nodes[b.second].hash;
  });
  std::vector<topo::TopoNode> ordered;
  ordered.reserve(nodes.size());
  for (const auto& [deg, i] : keys) ordered.push_back(std::move(nodes[i]));
  nodes = std::move(ordered);
}

// Ranks drawn from a Zipf-like law (P(rank r) ~ 1/r), mapped to nodes through a
// random permutation: popularity has nothing to do with node order, as with
// hashed node ids.
const Fixture& fixture() {
  static const std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    std::mt19937_64 rng(7);
    const char* colls[] = {"people", "places", "posts", "tags"};
    fx->nodes.reserve(kNodes);
    for (size_t i = 0; i < kNodes; ++i) {
      topo::TopoNode n;
      n.collection = colls[i % 4];
      n.slug = n.collection + "/n" + std::to_string(i);
      n.hash = seahash(n.slug);
      n.payload_offset = i * 120;
      n.payload_len = 120;
      if (i % 10 == 0) n.spatial = geo::SpatialMeta{1, 2, 1, 2, 1, 2};
      fx->nodes.push_back(std::move(n));
    }
    std::sort(fx->nodes.begin(), fx->nodes.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    std::vector<uint32_t> perm(kNodes);
    for (size_t i = 0; i < kNodes; ++i) perm[i] = static_cast<uint32_t>(i);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> u(0, 1);
    const double log_n = std::log(static_cast<double>(kNodes));
    auto pick = [&] {
      size_t rank = static_cast<size_t>(std::exp(u(rng) * log_n)) - 1;
      return fx->nodes[perm[std::min(rank, kNodes - 1)]].hash;
    };
    const char* types[] = {"knows", "likes", "follows", "tagged", "located_in", "wrote", "replied", "mentions"};
    fx->edges.reserve(kEdges);
    for (size_t e = 0; e < kEdges; ++e) {
      topo::TopoEdge edge;
      edge.from = pick();
      edge.to = pick();
      edge.edge_type = types[rng() % 8];
      if (e % 10 == 0) edge.meta = R"({"since":2019,"weight":0.5})";
      fx->edges.push_back(std::move(edge));
    }
    fx->blob = topo::build(fx->nodes, fx->edges);
    std::vector<topo::TopoNode> by_degree = fx->nodes;
    order_by_degree(by_degree, fx->edges);
    fx->blob_degree_order = topo::build(by_degree, fx->edges);
    char tmpl[] = "/tmp/morvane-topobench-XXXXXX";
    fx->dir = mkdtemp(tmpl);
    for (size_t i = 0; i < topo::kFileNames.size(); ++i) {
      write_atomic(fx->dir, topo::kFileNames[i], fx->blob.*topo::kFileMembers[i]);
    }
    return fx;
  }();
  return *f;
}

std::string plain_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  struct stat st;
  if (::fstat(fd, &st) != 0) std::abort();
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r <= 0) std::abort();
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

size_t total_bytes(const topo::TopologyBlob& b) {
  size_t total = 0;
  for (auto m : topo::kFileMembers) total += (b.*m).size();
  return total;
}

void BM_RawRead(benchmark::State& state) {
  const Fixture& fx = fixture();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const char* name : topo::kFileNames) bytes += plain_read(join_path(fx.dir, name)).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(fx.blob)));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewDecode(benchmark::State& state) {
  const Fixture& fx = fixture();
  const auto& b = fx.blob;
  for (auto _ : state) {
    auto made = topo::TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
    const auto& view = std::get<topo::TopologyView>(made);
    std::vector<topo::EdgeRec> block;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < view.node_count; ++i) {
      sum += view.node_record(i)->payload_offset;
      sum += topo::slug_in(view.slugs, view.node_count, i)->size();
      view.decode_block(view.adj_fwd, i, block);
      for (const auto& e : block) sum += e.neighbour + e.type_idx;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ViewDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineLoad(benchmark::State& state) {
  const Fixture& fx = fixture();
  for (auto _ : state) {
    auto db = CoreDB::create(engine::hooks());
    core::load_topology_files(*db, fx.dir);
    benchmark::DoNotOptimize(parts_of(*db).nodes.size());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Build(benchmark::State& state) {
  const Fixture& fx = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(topo::build(fx.nodes, fx.edges).adj_fwd.size());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Sizes: bytes of count + control + data per entry (the delta + stream-VByte
// part), with and without the LEB128 counts, and bytes per edge.
void BM_Sizes(benchmark::State& state) {
  const Fixture& fx = fixture();
  const auto& b = state.range(0) ? fx.blob_degree_order : fx.blob;
  auto view = std::get<topo::TopologyView>(
      topo::TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict));
  double svb = 0, svb_with_count = 0, entries = 0;
  for (const std::string* adj : {&b.adj_fwd, &b.adj_rev}) {
    for (uint64_t i = 0; i < view.node_count; ++i) {
      const uint64_t start = topo::load_u64(*adj, 32 + 8 * i);
      const uint64_t end = topo::load_u64(*adj, 40 + 8 * i);
      std::vector<topo::EdgeRec> recs;
      view.decode_block(*adj, i, recs);
      const double k = static_cast<double>(recs.size());
      const double part = static_cast<double>(end - start) - 8 * k;  // minus type and meta arrays
      svb_with_count += part;
      size_t leb = 1;
      for (uint64_t v = recs.size(); v >= 0x80; v >>= 7) ++leb;
      svb += part - static_cast<double>(leb);
      entries += k;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(entries);
  state.counters["svb_bytes_per_entry"] = svb / entries;
  state.counters["svb_plus_count_bytes_per_entry"] = svb_with_count / entries;
  state.counters["adj_bytes_per_edge"] = static_cast<double>(b.adj_fwd.size() + b.adj_rev.size()) / kEdges;
  state.counters["total_bytes_per_edge"] = static_cast<double>(total_bytes(b)) / kEdges;
  state.counters["total_MB"] = static_cast<double>(total_bytes(b)) / 1e6;
}
// Argument 0: nodes in id order, as the engine writes them; 1: degree order.
BENCHMARK(BM_Sizes)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

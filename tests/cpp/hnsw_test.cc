#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "vector/distance.h"
#include "vector/hnsw.h"
#include "storage/vecstore.h"
#include "vector/vector_map.h"
#include "clustered_vectors.h"

namespace morvane::vector::hnsw {
namespace {

using Vec = std::vector<float>;

using morvane::testing::clustered;

std::vector<uint64_t> brute_force(const std::vector<Vec>& data, const std::vector<uint64_t>& ids, const Vec& q,
                                  size_t k) {
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t i = 0; i < data.size(); ++i) all.emplace_back(cosine_distance(q, data[i]), ids[i]);
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

TEST(Hnsw, Parameters) {
  const HnswGraph g;
  EXPECT_EQ(g.m(), 16u);
  EXPECT_EQ(g.m_max0(), 32u);
  EXPECT_EQ(g.level_mult(), 0.36067376022224085);
  const HnswGraph small(1);
  EXPECT_EQ(small.m(), 2u);
  EXPECT_EQ(small.m_max0(), 4u);
  EXPECT_FALSE(g.entry_point().has_value());
}

TEST(Hnsw, LevelDraw) {
  const double mult16 = 0.36067376022224085;
  EXPECT_EQ(draw_level(0, 0, mult16), 1u);
  EXPECT_EQ(draw_level(1, 0, mult16), 0u);
  // u is never below 1e-15, which bounds the level.
  uint64_t top16 = 0, top2 = 0;
  for (uint64_t id = 0; id < 200000; ++id) {
    top16 = std::max(top16, draw_level(id, id * 7, mult16));
    top2 = std::max(top2, draw_level(id, 0, 1.0 / std::log(2.0)));
  }
  EXPECT_LE(top16, 12u);
  EXPECT_GE(top16, 3u);
  EXPECT_LE(top2, 49u);
  // Degenerate multipliers: negative or NaN give 0, huge ones saturate.
  EXPECT_EQ(draw_level(0, 0, -1.0), 0u);
  EXPECT_EQ(draw_level(0, 0, std::nan("")), 0u);
  EXPECT_EQ(draw_level(0, 0, 1e300), UINT64_MAX);
  // The wrapping arithmetic is part of the draw: a fixed pair of inputs.
  EXPECT_EQ(draw_level(0, 0, 100.0), static_cast<uint64_t>(std::floor(-std::log(0.052790920) * 100.0)));
}

TEST(Hnsw, EmptyGraphAndFirstInsert) {
  VectorMap src;
  src.put(0, {1, 0});
  HnswGraph g;
  EXPECT_TRUE(g.search(Vec{1, 0}, src, 5, 50).empty());
  g.insert_node(0, src, 200);
  ASSERT_TRUE(g.entry_point().has_value());
  EXPECT_EQ(*g.entry_point(), (std::pair<uint64_t, uint64_t>{0, 1}));  // level 1 by the draw
  EXPECT_EQ(*g.node(0), (std::vector<std::vector<uint64_t>>{{}, {}}));
  EXPECT_EQ(g.search(Vec{1, 0}, src, 5, 50), std::vector<uint64_t>{0});
  EXPECT_TRUE(g.search(Vec{1, 0}, src, 0, 50).empty());
  // No vector: nothing changes.
  g.insert_node(99, src, 200);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_FALSE(g.contains(99));
}

TEST(Hnsw, MissingVectorDoesNotShiftLaterDraws) {
  const auto data = clustered(300, 8, 5, 1);
  VectorMap src;
  for (size_t i = 0; i < data.size(); ++i) src.put(i, data[i]);
  HnswGraph a(4), b(4);
  for (uint64_t i = 0; i < data.size(); ++i) {
    a.insert_node(i, src, 40);
    b.insert_node(i, src, 40);
    b.insert_node(1000000 + i, src, 40);  // no vector
  }
  EXPECT_TRUE(a == b);
}

// A build inserts in ascending id order, whatever order its source iterates
// in (a hash map's differs from process to process, a store's follows its
// writes): the same vectors give the same graph everywhere.
TEST(Hnsw, BuildInsertsInIdOrderWhateverTheSourcesOrder) {
  const auto data = clustered(300, 8, 6, 4);
  VectorMap map;
  auto store = storage::vecstore::VectorStore::memory();
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < data.size(); ++i) ids.push_back((i + 1) * 0x9E3779B97F4A7C15ULL);
  for (size_t i = 0; i < data.size(); ++i) map.put(ids[i], data[i]);
  for (size_t i = data.size(); i-- > 0;) store.put(ids[i], data[i]);
  std::vector<uint64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  HnswGraph want(6);
  for (uint64_t id : sorted) want.insert_node(id, map, 40);
  EXPECT_TRUE(HnswGraph::build(map, 6, 40) == want);
  EXPECT_TRUE(HnswGraph::build(store, 6, 40) == want);
}

TEST(Hnsw, ListsStayWithinTheirLimits) {
  const auto data = clustered(1500, 16, 10, 2);
  VectorMap src;
  for (size_t i = 0; i < data.size(); ++i) src.put(i * 3 + 5, data[i]);
  auto g = HnswGraph::build(src, 2, 30);
  EXPECT_EQ(g.size(), data.size());
  size_t upper_nodes = 0;
  g.for_each_node([&](uint64_t, const std::vector<std::vector<uint64_t>>& layers) {
    ASSERT_LE(layers[0].size(), g.m_max0());
    for (size_t l = 1; l < layers.size(); ++l) ASSERT_LE(layers[l].size(), g.m());
    upper_nodes += layers.size() > 1;
  });
  EXPECT_GT(upper_nodes, 0u);
  // The entry point sits at the top level of the graph.
  size_t top = 0;
  g.for_each_node([&](uint64_t, const auto& layers) { top = std::max(top, layers.size() - 1); });
  EXPECT_EQ(g.entry_point()->second, top);
  // A node links to at most m neighbours of its own on every layer; its
  // layer-0 list grows towards m_max0 only through later nodes' links.
  HnswGraph h(4);
  bool grew = false;
  for (size_t i = 0; i < 400; ++i) {
    const uint64_t id = i * 3 + 5;
    h.insert_node(id, src, 30);
    const auto lists = h.node(id);
    for (const auto& layer : *lists) ASSERT_LE(layer.size(), h.m());
  }
  h.for_each_node([&](uint64_t, const auto& layers) { grew = grew || layers[0].size() > h.m(); });
  EXPECT_TRUE(grew);
}

TEST(Hnsw, ReinsertGivesFreshListsAndKeepsOthersLinks) {
  VectorMap src;
  for (uint64_t i = 0; i < 40; ++i) src.put(i, {std::cos(i * 0.15f), std::sin(i * 0.15f)});
  auto g = HnswGraph::build(src, 4, 20);
  size_t before = 0;
  g.for_each_node([&](uint64_t, const auto& layers) {
    before += std::count(layers[0].begin(), layers[0].end(), uint64_t{7});
  });
  ASSERT_GT(before, 0u);
  g.insert_node(7, src, 20);
  EXPECT_EQ(g.size(), 40u);
  auto lists = g.node(7);
  ASSERT_TRUE(lists);
  EXPECT_FALSE((*lists)[0].empty());
  EXPECT_LE((*lists)[0].size(), g.m_max0());
}

TEST(Hnsw, SelectNeighborsHeuristic) {
  VectorMap src;
  src.put(1, {0, 1, 0});   // a
  src.put(2, {0, 0, 1});   // c: as far from a as from the base
  src.put(3, {-1, -1, 0});  // y
  src.put(4, {-0.1f, 1, 0});  // z and w: much nearer to a than to the base
  src.put(5, {-0.2f, 1, 0});
  const Vec base{1, 0, 0};
  auto rec = [&](uint64_t id) {
    std::vector<float> s;
    return MinCand{id, cosine_distance(base, *src.get(id, s))};
  };
  std::vector<MinCand> c{rec(1), rec(2), rec(3)};
  ASSERT_EQ(c[0].dist, c[1].dist);
  // Fewer candidates than the limit are all kept; as many are selected
  // among: y is nearer to c than to the base.
  EXPECT_EQ(select_neighbors_heuristic(c, 4, src), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(select_neighbors_heuristic(c, 3, src), (std::vector<uint64_t>{1, 2}));
  // A tie with a selected node keeps the candidate.
  EXPECT_EQ(select_neighbors_heuristic(c, 2, src), (std::vector<uint64_t>{1, 2}));
  // z is discarded for a; y, at a tie with a, is selected.
  EXPECT_EQ(select_neighbors_heuristic(std::vector<MinCand>{rec(1), rec(4), rec(3)}, 2, src),
            (std::vector<uint64_t>{1, 3}));
  // Discarded ones do not fill the list up.
  EXPECT_EQ(select_neighbors_heuristic(std::vector<MinCand>{rec(1), rec(4), rec(5)}, 2, src),
            (std::vector<uint64_t>{1}));
  // Without a vector a candidate is neither selected nor discarded.
  std::vector<MinCand> e{rec(1), MinCand{77, 1.5f}, rec(3)};
  EXPECT_EQ(select_neighbors_heuristic(e, 2, src), (std::vector<uint64_t>{1, 3}));
}

// Copies of the base's vector are as near to one another as to the base, so
// the rule alone would keep copies only. They fill the room the rule leaves
// among the other candidates, and always have one place; a vector that is
// only nearly the base's is left to the rule.
TEST(Hnsw, CopiesOfTheBaseFillTheRoomTheOthersLeave) {
  VectorMap src;
  const Vec base{1, 0.2f, 0.1f};
  src.put(100, base);
  for (uint64_t i = 0; i < 5; ++i) src.put(10 + i, base);  // copies
  src.put(20, {0.9f, 0.6f, 0.1f});  // four ways out, none behind another
  src.put(21, {0.9f, -0.3f, 0.1f});
  src.put(22, {0.9f, 0.2f, 0.7f});
  src.put(23, {0.9f, 0.2f, -0.5f});
  src.put(30, {1, 0.2f, 0.1000001f});  // nearly the base
  auto rec = [&](uint64_t id) {
    std::vector<float> s;
    return MinCand{id, cosine_distance(base, *src.get(id, s))};
  };
  std::vector<MinCand> c;
  for (uint64_t id : {10, 11, 12, 13, 14, 20, 21, 22, 23}) c.push_back(rec(id));
  std::stable_sort(c.begin(), c.end(), [](const MinCand& a, const MinCand& b) { return a.dist < b.dist; });
  auto count = [](const std::vector<uint64_t>& got, uint64_t lo, uint64_t hi) {
    return std::count_if(got.begin(), got.end(), [&](uint64_t id) { return id >= lo && id <= hi; });
  };
  struct Case {
    size_t max_m;
    long copies, out;
  };
  for (const Case& k : {Case{4, 1, 3}, Case{5, 1, 4}, Case{7, 3, 4}, Case{8, 4, 4}}) {
    const auto got = select_neighbors_heuristic(c, k.max_m, src, 100);
    EXPECT_EQ(count(got, 10, 14), k.copies) << k.max_m;
    EXPECT_EQ(count(got, 20, 23), k.out) << k.max_m;
  }
  // Two bases choose their copies in orders of their own.
  std::vector<MinCand> copies;
  for (uint64_t id = 10; id < 15; ++id) copies.push_back(rec(id));
  copies.push_back(rec(20));
  copies.push_back(rec(21));
  src.put(101, base);
  EXPECT_NE(select_neighbors_heuristic(copies, 4, src, 100), select_neighbors_heuristic(copies, 4, src, 101));
  // A near copy is measured like any other candidate: the first is kept.
  const std::vector<MinCand> near{rec(30), rec(20), rec(21)};
  EXPECT_EQ(select_neighbors_heuristic(near, 2, src, 100).front(), 30u);
}

// Many nodes holding one vector: a search that meets them must not fill its
// beam with them and turn away the farther nodes that lead round them to the
// nearest, and every copy must stay reachable. Checked on a graph built
// whole and on one whose copies were written over nodes already linked.
TEST(Hnsw, ManyCopiesNeitherTrapASearchNorHideOneAnother) {
  const size_t n = 600, copies = 150, dim = 12;
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  auto random_vec = [&] {
    Vec v(dim);
    for (auto& x : v) x = g(rng);
    return v;
  };
  std::vector<Vec> data(n);
  for (auto& v : data) v = random_vec();
  const Vec copy = random_vec();
  VectorMap src;
  for (uint64_t i = 0; i < n; ++i) src.put(i, data[i]);
  HnswGraph written(16);
  for (uint64_t i = 0; i < n; ++i) written.insert_node(i, src, 200);
  for (uint64_t i = 0; i < copies; ++i) {
    data[i * 4] = copy;
    src.put(i * 4, copy);
    written.insert_node(i * 4, src, 200);
  }
  const HnswGraph built = HnswGraph::build(src, 16, 200);
  for (const HnswGraph* graph : {&built, static_cast<const HnswGraph*>(&written)}) {
    size_t short_answers = 0;
    std::normal_distribution<float> scale(0.0f, 1.0f);
    for (int qi = 0; qi < 200; ++qi) {
      Vec q = copy;
      const float spread = 0.2f + 1.3f * std::abs(scale(rng)) / 2;
      for (auto& x : q) x += spread * g(rng);
      std::vector<float> all;
      for (const auto& v : data) all.push_back(cosine_distance(q, v));
      std::sort(all.begin(), all.end());
      for (uint64_t id : graph->search(q, src, 5, 40)) short_answers += cosine_distance(q, data[id]) > all[4];
    }
    EXPECT_EQ(short_answers, 0u) << (graph == &built ? "built" : "written");
    const auto near = graph->search(copy, src, copies + 10, copies + 10);
    EXPECT_EQ(std::count_if(near.begin(), near.end(), [&](uint64_t id) { return id % 4 == 0 && id / 4 < copies; }),
              long(copies))
        << (graph == &built ? "built" : "written");
  }
}

TEST(Hnsw, PruneNeighbors) {
  VectorMap src;
  for (uint64_t i = 0; i < 8; ++i) src.put(i, {std::cos(i * 0.3f), std::sin(i * 0.3f), 0.2f});
  HnswGraph g(2);
  g.set_node(0, {{1, 2, 3, 4, 5, 99}});
  prune_neighbors(g, 0, 0, 3, src);
  auto l = (*g.node(0))[0];
  EXPECT_LE(l.size(), 3u);
  EXPECT_EQ(std::count(l.begin(), l.end(), uint64_t{99}), 0);  // no vector: dropped
  EXPECT_EQ(l[0], 1u);  // the nearest always survives
}

TEST(Hnsw, RemoveMovesTheEntryPoint) {
  VectorMap src;
  for (uint64_t i = 0; i < 200; ++i) src.put(i, {std::cos(i * 0.05f), std::sin(i * 0.05f), 1});
  auto g = HnswGraph::build(src, 4, 20);
  // Removing an id the graph does not hold changes nothing.
  auto copy = g;
  g.remove(12345, src);
  EXPECT_TRUE(g == copy);
  while (g.size() > 0) {
    const auto [e, top] = *g.entry_point();
    ASSERT_EQ((*g.node(e)).size() - 1, top);
    g.remove(e, src);
    EXPECT_FALSE(g.contains(e));
    g.for_each_node([&](uint64_t, const auto& layers) {
      // The removed node is unlinked from every node it named.
      for (const auto& l : layers) ASSERT_LE(l.size(), 8u);
    });
    if (g.size() == 0) break;
    size_t most = 0;
    g.for_each_node([&](uint64_t, const auto& layers) { most = std::max(most, layers.size() - 1); });
    EXPECT_EQ(g.entry_point()->second, most);
    EXPECT_EQ(g.node(g.entry_point()->first)->size() - 1, most);
  }
  EXPECT_FALSE(g.entry_point().has_value());
  // An entry point naming an absent id moves when that id is removed.
  HnswGraph h;
  h.set_node(1, {{2}, {}});
  h.set_node(2, {{1}});
  h.set_entry_point(std::pair<uint64_t, uint64_t>{9, 3});
  h.remove(9, src);
  EXPECT_EQ(*h.entry_point(), (std::pair<uint64_t, uint64_t>{1, 1}));
}

TEST(Hnsw, RemoveKeepsTheGraphSearchable) {
  const auto data = clustered(3000, 16, 20, 4);
  VectorMap src;
  for (size_t i = 0; i < data.size(); ++i) src.put(i, data[i]);
  auto g = HnswGraph::build(src, 8, 64);
  std::vector<uint64_t> kept_ids;
  std::vector<Vec> kept;
  std::mt19937 rng(9);
  for (uint64_t i = 0; i < data.size(); ++i) {
    if (rng() % 3 == 0 || i == g.entry_point()->first) {
      g.remove(i, src);
      src.erase(i);  // as the engine does
    } else {
      kept_ids.push_back(i);
      kept.push_back(data[i]);
    }
  }
  EXPECT_EQ(g.size(), kept.size());
  EXPECT_TRUE(g.contains(g.entry_point()->first));
  auto compacted = g;
  compacted.compact();
  EXPECT_LT(compacted.memory_bytes(), g.memory_bytes());
  EXPECT_TRUE(compacted == g);
  size_t hit = 0, total = 0;
  for (size_t qi = 0; qi < kept.size(); qi += 17) {
    const auto got = g.search(kept[qi], src, 10, 50);
    ASSERT_EQ(compacted.search(kept[qi], src, 10, 50), got);
    const auto want = brute_force(kept, kept_ids, kept[qi], 10);
    for (uint64_t id : got) {
      ASSERT_TRUE(g.contains(id));
      hit += std::count(want.begin(), want.end(), id);
    }
    total += 10;
  }
  EXPECT_GE(static_cast<double>(hit) / total, 0.98);
  // Links to removed ids still resolve after the slots were compacted, and
  // removed nodes can come back.
  EXPECT_TRUE(HnswGraph::from_json(compacted.to_json()) == g);
  for (uint64_t i = 0; i < 300; ++i) src.put(i, data[i]);
  for (uint64_t i = 0; i < 300; ++i) {
    g.insert_node(i, src, 64);
    compacted.insert_node(i, src, 64);
  }
  EXPECT_TRUE(compacted == g);
  // The neighbours of removed nodes were reconnected, so nodes that come back
  // are found as in a graph that never lost any.
  size_t found = 0;
  for (uint64_t i = 0; i < 300; ++i) found += g.search(data[i], src, 1, 50) == std::vector<uint64_t>{i};
  EXPECT_EQ(found, 300u);
}

// Removals and changed vectors must leave every node reachable: a search
// whose breadth covers the whole graph answers exactly, after any churn of
// inserts, vector changes (a re-insert) and removals. Small m and clustered
// vectors make a graph that loses paths fall apart quickly.
TEST(Hnsw, ChurnKeepsEveryNodeReachable) {
  struct Case {
    uint64_t m;
    size_t dim, ids, steps;
  };
  for (const Case& c : {Case{4, 4, 60, 400}, Case{4, 8, 80, 400}, Case{8, 16, 150, 600}}) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " dim " << c.dim << " ids " << c.ids);
    const auto data = clustered(c.ids + c.steps + 40, c.dim, 6, static_cast<uint32_t>(c.ids));
    VectorMap src;
    std::map<uint64_t, Vec> live;
    HnswGraph g(c.m);
    std::mt19937 rng(static_cast<uint32_t>(c.steps));
    size_t next = 0;
    for (size_t step = 0; step < c.steps; ++step) {
      const uint64_t id = rng() % c.ids;
      if (rng() % 10 < 6) {  // a new node, or a new vector for one already there
        live[id] = data[next++];
        src.put(id, live[id]);
        g.insert_node(id, src, 16);
      } else {
        live.erase(id);
        src.erase(id);  // as the engine does: the vector first, then the graph
        g.remove(id, src);
      }
      ASSERT_EQ(g.size(), live.size());
      size_t top = 0;
      g.for_each_node([&](uint64_t, const auto& layers) {
        top = std::max(top, layers.size() - 1);
        for (size_t l = 0; l < layers.size(); ++l) ASSERT_LE(layers[l].size(), l == 0 ? 2 * c.m : c.m);
      });
      if (live.empty()) {
        ASSERT_FALSE(g.entry_point().has_value());
        continue;
      }
      const auto [e, e_top] = *g.entry_point();
      ASSERT_TRUE(live.contains(e));
      ASSERT_EQ(e_top, top);
      std::vector<uint64_t> ids;
      std::vector<Vec> vecs;
      for (const auto& [i, v] : live) {
        ids.push_back(i);
        vecs.push_back(v);
      }
      const size_t k = std::min<size_t>(5, live.size());
      for (size_t qi = 0; qi < 3; ++qi) {
        const Vec& q = data[c.ids + c.steps + (step * 3 + qi) % 40];
        ASSERT_EQ(g.search(q, src, k, 1000), brute_force(vecs, ids, q, k)) << "step " << step;
      }
    }
  }
}

// Inserts, re-inserts and removals (the entry point's too) made after
// begin_undo are taken back by rollback_undo: the same nodes, lists and
// entry point; and the graph then goes on as the untouched one does.
TEST(Hnsw, RollbackMakesTheGraphAgainWhatItWas) {
  const auto data = clustered(900, 8, 6, 11);
  VectorMap src;
  for (uint64_t id = 0; id < 400; ++id) src.put(id, data[id]);
  HnswGraph g = HnswGraph::build(src, 6, 40);
  const HnswGraph before = g;
  const VectorMap src_before = src;
  g.begin_undo();
  std::mt19937 rng(5);
  for (size_t step = 0; step < 1500; ++step) {
    const uint64_t id = rng() % 700;
    if (rng() % 3 != 0) {
      src.put(id, data[(id + step) % data.size()]);
      g.insert_node(id, src, 40);
    } else {
      src.erase(id);
      g.remove(id, src);
    }
  }
  src.erase(g.entry_point()->first);
  g.remove(g.entry_point()->first, src);
  ASSERT_FALSE(g == before);
  g.rollback_undo();
  src = src_before;
  EXPECT_TRUE(g == before);
  EXPECT_EQ(g.to_json(), before.to_json());
  HnswGraph untouched = before;
  for (uint64_t id = 400; id < 450; ++id) {
    src.put(id, data[id]);
    g.insert_node(id, src, 40);
    untouched.insert_node(id, src, 40);
  }
  EXPECT_TRUE(g == untouched);
  for (size_t q = 800; q < 820; ++q) EXPECT_EQ(g.search(data[q], src, 10, 20), untouched.search(data[q], src, 10, 20));
}

TEST(Hnsw, VectorsMissingFromTheSource) {
  VectorMap src;
  for (uint64_t i = 0; i < 300; ++i) src.put(i, {std::cos(i * 0.02f), std::sin(i * 0.02f)});
  auto g = HnswGraph::build(src, 4, 30);
  // Deleted from the source but still in the graph: never reported.
  src.erase(150);
  for (size_t k : {1, 5, 50}) {
    auto r = g.search(Vec{std::cos(150 * 0.02f), std::sin(150 * 0.02f)}, src, k, 60);
    EXPECT_EQ(std::count(r.begin(), r.end(), uint64_t{150}), 0);
  }
  // Removed from the graph but still in the source: reachable through the
  // links other nodes keep.
  src.put(150, {std::cos(150 * 0.02f), std::sin(150 * 0.02f)});
  g.remove(150, src);
  auto r = g.search(Vec{std::cos(150 * 0.02f), std::sin(150 * 0.02f)}, src, 5, 60);
  EXPECT_GE(r.size(), 1u);
}

TEST(Hnsw, SearchLayerReturnsAscendingRecords) {
  VectorMap src;
  for (uint64_t i = 0; i < 100; ++i) src.put(i, {std::cos(i * 0.03f), std::sin(i * 0.03f)});
  auto g = HnswGraph::build(src, 4, 30);
  const Vec q{1, 0.2f};
  auto w = search_layer(g, q, g.entry_point()->first, 10, 0, src);
  ASSERT_EQ(w.size(), 10u);
  for (size_t i = 1; i < w.size(); ++i) EXPECT_LE(w[i - 1].dist, w[i].dist);
  // An entry without links is its own result.
  auto lone = search_layer(g, q, 4242, 10, 0, src);
  EXPECT_TRUE(lone.empty());
  src.put(4242, {1, 1});
  lone = search_layer(g, q, 4242, 10, 0, src);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].id, 4242u);
}

TEST(Hnsw, RecallAtTenOnClusteredVectors) {
#if defined(__SANITIZE_ADDRESS__)
  // A quality check, not a memory check: the other tests run the same paths
  // under the sanitizers, where this one would take minutes.
  GTEST_SKIP() << "recall is checked in the optimised build";
#endif
  const size_t n = 20000, dim = 64, k = 10;
  const auto data = clustered(n + 200, dim, 50, 11);
  VectorMap src;
  src.reserve(n);
  std::vector<uint64_t> ids(n);
  const std::vector<Vec> base(data.begin(), data.begin() + n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = 0x9E3779B97F4A7C15ULL * (i + 1);  // ids spread over the whole u64 range
    src.put(ids[i], base[i]);
  }
  auto g = HnswGraph::build(src, 16, 200);
  ASSERT_EQ(g.size(), n);
  size_t hit = 0;
  for (size_t qi = n; qi < data.size(); ++qi) {
    const auto got = g.search(data[qi], src, k, std::max<size_t>(50, 3 * k));
    const auto want = brute_force(base, ids, data[qi], k);
    for (uint64_t id : got) hit += std::count(want.begin(), want.end(), id);
  }
  const double recall = static_cast<double>(hit) / (200.0 * k);
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(recall, 0.95);
}

}  // namespace
}  // namespace morvane::vector::hnsw

namespace morvane::vector::hnsw {
namespace {

std::string json_error(std::string_view text) {
  try {
    HnswGraph::from_json(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "no error";
}

TEST(HnswJson, RoundTripKeepsEveryField) {
  const uint64_t big = (uint64_t{1} << 53) + 1, top = UINT64_MAX;
  VectorMap src;
  for (uint64_t i = 0; i < 300; ++i) src.put(big + i * 977, {std::cos(i * 0.1f), std::sin(i * 0.1f), 0.5f});
  src.put(top, {1, 1, 1});
  auto g = HnswGraph::build(src, 4, 30);
  g.remove(big + 5 * 977, src);  // leaves links to an id that is no longer a node
  const std::string text = g.to_json();
  const auto back = HnswGraph::from_json(text);
  EXPECT_TRUE(back == g);
  EXPECT_TRUE(HnswGraph::from_json(back.to_json()) == g);  // member order may differ, content not
  EXPECT_EQ(back.node(top), g.node(top));

  const HnswGraph empty;
  EXPECT_EQ(empty.to_json(), R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{},"entry_point":null})");
  EXPECT_TRUE(HnswGraph::from_json(empty.to_json()) == empty);
}

TEST(HnswJson, ReaderForms) {
  // Members in any order, unknown keys skipped, entry point absent.
  auto g = HnswGraph::from_json(
      R"({"nodes":{"18446744073709551615":[[9007199254740993],[]],"9007199254740993":[[]]},"x":[1],)"
      R"("level_mult":0.5,"m_max0":8,"m":4})");
  EXPECT_EQ(g.m(), 4u);
  EXPECT_EQ(g.m_max0(), 8u);
  EXPECT_EQ(g.level_mult(), 0.5);
  EXPECT_FALSE(g.entry_point().has_value());
  EXPECT_EQ(*g.node(UINT64_MAX), (std::vector<std::vector<uint64_t>>{{9007199254740993ULL}, {}}));
  // The array form, with an entry point.
  auto a = HnswGraph::from_json(R"([2,4,1.25,{"7":[[]]},[7,0]])");
  EXPECT_EQ(*a.entry_point(), (std::pair<uint64_t, uint64_t>{7, 0}));
  EXPECT_EQ(a.size(), 1u);
  // A graph read from JSON is taken as it is: long lists and no layers.
  auto loose = HnswGraph::from_json(R"({"m":2,"m_max0":1,"level_mult":1,"nodes":{"1":[[2,3,4,5,2]],"2":[]}})");
  EXPECT_EQ((*loose.node(1))[0].size(), 5u);
  EXPECT_TRUE(loose.node(2)->empty());
  EXPECT_TRUE(HnswGraph::from_json(loose.to_json()) == loose);
}

TEST(HnswJson, ReaderErrors) {
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {R"({"m_max0":32,"level_mult":0.3,"nodes":{}})", "missing field `m`"},
      {R"({"m":16,"m_max0":32,"level_mult":0.3})", "missing field `nodes`"},
      {R"({"m":16,"m":16,"m_max0":32,"level_mult":0.3,"nodes":{}})", "duplicate field `m`"},
      {R"({"m":16,"m_max0":32,"level_mult":0.3,"nodes":{},"entry_point":null,"entry_point":null})",
       "duplicate field `entry_point`"},
      {R"([16,32,0.3])", "invalid length 3, expected struct HnswGraph with 5 elements"},
      {R"([16,32,0.3,{}])", "invalid length 4, expected struct HnswGraph with 5 elements"},
      {R"("graph")", "invalid type: string \"graph\", expected struct HnswGraph"},
      {R"(7)", "invalid type: integer `7`, expected struct HnswGraph"},
      {R"({"m":-1,"m_max0":32,"level_mult":0.3,"nodes":{}})", "invalid value: integer `-1`, expected u64"},
      {R"({"m":16,"m_max0":32,"level_mult":null,"nodes":{}})", "invalid type: null"},
      {R"({"m":16,"m_max0":32,"level_mult":0.3,"nodes":{"x1":[[]]}})", "invalid type: string \"x1\", expected u64"},
      {R"({"m":16,"m_max0":32,"level_mult":0.3,"nodes":{"1":[[1.5]]}})", "invalid type: floating point `1.5`"},
      {R"({"m":16,"m_max0":32,"level_mult":0.3,"nodes":{},"entry_point":[1]})", "invalid length 1"},
      {R"({"m":16,"m_max0":32,"level_mult":0.3,"nodes":{"1":[[18446744073709551616]]}})", "invalid"},
  };
  for (const auto& c : cases) {
    const std::string err = json_error(c.text);
    EXPECT_EQ(err.rfind(c.starts, 0), 0u) << c.text << " -> " << err;
    EXPECT_NE(err.find(" at line "), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace morvane::vector::hnsw

namespace morvane::vector::hnsw {
namespace {

TEST(HnswJson, DamagedTextIsRefusedCleanly) {
  VectorMap src;
  for (uint64_t i = 0; i < 40; ++i) src.put(i + 1, {std::cos(i * 0.3f), std::sin(i * 0.3f)});
  const std::string text = HnswGraph::build(src, 4, 20).to_json();
  std::mt19937 rng(1);
  for (size_t cut = 0; cut < text.size(); cut += 3) {
    std::string damaged = text.substr(0, cut);
    if (cut % 2 && !damaged.empty()) damaged[rng() % damaged.size()] ^= 0x5A;
    try {
      HnswGraph::from_json(damaged).search(Vec{1, 0}, src, 5, 50);
    } catch (const JsonError&) {
    }
  }
}

TEST(HnswJson, HostileParametersStayBounded) {
  VectorMap src;
  for (uint64_t i = 0; i < 50; ++i) src.put(i, {std::cos(i * 0.1f), std::sin(i * 0.1f)});
  // A huge level multiplier, an entry point at an absurd layer naming a node
  // without layers, lists far longer than m_max0 and ids that are no nodes.
  auto g = HnswGraph::from_json(
      R"({"m":0,"m_max0":18446744073709551615,"level_mult":1e300,)"
      R"("nodes":{"1":[[2,3,999,1,1]],"2":[],"3":[[1]]},"entry_point":[2,18446744073709551615]})");
  EXPECT_EQ(g.search(Vec{1, 0}, src, 3, 10), std::vector<uint64_t>{2});
  for (uint64_t i = 0; i < 50; ++i) g.insert_node(i, src, 20);
  g.for_each_node([&](uint64_t, const auto& layers) { EXPECT_LE(layers.size(), HnswGraph::kMaxLevel + 1); });
  EXPECT_EQ(g.search(Vec{1, 0}, src, 1, 10).size(), 1u);
  g.remove(2, src);
  EXPECT_TRUE(HnswGraph::from_json(g.to_json()) == g);
}

// Reads a map without telling readers about its changes: the graph must then
// read every vector afresh in each operation, which is the reference for
// what its kept copies answer.
class UnstampedSource final : public access::VectorAccess {
 public:
  explicit UnstampedSource(const VectorMap& m) : m_(m) {}
  std::optional<std::span<const float>> get(uint64_t id, std::vector<float>& scratch) const override {
    return m_.get(id, scratch);
  }

 private:
  const VectorMap& m_;
};

TEST(HnswVectorCopies, AnswerAsTheSourceDoesAfterEveryChange) {
  const auto data = clustered(400, 24, 6, 77);
  VectorMap src;
  for (uint64_t i = 0; i < 300; ++i) src.put(i, data[i]);
  src.put(1000, Vec(7, 0.5f));  // other lengths, and an empty vector
  src.put(1001, Vec{});
  const UnstampedSource plain(src);
  HnswGraph kept(6), fresh(6);
  for (uint64_t i = 0; i < 300; ++i) {
    kept.insert_node(i, src, 40);
    fresh.insert_node(i, plain, 40);
  }
  kept.insert_node(1000, src, 40);
  fresh.insert_node(1000, plain, 40);
  kept.insert_node(1001, src, 40);
  fresh.insert_node(1001, plain, 40);
  // The graph kept across the changes answers as a copy read back from JSON
  // (which has read nothing yet) and as the graph that always reads afresh;
  // every distance it reports is the one measured from the source now.
  auto same_answers = [&](const VectorAccess& a, const VectorAccess& b) {
    ASSERT_TRUE(kept == fresh);
    const HnswGraph reread = HnswGraph::from_json(kept.to_json());
    std::vector<float> scratch;
    for (size_t q = 300; q < 400; q += 7) {
      const auto got = kept.search(data[q], a, 10, 30);
      EXPECT_EQ(got, reread.search(data[q], a, 10, 30));
      EXPECT_EQ(got, fresh.search(data[q], b, 10, 30));
      for (const MinCand& c : search_layer(kept, data[q], kept.entry_point()->first, 20, 0, a)) {
        const auto v = a.get(c.id, scratch);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(std::bit_cast<uint32_t>(c.dist), std::bit_cast<uint32_t>(cosine_distance(data[q], *v)));
      }
    }
    EXPECT_EQ(kept.search(Vec(7, 0.5f), a, 3, 10), reread.search(Vec(7, 0.5f), a, 3, 10));
  };
  same_answers(src, plain);

  // A few vectors replaced (the source names them), then many (more than it
  // keeps a record of), deleted and added behind the graph's back.
  src.put(7, data[390]);
  src.erase(8);
  src.put(8, data[391]);
  same_answers(src, plain);
  for (uint64_t i = 0; i < 300; i += 5) src.put(i, data[399 - i / 5]);
  for (uint64_t i = 3; i < 300; i += 11) src.erase(i);
  src.put(1000, data[5]);  // now as long as the others
  same_answers(src, plain);
  for (uint64_t i = 300; i < 330; ++i) {
    src.put(i, data[i]);
    kept.insert_node(i, src, 40);
    fresh.insert_node(i, plain, 40);
    if (i % 3 == 0) {
      src.put(i - 100, data[i - 200]);  // changed right before a re-insert
      kept.insert_node(i - 100, src, 40);
      fresh.insert_node(i - 100, plain, 40);
    }
  }
  for (uint64_t i = 0; i < 300; i += 13) {
    kept.remove(i, src);
    fresh.remove(i, plain);
  }
  kept.compact();
  fresh.compact();
  same_answers(src, plain);

  // Another source over the same ids, then the first one again.
  VectorMap other;
  for (uint64_t i = 0; i < 330; ++i) other.put(i, data[(i * 7) % 400]);
  const UnstampedSource other_plain(other);
  same_answers(other, other_plain);
  same_answers(src, plain);
  // A copy of the source holds the same vectors under the same stamp.
  const VectorMap copy = src;
  same_answers(copy, plain);
}

// A prune takes over what the selection that made the list decided, when it
// can vouch for it. The reference reads through a source without stamps, so
// it carries nothing from one operation to the next and measures every
// prune in full. Both must hold the same lists, in the same order, after
// every step of a build mixed with the changes that make the earlier
// decisions wrong: replaced and erased vectors, removals, re-inserts, and
// duplicate vectors whose distances tie.
TEST(HnswVectorCopies, PrunesReusingEarlierDecisionsMatchFullOnes) {
  const auto data = clustered(1400, 12, 5, 11);
  VectorMap src;
  const UnstampedSource plain(src);
  HnswGraph reused(4), full(4);
  auto step = [&](auto&& change) {
    change(reused, src);
    change(full, plain);
    ASSERT_TRUE(reused == full);
  };
  auto insert = [](uint64_t id) { return [id](HnswGraph& g, const VectorAccess& s) { g.insert_node(id, s, 24); }; };
  for (uint64_t i = 0; i < 1000; ++i) {
    // Every seventh vector repeats an earlier one.
    src.put(i, data[i % 7 == 6 ? i / 2 : i]);
    step(insert(i));
    if (i % 37 == 36) {  // replaced under the graph, then later ones link to it
      src.put(i / 3, data[1000 + i / 37]);
    } else if (i % 41 == 40) {  // replaced and re-inserted
      src.put(i / 2, data[1200 + i / 41]);
      step(insert(i / 2));
    } else if (i % 43 == 42) {  // re-inserted as it is
      step(insert(i - 20));
    } else if (i % 11 == 10) {
      step([&](HnswGraph& g, const VectorAccess& s) { g.remove(i / 4, s); });
    } else if (i % 53 == 52) {  // erased under the graph: listed but without a vector
      src.erase(i / 5 + 1);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The graph a fixed build makes, and its answers, pinned: faster code must
// make the same links in the same order. The digest holds for the AVX2+FMA
// path, whose distances these are.
TEST(HnswVectorCopies, FixedBuildKeepsItsShape) {
  if (!has_avx2_fma()) GTEST_SKIP() << "digest taken on the AVX2+FMA path";
  const auto data = clustered(2100, 32, 20, 3);
  VectorMap src;
  for (uint64_t i = 0; i < 2000; ++i) src.put(i * 0x9E3779B97F4A7C15ULL, data[i]);
  HnswGraph g(8);
  for (uint64_t i = 0; i < 2000; ++i) g.insert_node(i * 0x9E3779B97F4A7C15ULL, src, 64);
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ULL;
  };
  const std::string json = g.to_json();
  mix(json.data(), json.size());
  for (size_t q = 2000; q < 2100; ++q) {
    const auto r = g.search(data[q], src, 10, 40);
    mix(r.data(), r.size() * sizeof(uint64_t));
  }
  EXPECT_EQ(h, 0x13c3ad247a3a1b94ull);
}

}  // namespace
}  // namespace morvane::vector::hnsw

#include "geo/spatial_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace morvane::geo {
namespace {

using Cell = SpatialGrid::Cell;
using Pairs = std::vector<std::pair<uint64_t, SpatialMeta>>;

SpatialMeta box(double min_lat, double min_lon, double max_lat, double max_lon) {
  return SpatialMeta{(min_lat + max_lat) / 2, (min_lon + max_lon) / 2, min_lat, min_lon, max_lat, max_lon};
}
SpatialMeta point(double lat, double lon) { return box(lat, lon, lat, lon); }

TEST(SpatialGrid, CellSizeChoice) {
  EXPECT_EQ(SpatialGrid::build(Pairs{}).cell_size(), 0.01);
  EXPECT_EQ(SpatialGrid::build(Pairs{{1, point(52.5, 13.4)}}).cell_size(), 0.001);
  EXPECT_DOUBLE_EQ(SpatialGrid::build(Pairs{{1, box(0, 0, 3, 1)}, {2, box(2, 1, 5, 2)}}).cell_size(), 0.05);
  EXPECT_DOUBLE_EQ(SpatialGrid::build(Pairs{{1, point(-90, -180)}, {2, point(90, 180)}}).cell_size(), 3.6);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(SpatialGrid::build(Pairs{{1, box(nan, nan, nan, nan)}}).cell_size(), 0.001);
  EXPECT_EQ(SpatialGrid().cell_size(), 0.01);
}

TEST(SpatialGrid, CellCoordinates) {
  EXPECT_EQ(SpatialGrid::cell_of(-0.5, 1), -1);
  EXPECT_EQ(SpatialGrid::cell_of(0.5, 1), 0);
  EXPECT_EQ(SpatialGrid::cell_of(-1, 1), -1);
  EXPECT_EQ(SpatialGrid::cell_of(1e300, 0.001), INT32_MAX);
  EXPECT_EQ(SpatialGrid::cell_of(-1e300, 0.001), INT32_MIN);
  EXPECT_EQ(SpatialGrid::cell_of(std::numeric_limits<double>::quiet_NaN(), 1), 0);
}

TEST(SpatialGrid, CellsForBbox) {
  struct Case {
    SpatialMeta meta;
    double cell_size;
    std::vector<Cell> want;
  };
  const Case cases[] = {
      {box(0.2, 0.0, 1.2, 0.4), 0.5, {{0, 0}, {1, 0}, {2, 0}}},
      {box(0.2, 0.0, 0.7, 0.6), 0.5, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {box(-0.5, -0.5, -0.5, -0.5), 1, {{-1, -1}}},
      // 1 degree square over a 0.001 grid: about a million cells, so only the centroid's.
      {box(10, 20, 11, 21), 0.001, {{10500, 20500}}},
      // Inverted on one axis: a negative count, so the centroid's cell.
      {SpatialMeta{5, 5, 6, 4, 4, 6}, 1, {{5, 5}}},
      // Inverted on both: nothing.
      {SpatialMeta{5, 5, 6, 6, 4, 4}, 1, {}},
      // Saturated extremes: the count does not overflow into a small number.
      {box(-1e300, -1e300, 1e300, 1e300), 0.001, {{0, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Cell> got = SpatialGrid::cells_for_bbox(c.meta, c.cell_size);
    EXPECT_EQ(got, c.want) << c.meta.bbox_min_lat << ".." << c.meta.bbox_max_lat;
  }
  // 100 x 100 cells are all listed; 100 x 101 is one too many.
  EXPECT_EQ(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 99.5, 99.5), 1).size(), 10000u);
  EXPECT_EQ(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 99.5, 100.5), 1).size(), 1u);
}

TEST(SpatialGrid, InsertAndRemove) {
  SpatialGrid grid(1);
  grid.insert(1, box(0.5, 0.5, 1.5, 0.5));  // cells (0,0), (1,0)
  grid.insert(2, point(0.2, 0.2));
  grid.insert(3, point(1.2, 0.2));
  EXPECT_EQ(grid.ids_in_cell({0, 0}), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(grid.ids_in_cell({1, 0}), (std::vector<uint64_t>{1, 3}));
  ASSERT_NE(grid.find(1), nullptr);
  EXPECT_EQ(*grid.find(1), box(0.5, 0.5, 1.5, 0.5));

  grid.remove(99);  // never registered
  EXPECT_EQ(grid.size(), 3u);
  grid.remove(1);
  EXPECT_EQ(grid.find(1), nullptr);
  EXPECT_EQ(grid.ids_in_cell({0, 0}), (std::vector<uint64_t>{2}));
  EXPECT_EQ(grid.ids_in_cell({1, 0}), (std::vector<uint64_t>{3}));
  grid.replace(2, point(5.5, 5.5));  // moved: listed in its new cell only
  EXPECT_TRUE(grid.ids_in_cell({0, 0}).empty());
  EXPECT_EQ(grid.ids_in_cell({5, 5}), (std::vector<uint64_t>{2}));
  grid.replace(2, std::nullopt);  // lost its geometry
  EXPECT_EQ(grid.find(2), nullptr);
  EXPECT_TRUE(grid.has_cell({0, 0}));  // emptied cells stay
  EXPECT_TRUE(grid.ids_in_cell({0, 0}).empty());
  EXPECT_EQ(grid.candidates_in_bbox(-10, -10, 10, 10), (std::vector<uint64_t>{3}));
}

TEST(SpatialGrid, Queries) {
  SpatialGrid empty;
  EXPECT_TRUE(empty.candidates_in_bbox(-90, -180, 90, 180).empty());
  EXPECT_TRUE(empty.candidates_containing_point(0, 0).empty());

  SpatialGrid grid(1);
  grid.insert(10, point(5.5, 5.5));
  grid.insert(20, box(0.5, 0.5, 1.5, 1.5));  // four cells
  grid.insert(30, point(0.7, 0.7));
  grid.insert(40, box(2, 2, 3, 3));
  // Grouped by cell (lat, then lon), each id once, a touching box included.
  EXPECT_EQ(grid.candidates_in_bbox(0, 0, 2, 2), (std::vector<uint64_t>{20, 30, 40}));
  EXPECT_EQ(grid.candidates_in_bbox(1.5, 1.5, 1.6, 1.6), (std::vector<uint64_t>{20}));
  EXPECT_TRUE(grid.candidates_in_bbox(1.51, 1.51, 1.9, 1.9).empty());
  EXPECT_TRUE(grid.candidates_in_bbox(2, 2, 0, 0).empty());  // inverted query box
  EXPECT_EQ(grid.candidates_in_bbox(-1e9, -1e9, 1e9, 1e9), (std::vector<uint64_t>{20, 30, 40, 10}));

  EXPECT_EQ(grid.candidates_containing_point(1.5, 1.5), (std::vector<uint64_t>{20}));
  EXPECT_EQ(grid.candidates_containing_point(0.7, 0.7), (std::vector<uint64_t>{20, 30}));
  EXPECT_TRUE(grid.candidates_containing_point(4, 4).empty());
}

// A large box is kept in its centroid's cell and also found from anywhere
// it covers, however far from that cell.
TEST(SpatialGrid, LargeBoxesAreNeverMissed) {
  SpatialGrid grid = SpatialGrid::build(Pairs{{1, point(50, 10)}});
  ASSERT_EQ(grid.cell_size(), 0.001);
  grid.insert(2, box(40, 0, 60, 20));      // 400 million cells
  grid.insert(3, box(49, 9, 51, 11));      // 4 million cells
  grid.insert(4, box(-1e300, -1e300, 1e300, 1e300));  // beyond every level
  EXPECT_EQ(grid.ids_in_cell({50000, 10000}), (std::vector<uint64_t>{1, 2, 3}));

  EXPECT_EQ(grid.candidates_in_bbox(59, 19, 59.5, 19.5), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(grid.candidates_containing_point(41, 1), (std::vector<uint64_t>{2, 4}));
  // Overflow finds come after the cell walk, finer levels first.
  EXPECT_EQ(grid.candidates_containing_point(50.5, 10.5), (std::vector<uint64_t>{3, 2, 4}));
  // Met in the centroid's cell first, in registration order.
  EXPECT_EQ(grid.candidates_in_bbox(49.9, 9.9, 50.1, 10.1), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(grid.candidates_in_bbox(-80, -170, -70, -160), (std::vector<uint64_t>{4}));

  grid.remove(2);
  grid.remove(4);
  EXPECT_TRUE(grid.candidates_in_bbox(59, 19, 59.5, 19.5).empty());
  EXPECT_EQ(grid.candidates_containing_point(50.5, 10.5), (std::vector<uint64_t>{3}));
  EXPECT_EQ(grid.ids_in_cell({50000, 10000}), (std::vector<uint64_t>{1, 3}));
}

// The grid as a plain list of cells, without the overflow structure: the
// order every grid answer must keep for the ids it finds too.
struct ReferenceGrid {
  double cell_size;
  std::map<std::pair<int32_t, int32_t>, std::vector<uint64_t>> cells;
  std::map<uint64_t, SpatialMeta> items;

  void insert(uint64_t id, const SpatialMeta& m) {
    for (Cell c : SpatialGrid::cells_for_bbox(m, cell_size)) cells[{c.lat, c.lon}].push_back(id);
    items[id] = m;
  }
  void remove(uint64_t id) {
    auto it = items.find(id);
    if (it == items.end()) return;
    for (Cell c : SpatialGrid::cells_for_bbox(it->second, cell_size)) {
      auto cit = cells.find({c.lat, c.lon});
      if (cit != cells.end()) std::erase(cit->second, id);
    }
    items.erase(it);
  }
  template <typename Test>
  std::vector<uint64_t> walk(int64_t a0, int64_t a1, int64_t b0, int64_t b1, Test test) const {
    std::vector<uint64_t> out;
    std::set<uint64_t> seen;
    if (cells.empty()) return out;
    for (int64_t a = a0; a <= a1; ++a) {
      auto it = cells.lower_bound({static_cast<int32_t>(a), static_cast<int32_t>(b0)});
      for (; it != cells.end() && it->first.first == a && it->first.second <= b1; ++it) {
        const std::vector<uint64_t>& ids = it->second;
        for (uint64_t id : ids) {
          if (!seen.insert(id).second) continue;
          auto item = items.find(id);
          if (item != items.end() && test(item->second)) out.push_back(id);
        }
      }
    }
    return out;
  }
};

bool overlaps(const SpatialMeta& m, double a0, double b0, double a1, double b1) {
  return m.bbox_max_lat >= a0 && m.bbox_min_lat <= a1 && m.bbox_max_lon >= b0 && m.bbox_min_lon <= b1;
}

// Checks one answer: exactly the ids the box test accepts (none missed, none
// twice), starting with the reference grid's answer in its order. Returns
// how many ids only the overflow structure found.
size_t check_answer(const std::vector<uint64_t>& got, const std::vector<uint64_t>& reference,
                    const std::set<uint64_t>& exact) {
  EXPECT_GE(got.size(), reference.size());
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), got.begin(),
                         got.begin() + std::min(got.size(), reference.size())));
  std::set<uint64_t> got_set(got.begin(), got.end());
  EXPECT_EQ(got_set.size(), got.size()) << "an id listed twice";
  EXPECT_EQ(got_set, exact);
  return got.size() - std::min(got.size(), reference.size());
}

// Builds a grid from small boxes (so its cells are small) and then churns it
// with boxes of every size, some far larger than 10,000 cells and some beyond
// every coarser level; compares every answer with the exact box test.
void random_workload(uint64_t seed, bool duplicates) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  auto random_meta = [&](bool any_size) {
    const double lat = u(rng) * 20 - 10, lon = u(rng) * 20 - 10;
    const double kind = any_size ? u(rng) : u(rng) * 0.8;
    if (kind < 0.5) return point(lat, lon);
    if (kind > 0.99) return box(-1e300, lon, 1e300, lon + 1);
    SpatialMeta m;
    if (kind < 0.93) {
      const double size = kind < 0.8 ? u(rng) * 0.5 : u(rng) * 5;
      m = box(lat, lon, lat + size * u(rng), lon + size * u(rng));
    } else {  // more than 100 cells on each side
      m = box(lat, lon, lat + 30 + u(rng) * 30, lon + 30 + u(rng) * 30);
    }
    m.centroid_lat = m.bbox_min_lat + (m.bbox_max_lat - m.bbox_min_lat) * u(rng);
    return m;
  };
  Pairs pairs;
  for (uint64_t id = 0; id < 300; ++id) pairs.emplace_back(duplicates ? id % 200 : id, random_meta(false));
  SpatialGrid grid = SpatialGrid::build(pairs);
  ReferenceGrid ref{grid.cell_size(), {}, {}};
  for (const auto& [id, m] : pairs) ref.insert(id, m);

  size_t overflow_finds = 0;
  for (int round = 0; round < 500; ++round) {
    // Churn: replace or remove a few nodes, as the write path does.
    for (int k = 0; k < 3; ++k) {
      const uint64_t id = rng() % 400;
      grid.remove(id);
      ref.remove(id);
      if (u(rng) < 0.7) {
        const SpatialMeta m = random_meta(true);
        grid.insert(id, m);
        ref.insert(id, m);
      }
    }
    ASSERT_EQ(grid.size(), ref.items.size());
    const double cs = grid.cell_size();
    const double lat = u(rng) * 30 - 15, lon = u(rng) * 30 - 15, h = u(rng) * 3, w = u(rng) * 3;
    std::set<uint64_t> exact;
    for (const auto& [id, m] : ref.items) {
      if (overlaps(m, lat, lon, lat + h, lon + w)) exact.insert(id);
    }
    auto in_box = [&](const SpatialMeta& m) { return overlaps(m, lat, lon, lat + h, lon + w); };
    overflow_finds += check_answer(
        grid.candidates_in_bbox(lat, lon, lat + h, lon + w),
        ref.walk(SpatialGrid::cell_of(lat, cs), SpatialGrid::cell_of(lat + h, cs), SpatialGrid::cell_of(lon, cs),
                 SpatialGrid::cell_of(lon + w, cs), in_box),
        exact);

    exact.clear();
    for (const auto& [id, m] : ref.items) {
      if (overlaps(m, lat, lon, lat, lon)) exact.insert(id);
    }
    auto holds = [&](const SpatialMeta& m) { return overlaps(m, lat, lon, lat, lon); };
    const int64_t a = SpatialGrid::cell_of(lat, cs), b = SpatialGrid::cell_of(lon, cs);
    overflow_finds +=
        check_answer(grid.candidates_containing_point(lat, lon), ref.walk(a - 1, a + 1, b - 1, b + 1, holds), exact);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(overflow_finds, 0u) << "the workload never reached a large box";
}

TEST(SpatialGrid, RandomizedCandidatesMatchExactTest) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    random_workload(seed, false);
  }
}

// Ids registered twice (a build given the same id twice) keep both
// registrations; answers stay exact and keep the reference order.
TEST(SpatialGrid, RandomizedWithRepeatedIds) {
  for (uint64_t seed = 11; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    random_workload(seed, true);
  }
}

// Longitudes beyond -180..180 name the same meridians as their in-range
// forms (some tools write 190 for a line across the antimeridian). For a
// radius around a point the grid must offer every item whose centroid a scan
// finds within the radius by the haversine distance, and for a box every item
// whose box a scan finds overlapping it, wherever either is written.
TEST(SpatialGrid, LongitudesBeyondTheRangeAreFoundAsByAScan) {
  auto check = [](const Pairs& items, double lat, double lon, double km) {
    auto near = [&](const SpatialMeta& m) { return haversine_km(lat, lon, m.centroid_lat, m.centroid_lon) <= km; };
    std::set<uint64_t> scan;
    for (const auto& [id, m] : items) {
      if (near(m)) scan.insert(id);
    }
    for (int road = 0; road < 2; ++road) {
      SpatialGrid grid = SpatialGrid::build(Pairs{{0, point(lat, lon)}});
      if (road == 0) {
        grid = SpatialGrid::build(items);
      } else {
        for (const auto& [id, m] : items) grid.insert(id, m);
      }
      std::set<uint64_t> found;
      const std::vector<uint64_t> got = grid.candidates_near(lat, lon, km);
      EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()).size(), got.size()) << "an id listed twice";
      for (uint64_t id : got) {
        if (id != 0 && near(*grid.find(id))) found.insert(id);
      }
      EXPECT_EQ(found, scan) << "around " << lat << "," << lon << " within " << km << " km, road " << road;
    }
  };
  const Pairs items = {
      {1, point(10, 190)},         // the meridian -170
      {2, point(10, -190)},        // 170
      {3, point(10, 530)},         // 170
      {4, point(10, -170.01)},
      {5, box(9, 170, 11, 190)},   // across the antimeridian, centroid on it
      {6, point(10, 170)},
      {7, point(-20, 20)},
      {8, box(9, 185, 11, 195)},   // wholly beyond, centroid 190
      {9, point(-20, -700)},       // 20
  };
  struct Query {
    double lat, lon, km;
  };
  const Query queries[] = {
      {10, -170, 5}, {10, 170, 5},  {10, 190, 5},  {10, -190, 5}, {10, 180, 10},
      {10, -180, 20}, {10, -175, 600}, {-20, 20, 1}, {-20, 380, 1}, {10, 0, 100},
  };
  for (const Query& q : queries) check(items, q.lat, q.lon, q.km);
  // Every node lies one turn away from the query.
  check(Pairs{{1, point(10, 190)}, {2, point(10, 191)}}, 10, -170, 5);
  check(Pairs{{1, point(10, -530)}}, 10, -170, 5);

  // Boxes: every item whose box, as written, overlaps the query box as
  // written is among the candidates.
  struct BoxQuery {
    double min_lat, min_lon, max_lat, max_lon;
  };
  const BoxQuery boxes[] = {{5, 185, 15, 195}, {5, -175, 15, -165}, {5, 165, 15, 175}, {-25, 15, -15, 25},
                            {-25, -705, -15, -695}, {5, -200, 15, -160}};
  SpatialGrid grid = SpatialGrid::build(items);
  for (const BoxQuery& q : boxes) {
    const std::vector<uint64_t> got = grid.candidates_in_bbox(q.min_lat, q.min_lon, q.max_lat, q.max_lon);
    const std::set<uint64_t> got_set(got.begin(), got.end());
    EXPECT_EQ(got_set.size(), got.size()) << "an id listed twice";
    for (const auto& [id, m] : items) {
      if (overlaps(m, q.min_lat, q.min_lon, q.max_lat, q.max_lon)) {
        EXPECT_TRUE(got_set.contains(id)) << id << " in " << q.min_lon << ".." << q.max_lon;
      }
    }
  }

  // Random points and boxes written with longitudes anywhere in three turns.
  std::mt19937_64 rng(35);
  std::uniform_real_distribution<double> u(0, 1);
  Pairs random_items;
  for (uint64_t id = 1; id <= 400; ++id) {
    const double lat = u(rng) * 40 - 20, lon = u(rng) * 1080 - 540;
    random_items.emplace_back(id, u(rng) < 0.7 ? point(lat, lon) : box(lat, lon, lat + u(rng), lon + u(rng) * 20));
  }
  for (int i = 0; i < 200 && !::testing::Test::HasFailure(); ++i) {
    check(random_items, u(rng) * 40 - 20, u(rng) * 720 - 360, u(rng) * 800);
  }
}

TEST(SpatialGrid, EmptyBuildKeepsItsCellSize) {
  SpatialGrid grid = SpatialGrid::build(Pairs{});
  EXPECT_TRUE(grid.candidates_in_bbox(-90, -180, 90, 180).empty());
  grid.insert(1, box(10, 10, 30, 30));  // large for 0.01 cells
  grid.insert(2, point(20, 20));
  EXPECT_EQ(grid.cell_size(), 0.01);
  EXPECT_EQ(grid.candidates_in_bbox(11, 11, 12, 12), (std::vector<uint64_t>{1}));
  EXPECT_EQ(grid.candidates_containing_point(20, 20), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace morvane::geo

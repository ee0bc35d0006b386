// Spatial grid candidate queries over 1M random points and 10k polygons,
// beside a brute-force scan of every summary and SQLite's R*Tree.
//
// Before timing, the setup checks on 300 random queries of each kind that
// the grid's candidates hold every node the exact test accepts (box overlap,
// point containment, centroid within the radius), and counts how many such
// nodes the executor's plain radius box (km / 111 degrees of latitude,
// divided by cos(lat) for longitude) would lose.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "geo/geometry.h"
#include "geo/spatial_grid.h"

namespace {

using morvane::geo::Bbox;
using morvane::geo::SpatialGrid;
using morvane::geo::SpatialMeta;

constexpr size_t kPoints = 1'000'000;
constexpr size_t kPolygons = 10'000;
constexpr size_t kQueries = 4096;

// Ids run from 0 without gaps, points first and then polygons, so kPoints is the first polygon id.
// The db pointer stays null when the R*Tree table can't be created, and the SQLite benchmark tests
// for that.
struct Data {
  std::vector<std::pair<uint64_t, SpatialMeta>> items;
  SpatialGrid grid;
  std::vector<Bbox> boxes;                        // 1 x 1 degree query boxes
  std::vector<std::pair<double, double>> points;  // query points
  std::vector<std::pair<double, double>> centers; // radius query centres
  sqlite3* db = nullptr;
};

// Edges are inclusive, so boxes that merely touch count as overlapping, and a query of zero size
// tests point containment. Longitudes are compared as plain numbers, with no wrap at 180 degrees.
bool overlaps(const SpatialMeta& m, const Bbox& q) {
  return m.bbox_max_lat >= q.min_lat && m.bbox_min_lat <= q.max_lat && m.bbox_max_lon >= q.min_lon &&
         m.bbox_min_lon <= q.max_lon;
}

constexpr double kRadiusKm = 50;

Bbox executor_region(double lat, double lon, double km) {
  const double d = km / 111;
  const double e = d / std::max(std::abs(std::cos(lat * 3.141592653589793 / 180)), 0.01);
  return Bbox{lat - d, lon - e, lat + d, lon + e};
}

// A full scan of the items supplies the truth for each query, and each accepted id is looked up in
// the grid's answer. Extra candidates are allowed; a missing one is not.
void verify(Data& d) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> lat_d(-85, 85), lon_d(-179, 179), u(0, 1);
  size_t misses = 0, exact_total = 0, cand_total = 0;
  for (int i = 0; i < 300; ++i) {
    const Bbox q{lat_d(rng), lon_d(rng), 0, 0};
    // Sides are drawn separately, up to 3 degrees each. Braced initialisers evaluate left to
    // right, so the draws come in a fixed order and the seed gives repeatable boxes.
    const Bbox box{q.min_lat, q.min_lon, q.min_lat + u(rng) * 3, q.min_lon + u(rng) * 3};
    auto got = d.grid.candidates_in_bbox(box.min_lat, box.min_lon, box.max_lat, box.max_lon);
    // The scan below may look up many ids per query, so the candidates go into a hash set first.
    absl::flat_hash_set<uint64_t> set(got.begin(), got.end());
    for (const auto& [id, m] : d.items) {
      if (overlaps(m, box)) {
        ++exact_total;
        misses += !set.contains(id);
      }
    }
    // Added here because got is reused for the point query that follows.
    cand_total += got.size();
    const double lat = box.min_lat, lon = box.min_lon;
    got = d.grid.candidates_containing_point(lat, lon);
    set = absl::flat_hash_set<uint64_t>(got.begin(), got.end());
    for (const auto& [id, m] : d.items) {
      // A box with equal corners turns the overlap test into containment of the point in the
      // item's bounding box.
      if (overlaps(m, Bbox{lat, lon, lat, lon})) misses += !set.contains(id);
    }
  }
  // Radius: the centroid within km, at every latitude and large radii too.
  size_t radius_misses = 0, executor_misses = 0, executor_misses_small = 0, radius_exact = 0;
  for (int i = 0; i < 300; ++i) {
    const double lat = u(rng) * 178 - 89, lon = lon_d(rng);
    // Odd rounds use the benchmark's own radius; even rounds draw anything from 0 to 2000 km.
    const double km = i % 2 ? kRadiusKm : u(rng) * 2000;
    const Bbox r = morvane::geo::radius_bbox(lat, lon, km);
    const Bbox e = executor_region(lat, lon, km);
    auto got = d.grid.candidates_in_bbox(r.min_lat, r.min_lon, r.max_lat, r.max_lon);
    absl::flat_hash_set<uint64_t> set(got.begin(), got.end());
    for (const auto& [id, m] : d.items) {
      // The great-circle distance is at least R times the latitude difference.
      if (std::abs(m.centroid_lat - lat) * morvane::geo::kDegToRad * morvane::geo::kEarthRadiusKm > km * 1.000001) {
        // This cheap test spares most items the trigonometry: at 50 km, anything more than about
        // 0.45 degrees of latitude away is dropped. The small factor on km keeps rounding from
        // rejecting an item right on the limit.
        continue;
      }
      // Written as a negated >= so that a NaN distance is skipped as well, while a distance equal
      // to km is accepted.
      if (!(km >= morvane::geo::haversine_km(lat, lon, m.centroid_lat, m.centroid_lon))) continue;
      ++radius_exact;
      radius_misses += !set.contains(id);
      // The executor's box is only measured for the report; its misses do not abort the run.
      executor_misses += !overlaps(m, e);
      // Exact comparison works here because odd rounds copy kRadiusKm into km unchanged.
      if (km == kRadiusKm) executor_misses_small += !overlaps(m, e);
    }
  }
  std::fprintf(stderr,
               "verify: box/point queries missed %zu of %zu exact matches (candidates %zu); radius queries "
               "missed %zu of %zu; the executor's plain radius box would miss %zu (%zu of them at %g km)\n",
               misses, exact_total, cand_total, radius_misses, radius_exact, executor_misses, executor_misses_small,
               kRadiusKm);
  // Stops after the report is printed, so the counts are visible and no timings come from a grid
  // that loses matches.
  if (misses != 0 || radius_misses != 0) std::abort();
}

// Mirrors the items into an in-memory R*Tree. The rtree module stores coordinates as 32-bit
// floats, rounding lower bounds down and upper bounds up, so a query may return slightly more rows
// than the exact scan.
void load_sqlite(Data& d) {
  sqlite3_open(":memory:", &d.db);
  char* err = nullptr;
  if (sqlite3_exec(d.db, "CREATE VIRTUAL TABLE r USING rtree(id, min_lat, max_lat, min_lon, max_lon)", nullptr,
                   nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite rtree unavailable: %s\n", err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(d.db);
    d.db = nullptr;
    return;
  }
  // One transaction around the whole load avoids a commit for each of the million or so inserts.
  sqlite3_exec(d.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(d.db, "INSERT INTO r VALUES (?,?,?,?,?)", -1, &ins, nullptr);
  for (const auto& [id, m] : d.items) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(id));
    // The table takes a min and max pair per dimension, which is not the order of the fields in
    // SpatialMeta.
    sqlite3_bind_double(ins, 2, m.bbox_min_lat);
    sqlite3_bind_double(ins, 3, m.bbox_max_lat);
    sqlite3_bind_double(ins, 4, m.bbox_min_lon);
    sqlite3_bind_double(ins, 5, m.bbox_max_lon);
    sqlite3_step(ins);
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr);
}

// The first caller pays for the whole setup; later calls return the same object, which lives until
// the process exits. Benchmarks call this before their timing loop, so setup stays out of the
// results.
Data& data() {
  static Data* d = [] {
    auto* d = new Data;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lat_d(-90, 90), lon_d(-180, 180), u(0, 1);
    d->items.reserve(kPoints + kPolygons);
    for (uint64_t id = 0; id < kPoints; ++id) {
      const double lat = lat_d(rng), lon = lon_d(rng);
      // A point is its own centroid and a bounding box of zero size.
      d->items.emplace_back(id, SpatialMeta{lat, lon, lat, lon, lat, lon});
    }
    for (uint64_t id = kPoints; id < kPoints + kPolygons; ++id) {
      // Polygons from city blocks to countries: sides 0.01 to ~20 degrees.
      const double h = std::exp(u(rng) * 7.6) * 0.01, w = std::exp(u(rng) * 7.6) * 0.01;
      // The corner is scaled so the polygon stays on the map: with h = 20 the latitude lies within
      // -70 to 70, so lat + h is at most 90. Longitude works the same way against 180.
      const double lat = lat_d(rng) * (90 - h) / 90, lon = lon_d(rng) * (180 - w) / 180;
      d->items.emplace_back(id, SpatialMeta{lat + h / 2, lon + w / 2, lat, lon, lat + h, lon + w});
    }
    d->grid = SpatialGrid::build(d->items);
    for (size_t i = 0; i < kQueries; ++i) {
      // Shrinking the range leaves room for the added degree: at most 86.5 in latitude and 179.2
      // in longitude.
      const double lat = lat_d(rng) * 0.95, lon = lon_d(rng) * 0.99;
      d->boxes.push_back(Bbox{lat, lon, lat + 1, lon + 1});
      d->points.emplace_back(lat_d(rng), lon_d(rng));
      d->centers.emplace_back(lat_d(rng) * 0.9, lon_d(rng) * 0.99);
    }
    verify(*d);
    load_sqlite(*d);
    return d;
  }();
  return *d;
}

// Clearing keeps the vector's capacity, so repeated queries reuse the buffer and the time is
// mostly the scan itself.
size_t brute(const Data& d, const Bbox& q, std::vector<uint64_t>& out) {
  out.clear();
  for (const auto& [id, m] : d.items) {
    if (overlaps(m, q)) out.push_back(id);
  }
  return out.size();
}

void BM_GridBox(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // Queries repeat after kQueries iterations. A slow benchmark may run only the first few, so
    // its found/q can average over a different subset than a fast one.
    const Bbox& q = d.boxes[i++ % kQueries];
    auto ids = d.grid.candidates_in_bbox(q.min_lat, q.min_lon, q.max_lat, q.max_lon);
    found += ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // Counts candidates, which may exceed the exact matches that the brute-force version reports.
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GridBox);

void BM_BruteBox(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  std::vector<uint64_t> out;
  for (auto _ : state) found += brute(d, d.boxes[i++ % kQueries], out);
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteBox)->Unit(benchmark::kMillisecond);

void BM_SqliteRtreeBox(benchmark::State& state) {
  const Data& d = data();
  if (d.db == nullptr) {
    state.SkipWithError("no rtree");
    return;
  }
  sqlite3_stmt* st = nullptr;
  // The parameter numbers follow Bbox field order, and the inclusive comparisons match overlaps().
  sqlite3_prepare_v2(d.db, "SELECT id FROM r WHERE max_lat >= ?1 AND min_lat <= ?3 AND max_lon >= ?2 AND min_lon <= ?4",
                     -1, &st, nullptr);
  size_t i = 0, found = 0;
  std::vector<uint64_t> out;
  for (auto _ : state) {
    const Bbox& q = d.boxes[i++ % kQueries];
    sqlite3_bind_double(st, 1, q.min_lat);
    sqlite3_bind_double(st, 2, q.min_lon);
    sqlite3_bind_double(st, 3, q.max_lat);
    sqlite3_bind_double(st, 4, q.max_lon);
    out.clear();
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
    sqlite3_reset(st);
    found += out.size();
  }
  sqlite3_finalize(st);
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteRtreeBox);

// Computing the box is part of the timed work. No distance test follows, so found/q counts
// candidates for the box, not nodes inside the circle.
void BM_GridRadius(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto [lat, lon] = d.centers[i++ % kQueries];
    const Bbox r = morvane::geo::radius_bbox(lat, lon, kRadiusKm);
    auto ids = d.grid.candidates_in_bbox(r.min_lat, r.min_lon, r.max_lat, r.max_lon);
    found += ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GridRadius);

void BM_BruteRadius(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  std::vector<uint64_t> out;
  for (auto _ : state) {
    const auto [lat, lon] = d.centers[i++ % kQueries];
    // Scans with the same box as the grid version, again without a distance test.
    found += brute(d, morvane::geo::radius_bbox(lat, lon, kRadiusKm), out);
  }
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteRadius)->Unit(benchmark::kMillisecond);

void BM_GridPoint(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto [lat, lon] = d.points[i++ % kQueries];
    auto ids = d.grid.candidates_containing_point(lat, lon);
    found += ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GridPoint);

void BM_BrutePoint(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  std::vector<uint64_t> out;
  for (auto _ : state) {
    const auto [lat, lon] = d.points[i++ % kQueries];
    found += brute(d, Bbox{lat, lon, lat, lon}, out);
  }
  state.counters["found/q"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrutePoint)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    // The grid is destroyed at the end of each pass, so teardown is timed along with the build.
    SpatialGrid g = SpatialGrid::build(d.items);
    benchmark::DoNotOptimize(g.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.items.size()));
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

// Write-path upkeep: remove and re-register one node.
void BM_ReplaceOne(benchmark::State& state) {
  // Not const, because this changes the grid shared by the other benchmarks. Each pass puts back
  // the same id and summary it removed.
  Data& d = data();
  size_t i = 0;
  for (auto _ : state) {
    // The stride 7919 is prime and shares no factor with the 1,010,000 items, so every item is
    // visited once before any repeats, in jumps (0, 7919, 15838) rather than in id order.
    const auto& [id, m] = d.items[(i++ * 7919) % d.items.size()];
    d.grid.remove(id);
    d.grid.insert(id, m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceOne);

}  // namespace

BENCHMARK_MAIN();

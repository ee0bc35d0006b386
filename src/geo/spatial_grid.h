// The one latitude/longitude grid over the SpatialMeta summaries of every
// node that has a geometry. It answers the spatial predicates with candidate
// ids that the caller then tests exactly; it lives in memory only.
//
// Cells are squares of cell_size degrees (fixed at build). A node whose box
// covers at most kMaxCellsPerItem cells is listed in each of them; a larger
// box is listed only in the cell of its centroid, and in addition kept in an
// overflow structure (coarser grids, then a plain list) that every query
// consults, so that no query misses a node whose box meets the query region.
// Results list each id once: first the ids met in the query's cells (latitude
// cell ascending, then longitude cell, then registration order in a cell),
// then the large boxes found only through the overflow structure.
//
// Invariant: an id is a key of items() exactly when it is registered in the
// cells its summary covers. Each list entry carries a copy of the box it was
// registered with, so queries neither look items up nor keep a set of seen
// ids. Registering an id that is still registered (no remove in between)
// puts the grid in a checked mode where every candidate is verified against
// items() and deduplicated with a set, which gives the same answers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "geo/geometry.h"

namespace morvane::geo {

class SpatialGrid {
 public:
  static constexpr int64_t kMaxCellsPerItem = 10000;
  static constexpr double kEmptyCellSize = 0.01;
  static constexpr double kMinCellSize = 0.001;

  struct Cell {
    int32_t lat = 0;
    int32_t lon = 0;
    bool operator==(const Cell&) const = default;
  };
  using Items = absl::flat_hash_map<uint64_t, SpatialMeta>;

  // An empty grid with cell size 0.01.
  SpatialGrid();
  explicit SpatialGrid(double cell_size);

  // Cell size = the larger span of the union box / 100, at least 0.001; each
  // pair registered in order (a repeated id keeps its earlier cells, and its
  // later summary).
  static SpatialGrid build(std::span<const std::pair<uint64_t, SpatialMeta>> pairs);

  // floor(v / cell_size) saturated to int32; NaN gives 0.
  static int32_t cell_of(double v, double cell_size);
  // The cells a summary is listed in: every covered cell (latitude outer,
  // longitude inner), or only the centroid's cell when more than
  // kMaxCellsPerItem (or a negative count) would be covered.
  static std::vector<Cell> cells_for_bbox(const SpatialMeta& meta, double cell_size);

  // Registers a node: lists it in its cells and records its summary.
  void insert(uint64_t id, const SpatialMeta& meta);
  // Forgets a node; nothing when the id is not held. Cells left empty stay.
  void remove(uint64_t id);
  // The write path's upkeep for one stored node: remove, then register the
  // new summary when there is one.
  void replace(uint64_t id, const std::optional<SpatialMeta>& meta);

  // Ids whose box meets the closed query box.
  std::vector<uint64_t> candidates_in_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const;
  // Ids whose box contains the point.
  std::vector<uint64_t> candidates_containing_point(double lat, double lon) const;
  // Candidates for a distance test around a point: ids whose box meets the
  // box of radius_bbox(lat, lon, km) on the same meridians, that is the box
  // as built or moved by whole turns of 360 degrees. A node written with
  // longitudes beyond -180..180 (190 for -170, or 170..190 for a line across
  // the antimeridian) is thus offered wherever a haversine scan of the
  // centroids would find it. The box's own answer comes first, then those of
  // the other turns in ascending order, each id once.
  std::vector<uint64_t> candidates_near(double lat, double lon, double km) const;

  double cell_size() const { return levels_[0].cell_size; }
  const Items& items() const { return items_; }
  const SpatialMeta* find(uint64_t id) const;
  size_t size() const { return items_.size(); }

  // Inspection, for tests and diagnostics.
  bool has_cell(Cell c) const;
  std::vector<uint64_t> ids_in_cell(Cell c) const;
  // Whether every level lists exactly the entries that registering the
  // held summaries again gives (each entry in the cells its box covers,
  // with that box); describes the first cell that differs. A grid built
  // with a repeated id keeps stale entries on purpose and is not compared.
  std::optional<std::string> check_cells() const;
  // For tests of check_cells only: moves the node's entries of the finest
  // level one cell north, as a fault of the upkeep would. False when the
  // node is not held.
  bool misfile_for_test(uint64_t id);

 private:
  // One registration of a node in one cell.
  struct Entry {
    uint64_t id;
    Bbox box;
    // First cell of the registration on this level: the cell at which a
    // query meets the entry first is (max(first_lat, q_lat0), max(first_lon,
    // q_lon0)), so the entry is reported there and skipped elsewhere.
    int32_t first_lat, first_lon;
    // Finest-level cell of the centroid; for overflow entries, which the
    // finest level already reported when the query covers that cell.
    int32_t centroid_lat, centroid_lon;
  };
  struct Range {
    int64_t lat0, lat1, lon0, lon1;
  };
  struct Level {
    double cell_size = 0;
    absl::flat_hash_map<uint64_t, std::vector<Entry>> cells;
    // Grow-only bounds of the cells ever created: queries never look beyond.
    int32_t min_lat = INT32_MAX, max_lat = INT32_MIN, min_lon = INT32_MAX, max_lon = INT32_MIN;
  };
  // Where a node's overflow registration lives.
  static constexpr int kNoOverflow = -1;
  static constexpr int kCatchAll = -2;

  void init_levels(double cell_size);
  void register_cells(uint64_t id, const SpatialMeta& meta);
  int overflow_level(const SpatialMeta& meta) const;
  void add_entries(Level& level, const Entry& proto, const Range& r);
  void erase_entries(Level& level, uint64_t id, const Range& r);
  template <typename Fn>
  void visit_range(const Level& level, Range r, Fn&& fn) const;
  template <bool kChecked>
  std::vector<uint64_t> query(const Bbox& q, bool point) const;

  static Range range_of(const Bbox& b, double cell_size);

  std::vector<Level> levels_;  // [0] is the grid proper; the rest coarsen by 100x
  std::vector<Entry> catch_all_;
  // Grow-only longitude extent of every box ever registered: the turns a
  // distance query must look at.
  double lon_lo_ = std::numeric_limits<double>::infinity();
  double lon_hi_ = -std::numeric_limits<double>::infinity();
  Items items_;
  bool checked_ = false;
};

}  // namespace morvane::geo

/*
 * Files latitude/longitude boxes by id in square cells of several sizes and returns the ids whose
 * boxes touch a queried box, point or circle. build derives the finest cell size from the data's
 * extent and inserts each summary; a box covering too many fine cells goes into its centroid's
 * cell plus a coarser level or the catch-all list. Queries visit the fine cells first, then the
 * coarser levels, then the catch-all, and return each id once. Removal recomputes the cells from
 * the summary kept in items_, so that summary and the filed entries must change together.
 * Registering an id twice switches queries permanently to a mode that looks every candidate up in
 * items_.
 */
#include "geo/spatial_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <absl/container/flat_hash_set.h>

namespace morvane::geo {
namespace {

// Overflow levels coarsen until one cell spans the whole longitude range.
constexpr double kLevelFactor = 100;
constexpr double kCoarsestCell = 360;
// Bounds the level list when the starting cell is tiny; boxes that fit no level go to the
// catch-all list instead.
constexpr size_t kMaxLevels = 8;

uint64_t cell_key(int64_t lat, int64_t lon) {
  // Each half is the coordinate's 32-bit pattern. Going through uint32_t keeps a negative
  // longitude from sign-extending into the latitude half: (-1, 2) becomes 0xFFFFFFFF00000002,
  // which visit_range splits back into the same pair.
  return (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(lat))) << 32) |
         static_cast<uint32_t>(static_cast<int32_t>(lon));
}

Bbox box_of(const SpatialMeta& m) { return Bbox{m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon}; }

bool overlaps(const Bbox& b, const Bbox& q) {
  // Closed on all sides, so boxes that merely share an edge overlap, and a point can be passed as
  // a box with equal corners.
  return b.max_lat >= q.min_lat && b.min_lat <= q.max_lat && b.max_lon >= q.min_lon && b.min_lon <= q.max_lon;
}

// Exact cell count of a range; negative when exactly one axis is inverted.
__int128 range_count(int64_t lat0, int64_t lat1, int64_t lon0, int64_t lon1) {
  // Clamped cell coordinates can span 2^32 values per axis, so the product needs more than 64
  // bits. Two inverted axes multiply to a positive count, which is why callers that need a real
  // range also compare the ends.
  return static_cast<__int128>(lat1 - lat0 + 1) * static_cast<__int128>(lon1 - lon0 + 1);
}

bool in_range(int64_t lat, int64_t lon, int64_t lat0, int64_t lat1, int64_t lon0, int64_t lon1) {
  return lat >= lat0 && lat <= lat1 && lon >= lon0 && lon <= lon1;
}

}  // namespace

// Even an empty grid gets level 0, because the other methods index levels_[0] without checking.
SpatialGrid::SpatialGrid() { init_levels(kEmptyCellSize); }

SpatialGrid::SpatialGrid(double cell_size) { init_levels(cell_size); }

void SpatialGrid::init_levels(double cell_size) {
  levels_.clear();
  levels_.emplace_back();
  levels_[0].cell_size = cell_size;
  double c = cell_size;
  // A size of 0.5 yields levels of 0.5, 50 and 5000 degrees: the loop stops once the last level
  // reaches 360. A zero, negative or NaN size leaves level 0 alone.
  while (c > 0 && c < kCoarsestCell && levels_.size() < kMaxLevels) {
    c *= kLevelFactor;
    levels_.emplace_back();
    levels_.back().cell_size = c;
  }
}

SpatialGrid SpatialGrid::build(std::span<const std::pair<uint64_t, SpatialMeta>> pairs) {
  if (pairs.empty()) return SpatialGrid(kEmptyCellSize);
  constexpr double kMax = std::numeric_limits<double>::max();
  double min_lat = kMax, min_lon = kMax, max_lat = -kMax, max_lon = -kMax;
  for (const auto& [id, m] : pairs) {
    min_lat = std::min(min_lat, m.bbox_min_lat);
    min_lon = std::min(min_lon, m.bbox_min_lon);
    max_lat = std::max(max_lat, m.bbox_max_lat);
    max_lon = std::max(max_lon, m.bbox_max_lon);
  }
  const double span = std::max(max_lat - min_lat, max_lon - min_lon);
  // A hundred cells along the longer axis: data spanning 10 degrees of latitude and 30 of
  // longitude gets cells of 0.3 degrees.
  double cell_size = span / 100;
  // Written as a negated comparison so that a NaN size is replaced too, along with the zero size
  // of a single point.
  if (!(cell_size >= kMinCellSize)) cell_size = kMinCellSize;
  SpatialGrid grid(cell_size);
  for (const auto& [id, m] : pairs) grid.insert(id, m);
  return grid;
}

int32_t SpatialGrid::cell_of(double v, double cell_size) {
  // floor rather than truncation, so that cells on both sides of zero have equal width: with size
  // 1, -0.5 falls in cell -1 and 0.5 in cell 0. The clamps below come before the cast because
  // converting an out-of-range double to int32_t is undefined; they also turn infinite query edges
  // into the outermost cells.
  const double f = std::floor(v / cell_size);
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (f >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(f);
}

SpatialGrid::Range SpatialGrid::range_of(const Bbox& b, double cell_size) {
  return Range{cell_of(b.min_lat, cell_size), cell_of(b.max_lat, cell_size), cell_of(b.min_lon, cell_size),
               cell_of(b.max_lon, cell_size)};
}

std::vector<SpatialGrid::Cell> SpatialGrid::cells_for_bbox(const SpatialMeta& meta, double cell_size) {
  const Range r = range_of(box_of(meta), cell_size);
  const __int128 count = range_count(r.lat0, r.lat1, r.lon0, r.lon1);
  std::vector<Cell> cells;
  // The same limit and fallback as register_cells uses for level 0, without the overflow entry.
  if (count > kMaxCellsPerItem || count < 0) {
    cells.push_back(Cell{cell_of(meta.centroid_lat, cell_size), cell_of(meta.centroid_lon, cell_size)});
    return cells;
  }
  if (r.lat1 < r.lat0 || r.lon1 < r.lon0) return cells;
  cells.reserve(static_cast<size_t>(count));
  // 64-bit counters, since a 32-bit one would overflow when the range ends at INT32_MAX.
  for (int64_t a = r.lat0; a <= r.lat1; ++a) {
    for (int64_t b = r.lon0; b <= r.lon1; ++b) {
      cells.push_back(Cell{static_cast<int32_t>(a), static_cast<int32_t>(b)});
    }
  }
  return cells;
}

// Finds the finest coarser level where the box covers at most kMaxCellsPerItem cells. The result
// depends only on the box and the level sizes, so remove finds the level that register_cells
// chose.
int SpatialGrid::overflow_level(const SpatialMeta& meta) const {
  const Bbox box = box_of(meta);
  for (size_t k = 1; k < levels_.size(); ++k) {
    const Range r = range_of(box, levels_[k].cell_size);
    if (r.lat1 < r.lat0 || r.lon1 < r.lon0) break;  // inverted at every level
    if (range_count(r.lat0, r.lat1, r.lon0, r.lon1) <= kMaxCellsPerItem) return static_cast<int>(k);
  }
  return kCatchAll;
}

void SpatialGrid::add_entries(Level& level, const Entry& proto, const Range& r) {
  for (int64_t a = r.lat0; a <= r.lat1; ++a) {
    for (int64_t b = r.lon0; b <= r.lon1; ++b) level.cells[cell_key(a, b)].push_back(proto);
  }
  // An inverted range filed nothing above and must not stretch the bounds. The bounds cover every
  // cell filed here and are not shrunk by removal; visit_range relies on them to clip queries.
  if (r.lat0 <= r.lat1 && r.lon0 <= r.lon1) {
    level.min_lat = std::min<int32_t>(level.min_lat, static_cast<int32_t>(r.lat0));
    level.max_lat = std::max<int32_t>(level.max_lat, static_cast<int32_t>(r.lat1));
    level.min_lon = std::min<int32_t>(level.min_lon, static_cast<int32_t>(r.lon0));
    level.max_lon = std::max<int32_t>(level.max_lon, static_cast<int32_t>(r.lon1));
  }
}

void SpatialGrid::erase_entries(Level& level, uint64_t id, const Range& r) {
  for (int64_t a = r.lat0; a <= r.lat1; ++a) {
    for (int64_t b = r.lon0; b <= r.lon1; ++b) {
      auto it = level.cells.find(cell_key(a, b));
      if (it == level.cells.end()) continue;
      // An emptied list stays in the map, so a cell can exist without entries; check_cells allows
      // for that.
      std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
    }
  }
}

// Files one summary without touching items_, which lets check_cells use it on a scratch grid. The
// longitude extent widened here is what candidates_near uses to pick turns; removal leaves it
// wide, which costs extra lookups but loses no result.
void SpatialGrid::register_cells(uint64_t id, const SpatialMeta& meta) {
  lon_lo_ = std::min(lon_lo_, meta.bbox_min_lon);
  lon_hi_ = std::max(lon_hi_, meta.bbox_max_lon);
  Level& l0 = levels_[0];
  const double cs = l0.cell_size;
  const Range r = range_of(box_of(meta), cs);
  const int32_t clat = cell_of(meta.centroid_lat, cs), clon = cell_of(meta.centroid_lon, cs);
  // The centroid cell is kept in level-0 coordinates even for entries filed in coarser levels,
  // because query compares it with its level-0 range.
  Entry e{id, box_of(meta), static_cast<int32_t>(r.lat0), static_cast<int32_t>(r.lon0), clat, clon};
  const __int128 count = range_count(r.lat0, r.lat1, r.lon0, r.lon1);
  // A negative count means one inverted axis; such a box takes the centroid path, and
  // overflow_level then sends it to the catch-all list.
  if (count <= kMaxCellsPerItem && count >= 0) {
    add_entries(l0, e, r);
    return;
  }
  // Too large for the fine cells: listed in its centroid's cell as well as
  // in the overflow structure.
  e.first_lat = clat;
  e.first_lon = clon;
  add_entries(l0, e, Range{clat, clat, clon, clon});
  const int k = overflow_level(meta);
  if (k == kCatchAll) {
    catch_all_.push_back(e);
    return;
  }
  const Range rk = range_of(e.box, levels_[k].cell_size);
  // The first cell is restated in the coarser level's coordinates, since query compares it with
  // cells of the level being visited.
  e.first_lat = static_cast<int32_t>(rk.lat0);
  e.first_lon = static_cast<int32_t>(rk.lon0);
  add_entries(levels_[k], e, rk);
}

void SpatialGrid::insert(uint64_t id, const SpatialMeta& meta) {
  auto [it, fresh] = items_.try_emplace(id, meta);
  // A second registration leaves the earlier one in the cells with its old
  // box: from now on candidates are checked against items_.
  if (!fresh) {
    checked_ = true;
    it->second = meta;
  }
  register_cells(id, meta);
}

// Retraces the branches of register_cells with the stored summary, so a change to the filing rules
// must be made in both. An unknown id is ignored. After a repeated insert only the latest box's
// cells are cleared; entries left from earlier boxes are filtered out by the checked query.
void SpatialGrid::remove(uint64_t id) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // Copied because erasing the item destroys the summary the iterator refers to.
  const SpatialMeta meta = it->second;
  items_.erase(it);
  Level& l0 = levels_[0];
  const double cs = l0.cell_size;
  const Range r = range_of(box_of(meta), cs);
  const __int128 count = range_count(r.lat0, r.lat1, r.lon0, r.lon1);
  if (count <= kMaxCellsPerItem && count >= 0) {
    erase_entries(l0, id, r);
    return;
  }
  const int32_t clat = cell_of(meta.centroid_lat, cs), clon = cell_of(meta.centroid_lon, cs);
  erase_entries(l0, id, Range{clat, clat, clon, clon});
  const int k = overflow_level(meta);
  if (k == kCatchAll) {
    std::erase_if(catch_all_, [id](const Entry& e) { return e.id == id; });
  } else {
    erase_entries(levels_[k], id, range_of(box_of(meta), levels_[k].cell_size));
  }
}

void SpatialGrid::replace(uint64_t id, const std::optional<SpatialMeta>& meta) {
  // Must precede the insert: inserting over an existing id would leave its old entries behind and
  // switch the grid to checked queries.
  remove(id);
  if (meta) insert(id, *meta);
}

const SpatialMeta* SpatialGrid::find(uint64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

bool SpatialGrid::has_cell(Cell c) const { return levels_[0].cells.contains(cell_key(c.lat, c.lon)); }

// Lists the cell's raw entries: large boxes appear in their centroid's cell, and an id registered
// twice can appear twice.
std::vector<uint64_t> SpatialGrid::ids_in_cell(Cell c) const {
  std::vector<uint64_t> ids;
  auto it = levels_[0].cells.find(cell_key(c.lat, c.lon));
  if (it != levels_[0].cells.end()) {
    for (const Entry& e : it->second) ids.push_back(e.id);
  }
  return ids;
}

// Calls fn(lat, lon, entries) for the cells of the range that exist,
// latitude ascending, then longitude ascending. A range much larger than the
// populated part of the level is served from the cell map, sorted, instead
// of probing every empty cell.
template <typename Fn>
void SpatialGrid::visit_range(const Level& level, Range r, Fn&& fn) const {
  if (level.cells.empty()) return;
  // Clipping to the level's bounds turns a query with infinite longitudes into the occupied
  // stretch. Bounds left wide by removals only add probes.
  r.lat0 = std::max<int64_t>(r.lat0, level.min_lat);
  r.lat1 = std::min<int64_t>(r.lat1, level.max_lat);
  r.lon0 = std::max<int64_t>(r.lon0, level.min_lon);
  r.lon1 = std::min<int64_t>(r.lon1, level.max_lon);
  if (r.lat1 < r.lat0 || r.lon1 < r.lon0) return;
  const __int128 count = range_count(r.lat0, r.lat1, r.lon0, r.lon1);
  // With 10 cells in the level, ranges of up to 36 cells are probed one by one; larger ones scan
  // the map. Both paths visit in the same order, so results do not depend on which is taken or on
  // hash order.
  if (count <= static_cast<__int128>(2 * level.cells.size() + 16)) {
    for (int64_t a = r.lat0; a <= r.lat1; ++a) {
      for (int64_t b = r.lon0; b <= r.lon1; ++b) {
        auto it = level.cells.find(cell_key(a, b));
        if (it != level.cells.end()) fn(a, b, it->second);
      }
    }
    return;
  }
  std::vector<std::tuple<int32_t, int32_t, const std::vector<Entry>*>> present;
  for (const auto& [key, entries] : level.cells) {
    const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
    const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(key));
    if (in_range(a, b, r.lat0, r.lat1, r.lon0, r.lon1)) present.emplace_back(a, b, &entries);
  }
  std::sort(present.begin(), present.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  for (const auto& [a, b, entries] : present) fn(a, b, *entries);
}

// Unchecked, an entry's own box is trusted and duplicates are avoided by position alone. Checked,
// entries may be stale, so the current box in items_ decides and a set removes duplicates.
template <bool kChecked>
std::vector<uint64_t> SpatialGrid::query(const Bbox& q, bool point) const {
  std::vector<uint64_t> out;
  const Level& l0 = levels_[0];
  // Large boxes also have an entry in level 0, so when it has no cells the other levels and the
  // catch-all list are empty too.
  if (l0.cells.empty()) return out;
  Range r0 = range_of(q, l0.cell_size);
  if (point) {
    // The point's cell and its eight neighbours.
    r0 = Range{r0.lat0 - 1, r0.lat0 + 1, r0.lon0 - 1, r0.lon0 + 1};
  }
  if (r0.lat1 < r0.lat0 || r0.lon1 < r0.lon0) return out;

  absl::flat_hash_set<uint64_t> seen;
  auto accept_checked = [&](uint64_t id) {
    if (!seen.insert(id).second) return;
    auto it = items_.find(id);
    if (it != items_.end() && overlaps(box_of(it->second), q)) out.push_back(id);
  };

  visit_range(l0, r0, [&](int64_t a, int64_t b, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      if constexpr (kChecked) {
        // A box listed in several visited cells is reported only from the first cell it shares
        // with the query. A box over latitude cells 2..5 and longitude cells 3..4, queried with
        // 4..8 and 0..9, is reported at (4, 3) and skipped elsewhere, so no set is needed. r0 must
        // stay the unclipped range.
        accept_checked(e.id);
      } else if (overlaps(e.box, q) && std::max<int64_t>(e.first_lat, r0.lat0) == a &&
                 std::max<int64_t>(e.first_lon, r0.lon0) == b) {
        out.push_back(e.id);
      }
    }
  });

  // Large boxes: those whose centroid cell was visited above were reported
  // there already.
  auto reported = [&](const Entry& e) {
    return in_range(e.centroid_lat, e.centroid_lon, r0.lat0, r0.lat1, r0.lon0, r0.lon1);
  };
  for (size_t k = 1; k < levels_.size(); ++k) {
    const Range rk = range_of(q, levels_[k].cell_size);
    visit_range(levels_[k], rk, [&](int64_t a, int64_t b, const std::vector<Entry>& entries) {
      for (const Entry& e : entries) {
        if constexpr (kChecked) {
          accept_checked(e.id);
        } else if (overlaps(e.box, q) && !reported(e) && std::max<int64_t>(e.first_lat, rk.lat0) == a &&
                   std::max<int64_t>(e.first_lon, rk.lon0) == b) {
          out.push_back(e.id);
        }
      }
    });
  }
  for (const Entry& e : catch_all_) {
    if constexpr (kChecked) {
      accept_checked(e.id);
    } else if (overlaps(e.box, q) && !reported(e)) {
      out.push_back(e.id);
    }
  }
  return out;
}

std::vector<uint64_t> SpatialGrid::candidates_in_bbox(double min_lat, double min_lon, double max_lat,
                                                      double max_lon) const {
  const Bbox q{min_lat, min_lon, max_lat, max_lon};
  return checked_ ? query<true>(q, false) : query<false>(q, false);
}

std::vector<uint64_t> SpatialGrid::candidates_containing_point(double lat, double lon) const {
  const Bbox q{lat, lon, lat, lon};
  return checked_ ? query<true>(q, true) : query<false>(q, true);
}

std::vector<uint64_t> SpatialGrid::candidates_near(double lat, double lon, double km) const {
  // More turns than this only arise from longitudes far beyond any map; the
  // whole latitude band is then the cheaper question.
  constexpr double kMaxTurns = 8;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Bbox b = radius_bbox(lat, lon, km);
  // An unbounded longitude range already covers every turn, so it is asked once as it stands.
  if (!std::isfinite(b.min_lon) || !std::isfinite(b.max_lon) || !(b.min_lon <= b.max_lon)) {
    return candidates_in_bbox(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
  }
  if (!(lon_lo_ <= lon_hi_)) return {};
  // Stored longitudes may lie outside -180..180, so the box is also tried shifted by whole turns;
  // k0..k1 are the shifts that can reach the stored extent. For a box 170..179 and stored
  // longitudes -190..175, k0 = ceil(-1.025) = -1 and k1 = floor(0.014) = 0, so both 170..179 and
  // -190..-181 are looked up.
  const double k0 = std::ceil((lon_lo_ - b.max_lon) / 360);
  const double k1 = std::floor((lon_hi_ - b.min_lon) / 360);
  // The negated comparison also sends a NaN difference, as infinite stored longitudes can produce,
  // to the full-band query.
  if (!(k1 - k0 <= kMaxTurns)) return candidates_in_bbox(b.min_lat, -kInf, b.max_lat, kInf);
  std::vector<double> turns;
  // The unshifted box goes first, so its matches lead the result.
  if (k0 <= 0 && 0 <= k1) turns.push_back(0);
  for (double k = k0; k <= k1; ++k) {
    if (k != 0) turns.push_back(k);
  }
  auto turn = [&](double k) {
    return candidates_in_bbox(b.min_lat, b.min_lon + 360 * k, b.max_lat, b.max_lon + 360 * k);
  };
  if (turns.size() <= 1) return turns.empty() ? std::vector<uint64_t>{} : turn(turns[0]);
  std::vector<uint64_t> out;
  absl::flat_hash_set<uint64_t> seen;
  for (double k : turns) {
    for (uint64_t id : turn(k)) {
      // A wide stored box can overlap the query on more than one turn.
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

}  // namespace morvane::geo

namespace morvane::geo {
namespace {

// One level's cells as sorted entry lists, empty cells left out, so that two
// grids registering the same summaries in another order compare equal.
using EntryKey = std::tuple<uint64_t, double, double, double, double, int32_t, int32_t, int32_t, int32_t>;
template <typename Entries>
std::vector<EntryKey> sorted_keys(const Entries& entries) {
  std::vector<EntryKey> keys;
  keys.reserve(entries.size());
  // Covers every field of an entry, so a wrong first or centroid cell, which would upset duplicate
  // suppression in query, shows up as a difference too.
  for (const auto& e : entries)
    keys.emplace_back(e.id, e.box.min_lat, e.box.min_lon, e.box.max_lat, e.box.max_lon, e.first_lat, e.first_lon,
                      e.centroid_lat, e.centroid_lon);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string cell_text(size_t level, uint64_t key) {
  return "level " + std::to_string(level) + " cell (" + std::to_string(static_cast<int32_t>(key >> 32)) + ", " +
         std::to_string(static_cast<int32_t>(key & 0xFFFFFFFF)) + ")";
}

}  // namespace

std::optional<std::string> SpatialGrid::check_cells() const {
  // After a repeated insert the cells may hold entries of superseded boxes, so a comparison with a
  // fresh registration would report differences that queries already tolerate.
  if (checked_) return std::nullopt;
  SpatialGrid fresh(cell_size());
  for (const auto& [id, meta] : items_) fresh.register_cells(id, meta);
  for (size_t k = 0; k < levels_.size(); ++k) {
    const auto& have = levels_[k].cells;
    const auto& want = fresh.levels_[k].cells;
    for (const auto& [key, entries] : have) {
      if (entries.empty()) continue;
      auto it = want.find(key);
      if (it == want.end() || sorted_keys(entries) != sorted_keys(it->second))
        return cell_text(k, key) + " lists entries a fresh registration does not (node " +
               std::to_string(entries.front().id) + ")";
    }
    for (const auto& [key, entries] : want) {
      auto it = have.find(key);
      // Comparing sizes is enough here: the loop above has matched the contents of every non-empty
      // cell, which leaves cells that are absent or emptied.
      if (it == have.end() || it->second.size() != entries.size())
        return cell_text(k, key) + " lacks the entry of node " + std::to_string(entries.front().id);
    }
  }
  if (sorted_keys(catch_all_) != sorted_keys(fresh.catch_all_))
    return std::string("the entries too large for every level differ from a fresh registration");
  return std::nullopt;
}

// Shifts the node's level-0 entries one latitude cell up while items_, the coarser levels and the
// bounds stay as they were, giving check_cells a mismatch to find. Returns false when the id is
// unknown or has no level-0 entry.
bool SpatialGrid::misfile_for_test(uint64_t id) {
  if (!items_.contains(id)) return false;
  std::vector<std::pair<uint64_t, Entry>> moved;
  for (auto& [key, entries] : levels_[0].cells) {
    const int64_t lat = static_cast<int32_t>(key >> 32), lon = static_cast<int32_t>(key & 0xFFFFFFFF);
    for (const Entry& e : entries)
      if (e.id == id) moved.emplace_back(cell_key(lat + 1, lon), e);
    std::erase_if(entries, [id](const Entry& e) { return e.id == id; });
  }
  // Added only after the walk: an entry put into a cell not yet visited would be moved again, and
  // adding cells could disturb the iteration.
  for (const auto& [key, e] : moved) levels_[0].cells[key].push_back(e);
  return !moved.empty();
}

}  // namespace morvane::geo

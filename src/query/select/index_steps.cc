#include "query/select/index_steps.h"
#include "bm25/index.h"
#include "core/index_parts.h"
#include "core/read_view.h"
#include "geo/spatial_grid.h"
#include "query/select/vector_scan.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "common/interrupt.h"
#include "query/select/execute.h"
#include "geo/geometry.h"
#include "query/plan/roads.h"
#include "query/read/score.h"
#include "query/select/step_handlers.h"
#include "query/read/stored_fields.h"
#include "search/index.h"
#include "storage/vecstore.h"

namespace morvane::query {
namespace {

template <typename Keep>
void keep_if(std::vector<uint64_t>& list, Keep keep) {
  InterruptPoll poll;
  std::erase_if(list, [&](uint64_t id) {
    poll.step();
    return !keep(id);
  });
}

// Whether the step may go on: an empty list is filled by `fill` when no
// source has run, and otherwise is the answer.
template <typename Fill>
bool fill_if_unseeded(std::vector<uint64_t>& list, bool seed, Fill fill) {
  if (!list.empty()) return true;
  if (!seed) return false;
  list = fill();
  return true;
}

// ---- geometry --------------------------------------------------------------

// The spatial predicates test the geometry in the member the statement
// names. The grid summarises one member per node (geo::find_geometry's):
// when every summary comes from the named member and no node has another
// geometry, the summaries answer as for a plan without a member (the
// node's summarised geometry, the grid's boxes and centroids included).
// Otherwise the grid's candidates are joined by the nodes with several
// geometries, since the named one may not be the summarised one, and each
// candidate's named member is tested exactly.

using Field = std::optional<std::string>;

// Tests a node's geometry: without a member, its whole payload's; with one,
// that member read out of the stored record (a one-member row, which the
// geo functions read as they read the payload). A node without one fails.
template <typename Test>
auto on_geometry(const core::ReadView& db, const Field& field, Test test) {
  return [&db, &field, test](uint64_t id) {
    if (!field) {
      const std::optional<json::Value> payload = db.get_payload(id);
      return payload && test(*payload);
    }
    std::string hold;
    const std::optional<std::string_view> record = node_record(db, id, hold);
    if (!record) return false;
    std::optional<json::Value> member = record_field(db, *record, *field);
    if (!member) return false;
    json::Object row;
    row.set(*field, std::move(*member));
    return test(json::Value(std::move(row)));
  };
}

// Whether the grid's summaries are the geometries in `field`.
bool summaries_are(const core::ReadView& db, const Field& field) { return !field || db.summaries_are_of(*field); }

// The three roads every geometry predicate takes: with the grid, its
// candidates prune (or, unseeded, seed) the list before `with_grid` tests
// (the exact test when the summaries are not of the named member); without
// it, every node is tested by `exact`.
template <typename Cands, typename WithGrid, typename Exact>
void geometry_step(const core::ReadView& db, const Field& field, std::vector<uint64_t>& list, bool seed, bool grid,
                   Cands cands, WithGrid with_grid, Exact exact) {
  if (list.empty() && !seed) return;
  if (grid && db.spatial_grid()) {
    note_roads(db, road_bit(Road::kSpatialGrid));
    const bool summaries = summaries_are(db, field);
    std::vector<uint64_t> found = cands(*db.spatial_grid());
    if (!summaries) {
      absl::flat_hash_set<uint64_t> listed(found.begin(), found.end());
      std::vector<uint64_t> more;
      for (uint64_t id : db.geometry_members().several)
        if (!listed.contains(id)) more.push_back(id);
      std::sort(more.begin(), more.end());  // a fixed order, whatever the set's
      found.insert(found.end(), more.begin(), more.end());
    }
    if (list.empty()) {
      // Seeded from the grid: in id order, as the scan below leaves them.
      std::sort(found.begin(), found.end());
      list = std::move(found);
    } else {
      const absl::flat_hash_set<uint64_t> in_region(found.begin(), found.end());
      keep_if(list, [&](uint64_t id) { return in_region.contains(id); });
    }
    if (summaries) {
      keep_if(list, with_grid);
    } else {
      keep_if(list, exact);
    }
  } else {
    // Every node is tested; those that pass come in id order, a fixed order
    // that the grid's road gives too.
    const bool seeded = list.empty();
    if (seeded) list = db.all_hashes();
    keep_if(list, exact);
    if (seeded) std::sort(list.begin(), list.end());
  }
}

std::vector<geo::Point> polygon_points(const std::vector<std::array<double, 2>>& vertices) {
  std::vector<geo::Point> out;
  out.reserve(vertices.size());
  for (const auto& v : vertices) out.push_back(geo::Point{v[0], v[1]});
  return out;
}

// Bounding box of the vertices; NaN coordinates are passed over, and no
// vertex gives an inverted box that no grid cell meets.
geo::Bbox polygon_box(std::span<const geo::Point> polygon) {
  constexpr double kMax = std::numeric_limits<double>::max();
  geo::Bbox b{kMax, kMax, -kMax, -kMax};
  for (const auto& p : polygon) {
    if (p.lat < b.min_lat) b.min_lat = p.lat;
    if (p.lat > b.max_lat) b.max_lat = p.lat;
    if (p.lon < b.min_lon) b.min_lon = p.lon;
    if (p.lon > b.max_lon) b.max_lon = p.lon;
  }
  return b;
}

void st_dwithin(const core::ReadView& db, const Step::StDWithin& s, std::vector<uint64_t>& list, bool seed, bool grid) {
  auto near = [&](double lat, double lon) { return s.km >= geo::haversine_km(s.lat, s.lon, lat, lon); };
  // The grid is asked for a box that holds the whole circle, also near the
  // poles, across the ±180° meridian and for large radii.
  geometry_step(
      db, s.field, list, seed, grid, [&](const geo::SpatialGrid& g) { return g.candidates_near(s.lat, s.lon, s.km); },
      [&](uint64_t id) {
        const geo::SpatialMeta* m = db.spatial_grid()->find(id);
        return m && near(m->centroid_lat, m->centroid_lon);
      },
      on_geometry(db, s.field, [&](const json::Value& p) {
        const auto c = geo::extract_centroid(p, s.field);
        return c && near(c->lat, c->lon);
      }));
}

void st_contains_point(const core::ReadView& db, const Step::StContainsPoint& s, std::vector<uint64_t>& list, bool seed,
                       bool grid) {
  const auto test =
      on_geometry(db, s.field, [&](const json::Value& p) { return geo::geom_contains_point(p, s.lat, s.lon, s.field); });
  geometry_step(
      db, s.field, list, seed, grid,
      [&](const geo::SpatialGrid& g) { return g.candidates_containing_point(s.lat, s.lon); }, test, test);
}

enum class BoxRule { Inside, Holds, None };

// StWithin, StContains, StIntersects: the polygon's box seeds or prunes
// through the grid, the grid's box of a node may reject it before its
// payload is read (when it is the box of the geometry tested), and the
// geometry test decides.
template <typename Test>
void polygon_step(const core::ReadView& db, const std::vector<std::array<double, 2>>& vertices, const Field& field,
                  BoxRule rule, std::vector<uint64_t>& list, bool seed, bool grid, Test test) {
  const std::vector<geo::Point> polygon = polygon_points(vertices);
  if (polygon.size() < 3) {  // no polygon: nothing lies in, holds or meets it
    list.clear();
    return;
  }
  const geo::Bbox pb = polygon_box(polygon);
  const auto exact = on_geometry(db, field, [&](const json::Value& p) { return test(p, polygon, field); });
  geometry_step(
      db, field, list, seed, grid,
      [&](const geo::SpatialGrid& g) { return g.candidates_in_bbox(pb.min_lat, pb.min_lon, pb.max_lat, pb.max_lon); },
      [&](uint64_t id) {
        if (const geo::SpatialMeta* m = db.spatial_grid()->find(id)) {
          if (rule == BoxRule::Inside && !(m->bbox_min_lat >= pb.min_lat && m->bbox_max_lat <= pb.max_lat &&
                                           m->bbox_min_lon >= pb.min_lon && m->bbox_max_lon <= pb.max_lon))
            return false;
          if (rule == BoxRule::Holds && !(m->bbox_min_lat <= pb.min_lat && m->bbox_max_lat >= pb.max_lat &&
                                          m->bbox_min_lon <= pb.min_lon && m->bbox_max_lon >= pb.max_lon))
            return false;
        }
        return exact(id);
      },
      exact);
}

// Tests a node's whole payload; a node without one fails.
template <typename Test>
auto on_payload(const core::ReadView& db, Test test) {
  return [&db, test](uint64_t id) {
    const std::optional<json::Value> payload = db.get_payload(id);
    return payload && test(*payload);
  };
}

// StDistance, StLength, StArea: one named member measured; no grid.
template <typename Passes>
void measured_step(const core::ReadView& db, const std::string& field, std::vector<uint64_t>& list, bool seed,
                   Passes passes) {
  if (!fill_if_unseeded(list, seed, [&] { return db.all_hashes(); })) return;
  keep_if(list, on_payload(db, [&](const json::Value& p) {
            const json::Value* member = p.is_object() ? p.as_object().find(field) : nullptr;
            return member && passes(*member);
          }));
}

}  // namespace

// ---- vectors, search, BM25 -------------------------------------------------

void vector_near(const core::ReadView& db, const Step::VectorNear& s, std::span<const uint64_t> in, std::vector<uint64_t>& list,
                 bool seed, std::optional<uint64_t> members_of) {
  const storage::vecstore::VectorStore* store_at = db.vector_store(s.field);
  if (!store_at || s.k == 0) {
    list.clear();
    return;
  }
  const auto& store = *store_at;
  if (!in.empty()) {
    // An exact scan of the candidates; those without a vector drop out.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(s.k, in.size()));
    if (members_of) {
      const ListPlaces places = [&](std::span<const uint64_t> ids, std::vector<size_t>& at) {
        db.member_places(*members_of, ids, at);
      };
      list = nearest_candidates(store, s.query, in, k, &places);
    } else {
      list = nearest_candidates(store, s.query, in, k);
    }
    return;
  }
  list.clear();
  if (!seed) return;
  // No candidates yet: every vector of the field is one, ties in the
  // store's iteration order.
  std::vector<uint64_t> ids;
  ids.reserve(store.size());
  store.iter([&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  list = nearest_candidates(store, s.query, ids, static_cast<size_t>(std::min<uint64_t>(s.k, ids.size())));
}

namespace {

void search_filter(const core::ReadView& db, const Step::SearchFilter& s, std::vector<uint64_t>& list, bool seed) {
  if (!fill_if_unseeded(list, seed, [&] { return db.all_hashes(); })) return;
  // Each node is tested against the search index of its own collection,
  // searched once per collection met.
  absl::flat_hash_map<std::string_view, std::optional<absl::flat_hash_set<uint64_t>>> matches;
  keep_if(list, [&](uint64_t id) {
    const NodeData* nd = db.node_data(id);
    if (!nd || nd->collection.empty()) return false;
    const std::string_view coll = nd->collection;
    auto [it, fresh] = matches.try_emplace(coll);
    if (fresh) {
      if (const search::index::SearchIndex* index = db.search_index(coll)) {
        auto& found = it->second.emplace();
        for (uint32_t o : index->search(s.query).to_vector())
          if (o < index->doc_ids.size()) found.insert(index->doc_ids[o]);
      }
    }
    return it->second && it->second->contains(id);
  });
}

void bm25_filter(const core::ReadView& db, const Step::Bm25Filter& s, std::vector<uint64_t>& list, bool seed) {
  if (!fill_if_unseeded(list, seed, [&] { return db.all_hashes(); })) return;
  const bm25::index::Bm25Index* index = db.bm25_index(s.field);
  if (!index) {
    list.clear();
    return;
  }
  // Every matching node is consulted, so no node passes or fails by rank.
  absl::flat_hash_map<uint64_t, double> scores;
  for (const auto& hit : index->matches(s.query)) scores.emplace(hit.id, hit.score);
  keep_if(list, [&](uint64_t id) {
    const auto it = scores.find(id);
    return it != scores.end() && it->second > s.threshold;
  });
}

// The first `cap` members, in member order, that the threshold keeps,
// found by reading the members from the start in pieces that double and
// scoring only the members of each piece that hold a query term: when
// matches are common a page fills after a few hundred members, where
// scoring every match would pass over all of them. None when matches look
// too rare for that (the walk would read many more members than there are
// matches) or the walk grows that long before the page is full.
std::optional<std::vector<uint64_t>> first_passing(const bm25::index::Bm25Index& index, const Step::Bm25Filter& s,
                                                   std::span<const uint64_t> members, size_t cap) {
  std::vector<uint64_t> out;
  const double bound = static_cast<double>(index.match_bound(s.query));
  if (cap == 0 || bound == 0) return out;
  // A member costs a sort or a probe of a small bit filter, a match a score
  // and a place; the walk is worth it up to several members per match.
  const double budget = 8.0 * bound;
  // About four times the members that hold a page when half the matches pass.
  const double first =
      std::max(64.0, 4.0 * static_cast<double>(cap) * static_cast<double>(members.size()) / bound);
  if (first > budget) return std::nullopt;
  // Pieces too long to sort cheaply beside one pass over the postings keep
  // only the members that may hold a query term, by a filter of the
  // postings' ids.
  std::optional<IdBits> may_hold;
  if (first * std::log2(first) > bound) may_hold.emplace(index.posting_ids(s.query));
  std::vector<std::pair<uint64_t, size_t>> found;  // a piece's members to score, with their places
  std::vector<uint64_t> ids;
  std::vector<size_t> kept;
  size_t piece = static_cast<size_t>(first);
  for (size_t from = 0; from < members.size() && out.size() < cap; from += piece, piece *= 2) {
    if (from > 0 && static_cast<double>(from) > budget) return std::nullopt;
    const size_t to = from + std::min(piece, members.size() - from);
    found.clear();
    for (size_t i = from; i < to; ++i)
      if (!may_hold || may_hold->may_hold(members[i])) found.emplace_back(members[i], i);
    std::sort(found.begin(), found.end());
    ids.resize(found.size());
    for (size_t i = 0; i < found.size(); ++i) ids[i] = found[i].first;
    kept.clear();
    size_t j = 0;
    for (const auto& hit : index.matches_among(s.query, ids)) {
      while (found[j].first != hit.id) ++j;
      if (hit.score > s.threshold) kept.push_back(found[j].second);
    }
    std::sort(kept.begin(), kept.end());
    for (size_t at : kept) {
      if (out.size() == cap) break;
      out.push_back(members[at]);
    }
  }
  return out;
}

}  // namespace

std::optional<size_t> bm25_seed_step(std::span<const Step> rest) {
  size_t k = 0;
  while (k < rest.size() && !rest[k].get_if<Step::Bm25Filter>()) {
    // Conditions that test each member on its own keep the same members
    // whichever runs first; anything else may depend on the list it meets.
    if (!ChunkFilter::handles(rest[k])) return std::nullopt;
    ++k;
  }
  if (k == rest.size()) return std::nullopt;
  return k;
}

std::vector<uint64_t> bm25_seed_ids(const core::ReadView& db, uint64_t cid, const Step::Bm25Filter& s,
                                    std::optional<size_t> page, bool page_walk) {
  std::vector<uint64_t> out;
  const bm25::index::Bm25Index* index = db.bm25_index(s.field);
  const std::vector<uint64_t>* members = db.collection_members(cid);
  if (!index || !members) return {};
  // Only a hit can pass, so the hits above the threshold, put back in
  // member order, are the members the filter keeps: a rare word reads a
  // few postings instead of testing every member.
  // With nothing else to pass, a page needs only the first members that
  // pass. When they are common, the members are read from the start until
  // the page is full; otherwise the passing ones are placed and the first
  // few kept.
  // Either walk is a tactic of the page: the members placed below give the
  // same first members.
  const bool walk_page = page && page_walk;
  if (walk_page) {
    if (auto first = first_passing(*index, s, *members, *page)) return std::move(*first);
  }
  std::vector<uint64_t> ids;
  for (const auto& hit : index->matches(s.query))
    if (hit.score > s.threshold) ids.push_back(hit.id);
  const size_t cap = page.value_or(SIZE_MAX);
  const double walk = static_cast<double>(cap) * static_cast<double>(members->size()) /
                      std::max<double>(1.0, static_cast<double>(ids.size()));
  if (walk_page && walk < static_cast<double>(ids.size())) {
    const IdSet passing(ids);
    for (size_t from = 0, piece = std::max<size_t>(64, static_cast<size_t>(2 * walk));
         from < members->size() && out.size() < cap; from += piece, piece *= 2) {
      const size_t n = std::min(piece, members->size() - from);
      for (uint64_t id : passing.keep(std::span<const uint64_t>(*members).subspan(from, n))) {
        if (out.size() == cap) break;
        out.push_back(id);
      }
    }
    return out;
  }
  std::vector<size_t> places;
  db.member_places(cid, ids, places);
  std::vector<std::pair<size_t, uint64_t>> placed;
  placed.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    if (places[i] != core::ReadView::kNoPlace) placed.emplace_back(places[i], ids[i]);
  auto last = placed.end();
  if (cap < placed.size()) {
    last = placed.begin() + static_cast<ptrdiff_t>(cap);
    std::nth_element(placed.begin(), last, placed.end());
  }
  std::sort(placed.begin(), last);
  out.reserve(static_cast<size_t>(last - placed.begin()));
  for (auto it = placed.begin(); it != last; ++it) out.push_back(it->second);
  return out;
}

bool is_index_step(const Step& step) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        return std::is_same_v<T, Step::StDWithin> || std::is_same_v<T, Step::StContainsPoint> ||
               std::is_same_v<T, Step::StWithin> || std::is_same_v<T, Step::StContains> ||
               std::is_same_v<T, Step::StIntersects> || std::is_same_v<T, Step::StDistance> ||
               std::is_same_v<T, Step::StLength> || std::is_same_v<T, Step::StArea> ||
               std::is_same_v<T, Step::VectorNear> || std::is_same_v<T, Step::SearchFilter> ||
               std::is_same_v<T, Step::Bm25Filter>;
      },
      step.v);
}

void run_index_step(const core::ReadView& db, const Step& step, std::vector<uint64_t>& list, bool seed, bool grid) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::StDWithin>) {
          st_dwithin(db, s, list, seed, grid);
        } else if constexpr (std::is_same_v<T, Step::StContainsPoint>) {
          st_contains_point(db, s, list, seed, grid);
        } else if constexpr (std::is_same_v<T, Step::StWithin>) {
          polygon_step(db, s.vertices, s.field, BoxRule::Inside, list, seed, grid, geo::geom_within_polygon);
        } else if constexpr (std::is_same_v<T, Step::StContains>) {
          polygon_step(db, s.vertices, s.field, BoxRule::Holds, list, seed, grid, geo::geom_contains_polygon);
        } else if constexpr (std::is_same_v<T, Step::StIntersects>) {
          polygon_step(db, s.vertices, s.field, BoxRule::None, list, seed, grid, geo::geom_intersects_polygon);
        } else if constexpr (std::is_same_v<T, Step::StDistance>) {
          const json::Value target = point_geometry(s.lat, s.lon);
          measured_step(db, s.field, list, seed, [&](const json::Value& v) {
            const auto d = geo::distance_km(v, target);
            return d && s.max_km > *d;
          });
        } else if constexpr (std::is_same_v<T, Step::StLength>) {
          measured_step(db, s.field, list, seed, [&](const json::Value& v) {
            const auto l = geo::length_km(v);
            return l && *l > s.min;
          });
        } else if constexpr (std::is_same_v<T, Step::StArea>) {
          measured_step(db, s.field, list, seed, [&](const json::Value& v) {
            const auto a = geo::area_km2(v);
            return a && *a > s.min;
          });
        } else if constexpr (std::is_same_v<T, Step::VectorNear>) {
          vector_near(db, s, list, list, seed);
        } else if constexpr (std::is_same_v<T, Step::SearchFilter>) {
          search_filter(db, s, list, seed);
        } else if constexpr (std::is_same_v<T, Step::Bm25Filter>) {
          bm25_filter(db, s, list, seed);
        }
      },
      step.v);
}

}  // namespace morvane::query

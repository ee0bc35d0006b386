#include "geo/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace morvane::geo {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

// A position is an array whose first two members are numbers: [lon, lat, ...].
bool position_of(const json::Value& v, Point& out) {
  if (!v.is_array()) return false;
  const json::Array& a = v.as_array();
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return false;
  out.lat = a[1].number();
  out.lon = a[0].number();
  return true;
}

// Calls fn(Point) for each position among the members of an array; stops
// early (returning false) when fn returns false.
template <typename Fn>
bool visit_positions(const json::Value& v, Fn& fn) {
  if (!v.is_array()) return true;
  Point p;
  for (const json::Value& m : v.as_array()) {
    if (position_of(m, p) && !fn(p)) return false;
  }
  return true;
}

// The parts a geometry is made of. Edges never join two parts, and a
// polygon's area is its outer ring's less its holes'.
enum class PartKind {
  kPoint,  // a position of a Point or MultiPoint
  kLine,   // an array of positions: a LineString, or one line of a MultiLineString
  kOuter,  // the first ring of a polygon
  kHole,   // every further ring of a polygon
};

// The member geometries of a GeometryCollection; null for any other value.
const json::Array* collection_members(const json::Value& geometry) {
  const json::Value* type = geometry.get("type");
  const json::Value* members = geometry.get("geometries");
  if (type == nullptr || members == nullptr || !type->is_string() || type->as_string() != "GeometryCollection" ||
      !members->is_array())
    return nullptr;
  return &members->as_array();
}

// Calls fn(kind, value) for each part of a geometry in document order: the
// position itself for kPoint (not yet checked to be one), the array of
// positions otherwise (a polygon's first member may be of any shape). A
// GeometryCollection's parts are those of its members, in order.
// Members of the wrong shape are skipped; stops early (returning false) when
// fn returns false.
template <typename Fn>
bool visit_parts(const json::Value& geometry, Fn&& fn) {
  if (const json::Array* members = collection_members(geometry)) {
    for (const json::Value& m : *members)
      if (!visit_parts(m, fn)) return false;
    return true;
  }
  const json::Value* type = geometry.get("type");
  const json::Value* coords = geometry.get("coordinates");
  if (type == nullptr || coords == nullptr || !type->is_string()) return true;
  const std::string& t = type->as_string();
  // The outer ring is reported even when it is no array, so that a later
  // hole is never taken for a hole of the polygon before.
  auto polygon = [&](const json::Value& rings) {
    bool first = true;
    for (const json::Value& ring : rings.as_array()) {
      if (std::exchange(first, false)) {
        if (!fn(PartKind::kOuter, ring)) return false;
      } else if (ring.is_array() && !fn(PartKind::kHole, ring)) {
        return false;
      }
    }
    return true;
  };
  if (t == "Point") return fn(PartKind::kPoint, *coords);
  if (t == "LineString") return !coords->is_array() || fn(PartKind::kLine, *coords);
  if (t == "Polygon") return !coords->is_array() || polygon(*coords);
  if (!coords->is_array()) return true;
  if (t == "MultiPoint") {
    for (const json::Value& m : coords->as_array())
      if (!fn(PartKind::kPoint, m)) return false;
  } else if (t == "MultiLineString") {
    for (const json::Value& line : coords->as_array())
      if (line.is_array() && !fn(PartKind::kLine, line)) return false;
  } else if (t == "MultiPolygon") {
    for (const json::Value& poly : coords->as_array())
      if (poly.is_array() && !polygon(poly)) return false;
  }
  return true;
}

// Visits the flattened coordinates of a geometry in document order.
template <typename Fn>
void visit_coords(const json::Value& geometry, Fn&& fn) {
  visit_parts(geometry, [&](PartKind kind, const json::Value& v) {
    if (kind != PartKind::kPoint) return visit_positions(v, fn);
    Point p;
    return !position_of(v, p) || fn(p);
  });
}

bool has_coords(const json::Value& geometry) {
  bool any = false;
  visit_coords(geometry, [&](const Point&) {
    any = true;
    return false;
  });
  return any;
}

Ring ring_of(const json::Value& v) { return flatten_coord_array(v); }

bool in_any_ring(const std::vector<Ring>& rings, double lat, double lon) {
  for (const Ring& r : rings) {
    if (r.size() >= 3 && point_in_ring(lat, lon, r)) return true;
  }
  return false;
}

double cross(double ulat, double ulon, double vlat, double vlon) { return ulat * vlon - ulon * vlat; }

bool in_closed_box(Point x, Point a, Point b) {
  return std::min(a.lat, b.lat) <= x.lat && x.lat <= std::max(a.lat, b.lat) &&
         std::min(a.lon, b.lon) <= x.lon && x.lon <= std::max(a.lon, b.lon);
}

// Shoelace sum over a ring taken as (lat, lon), the last point followed by
// the first: twice the signed area in square degrees.
double shoelace(std::span<const Point> ring) {
  const size_t n = ring.size();
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    const Point& p = ring[i];
    const Point& next = ring[(i + 1) % n];
    s = (s + p.lon * next.lat) - p.lat * next.lon;
  }
  return s;
}

// The same meridian within -180..180 (180 + 360k becomes -180); longitudes
// in range and non-finite ones are returned as they are.
double wrap_longitude(double lon) {
  if (!(lon < -180 || lon > 180) || !std::isfinite(lon)) return lon;
  double w = std::fmod(lon + 180, 360);
  if (w < 0) w += 360;
  return w - 180;
}

Coords geometry_coords(const json::Value& payload, const std::optional<std::string>& member) {
  const json::Value* g = geometry_of(payload, member);
  return g == nullptr ? Coords{} : extract_geojson_coords(*g);
}

std::vector<Ring> geometry_rings(const json::Value& payload, const std::optional<std::string>& member) {
  const json::Value* g = geometry_of(payload, member);
  return g == nullptr ? std::vector<Ring>{} : extract_polygon_rings(*g);
}

}  // namespace

const json::Value* find_geometry(const json::Value& payload) {
  const json::Value* g = payload.get("geometry");
  if (g != nullptr && has_coords(*g)) return g;
  if (!payload.is_object()) return nullptr;
  for (const auto& [key, value] : payload.as_object()) {
    if (key == "geometry" || !value.is_object()) continue;
    if (has_coords(value)) return &value;
  }
  return nullptr;
}

const json::Value* geometry_of(const json::Value& payload, const std::optional<std::string>& member) {
  if (!member) return find_geometry(payload);
  const json::Value* g = payload.is_object() ? payload.as_object().find(*member) : nullptr;
  return g != nullptr && has_coords(*g) ? g : nullptr;
}

std::optional<std::string_view> geometry_member_name(const json::Value& payload) {
  const json::Value* g = find_geometry(payload);
  if (g == nullptr) return std::nullopt;
  for (const auto& [key, value] : payload.as_object())
    if (&value == g) return std::string_view(key);
  return std::nullopt;
}

size_t count_geometry_members(const json::Value& payload) {
  if (!payload.is_object()) return 0;
  size_t n = 0;
  for (const auto& [key, value] : payload.as_object())
    if ((key == "geometry" || value.is_object()) && has_coords(value)) ++n;
  return n;
}

Coords extract_geojson_coords(const json::Value& geometry) {
  Coords out;
  visit_coords(geometry, [&](const Point& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

Coords flatten_coord_array(const json::Value& value) {
  Coords out;
  auto push = [&](const Point& p) {
    out.push_back(p);
    return true;
  };
  visit_positions(value, push);
  return out;
}

std::vector<Ring> extract_polygon_rings(const json::Value& geometry) {
  std::vector<Ring> rings;
  if (const json::Array* members = collection_members(geometry)) {
    for (const json::Value& m : *members)
      for (Ring& r : extract_polygon_rings(m)) rings.push_back(std::move(r));
    return rings;
  }
  const json::Value* type = geometry.get("type");
  const json::Value* coords = geometry.get("coordinates");
  if (type == nullptr || coords == nullptr || !type->is_string() || !coords->is_array()) return rings;
  const std::string& t = type->as_string();
  const json::Array& members = coords->as_array();
  if (t == "Polygon") {
    if (!members.empty()) rings.push_back(ring_of(members[0]));
  } else if (t == "MultiPolygon") {
    for (const json::Value& poly : members) {
      if (!poly.is_array() || poly.as_array().empty()) continue;
      rings.push_back(ring_of(poly.as_array()[0]));
    }
  }
  return rings;
}

std::optional<SpatialMeta> extract_spatial_meta(const json::Value& payload) {
  const json::Value* g = find_geometry(payload);
  if (g == nullptr) return std::nullopt;
  size_t n = 0;
  double sum_lat = 0, sum_lon = 0;
  SpatialMeta m{0, 0, kMax, kMax, -kMax, -kMax};
  visit_coords(*g, [&](const Point& p) {
    ++n;
    sum_lat += p.lat;
    sum_lon += p.lon;
    m.bbox_min_lat = std::min(m.bbox_min_lat, p.lat);
    m.bbox_min_lon = std::min(m.bbox_min_lon, p.lon);
    m.bbox_max_lat = std::max(m.bbox_max_lat, p.lat);
    m.bbox_max_lon = std::max(m.bbox_max_lon, p.lon);
    return true;
  });
  if (n == 0) return std::nullopt;
  m.centroid_lat = sum_lat / static_cast<double>(n);
  m.centroid_lon = sum_lon / static_cast<double>(n);
  for (double v : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return m;
}

std::optional<Point> extract_centroid(const json::Value& payload, const std::optional<std::string>& member) {
  const json::Value* g = geometry_of(payload, member);
  if (g == nullptr) return std::nullopt;
  size_t n = 0;
  double sum_lat = 0, sum_lon = 0;
  visit_coords(*g, [&](const Point& p) {
    ++n;
    sum_lat += p.lat;
    sum_lon += p.lon;
    return true;
  });
  if (n == 0) return std::nullopt;
  return Point{sum_lat / static_cast<double>(n), sum_lon / static_cast<double>(n)};
}

bool point_in_ring(double lat, double lon, std::span<const Point> ring) {
  bool inside = false;
  const size_t n = ring.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point& pi = ring[i];
    const Point& pj = ring[j];
    if ((lat < pi.lat) != (lat < pj.lat)) {
      double x = (lat - pi.lat) * (pj.lon - pi.lon) / (pj.lat - pi.lat) + pi.lon;
      if (lon < x) inside = !inside;
    }
  }
  return inside;
}

bool segments_intersect(Point p1, Point p2, Point q1, Point q2) {
  const double dplat = p2.lat - p1.lat, dplon = p2.lon - p1.lon;
  const double dqlat = q2.lat - q1.lat, dqlon = q2.lon - q1.lon;
  const double o1 = cross(dplat, dplon, q1.lat - p1.lat, q1.lon - p1.lon);
  const double o2 = cross(dplat, dplon, q2.lat - p1.lat, q2.lon - p1.lon);
  const double o3 = cross(dqlat, dqlon, p1.lat - q1.lat, p1.lon - q1.lon);
  const double o4 = cross(dqlat, dqlon, p2.lat - q1.lat, p2.lon - q1.lon);
  if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) return true;
  if (o1 == 0 && in_closed_box(q1, p1, p2)) return true;
  if (o2 == 0 && in_closed_box(q2, p1, p2)) return true;
  if (o3 == 0 && in_closed_box(p1, q1, q2)) return true;
  if (o4 == 0 && in_closed_box(p2, q1, q2)) return true;
  return false;
}

bool geom_contains_point(const json::Value& payload, double lat, double lon,
                         const std::optional<std::string>& member) {
  return in_any_ring(geometry_rings(payload, member), lat, lon);
}

bool geom_within_polygon(const json::Value& payload, std::span<const Point> polygon,
                         const std::optional<std::string>& member) {
  if (polygon.size() < 3) return false;
  Coords coords = geometry_coords(payload, member);
  if (coords.empty()) return false;
  for (const Point& p : coords) {
    if (!point_in_ring(p.lat, p.lon, polygon)) return false;
  }
  return true;
}

bool geom_contains_polygon(const json::Value& payload, std::span<const Point> polygon,
                           const std::optional<std::string>& member) {
  if (polygon.empty()) return false;
  std::vector<Ring> rings = geometry_rings(payload, member);
  if (rings.empty()) return false;
  for (const Point& v : polygon) {
    if (!in_any_ring(rings, v.lat, v.lon)) return false;
  }
  return true;
}

bool geom_intersects_polygon(const json::Value& payload, std::span<const Point> polygon,
                             const std::optional<std::string>& member) {
  const json::Value* g = geometry_of(payload, member);
  if (g == nullptr) return false;
  Coords coords = extract_geojson_coords(*g);
  if (coords.empty()) return false;
  if (polygon.size() >= 3) {
    for (const Point& p : coords) {
      if (point_in_ring(p.lat, p.lon, polygon)) return true;
    }
  }
  if (!polygon.empty()) {
    for (const Ring& r : extract_polygon_rings(*g)) {
      if (r.size() < 3) continue;
      for (const Point& v : polygon) {
        if (point_in_ring(v.lat, v.lon, r)) return true;
      }
    }
  }
  if (polygon.size() < 2) return false;
  const size_t pn = polygon.size();
  const bool closing = polygon[0].lat != polygon[pn - 1].lat || polygon[0].lon != polygon[pn - 1].lon;
  const size_t poly_edges = closing ? pn : pn - 1;
  auto meets_an_edge = [&](Point a, Point b) {
    for (size_t k = 0; k < poly_edges; ++k) {
      if (segments_intersect(a, b, polygon[k], polygon[(k + 1) % pn])) return true;
    }
    return false;
  };
  // The even-odd rule leaves part of the boundary outside; a point lying on
  // it still meets the polygon. Only a polygon with an inside has a boundary
  // for points to lie on.
  const bool points_on_boundary = pn >= 3;
  bool hit = false;
  Coords part;
  visit_parts(*g, [&](PartKind kind, const json::Value& v) {
    if (kind == PartKind::kPoint) {
      part.resize(1);
      if (!position_of(v, part[0])) part.clear();
    } else {
      part = flatten_coord_array(v);
    }
    if (part.size() == 1) {
      hit = points_on_boundary && meets_an_edge(part[0], part[0]);
      return !hit;
    }
    for (size_t i = 0; i + 1 < part.size() && !hit; ++i) hit = meets_an_edge(part[i], part[i + 1]);
    // A ring is closed on itself, whether or not it repeats its first point.
    const bool ring = kind == PartKind::kOuter || kind == PartKind::kHole;
    if (!hit && ring && part.size() >= 3 && !(part.front() == part.back())) {
      hit = meets_an_edge(part.back(), part.front());
    }
    return !hit;
  });
  return hit;
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dphi = (lat2 - lat1) * kDegToRad;
  const double dlambda = (lon2 - lon1) * kDegToRad;
  const double s1 = std::sin(dphi / 2);
  const double s2 = std::sin(dlambda / 2);
  const double h = s1 * s1 + s2 * s2 * std::cos(phi1) * std::cos(phi2);
  // Rounding can lift h a hair above 1 for antipodal points; asin would then
  // give NaN instead of half the circumference.
  return 2 * std::asin(std::min(1.0, std::sqrt(h))) * kEarthRadiusKm;
}

std::optional<double> distance_km(const json::Value& a, const json::Value& b) {
  // A collection is as near as its nearest member.
  for (const auto& [whole, other] : {std::pair(&a, &b), std::pair(&b, &a)}) {
    const json::Array* members = collection_members(*whole);
    if (!members) continue;
    std::optional<double> best;
    for (const json::Value& m : *members)
      if (const auto d = distance_km(m, *other); d && (!best || *d < *best)) best = d;
    return best;
  }
  Coords ca = extract_geojson_coords(a);
  Coords cb = extract_geojson_coords(b);
  if (ca.empty() || cb.empty()) return std::nullopt;
  if (ca.size() == 1 && cb.size() == 1) {
    return haversine_km(ca[0].lat, ca[0].lon, cb[0].lat, cb[0].lon);
  }
  double best = kMax;
  for (const Point& p : ca) {
    for (const Point& q : cb) {
      const double dlat = p.lat - q.lat, dlon = p.lon - q.lon;
      best = std::min(best, std::sqrt(dlat * dlat + dlon * dlon));
    }
  }
  return best * kKmPerDegree;
}

namespace {

// A collection measures as the sum of its members, each measured alone, as
// GeoJSON means a collection: a set of shapes, not one path through all
// their positions. None when no member has the measure.
std::optional<double> sum_of_members(const json::Array& members, std::optional<double> (*measure)(const json::Value&)) {
  std::optional<double> total;
  for (const json::Value& member : members)
    if (const std::optional<double> m = measure(member)) total = total.value_or(0) + *m;
  return total;
}

}  // namespace

std::optional<double> area_km2(const json::Value& geometry) {
  if (const json::Array* members = collection_members(geometry)) return sum_of_members(*members, area_km2);
  Coords c = extract_geojson_coords(geometry);
  const size_t n = c.size();
  if (n < 3) return std::nullopt;
  double sum_lat = 0;
  for (const Point& p : c) sum_lat += p.lat;
  const double mean_lat = sum_lat / static_cast<double>(n);
  // Twice the area in square degrees. A polygon is its outer ring less its
  // holes, whichever way each is wound; a malformed one whose holes outweigh
  // its ring counts as nothing rather than as a negative area. Other
  // geometries are taken as one ring through all their positions.
  double twice = 0;
  const json::Value* type = geometry.get("type");
  const bool polygonal = type != nullptr && type->is_string() &&
                         (type->as_string() == "Polygon" || type->as_string() == "MultiPolygon");
  if (polygonal) {
    double polygon = 0;
    visit_parts(geometry, [&](PartKind kind, const json::Value& ring) {
      const double s = std::fabs(shoelace(flatten_coord_array(ring)));
      if (kind == PartKind::kOuter) {
        twice += std::max(0.0, polygon);
        polygon = s;
      } else {
        polygon -= s;
      }
      return true;
    });
    twice += std::max(0.0, polygon);
  } else {
    twice = std::fabs(shoelace(c));
  }
  return (std::cos(mean_lat * kDegToRad) * kKmPerDegree) * (twice * 0.5 * kKmPerDegree);
}

std::optional<double> length_km(const json::Value& geometry) {
  if (const json::Array* members = collection_members(geometry)) return sum_of_members(*members, length_km);
  Coords c = extract_geojson_coords(geometry);
  if (c.size() < 2) return std::nullopt;
  double total = 0;
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    total += haversine_km(c[i].lat, c[i].lon, c[i + 1].lat, c[i + 1].lon);
  }
  return total;
}

Bbox radius_bbox(double lat, double lon, double km) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kPi = 3.141592653589793;
  lon = wrap_longitude(lon);
  if (!(km >= 0)) return Bbox{kMax, kMax, -kMax, -kMax};  // NaN or negative: nothing is that close
  // Angular radius, widened by a relative hair so that rounding in the exact
  // distance test can never accept a point just outside the box.
  const double r = km / kEarthRadiusKm * (1 + 1e-9) + 1e-12;
  const double r_deg = r / kDegToRad;
  Bbox box{lat - r_deg, -kInf, lat + r_deg, kInf};
  if (r >= kPi / 2 || box.max_lat >= 90 || box.min_lat <= -90) return box;  // reaches a pole
  const double s = std::sin(r) / std::cos(lat * kDegToRad);
  if (!(s < 1)) return box;
  const double dlon = std::asin(s) / kDegToRad * (1 + 1e-9) + 1e-9;
  if (lon - dlon < -180 || lon + dlon > 180) return box;  // crosses the ±180 meridian
  box.min_lon = lon - dlon;
  box.max_lon = lon + dlon;
  return box;
}

}  // namespace morvane::geo

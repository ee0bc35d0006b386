// GeoJSON geometry found in node payloads: coordinate extraction, the
// centroid/bounding-box summary kept per node, the spatial predicates of the
// query language and great-circle / planar measures.
//
// Two coordinate orders meet here. GeoJSON positions are [lon, lat, ...];
// everything inside the engine (Point, SpatialMeta, polygon vertex lists of
// the plan steps, function arguments) is (lat, lon). Angles are degrees,
// distances kilometres, areas square kilometres.
//
// Every function is a pure function of its arguments and never fails: values
// of the wrong shape contribute nothing (no coordinates, no rings, no summary,
// no measure, false).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"

namespace morvane::json {
class RawValue;
}
#include "geo/spatial_meta.h"

namespace morvane::geo {

// Mean earth radius of the haversine formula.
inline constexpr double kEarthRadiusKm = 6371.0;
// Kilometres per degree of every planar approximation.
inline constexpr double kKmPerDegree = 111.0;
inline constexpr double kDegToRad = 0.017453292519943295;

struct Point {
  double lat = 0;
  double lon = 0;
  bool operator==(const Point&) const = default;
};

using Coords = std::vector<Point>;
using Ring = std::vector<Point>;

// A closed latitude/longitude box.
struct Bbox {
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;
  bool operator==(const Bbox&) const = default;
};

// The payload member holding the geometry: "geometry" when it yields
// coordinates, else the first object-valued member (keys bytewise ascending)
// that does. Never the payload itself.
const json::Value* find_geometry(const json::Value& payload);
// The geometry a spatial predicate tests: the named top-level member when it
// holds coordinates (nullptr otherwise), or find_geometry's without a name.
const json::Value* geometry_of(const json::Value& payload, const std::optional<std::string>& member);
// The name of find_geometry's member, when there is one.
std::optional<std::string_view> geometry_member_name(const json::Value& payload);
// How many top-level members hold coordinates where find_geometry looks for
// them: "geometry" whatever its kind, any other member when it is an object.
size_t count_geometry_members(const json::Value& payload);

// Flattened (lat, lon) coordinates of a Point, LineString, MultiPoint,
// Polygon, MultiLineString or MultiPolygon, in document order, and those of
// a GeometryCollection's members in turn; empty for any other value (a
// Feature included).
Coords extract_geojson_coords(const json::Value& geometry);
// The positions among the members of an array.
Coords flatten_coord_array(const json::Value& value);
// Outer rings of a Polygon (one) or MultiPolygon (one per polygon), and
// those of a GeometryCollection's members; holes are not returned.
std::vector<Ring> extract_polygon_rings(const json::Value& geometry);

// The mean of the coordinates of geometry_of(payload, member).
std::optional<Point> extract_centroid(const json::Value& payload,
                                      const std::optional<std::string>& member = std::nullopt);
// No summary when the payload has no geometry, the geometry no coordinates,
// or the coordinates are so large that the summary would not be finite (a
// non-finite summary could be written but never read back). A summary made
// here has min <= max on both axes and the centroid inside the box (up to
// rounding); summaries read back from stored JSON are taken as they are.
std::optional<SpatialMeta> extract_spatial_meta(const json::Value& payload);

// Even-odd test, the ray running towards increasing longitude. Boundary rule
// that follows from it: for the square lat 0..10, lon 0..10 the lat-0 and
// lon-0 edges are inside, the lat-10 and lon-10 edges outside.
bool point_in_ring(double lat, double lon, std::span<const Point> ring);
// Closed segment intersection; touching and collinear overlap count.
bool segments_intersect(Point p1, Point p2, Point q1, Point q2);

// The predicates test geometry_of(payload, member); a payload without it
// fails them.
// Some outer ring (of at least 3 points) contains the point; holes do not
// exclude.
bool geom_contains_point(const json::Value& payload, double lat, double lon,
                         const std::optional<std::string>& member = std::nullopt);
// Every coordinate of the geometry lies inside the polygon (>= 3 vertices).
bool geom_within_polygon(const json::Value& payload, std::span<const Point> polygon,
                         const std::optional<std::string>& member = std::nullopt);
// Every polygon vertex lies inside some outer ring of the geometry.
bool geom_contains_polygon(const json::Value& payload, std::span<const Point> polygon,
                           const std::optional<std::string>& member = std::nullopt);
// A geometry coordinate inside the polygon, a polygon vertex inside an outer
// ring, a point of the geometry on the polygon's boundary, or a crossing of
// edges. The geometry's edges join consecutive positions of one line or ring
// (a ring closed on itself), never two parts.
bool geom_intersects_polygon(const json::Value& payload, std::span<const Point> polygon,
                             const std::optional<std::string>& member = std::nullopt);

// Great-circle distance by the haversine formula.
double haversine_km(double lat1, double lon1, double lat2, double lon2);
// Point to point: haversine. Otherwise the smallest vertex-to-vertex planar
// distance in degrees times 111. A GeometryCollection is as far as its
// nearest member.
std::optional<double> distance_km(const json::Value& a, const json::Value& b);
// Planar shoelace area scaled by cos(mean latitude of all coordinates): per
// polygon the outer ring's area less its holes', whatever their winding;
// other geometries as one ring through all their coordinates. A
// GeometryCollection is the sum of its members' areas.
std::optional<double> area_km2(const json::Value& geometry);
// Sum of the haversine lengths between consecutive coordinates; a
// GeometryCollection's is the sum of its members' lengths.
std::optional<double> length_km(const json::Value& geometry);

// A box holding every point within km (haversine) of (lat, lon), longitudes
// taken within -180..180: the region the spatial grid looks up (on every
// turn, SpatialGrid::candidates_near) before distances are tested exactly.
// A centre's longitude beyond -180..180 (some tools write 190 for -170) is
// moved by whole turns into that range first; the box's longitude range is
// unbounded when the circle reaches a pole or crosses the ±180 meridian,
// since one box cannot wrap.
Bbox radius_bbox(double lat, double lon, double km);

// JSON form, as stored under "spatial_meta": an object with the keys
// "centroid_lat", "centroid_lon", "bbox_min_lat", "bbox_min_lon",
// "bbox_max_lat", "bbox_max_lon" written in this order.
void write_spatial_meta(std::string& out, const SpatialMeta& meta);
// Absent is written as null.
void write_optional_spatial_meta(std::string& out, const std::optional<SpatialMeta>& meta);
std::string spatial_meta_to_string(const SpatialMeta& meta);
// Reads an object (keys in any order, unknown keys skipped, each of the six
// required once) or an array of exactly six numbers; JsonError otherwise,
// with the position appended.
SpatialMeta read_spatial_meta(const json::RawValue& value);
// As above, with null read as absent.
std::optional<SpatialMeta> read_optional_spatial_meta(const json::RawValue& value);
// The same from a json::Value, whose objects cannot show a repeated key and
// whose errors carry no position.
SpatialMeta spatial_meta_from_json(const json::Value& value);
std::optional<SpatialMeta> optional_spatial_meta_from_json(const json::Value& value);

}  // namespace morvane::geo

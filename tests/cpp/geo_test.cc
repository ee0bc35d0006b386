#include "geo/geometry.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_record.h"

namespace morvane::geo {
namespace {

json::Value J(const std::string& text) { return json::parse(text); }

// The JsonError text a call raises, or "accepted" when it raises none.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "accepted";
}

std::vector<Point> square(double lo, double hi) { return {{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}}; }

// A GeoJSON polygon ring over the square [lo, hi]², written [lon, lat].
std::string square_ring(double lo, double hi) {
  auto n = [](double v) { return std::to_string(v); };
  return "[[" + n(lo) + "," + n(lo) + "],[" + n(hi) + "," + n(lo) + "],[" + n(hi) + "," + n(hi) + "],[" + n(lo) +
         "," + n(hi) + "],[" + n(lo) + "," + n(lo) + "]]";
}

TEST(GeoCoords, ExtractionByType) {
  struct Case {
    const char* geometry;
    Coords want;
  };
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[13.4,52.5]})", {{52.5, 13.4}}},
      {R"({"type":"Point","coordinates":[1,2,300]})", {{2, 1}}},
      {R"({"type":"Point","coordinates":[13.4]})", {}},
      {R"({"type":"Point","coordinates":["13.4",52.5]})", {}},
      {R"({"type":"point","coordinates":[13.4,52.5]})", {}},
      {R"({"type":"Point"})", {}},
      {R"({"type":7,"coordinates":[1,2]})", {}},
      {R"({"type":"LineString","coordinates":[[1,2],true,[3],[5,6,100]]})", {{2, 1}, {6, 5}}},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[-3,-4.5]]})", {{2, 1}, {-4.5, -3}}},
      {R"({"type":"LineString","coordinates":{"a":[1,2]}})", {}},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]],"x",[[5,6]]]})", {{0, 0}, {0, 1}, {1, 1}, {6, 5}}},
      {R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],[[5,6]]]})", {{2, 1}, {4, 3}, {6, 5}}},
      {R"({"type":"MultiPolygon","coordinates":[[[[1,2]],[[3,4]]],7,[[[5,6]]]]})", {{2, 1}, {4, 3}, {6, 5}}},
      // A collection's coordinates are its members', in order, nested collections included.
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},7,
           {"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[3,4],[5,6]]}]}]})",
       {{2, 1}, {4, 3}, {6, 5}}},
      {R"({"type":"GeometryCollection","geometries":{"type":"Point","coordinates":[1,2]}})", {}},
      {R"({"type":"Feature","coordinates":[1,2]})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_geojson_coords(J(c.geometry)), c.want) << c.geometry;
  }
  EXPECT_EQ(flatten_coord_array(J("[[1,2],[3,4]]")), (Coords{{2, 1}, {4, 3}}));
  EXPECT_TRUE(flatten_coord_array(J("{\"a\":1}")).empty());
}

TEST(GeoCoords, FindGeometry) {
  // The member named "geometry" wins when it has coordinates.
  json::Value p = J(R"({"a":{"type":"Point","coordinates":[1,1]},"geometry":{"type":"Point","coordinates":[2,2]}})");
  EXPECT_EQ(find_geometry(p), p.get("geometry"));
  // Otherwise the first object member with coordinates, keys bytewise ascending.
  p = J(R"({"geometry":{"type":"point","coordinates":[2,2]},"zz":{"type":"Point","coordinates":[3,3]},
           "B":{"type":"Point","coordinates":[4,4]},"a":5,"b":{"type":"Point","coordinates":[]}})");
  EXPECT_EQ(find_geometry(p), p.get("B"));
  // Never the payload itself, never an array member.
  EXPECT_EQ(find_geometry(J(R"({"type":"Point","coordinates":[1,2]})")), nullptr);
  EXPECT_EQ(find_geometry(J(R"({"list":[{"type":"Point","coordinates":[1,2]}]})")), nullptr);
  EXPECT_EQ(find_geometry(J("[1,2]")), nullptr);
}

TEST(GeoCoords, PolygonRingsAreOuterOnly) {
  auto rings = extract_polygon_rings(J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]],[[5,5],[6,6],[5,6]]]})"));
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0], (Ring{{0, 0}, {0, 1}, {1, 1}}));
  rings = extract_polygon_rings(J(R"({"type":"Polygon","coordinates":[5]})"));
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_TRUE(rings[0].empty());
  rings = extract_polygon_rings(
      J(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]],[[9,9]]],[],3,[7],[[[2,2],[3,3],[2,3]]]]})"));
  ASSERT_EQ(rings.size(), 3u);
  EXPECT_EQ(rings[0].size(), 3u);
  EXPECT_TRUE(rings[1].empty());  // [7]: its first member is no ring
  EXPECT_EQ(rings[2], (Ring{{2, 2}, {3, 3}, {3, 2}}));
  EXPECT_TRUE(extract_polygon_rings(J(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})")).empty());
}

TEST(GeoSummary, CentroidAndBoxOfEveryType) {
  struct Case {
    const char* geometry;
    std::optional<SpatialMeta> want;
  };
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[13.4,52.5]})", SpatialMeta{52.5, 13.4, 52.5, 13.4, 52.5, 13.4}},
      {R"({"type":"LineString","coordinates":[[0,0],[4,2]]})", SpatialMeta{1, 2, 0, 0, 2, 4}},
      {R"({"type":"MultiPoint","coordinates":[[-10,5],[10,-5],[3,3]]})", SpatialMeta{1, 1, -5, -10, 5, 10}},
      {R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4]]]})", SpatialMeta{2, 2, 0, 0, 4, 4}},
      {R"({"type":"MultiLineString","coordinates":[[[0,0],[2,0]],[[2,6]]]})", SpatialMeta{2, 4.0 / 3, 0, 0, 6, 2}},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]]],[[[9,9],[9,10],[10,10]]]]})",
       SpatialMeta{5, 5, 0, 0, 10, 10}},
      // The box of a collection covers every member.
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[10,10]},
           {"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]]]}]})",
       SpatialMeta{2.8, 3.6, 0, 0, 10, 10}},
      {R"({"type":"GeometryCollection","geometries":[]})", std::nullopt},
      {R"({"type":"point","coordinates":[1,2]})", std::nullopt},
      {R"({"type":"Point","coordinates":[1e308,1e308]})", SpatialMeta{1e308, 1e308, 1e308, 1e308, 1e308, 1e308}},
      // The mean would overflow: no summary rather than one that cannot be stored.
      {R"({"type":"MultiPoint","coordinates":[[1e308,1e308],[1e308,1e308]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value payload;
    payload = J(std::string(R"({"name":"x","shape":)") + c.geometry + "}");
    std::optional<SpatialMeta> got = extract_spatial_meta(payload);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.geometry;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->centroid_lat, c.want->centroid_lat) << c.geometry;
    EXPECT_DOUBLE_EQ(got->centroid_lon, c.want->centroid_lon) << c.geometry;
    EXPECT_EQ(got->bbox_min_lat, c.want->bbox_min_lat) << c.geometry;
    EXPECT_EQ(got->bbox_min_lon, c.want->bbox_min_lon) << c.geometry;
    EXPECT_EQ(got->bbox_max_lat, c.want->bbox_max_lat) << c.geometry;
    EXPECT_EQ(got->bbox_max_lon, c.want->bbox_max_lon) << c.geometry;
    std::optional<Point> centroid = extract_centroid(payload);
    ASSERT_TRUE(centroid.has_value());
    EXPECT_EQ(centroid->lat, got->centroid_lat);
    EXPECT_EQ(centroid->lon, got->centroid_lon);
  }
  EXPECT_FALSE(extract_spatial_meta(J(R"({"a":1})")).has_value());
  EXPECT_FALSE(extract_centroid(J(R"({"a":{"type":"GeometryCollection","geometries":[]}})")).has_value());
}

TEST(GeoPredicates, EvenOddBoundaryRule) {
  const std::vector<Point> sq = square(0, 10);
  std::vector<Point> closed = sq;
  closed.push_back(sq.front());
  struct Case {
    double lat, lon;
    bool inside;
  };
  const Case cases[] = {
      {5, 5, true},   {0, 5, true},    {5, 0, true},     {0, 0, true},    {10, 5, false},
      {5, 10, false}, {10, 10, false}, {0, 10, false},   {10, 0, false},  {-1, 5, false},
      {5, -0.001, false}, {5, 9.999, true}, {11, 11, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_in_ring(c.lat, c.lon, sq), c.inside) << c.lat << "," << c.lon;
    EXPECT_EQ(point_in_ring(c.lat, c.lon, closed), c.inside) << "closed " << c.lat << "," << c.lon;
  }
  EXPECT_FALSE(point_in_ring(0, 0, std::vector<Point>{}));
}

TEST(GeoPredicates, ContainsPointUsesOuterRingsOnly) {
  const std::string holed = R"({"g":{"type":"Polygon","coordinates":[)" + square_ring(0, 10) + "," +
                            square_ring(4, 6) + "]}}";
  json::Value p = J(holed);
  EXPECT_TRUE(geom_contains_point(p, 5, 5));  // inside the hole still counts
  EXPECT_TRUE(geom_contains_point(p, 1, 1));
  EXPECT_FALSE(geom_contains_point(p, 11, 5));
  json::Value multi = J(R"({"g":{"type":"MultiPolygon","coordinates":[[)" + square_ring(0, 1) + "],[" +
                        square_ring(5, 6) + "]]}}");
  EXPECT_TRUE(geom_contains_point(multi, 5.5, 5.5));
  EXPECT_FALSE(geom_contains_point(multi, 3, 3));
  // Only polygons contain anything; a two-point ring is skipped.
  EXPECT_FALSE(geom_contains_point(J(R"({"g":{"type":"LineString","coordinates":[[0,0],[1,1]]}})"), 0, 0));
  EXPECT_FALSE(geom_contains_point(J(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[5,5]]]}})"), 1, 1));
}

TEST(GeoPredicates, WithinContainsIntersects) {
  const std::vector<Point> q = square(0, 10);
  const std::string holed = R"({"g":{"type":"Polygon","coordinates":[)" + square_ring(2, 8) + "," +
                            square_ring(4, 6) + "]}}";
  struct Case {
    std::string payload;
    std::vector<Point> polygon;
    bool within, contains, intersects;
  };
  const std::vector<Case> cases = {
      // Inner square: within the query square, does not contain it.
      {holed, q, true, false, true},
      // The hole's vertices count for within: a hole poking out of the query fails.
      {R"({"g":{"type":"Polygon","coordinates":[)" + square_ring(2, 8) + "," + square_ring(7, 12) + "]}}", q, false,
       false, true},
      // Big square around the query square: contains it, not within.
      {R"({"g":{"type":"Polygon","coordinates":[)" + square_ring(-5, 15) + "]}}", q, false, true, true},
      // A query polygon inside the hole is still contained (outer rings only).
      {holed, square(4.5, 5.5), false, true, true},
      // Disjoint.
      {R"({"g":{"type":"Polygon","coordinates":[)" + square_ring(20, 30) + "]}}", q, false, false, false},
      // Two-vertex polygon: never within; its single edge can still intersect.
      {R"({"g":{"type":"LineString","coordinates":[[0,10],[10,0]]}})", std::vector<Point>{{0, 0}, {10, 10}}, false,
       false, true},
      // A single point has no edge to cross with.
      {R"({"g":{"type":"Point","coordinates":[5,5]}})", std::vector<Point>{{0, 0}, {10, 10}}, false, false, false},
      // A line whose end touches the query's lat-10 edge from outside.
      {R"({"g":{"type":"LineString","coordinates":[[5,20],[5,10]]}})", q, false, false, true},
      // A line crossing the query with both ends outside.
      {R"({"g":{"type":"LineString","coordinates":[[-5,5],[15,5]]}})", q, false, false, true},
      // A line passing by.
      {R"({"g":{"type":"LineString","coordinates":[[-5,-5],[-5,15],[15,15]]}})", q, false, false, false},
      // Overlapping squares.
      {R"({"g":{"type":"Polygon","coordinates":[)" + square_ring(5, 20) + "]}}", q, false, false, true},
      // No geometry at all.
      {R"({"g":{"type":"GeometryCollection","geometries":[]}})", q, false, false, false},
      // A collection is tested through its members: within when all are, meeting when one does,
      // containing through its polygons.
      {R"({"g":{"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[5,5]},
          {"type":"LineString","coordinates":[[1,1],[2,2]]}]}})", q, true, false, true},
      {R"({"g":{"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[5,5]},
          {"type":"Point","coordinates":[50,50]}]}})", q, false, false, true},
      {R"({"g":{"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[50,50]},
          {"type":"Polygon","coordinates":[)" + square_ring(-5, 15) + "]}]}}", q, false, true, true},
      // Empty polygon.
      {holed, {}, false, false, false},
  };
  for (const Case& c : cases) {
    json::Value p = J(c.payload);
    EXPECT_EQ(geom_within_polygon(p, c.polygon), c.within) << c.payload;
    EXPECT_EQ(geom_contains_polygon(p, c.polygon), c.contains) << c.payload;
    EXPECT_EQ(geom_intersects_polygon(p, c.polygon), c.intersects) << c.payload;
  }
}

// Separate parts of a geometry are never joined by an edge: points are
// tested as points (inside the query polygon or on its boundary) and edges
// run only between consecutive positions of one line or ring.
TEST(GeoPredicates, IntersectsTestsEachPartOnItsOwn) {
  // Latitude -1..1, longitude 4..6.
  const std::vector<Point> q = {{-1, 4}, {-1, 6}, {1, 6}, {1, 4}};
  const std::vector<Point> bar = {{-1, 5}, {1, 5}};  // two vertices: a single edge
  const std::vector<Point> stub = {{1, 5}, {3, 5}};
  struct Case {
    const char* geometry;
    std::vector<Point> polygon;
    bool want;
  };
  const std::vector<Case> cases = {
      // Points around the polygon, none in it.
      {R"({"type":"MultiPoint","coordinates":[[0,0],[10,0]]})", q, false},
      {R"({"type":"MultiPoint","coordinates":[[0,0],[10,0]]})", bar, false},
      {R"({"type":"MultiPoint","coordinates":[[0,0],[5,0]]})", q, true},
      // On the boundary, on the edges that the even-odd rule leaves outside.
      {R"({"type":"Point","coordinates":[5,1]})", q, true},
      {R"({"type":"Point","coordinates":[6,0]})", q, true},
      {R"({"type":"MultiPoint","coordinates":[[5,1.000001],[50,50]]})", q, false},
      // Touching at a vertex.
      {R"({"type":"Point","coordinates":[6,1]})", q, true},
      {R"({"type":"MultiPoint","coordinates":[[0,0],[4,-1]]})", q, true},
      {R"({"type":"LineString","coordinates":[[8,3],[6,1]]})", q, true},
      {R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[8,3],[6,1]]]})", q, true},
      // Separate lines on either side.
      {R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[9,0],[10,0]]]})", q, false},
      {R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[9,0],[10,0]]]})", bar, false},
      // A line of one position is a point.
      {R"({"type":"MultiLineString","coordinates":[[[0,0]],[[5,-1]]]})", q, true},
      {R"({"type":"MultiLineString","coordinates":[[[0,0]],[[9,0]]]})", q, false},
      // Crossing the boundary with both ends outside.
      {R"({"type":"MultiLineString","coordinates":[[[0,9],[1,9]],[[3,0],[7,0]]]})", q, true},
      {R"({"type":"LineString","coordinates":[[5,-3],[5,3]]})", bar, true},
      // Two squares on either side; the hop from one ring to the next would cross.
      {R"({"type":"MultiPolygon","coordinates":[[[[0,-0.5],[2,-0.5],[2,0.5],[0,0.5],[0,-0.5]]],
                                                  [[[8,-0.5],[10,-0.5],[10,0.5],[8,0.5],[8,-0.5]]]]})",
       q, false},
      // A ring and its hole, both beside the polygon.
      {R"({"type":"Polygon","coordinates":[[[0,-3],[3,-3],[3,3],[0,3],[0,-3]],[[1,-1],[2,-1],[2,1],[1,1],[1,-1]]]})",
       q, false},
      // A ring that is not closed is closed on itself: only its closing edge
      // (latitude 1, longitude 3..7) meets the stub.
      {R"({"type":"Polygon","coordinates":[[[7,1],[7,0],[3,0],[3,1]]]})", stub, true},
      {R"({"type":"Polygon","coordinates":[[[7,0.9],[7,0],[3,0],[3,0.9]]]})", stub, false},
      // Overlapping polygon.
      {R"({"type":"Polygon","coordinates":[[[5,0],[9,0],[9,9],[5,9]]]})", q, true},
  };
  for (const Case& c : cases) {
    const json::Value payload = J(std::string(R"({"g":)") + c.geometry + "}");
    EXPECT_EQ(geom_intersects_polygon(payload, c.polygon), c.want) << c.geometry << " / " << c.polygon.size();
  }
}

TEST(GeoPredicates, SegmentTest) {
  struct Case {
    Point p1, p2, q1, q2;
    bool want;
  };
  const Case cases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true},     // proper crossing
      {{0, 0}, {2, 2}, {1, 1}, {3, 0}, true},     // touching at an interior point
      {{0, 0}, {2, 0}, {1, 0}, {3, 0}, true},     // collinear overlap
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, false},    // collinear apart
      {{0, 0}, {1, 1}, {1, 1}, {2, 0}, true},     // shared end point
      {{0, 0}, {1, 1}, {0, 1}, {0.4, 0.6}, false},  // would cross only if extended
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segments_intersect(c.p1, c.p2, c.q1, c.q2), c.want);
    EXPECT_EQ(segments_intersect(c.q1, c.q2, c.p1, c.p2), c.want);
  }
}

TEST(GeoMeasures, Haversine) {
  struct Case {
    double lat1, lon1, lat2, lon2, km;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 111.19492664455873},
      {52.52, 13.405, 48.8566, 2.3522, 877.4633259175431},
      {-33.8688, 151.2093, 51.5074, -0.1278, 16993.933459795906},
      {10, 20, -10, -160, 20015.086606149976},  // antipodal: half the circumference, not NaN
      {7, 7, 7, 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(haversine_km(c.lat1, c.lon1, c.lat2, c.lon2), c.km, 1e-9 * (1 + c.km));
  }
  auto d = distance_km(J(R"({"type":"Point","coordinates":[0,0]})"), J(R"({"type":"Point","coordinates":[1,0]})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(*d, 111.1949, 1e-4);
}

TEST(GeoMeasures, DistanceAreaLength) {
  // Line against point: nearest vertex, planar degrees times 111.
  auto d = distance_km(J(R"({"type":"LineString","coordinates":[[0,0],[10,0]]})"),
                       J(R"({"type":"Point","coordinates":[3,4]})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_DOUBLE_EQ(*d, 5 * 111.0);
  EXPECT_FALSE(distance_km(J(R"({"type":"Point","coordinates":[0,0]})"), J("{}")).has_value());
  // A collection is as far as its nearest member, a point member by great-circle distance.
  const json::Value paris = J(R"({"type":"Point","coordinates":[2.35,48.86]})");
  d = distance_km(J(R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[12.49,41.89]},
                        {"type":"Point","coordinates":[2.35,48.87]}]})"), paris);
  ASSERT_TRUE(d.has_value());
  EXPECT_DOUBLE_EQ(*d, haversine_km(48.87, 2.35, 48.86, 2.35));
  EXPECT_EQ(distance_km(paris, J(R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[2.35,48.87]}]})")),
            d);
  EXPECT_FALSE(distance_km(J(R"({"type":"GeometryCollection","geometries":[]})"), paris).has_value());

  const json::Value open = J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})");
  const json::Value closed = J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
  ASSERT_TRUE(area_km2(open).has_value());
  EXPECT_NEAR(*area_km2(open), 12320.530854073655, 1e-6);
  EXPECT_NEAR(*area_km2(closed), 12320.699745921169, 1e-6);
  EXPECT_GT(*area_km2(closed), *area_km2(open));
  EXPECT_FALSE(area_km2(J(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})")).has_value());

  auto len = length_km(J(R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[1,1]]]})"));
  ASSERT_TRUE(len.has_value());
  EXPECT_NEAR(*len, 222.38985328911747, 1e-9);  // the join between the parts counts
  EXPECT_FALSE(length_km(J(R"({"type":"LineString","coordinates":[[0,0]]})")).has_value());
  EXPECT_FALSE(length_km(J(R"({"type":"GeometryCollection","geometries":[]})")).has_value());

  // A collection measures through its members, each alone: no ring or path
  // runs from one member to the next, and a point adds nothing.
  const json::Value line = J(R"({"type":"LineString","coordinates":[[0,0],[0,1]]})");
  const json::Value members = J(R"({"type":"GeometryCollection","geometries":[
      {"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]},
      {"type":"LineString","coordinates":[[0,0],[0,1]]},
      {"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[5,5]}]}]})");
  ASSERT_TRUE(area_km2(members).has_value());
  EXPECT_DOUBLE_EQ(*area_km2(members), *area_km2(closed));
  ASSERT_TRUE(length_km(members).has_value());
  EXPECT_DOUBLE_EQ(*length_km(members), *length_km(closed) + *length_km(line));
  const json::Value points = J(R"({"type":"GeometryCollection","geometries":[
      {"type":"Point","coordinates":[0,0]},{"type":"Point","coordinates":[1,1]},{"type":"Point","coordinates":[0,1]}]})");
  EXPECT_FALSE(area_km2(points).has_value());
  EXPECT_FALSE(length_km(points).has_value());
}

// Area per polygon: the outer ring's area less each hole's, whatever the
// winding of either, summed over the polygons; the scale is cos(mean
// latitude of every position) x 111 x 111.
TEST(GeoMeasures, AreaPerPolygonAndRing) {
  const std::string unit_ccw = "[[0,0],[1,0],[1,1],[0,1]]";
  const std::string unit_cw = "[[0,0],[0,1],[1,1],[1,0]]";
  const std::string right_ccw = "[[2,0],[3,0],[3,1],[2,1]]";
  const std::string right_cw = "[[2,0],[2,1],[3,1],[3,0]]";
  const std::string big_ccw = "[[0,0],[3,0],[3,3],[0,3],[0,0]]";
  const std::string big_cw = "[[0,0],[0,3],[3,3],[3,0],[0,0]]";
  const std::string hole_ccw = "[[1,1],[2,1],[2,2],[1,2],[1,1]]";
  const std::string hole_cw = "[[1,1],[1,2],[2,2],[2,1],[1,1]]";
  auto polygon = [](const std::string& rings) { return R"({"type":"Polygon","coordinates":[)" + rings + "]}"; };
  auto multi = [](const std::string& polys) { return R"({"type":"MultiPolygon","coordinates":[)" + polys + "]}"; };
  struct Case {
    std::string geometry;
    double mean_lat;
    double square_degrees;
  };
  const std::vector<Case> cases = {
      {polygon(unit_ccw), 0.5, 1},
      {polygon(unit_cw), 0.5, 1},
      {polygon("[[0,0],[1,0],[1,1],[0,1],[0,0]]"), 0.4, 1},
      {multi("[" + unit_ccw + "],[" + right_cw + "]"), 0.5, 2},
      {multi("[" + unit_cw + "],[" + right_ccw + "]"), 0.5, 2},
      {multi("[" + unit_ccw + "],[" + right_ccw + "]"), 0.5, 2},
      {polygon(big_ccw + "," + hole_ccw), 1.3, 8},
      {polygon(big_ccw + "," + hole_cw), 1.3, 8},
      {polygon(big_cw + "," + hole_cw), 1.3, 8},
      {polygon(big_cw + "," + hole_ccw), 1.3, 8},
      // Two holes, and a hole-less polygon beside them.
      {polygon(big_ccw + "," + hole_cw + ",[[1,0.5],[1,0.75],[2,0.75],[2,0.5],[1,0.5]]"), 16 / 15.0, 7.75},
      {multi("[" + big_cw + "," + hole_cw + "],[" + right_cw + "]"), 15 / 14.0, 9},
      // Polygons that are not valid GeoJSON still never give a negative area,
      // and a polygon without an outer ring lends its holes to no other.
      {multi("[" + unit_ccw + "],[5," + hole_ccw + "]"), 1, 1},
      {polygon(hole_ccw + "," + big_ccw), 1.3, 0},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = area_km2(J(c.geometry));
    ASSERT_TRUE(got.has_value()) << c.geometry;
    const double want = (std::cos(c.mean_lat * kDegToRad) * 111) * (c.square_degrees * 2 * 0.5 * 111);
    EXPECT_NEAR(*got, want, 1e-9 * (1 + want)) << c.geometry;
  }
  // The unit square, unchanged.
  EXPECT_NEAR(*area_km2(J(polygon(unit_ccw))), 12320.530854073655, 1e-6);
  EXPECT_NEAR(*area_km2(J(multi("[" + unit_ccw + "],[" + right_cw + "]"))), 2 * 12320.530854073655, 1e-6);
}

TEST(GeoMeasures, RadiusBoxHoldsEveryPointWithinRange) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat_d(-89, 89), lon_d(-180, 180), km_d(0, 3000), u(0, 1);
  for (int i = 0; i < 2000; ++i) {
    const double lat = lat_d(rng), lon = lon_d(rng), km = km_d(rng);
    const Bbox box = radius_bbox(lat, lon, km);
    for (int k = 0; k < 50; ++k) {
      // Points near the circle's edge, where a loose box would fail.
      const double plat = lat + (u(rng) * 2 - 1) * (km / 100);
      const double plon = lon + (u(rng) * 2 - 1) * (km / 30);
      if (plat < -90 || plat > 90 || plon < -180 || plon > 180) continue;
      if (haversine_km(lat, lon, plat, plon) > km) continue;
      ASSERT_TRUE(plat >= box.min_lat && plat <= box.max_lat && plon >= box.min_lon && plon <= box.max_lon)
          << lat << "," << lon << " km " << km << " point " << plat << "," << plon;
    }
  }
  EXPECT_TRUE(std::isinf(radius_bbox(85, 0, 1000).min_lon));   // reaches the pole
  EXPECT_TRUE(std::isinf(radius_bbox(0, 179.9, 100).max_lon));  // crosses ±180
  EXPECT_LT(radius_bbox(0, 0, 111.19492664455873).max_lon, 1.0 + 1e-6);
}

// A centre written beyond -180..180 gives the box of the same meridian.
TEST(GeoMeasures, RadiusBoxOfACentreBeyondTheRange) {
  struct Case {
    double lon, same;
  };
  const Case cases[] = {{190, -170}, {-190, 170}, {530, 170}, {-700, 20}, {540, -180}, {180, 180}, {-180, -180}};
  for (const Case& c : cases) {
    EXPECT_EQ(radius_bbox(10, c.lon, 5), radius_bbox(10, c.same, 5)) << c.lon;
  }
}

TEST(SpatialMetaJson, WriteAndRead) {
  const SpatialMeta m{52.5, 13.4, -1, 0.1, 1e20, -2.5e-7};
  const std::string text = spatial_meta_to_string(m);
  EXPECT_EQ(text,
            R"({"centroid_lat":52.5,"centroid_lon":13.4,"bbox_min_lat":-1.0,"bbox_min_lon":0.1,)"
            R"("bbox_max_lat":1e20,"bbox_max_lon":-2.5e-7})");
  EXPECT_EQ(spatial_meta_from_json(J(text)), m);
  std::string out;
  write_optional_spatial_meta(out, std::nullopt);
  EXPECT_EQ(out, "null");
  EXPECT_FALSE(optional_spatial_meta_from_json(J("null")).has_value());

  // Keys in any order, integers accepted, unknown keys skipped; the array form.
  EXPECT_EQ(spatial_meta_from_json(J(R"({"bbox_max_lon":6,"x":"y","bbox_max_lat":5,"bbox_min_lon":4,
                                         "bbox_min_lat":3,"centroid_lon":2,"centroid_lat":-1})")),
            (SpatialMeta{-1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(spatial_meta_from_json(J("[1,2,3,4,5,6.5]")), (SpatialMeta{1, 2, 3, 4, 5, 6.5}));
}

TEST(SpatialMetaJson, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"centroid_lat":1,"centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5})",
       "missing field `bbox_max_lon`"},
      {"{}", "missing field `centroid_lat`"},
      {"[1,2,3]", "invalid length 3, expected struct SpatialMeta with 6 elements"},
      {"[]", "invalid length 0, expected struct SpatialMeta with 6 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct SpatialMeta"},
      {"5", "invalid type: integer `5`, expected struct SpatialMeta"},
      {"true", "invalid type: boolean `true`, expected struct SpatialMeta"},
      {"null", "invalid type: null, expected struct SpatialMeta"},
      {R"({"centroid_lat":"1","centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5,"bbox_max_lon":6})",
       "invalid type: string \"1\", expected f64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { spatial_meta_from_json(J(c.text)); }), c.error) << c.text;
  }
}

// The record reader used for stored node records: the same rules, plus
// repeated keys, and a position after each message.
TEST(SpatialMetaJson, RecordReader) {
  auto read = [](const std::string& text) {
    json::RawDocument doc = json::RawDocument::parse(text);
    return read_optional_spatial_meta(doc.root());
  };
  const SpatialMeta m{52.5, 13.4, -1, 0.1, 1e20, -2.5e-7};
  EXPECT_EQ(read(spatial_meta_to_string(m)), m);
  EXPECT_EQ(read("[1,2,3,4,5,6]"), (SpatialMeta{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read(R"({"bbox_max_lon":6,"bbox_max_lat":5,"bbox_min_lon":4,"bbox_min_lat":3,"centroid_lon":2,
                    "centroid_lat":1,"other":[1]})"),
            (SpatialMeta{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(read("null").has_value());
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"centroid_lat":1,"centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5})",
       "missing field `bbox_max_lon`"},
      {R"({"centroid_lat":1,"centroid_lat":2})", "duplicate field `centroid_lat`"},
      {"[1,2,3]", "invalid length 3, expected struct SpatialMeta with 6 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct SpatialMeta"},
      {"[1,2,3,4,5,true]", "invalid type: boolean `true`, expected f64"},
  };
  for (const Case& c : cases) {
    const std::string what = error_of([&] { read(c.text); });
    EXPECT_EQ(what.substr(0, std::string(c.error).size()), c.error) << what;
    EXPECT_NE(what.find(" at line 1 column "), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace morvane::geo

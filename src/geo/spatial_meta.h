// The spatial summary of one node's geometry, latitude before longitude. Kept
// in the node entry, in the records of "spatial.bin" and in its JSON form in
// this field order.
#pragma once

namespace morvane::geo {

struct SpatialMeta {
  double centroid_lat = 0;
  double centroid_lon = 0;
  double bbox_min_lat = 0;
  double bbox_min_lon = 0;
  double bbox_max_lat = 0;
  double bbox_max_lon = 0;
  bool operator==(const SpatialMeta&) const = default;
};

}  // namespace morvane::geo

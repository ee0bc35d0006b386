// JSON form of SpatialMeta, as the snapshot's node records hold it under
// "spatial_meta":
//
//   {"centroid_lat":N,"centroid_lon":N,"bbox_min_lat":N,"bbox_min_lon":N,
//    "bbox_max_lat":N,"bbox_max_lon":N}
//
// written with the keys in exactly this order (not sorted) and each number in
// the shortest round-trip form. Readers also take the six numbers as an array
// in the same order; an absent summary is null.
#include <array>
#include <string_view>

#include "common/errors.h"
#include "common/json_record.h"
#include "geo/geometry.h"

namespace morvane::geo {
namespace {

// The order here has to match kKeys and the cases of field(): read_spatial_meta passes the
// position it is handed straight to field(), so swapping two entries would put a value in the
// wrong member without any error.
constexpr json::Field kFields[] = {{"centroid_lat"}, {"centroid_lon"}, {"bbox_min_lat"},
                                   {"bbox_min_lon"}, {"bbox_max_lat"}, {"bbox_max_lon"}};
constexpr std::array<std::string_view, 6> kKeys = {"centroid_lat", "centroid_lon", "bbox_min_lat",
                                                   "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};

// Maps a position in the key order to its member. The writer and both readers go through it, which
// keeps them in step. The default case takes every index from 5 up, so callers must keep i below
// 6.
double& field(SpatialMeta& m, size_t i) {
  switch (i) {
    case 0: return m.centroid_lat;
    case 1: return m.centroid_lon;
    case 2: return m.bbox_min_lat;
    case 3: return m.bbox_min_lon;
    case 4: return m.bbox_max_lat;
    default: return m.bbox_max_lon;
  }
}

// The reader's description of a value met where another kind was due.
std::string unexpected(const json::Value& v) {
  std::string out;
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case json::Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case json::Kind::F64:
      out = "floating point `";
      json::write_f64(out, v.as_f64_raw());
      return out + "`";
    case json::Kind::String:
      out = "string ";
      json::write_string(out, v.as_string());
      return out;
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  // Reached only by a kind outside the cases above; it keeps every path returning a string.
  return "value";
}

// Being noreturn lets spatial_meta_from_json end on this call without a return value.
[[noreturn]] void invalid_type(const json::Value& v, std::string_view expected) {
  throw JsonError("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

double number_of(const json::Value& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.number();
}

}  // namespace

// Appends to `out` without clearing it, so a caller can write the summary inside a larger record.
void write_spatial_meta(std::string& out, const SpatialMeta& meta) {
  // field() hands out a mutable reference and cannot bind to the const argument, hence the local
  // copy.
  SpatialMeta m = meta;
  out.push_back('{');
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('"');
    out.append(kKeys[i]);
    out.append("\":");
    json::write_f64(out, field(m, i));
  }
  out.push_back('}');
}

void write_optional_spatial_meta(std::string& out, const std::optional<SpatialMeta>& meta) {
  if (meta) {
    write_spatial_meta(out, *meta);
  } else {
    out.append("null");
  }
}

std::string spatial_meta_to_string(const SpatialMeta& meta) {
  std::string out;
  write_spatial_meta(out, meta);
  return out;
}

// An object is read by key, so its key order is free and extra keys are ignored; an array is read
// by position and must hold exactly six elements.
SpatialMeta spatial_meta_from_json(const json::Value& value) {
  SpatialMeta m;
  if (value.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      const json::Value* v = value.get(kKeys[i]);
      if (v == nullptr) throw JsonError("missing field `" + std::string(kKeys[i]) + "`");
      field(m, i) = number_of(*v);
    }
    return m;
  }
  if (value.is_array()) {
    const json::Array& a = value.as_array();
    for (size_t i = 0; i < kKeys.size(); ++i) {
      // Tested per element, so a bad element before the end of a short array is reported first:
      // ["a"] fails on the string's type, while [1,2] fails with "invalid length 2".
      if (i >= a.size()) {
        throw JsonError("invalid length " + std::to_string(a.size()) +
                        ", expected struct SpatialMeta with 6 elements");
      }
      field(m, i) = number_of(a[i]);
    }
    if (a.size() > kKeys.size()) {
      throw JsonError("trailing characters");
    }
    return m;
  }
  invalid_type(value, "struct SpatialMeta");
}

// Only null means no summary; an empty object still throws for the missing `centroid_lat`.
std::optional<SpatialMeta> optional_spatial_meta_from_json(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return spatial_meta_from_json(value);
}

SpatialMeta read_spatial_meta(const json::RawValue& value) {
  SpatialMeta m;
  json::read_struct(value, "struct SpatialMeta", kFields,
                    [&](size_t i, const json::RawValue& x) { field(m, i) = x.to_f64(); });
  return m;
}

// Null is settled here, before read_spatial_meta, which has no way to return an absent summary.
std::optional<SpatialMeta> read_optional_spatial_meta(const json::RawValue& value) {
  if (value.is_null()) return std::nullopt;
  return read_spatial_meta(value);
}

}  // namespace morvane::geo

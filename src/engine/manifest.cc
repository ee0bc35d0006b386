/*
 * Turns the manifest's JSON text into a Manifest and looks up its segments by name. Reading goes
 * through json::read_struct, which hands each value to a callback with its index in the field
 * table.
 */
#include "engine/manifest.h"

#include "common/json_record.h"

namespace morvane::engine::manifest {

using json::Field;
using json::RawValue;

const Segment* Manifest::find(std::string_view name) const {
  // The result points into segments, so it is valid only while the manifest lives and that vector
  // is unchanged.
  for (const auto& s : segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

namespace {

Segment read_segment(const RawValue& v) {
  static constexpr Field kFields[] = {{"name"}, {"size"}, {"crc32"}};
  Segment s;
  json::read_struct(v, "struct Segment", kFields, [&](size_t i, const RawValue& f) {
    // The case numbers are positions in kFields, so the table and the switch must change together.
    switch (i) {
      case 0: s.name = f.to_string(); break;
      case 1: s.size = f.to_u64(); break;
      default: s.crc32 = f.to_u32(); break;
    }
  });
  return s;
}

}  // namespace

Manifest read_manifest(std::string_view text) {
  json::RawDocument doc = json::RawDocument::parse(text);
  static constexpr Field kFields[] = {{"version"}, {"generation"}, {"segments"}, {"created_unix"}};
  Manifest m;
  json::read_struct(doc.root(), "struct Manifest", kFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: m.version = f.to_u32(); break;
      case 1: m.generation = f.to_u64(); break;
      case 2:
        // Checked first, because the size and the items below are read as those of an array.
        f.expect_array();
        m.segments.clear();
        m.segments.reserve(f.size());
        for (const auto& s : f.items()) m.segments.push_back(read_segment(s));
        break;
      default: m.created_unix = f.to_u64(); break;
    }
  });
  return m;
}

}  // namespace morvane::engine::manifest

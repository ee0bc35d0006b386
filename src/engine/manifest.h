// "manifest.json": the list of objects a compacted database was uploaded
// with. Whatever uploads the directory writes it; this system only reads it.
//
//   {"version": u32, "generation": u64,
//    "segments": [{"name": string, "size": u64, "crc32": u32}, ...],
//    "created_unix": u64}
//
// Members may come in any order; unknown keys are ignored; a missing or
// repeated key is an error; each record may also be written as an array of
// its values in this order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine::manifest {

struct Segment {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<Segment> segments;
  uint64_t created_unix = 0;

  // The first segment of that name, or nullptr.
  const Segment* find(std::string_view name) const;
};

// Throws JsonError with the reader's text.
Manifest read_manifest(std::string_view text);

}  // namespace morvane::engine::manifest

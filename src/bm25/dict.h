// Where one term's encoded posting list lies inside a BM25 index's blob.
#pragma once

#include <cstdint>

namespace morvane::bm25::dict {

struct TermEntry {
  std::uint64_t offset = 0;  // byte offset of the list; a multiple of 8
  std::uint32_t len = 0;     // byte length of the list, without fill
  bool operator==(const TermEntry&) const = default;
};

}  // namespace morvane::bm25::dict

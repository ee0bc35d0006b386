// The optional 16-byte header of "snapshot.json" and the version check.
//
//   0  8  "MVSNAP" followed by two zero bytes
//   8  4  u32 format version (little-endian)
//  12  4  u32 CRC-32 of the JSON text that follows; 0 when the writer
//         recorded none (files written before the checksum hold zero here)
// A file without the header is format version 1 and starts with its JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::snapshot {

inline constexpr uint32_t kSnapshotVersion = 3;
inline constexpr size_t kSnapshotHeaderSize = 16;

// (version, header length) of the first bytes of a snapshot file.
std::pair<uint32_t, size_t> snapshot_probe(std::string_view first_bytes);

// The checksum a header records for its JSON text; 0 for none (also for a
// file without the header).
uint32_t snapshot_header_crc(std::string_view first_bytes);

std::string snapshot_header_bytes(uint32_t version, uint32_t body_crc = 0);

// The refusal of a file written by a newer format.
std::string newer_format_msg(std::string_view kind, uint64_t found, uint64_t supported);

}  // namespace morvane::snapshot

/*
 * Builds and decodes the fixed header in front of the snapshot's JSON and words the refusal of a
 * newer format. snapshot_probe decides whether a header is there, and snapshot_header_crc relies
 * on that answer before it reads further.
 */
#include "snapshot/snapshot_header.h"

#include <cstring>

namespace morvane::snapshot {

namespace {
// The array has no terminator and ends in zero bytes, so each use passes the length 8.
constexpr char kMagic[8] = {'M', 'V', 'S', 'N', 'A', 'P', 0, 0};
}

std::pair<uint32_t, size_t> snapshot_probe(std::string_view b) {
  if (b.size() >= kSnapshotHeaderSize && std::memcmp(b.data(), kMagic, 8) == 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + 8;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended; 03 00 00 00
    // gives 3 on any byte order.
    uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return {v, kSnapshotHeaderSize};
  }
  return {1, 0};
}

uint32_t snapshot_header_crc(std::string_view b) {
  // A header length of 0 also covers input under 16 bytes, which keeps the read of bytes 12 to 15
  // in bounds.
  if (snapshot_probe(b).second == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + 12;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string snapshot_header_bytes(uint32_t version, uint32_t body_crc) {
  std::string out(kMagic, 8);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(version >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(body_crc >> (8 * i)));
  return out;
}

std::string newer_format_msg(std::string_view kind, uint64_t found, uint64_t supported) {
  std::string out = "this database was written by a newer morvane (";
  out += kind;
  out += " format v" + std::to_string(found) + "; this build supports up to v" + std::to_string(supported) +
         "). Your data is intact — this is a version check, not corruption.\n";
  out += "  → Upgrade morvane to the version that wrote it, then open normally.\n";
  out += "  → Or, to go on with this build: open it with that newer morvane, read its documents and edges out "
         "(db.query(\"SELECT * FROM ALL\") and MATCH), and write them into a new database with this build.";
  return out;
}

}  // namespace morvane::snapshot

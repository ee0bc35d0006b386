// The one writer of rows {"<name>":"<key>"} made from a node's key without
// reading its record (the key a slug holds): plain SELECT `_key` rows, the
// one-hop rows and the distinct walk's key rows all write them here, so that
// one rule says which keys are written as they stand.
//
// The rule is json::write_string's: a key is written as it stands unless it
// holds a byte below 0x20, a quote or a backslash, the bytes that writer
// escapes. Bytes of 0x80 and more are copied as they are; they only clear a
// caller's `ascii` flag (rows known to be ASCII are handed over without a
// UTF-8 decode).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace morvane::query {

// Whether `key` needs no escape in a JSON string; clears `ascii` when it
// holds a byte of 0x80 or more.
inline bool key_needs_no_escape(std::string_view key, bool& ascii) {
  const char* const end = key.data() + key.size();
  const char* p = json::detail::skip_plain<true>(key.data(), end);
  if (p == end) return true;
  if (json::detail::skip_plain<false>(p, end) != end) return false;
  ascii = false;
  return true;
}

// The bytes of a row whose key needs no escape, into room for
// head.size() + key.size() + 3 bytes at `w`; returns the end of the row.
inline char* put_key_row(char* w, std::string_view head, std::string_view key) {
  std::memcpy(w, head.data(), head.size());
  w += head.size();
  *w++ = '"';
  std::memcpy(w, key.data(), key.size());
  w += key.size();
  w[0] = '"';
  w[1] = '}';
  return w + 2;
}

// Appends the row {"<name>":"<key>"} to `out`, `head` being `{"<name>":` as
// json::write_string spells the name, and returns true; returns false,
// writing nothing, when the key needs an escape (the caller then writes the
// row through json::write_string).
inline bool append_key_row(std::string& out, std::string_view head, std::string_view key, bool& ascii) {
  if (!key_needs_no_escape(key, ascii)) return false;
  const size_t at = out.size();
  out.resize(at + head.size() + key.size() + 3);
  put_key_row(out.data() + at, head, key);
  return true;
}

// The same test while copying a key of n <= 16 bytes from `from` to `to`,
// for rows laid out ahead in room made for them: each byte is loaded and
// stored once or twice in a few words instead of byte by byte. Bytes are
// copied even when the key needs an escape (the caller then writes over
// them).
inline bool copy_key_short(char* to, const char* from, size_t n, bool& ascii) {
  constexpr uint64_t kPad = 0x4141414141414141ULL;
  uint64_t lo, hi;
  if (n >= 8) {
    std::memcpy(&lo, from, 8);
    std::memcpy(&hi, from + n - 8, 8);
    std::memcpy(to, &lo, 8);
    std::memcpy(to + n - 8, &hi, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
    lo = a | (kPad << 32);
    hi = b | (kPad << 32);
  } else {
    lo = hi = kPad;
    for (size_t k = 0; k < n; ++k) {
      to[k] = from[k];
      lo = (lo << 8) | static_cast<unsigned char>(from[k]);
    }
  }
  if ((json::detail::special_lanes<false>(lo) | json::detail::special_lanes<false>(hi)) != 0) return false;
  if (((lo | hi) & 0x8080808080808080ULL) != 0) ascii = false;
  return true;
}

}  // namespace morvane::query

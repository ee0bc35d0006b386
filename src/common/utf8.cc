/*
 * Walks a byte string in two alternating moves: skip_ascii jumps over a plain run, then decode
 * takes one longer sequence or one ill-formed subpart. valid_up_to stops at the first bad subpart,
 * while to_lossy and count_code_points carry on past it. append goes the other way, from code
 * point to bytes.
 */
#include "common/utf8.h"

#include <cstring>

namespace morvane::utf8 {

namespace {

// Skips a run of ASCII bytes eight at a time.
size_t skip_ascii(std::string_view s, size_t pos) {
  const char* d = s.data();
  while (pos + 8 <= s.size()) {
    uint64_t w;
    // memcpy reads the word at any alignment, and the mask tests the top bit of all eight bytes,
    // so byte order doesn't matter.
    std::memcpy(&w, d + pos, 8);
    if (w & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(d[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

size_t valid_up_to(std::string_view s) {
  size_t pos = 0;
  while (true) {
    pos = skip_ascii(s, pos);
    if (pos >= s.size()) return s.size();
    Decoded d = decode(s, pos);
    if (!d.valid) return pos;
    pos += d.len;
  }
}

std::string to_lossy(std::string_view s) {
  size_t good = valid_up_to(s);
  std::string out(s.substr(0, good));
  if (good == s.size()) return out;
  // Each bad byte replaced grows the text by two, so the spare 8 cover four of them before the
  // string may reallocate.
  out.reserve(s.size() + 8);
  size_t pos = good;
  while (pos < s.size()) {
    size_t run_end = skip_ascii(s, pos);
    out.append(s.data() + pos, run_end - pos);
    pos = run_end;
    if (pos >= s.size()) break;
    Decoded d = decode(s, pos);
    if (d.valid) {
      out.append(s.data() + pos, d.len);
    } else {
      out.append("\xEF\xBF\xBD", 3);
    }
    // Bad input advances too, since len is at least 1: E2 82 41 gives one U+FFFD for the first two
    // bytes, then 'A'.
    pos += d.len;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t run_end = skip_ascii(s, pos);
    n += run_end - pos;
    pos = run_end;
    if (pos >= s.size()) break;
    pos += decode(s, pos).len;
    ++n;
  }
  return n;
}

}  // namespace morvane::utf8

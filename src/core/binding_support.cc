/*
 * Turns floats into JSON parameters and builds the printable forms of result rows. quote_text
 * drives the escaping: it writes the short escapes itself, decodes anything else one sequence at a
 * time, and passes undecodable bytes and the characters needs_escape picks to append_hex_escape.
 * The row forms quote slugs and edge fields through it, but the payload goes in as it is.
 */
#include "core/binding_support.h"

#include <cmath>
#include <unicode/uchar.h>

namespace morvane::binding {

json::Value param_from_double(double d) {
  if (!std::isfinite(d)) return json::Value();
  return json::Value(d);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes decode as themselves
// (U+0080..U+00FF would misread them, so they are flagged with len 1, cp -1).
int32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte matches no case and gives 0.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return -1;
  }
  int32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      len = 1;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  len = n;
  return cp;
}

bool needs_escape(int32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  // A combining mark printed raw would attach to the character or quote before it.
  return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

void append_hex_escape(std::string& out, uint32_t cp) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u{";
  char buf[8];
  int n = 0;
  // Digits come out lowest first and are written back in reverse: 0x301 is stored as 1, 0, 3. The
  // body runs once even for zero, and eight slots hold any 32-bit value.
  do {
    buf[n++] = kHex[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    size_t len;
    int32_t cp = decode_utf8(s, i, len);
    if (cp < 0) {
      append_hex_escape(out, static_cast<unsigned char>(c));
    } else if (needs_escape(cp)) {
      append_hex_escape(out, static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string hit_repr(std::string_view slug, const std::optional<std::string>& payload) {
  std::string out = "Hit(slug=";
  out += quote_text(slug);
  out += ", payload=";
  if (!payload) {
    out += "None";
  } else if (payload->size() <= 80) {
    out += *payload;
  } else {
    // Index 80 exists because the payload is longer than that. With a three-byte character at 79
    // to 81, cut steps back to 79 and the whole character is left out.
    size_t cut = 80;
    // Back off to the start of the character that straddles byte 80.
    while (cut > 0 && (static_cast<unsigned char>((*payload)[cut]) & 0xc0) == 0x80) --cut;
    out.append(*payload, 0, cut);
  }
  out += ")";
  return out;
}

std::string edge_hit_repr(const std::optional<std::string>& from, const std::optional<std::string>& to,
                          const std::optional<std::string>& edge_type) {
  auto opt = [](const std::optional<std::string>& v) {
    // A present but empty text shows as Some(""), distinct from None.
    return v ? "Some(" + quote_text(*v) + ")" : std::string("None");
  };
  return "EdgeHit(from=" + opt(from) + ", to=" + opt(to) + ", type=" + opt(edge_type) + ")";
}

}  // namespace morvane::binding

// String functions. Characters are Unicode scalar values as the engine's
// UTF-8 decoder reads them; results keep the text's own bytes.
#include "common/utf8.h"
#include "scalar/scalar.h"
#include "text_index/unicode.h"

namespace morvane::scalar {
namespace {

using text_index::unicode::is_white_space;

// Byte offset after the leading white space.
size_t lead_end(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return i;
}

// Byte offset where the trailing white space begins. Walks forward so that
// ill-formed bytes are read exactly as the decoder reads them.
size_t trail_begin(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    i += d.len;
    if (!d.valid || !is_white_space(d.cp)) end = i;
  }
  return end;
}

// Byte offset after `n` characters from `pos` (the end when fewer remain).
size_t skip_chars(std::string_view s, size_t pos, uint64_t n) {
  for (; n > 0 && pos < s.size(); --n) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    pos += b < 0x80 ? 1 : utf8::decode(s, pos).len;
  }
  return pos;
}

}  // namespace

std::string str_replace(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  if (pattern.empty()) {
    out.reserve(text.size() + (text.size() + 1) * replacement.size());
    for (size_t i = 0; i < text.size();) {
      const size_t next = skip_chars(text, i, 1);
      out.append(replacement);
      out.append(text.substr(i, next - i));
      i = next;
    }
    out.append(replacement);
    return out;
  }
  if (pattern.size() == 1 && replacement.size() == 1) {
    out.assign(text);
    for (char& c : out)
      if (c == pattern[0]) c = replacement[0];
    return out;
  }
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(pattern, from)) != std::string_view::npos; from = at + pattern.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  out.append(text.substr(from));
  return out;
}

std::string str_substring(std::string_view text, uint64_t start, uint64_t length) {
  const size_t begin = skip_chars(text, 0, start == 0 ? 0 : start - 1);
  return std::string(text.substr(begin, skip_chars(text, begin, length) - begin));
}

std::string str_ltrim(std::string_view text) { return std::string(text.substr(lead_end(text))); }

std::string str_rtrim(std::string_view text) { return std::string(text.substr(0, trail_begin(text))); }

std::string str_trim(std::string_view text) {
  const size_t b = lead_end(text);
  return std::string(text.substr(b, trail_begin(text.substr(b))));
}

}  // namespace morvane::scalar

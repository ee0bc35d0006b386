#include "bm25/tokenizer.h"

#include "common/utf8.h"
#include "text_index/unicode.h"

namespace morvane::bm25::tokenizer {

namespace unicode = text_index::unicode;

std::size_t for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> fn) {
  // One lower-casing pass per text; tokens are views into it.
  std::string lowered;
  text_index::unicode::lower_case_into(text, lowered);
  std::string_view s = lowered;
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t start = i;
    // Skip non-word characters.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool word = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
      if (!word) {
        ++i;
        continue;
      }
    } else {
      utf8::Decoded d = utf8::decode(s, i);
      if (!unicode::is_word_char(d.cp)) {
        i += d.len;
        continue;
      }
    }
    // A run starts at `start`; extend it over word characters.
    std::size_t end = start;
    while (end < n) {
      unsigned char c = static_cast<unsigned char>(s[end]);
      if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
          ++end;
          continue;
        }
        break;
      }
      utf8::Decoded d = utf8::decode(s, end);
      if (!unicode::is_word_char(d.cp)) break;
      end += d.len;
    }
    if (end - start >= kMinTokenBytes) {
      ++count;
      fn(s.substr(start, end - start));
    }
    i = end;
  }
  return count;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> tokenize_with_positions(std::string_view text) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for_each_token(text, [&](std::string_view t) {
    out.emplace_back(std::string(t), static_cast<std::uint32_t>(out.size()));
  });
  return out;
}

}  // namespace morvane::bm25::tokenizer

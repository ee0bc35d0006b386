#include "bm25/tokenizer.h"

#include <array>

#include "common/utf8.h"
#include "text_index/unicode.h"

namespace morvane::bm25::tokenizer {

namespace unicode = text_index::unicode;

namespace {

// For each byte of ASCII text: its lower-case form when it is a word
// character, else 0.
constexpr std::array<unsigned char, 256> kAsciiWord = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c + 32);
  return t;
}();

// The tokens of ASCII text in one pass: lower-casing is one byte for one
// byte, so a run holding no capital is handed over as a view into `text`
// and only the others are copied.
std::size_t for_each_ascii_token(std::string_view text, absl::FunctionRef<void(std::string_view)> fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string lowered;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    if (kAsciiWord[p[i]] == 0) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool capital = false;
    for (; i < n && kAsciiWord[p[i]] != 0; ++i) capital |= kAsciiWord[p[i]] != p[i];
    const std::size_t len = i - start;
    if (len < kMinTokenBytes) continue;
    ++count;
    if (!capital) {
      fn(text.substr(start, len));
      continue;
    }
    lowered.resize(len);
    for (std::size_t k = 0; k < len; ++k) lowered[k] = static_cast<char>(kAsciiWord[p[start + k]]);
    fn(lowered);
  }
  return count;
}

}  // namespace

std::size_t for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> fn) {
  if (unicode::is_ascii(text)) return for_each_ascii_token(text, fn);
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

// Random texts and LIKE patterns for the property tests of the trigram
// indexes, rich in characters whose case mapping is unusual.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace morvane::text_index::test_util {

// Letters in upper/lower pairs where one exists, plus characters that
// change length, context or identity under lower-casing.
inline const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> a = {
      "a", "b", "c", "A", "B", "C", " ", " ", "%", "_", "'", ".", "-",
      "Σ", "σ", "ς",            // final sigma depends on context
      "İ", "i", "ı", "I",       // dotted capital I -> i + U+0307
      "\u0307",                  // combining dot above
      "ß", "ẞ",                 // capital sharp s -> ß
      "K", "k", "\u212A",        // Kelvin sign -> k
      "Å", "å", "\u212B",        // Angstrom sign -> å
      "Ω", "ω", "\u2126",        // Ohm sign -> ω
      "ǅ", "ǆ", "Ǆ",            // title-case digraph
      "ᾼ", "ᾳ",                 // title-case with iota subscript
      "ϴ", "θ", "ſ", "ﬃ",
      "\u00a0", "\t", "\u3000",  // white space
      "ΐ", "Ά", "ά", "日",
  };
  return a;
}

inline std::string random_text(std::mt19937_64& rng, int min_len, int max_len) {
  const auto& a = alphabet();
  int n = min_len + static_cast<int>(rng() % static_cast<unsigned>(max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s += a[rng() % a.size()];
  return s;
}

// Flips the case of some characters (by the pairs above) so that patterns
// hit ILIKE matches that LIKE does not see.
inline std::string mutate_case(std::mt19937_64& rng, const std::string& s) {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "A"}, {"b", "B"}, {"c", "C"}, {"σ", "Σ"}, {"ς", "Σ"}, {"i", "İ"}, {"ı", "I"},
      {"k", "\u212A"}, {"å", "\u212B"}, {"ω", "\u2126"}, {"ǆ", "ǅ"}, {"ǅ", "Ǆ"}, {"ß", "ẞ"},
      {"ά", "Ά"}, {"ᾳ", "ᾼ"}, {"θ", "ϴ"},
  };
  std::string out;
  for (utf8::CodePoints::iterator it = utf8::CodePoints(s).begin(); it != utf8::CodePoints(s).end(); ++it) {
    std::string ch = s.substr(it.offset(), it.length());
    if (rng() % 3 == 0) {
      for (const auto& [lo, up] : pairs) {
        if (ch == lo) { ch = up; break; }
        if (ch == up) { ch = lo; break; }
      }
    }
    out += ch;
  }
  return out;
}

// A pattern built from a piece of `source` (case flipped at random, '%'
// inserted, white space and '%'/'_' at the ends) or, sometimes, at random.
inline std::string random_pattern(std::mt19937_64& rng, const std::string& source) {
  if (rng() % 5 == 0 || source.empty()) return random_text(rng, 0, 6);
  std::vector<std::size_t> starts;
  for (auto it = utf8::CodePoints(source).begin(); it != utf8::CodePoints(source).end(); ++it)
    starts.push_back(it.offset());
  starts.push_back(source.size());
  std::size_t chars = starts.size() - 1;
  // Often a prefix, a suffix or the whole text, which anchored patterns
  // (an end without '%') need in order to match.
  std::size_t b = rng() % 3 == 0 ? 0 : rng() % (chars + 1);
  std::size_t e = rng() % 3 == 0 ? chars : b + rng() % (chars - b + 1);
  std::string piece;
  for (std::size_t i = b; i < e; ++i) {
    piece += source.substr(starts[i], starts[i + 1] - starts[i]);
    if (rng() % 6 == 0) piece += "%";
    if (rng() % 9 == 0) {
      // Skip a character: the remaining pieces still occur in order.
      ++i;
      piece += "%";
    }
  }
  if (rng() % 2) piece = mutate_case(rng, piece);
  static const char* ends[] = {"", "", "%", "%%", " ", "\u3000", "_", "%_", " %", "\t"};
  return std::string(ends[rng() % 10]) + piece + ends[rng() % 10];
}

}  // namespace morvane::text_index::test_util

// Trigrams of document texts and of LIKE/ILIKE patterns, the units that the
// GIN and GiST indexes are built on.
//
// A trigram is three consecutive characters of the match form of a text
// (unicode::match_form: the full Unicode lower-case mapping, with the final
// sigma 'ς' folded into 'σ'), the form ILIKE compares. A substring of a text
// (what LIKE compares, by bytes) or of its match form (what ILIKE compares)
// always has its match form inside the text's, so an index never loses a
// document the matchers accept.
//
// Document trigrams: the match form padded with one space at each end, every
// window of 3 characters, repeats kept; a text under 3 characters has none.
//   "Abc D" -> " ab", "abc", "bc ", "c d", " d "
//
// Pattern trigrams: the trigrams every document accepted by like_matches or
// ilike_matches must hold. The pattern is parsed as the matchers parse it
// (trimmed, split at '%', ends anchored where they have no '%'); each piece,
// in match form, is padded with a space on an anchored end (the first piece
// at the start, the last at the end) and gives every window of 3 characters.
// A document's padded text holds each padded piece, since the piece stands
// at that end of the document. When the pieces together have fewer than 3
// characters the pattern gives no trigram: a document that short has none
// to match, and every document is then a candidate.
//   'abc%' -> " ab", "abc";  '%abc' -> "abc", "bc ";  'ab' -> (none)
//   'ab%cd' -> " ab", "cd "
//
// The trigram key is FNV-1a 32 of the trigram's UTF-8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"

namespace morvane::text_index::trigram {

// FNV-1a 32-bit hash of the bytes of one trigram.
inline std::uint32_t trigram_key(std::string_view trigram) {
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char b : trigram) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// The trigrams of a document text.
std::vector<std::string> extract_trigrams(std::string_view text);

// The trigrams of a LIKE/ILIKE pattern; empty when the pattern constrains
// no trigram (every document is then a candidate). Ill-formed UTF-8 in a
// pattern gives no trigram, since a byte match may then split a character.
std::vector<std::string> extract_pattern_trigrams(std::string_view pattern);

// The list with repeats removed, first appearances kept in order.
std::vector<std::string> dedup_trigrams(const std::vector<std::string>& trigrams);

// Calls fn with the key of each document trigram of `text`, in order,
// repeats included, without allocating per trigram. Returns the number of
// characters of the text's match form.
std::size_t for_each_trigram_key(std::string_view text, absl::FunctionRef<void(std::uint32_t)> fn);

}  // namespace morvane::text_index::trigram

// The word tokenizer of the system, shared by the BM25 index and the
// full-text search index.
//
// A text is lower-cased with the full Unicode mapping (root locale; final
// sigma; one character may become several), then cut into maximal runs of
// word characters: ASCII letters and digits, and non-ASCII code points that
// are Alphabetic or of general category Nd, Nl or No. Every other character
// ends a run. A run is kept as a token when its lower-cased UTF-8 form is at
// least 3 bytes long ('ab' is dropped; 'abc' and 'né' are kept).
//
//   "Hello, WORLD! a1 ok x-ray"  ->  "hello", "world", "ray"
//
// Ill-formed UTF-8 is read as U+FFFD, which is not a word character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"

namespace morvane::bm25::tokenizer {

// Minimum UTF-8 byte length of a kept token.
inline constexpr std::size_t kMinTokenBytes = 3;

// The tokens of `text`, in text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

// The same tokens, each with its position: the 0-based count of tokens kept
// before it (dropped short runs do not count).
std::vector<std::pair<std::string, std::uint32_t>> tokenize_with_positions(std::string_view text);

// Calls `fn` with each token in text order, without allocating a string per
// token. The view is valid only for the duration of the call. Returns the
// number of tokens.
std::size_t for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> fn);

}  // namespace morvane::bm25::tokenizer

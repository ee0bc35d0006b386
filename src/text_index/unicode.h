// Unicode text helpers shared by the word tokenizer, the LIKE/ILIKE matchers
// and the trigram indexes.
//
// Lower-casing is the full, locale-independent (root locale) Unicode mapping:
// one character may become several ('İ' -> "i̇") and a capital sigma at the
// end of a word becomes the final form 'ς'. Pure-ASCII input takes a fast
// path that never calls ICU.
//
// Ill-formed UTF-8 never reaches the case mapper: every ill-formed sequence
// is replaced by U+FFFD first, so the output is always well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane::text_index::unicode {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// Replaces `out` with the full lower-case mapping of `text`.
void lower_case_into(std::string_view text, std::string& out);

// The full lower-case mapping of `text`.
std::string lower_case(std::string_view text);

// Word characters of the tokenizer: ASCII letters and digits, and non-ASCII
// code points that are Alphabetic or of general category Nd, Nl or No.
bool is_word_char(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the code point at text[i] and advances i past it. An ill-formed
// sequence yields U+FFFD and advances over its maximal ill-formed subpart.
// Requires i < text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

}  // namespace morvane::text_index::unicode

// Unicode text helpers shared by the word tokenizer, the LIKE/ILIKE matchers
// and the trigram indexes (UTF-8 decoding itself lives in common/utf8.h).
//
// Lower-casing is the full, locale-independent (root locale) Unicode mapping:
// one character may become several ('İ' -> "i̇") and a capital sigma at the
// end of a word becomes the final form 'ς'. Pure-ASCII input takes a fast
// path that never calls ICU.
//
// Ill-formed UTF-8 never reaches the case mapper: every maximal ill-formed
// subpart is replaced by U+FFFD first, so the output is always well-formed.
#pragma once

#include <string>
#include <string_view>

namespace morvane::text_index::unicode {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// Replaces `out` with the full lower-case mapping of `text`.
void lower_case_into(std::string_view text, std::string& out);

// The full lower-case mapping of `text`.
std::string lower_case(std::string_view text);

// Replaces `out` with the full upper-case mapping of `text` (root locale:
// 'ß' -> "SS"), with the same ASCII fast path and ill-formed input rule.
void upper_case_into(std::string_view text, std::string& out);

// The form in which ILIKE and the trigram indexes compare texts: the full
// lower-case mapping with the final sigma 'ς' folded into 'σ'. The fold makes
// the mapping one of single characters, free of context: a capital sigma
// lower-cases to 'ς' or 'σ' depending on what follows it, so without the fold
// the same characters could lower-case one way in a pattern ('ΚΟΣ' -> 'κος')
// and another inside a text ('ΚΟΣΜΟΣ' -> 'κοσμος'). With it, a substring of
// a text always has its match form inside the text's match form.
void match_form_into(std::string_view text, std::string& out);
std::string match_form(std::string_view text);

// Word characters of the tokenizer: ASCII letters and digits, and non-ASCII
// code points that are Alphabetic or of general category Nd, Nl or No.
bool is_word_char(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace morvane::text_index::unicode

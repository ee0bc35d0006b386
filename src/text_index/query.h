// The LIKE and ILIKE matchers.
//
// A pattern is trimmed of white space (the Unicode White_Space property);
// an empty pattern, "%" or a pattern of only '%' matches every text.
// Otherwise leading and trailing '%' are removed and the rest is split at
// '%' into pieces (empty pieces dropped) that must occur in the text in
// order, without overlapping, anywhere in it: no end of the pattern is
// anchored, so 'abc' matches 'xabcx' exactly like '%abc%'. '_' is an
// ordinary character and there is no escape character.
//
// LIKE compares bytes (case-sensitive). ILIKE first brings text and pattern
// to their match form (unicode::match_form: the full Unicode lower-case
// mapping, final sigma folded into 'σ'; no other folding, so 'ß' does not
// match "ss"), then trims and matches as LIKE does. ILIKE therefore accepts
// every text that LIKE accepts for the same pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::text_index::query {

bool like_matches(std::string_view text, std::string_view pattern);
bool ilike_matches(std::string_view text, std::string_view pattern);

// The pieces of a pattern as the matchers see them: white space trimmed,
// '%' removed from both ends (and '_' too when `strip_underscores`, which
// the trigram extraction uses), split at '%', empty pieces dropped. The
// views point into `pattern`.
std::vector<std::string_view> split_like_pattern(std::string_view pattern, bool strip_underscores);

// A pattern prepared once for matching many texts, with the same results as
// like_matches (case_insensitive false) or ilike_matches (true).
class LikeMatcher {
 public:
  LikeMatcher(std::string_view pattern, bool case_insensitive);

  bool matches(std::string_view text) const;
  // For ILIKE: `lowered` is already the match form of the text.
  bool matches_lowered(std::string_view lowered) const;

  bool case_insensitive() const { return case_insensitive_; }
  // True when every text matches.
  bool matches_everything() const { return pieces_.empty(); }

 private:
  bool case_insensitive_;
  std::vector<std::string> pieces_;  // in match form for ILIKE
};

}  // namespace morvane::text_index::query

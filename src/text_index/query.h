// The LIKE and ILIKE matchers.
//
// A pattern is trimmed of white space (the Unicode White_Space property) and
// split at '%' into pieces (empty pieces dropped) that must occur in the text
// in order and without overlapping. An end of the pattern without '%' is
// anchored to that end of the text, as in SQL: 'ab%' matches texts that
// start with "ab", '%ab' texts that end with it, '%ab%' texts that contain
// it, and 'ab' only the text "ab". A pattern of '%' alone (once or more)
// matches every text; an empty pattern (also one of white space only) only
// the empty text. '_' is an ordinary character and there is no escape
// character.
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

// A pattern as the matchers see it: white space trimmed, split at '%',
// empty pieces dropped. `anchor_start` when the trimmed pattern does not
// begin with '%' (the first piece must begin the text), `anchor_end` when it
// does not end with '%' (the last piece must end it). The views point into
// the pattern given.
struct LikePattern {
  std::vector<std::string_view> pieces;
  bool anchor_start = true;
  bool anchor_end = true;
};
LikePattern parse_like_pattern(std::string_view pattern);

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
  bool matches_everything() const { return pieces_.empty() && !anchor_start_; }

 private:
  bool case_insensitive_;
  bool anchor_start_ = true;
  bool anchor_end_ = true;
  std::vector<std::string> pieces_;  // in match form for ILIKE
};

}  // namespace morvane::text_index::query

#include "text_index/query.h"

#include "common/utf8.h"
#include "text_index/unicode.h"

namespace morvane::text_index::query {
namespace {

std::string_view trim_white_space(std::string_view p) {
  std::size_t begin = 0;
  while (begin < p.size()) {
    utf8::Decoded d = utf8::decode(p, begin);
    if (!unicode::is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < p.size();) {
    utf8::Decoded d = utf8::decode(p, i);
    i += d.len;
    if (!unicode::is_white_space(d.cp)) end = i;
  }
  return p.substr(begin, end - begin);
}

// The pieces in order, without overlap, the first at the start of the text
// when `anchor_start`, the last at its end when `anchor_end`. Taking each
// middle piece at its leftmost occurrence leaves the most room for the rest,
// so no backtracking is needed.
template <typename Piece>
bool pieces_match(std::string_view text, const std::vector<Piece>& pieces, bool anchor_start, bool anchor_end) {
  if (pieces.empty()) return !anchor_start || text.empty();
  std::size_t pos = 0, first = 0, last = pieces.size();
  if (anchor_start) {
    if (!text.starts_with(std::string_view(pieces[0]))) return false;
    pos = std::string_view(pieces[0]).size();
    first = 1;
  }
  std::size_t limit = text.size();
  if (anchor_end) {
    if (first == last) return pos == text.size();  // one piece, both ends: the whole text
    const std::string_view tail = pieces[--last];
    if (text.size() - pos < tail.size() || !text.ends_with(tail)) return false;
    limit = text.size() - tail.size();
  }
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view piece = pieces[i];
    const std::size_t at = text.find(piece, pos);
    if (at == std::string_view::npos || at + piece.size() > limit) return false;
    pos = at + piece.size();
  }
  return true;
}

}  // namespace

LikePattern parse_like_pattern(std::string_view p) {
  LikePattern out;
  p = trim_white_space(p);
  if (p.empty()) return out;
  out.anchor_start = p.front() != '%';
  out.anchor_end = p.back() != '%';
  while (!p.empty()) {
    const std::size_t cut = p.find('%');
    const std::string_view piece = p.substr(0, cut);
    if (!piece.empty()) out.pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    p.remove_prefix(cut + 1);
  }
  return out;
}

LikeMatcher::LikeMatcher(std::string_view pattern, bool case_insensitive)
    : case_insensitive_(case_insensitive) {
  std::string lowered;
  if (case_insensitive) {
    unicode::match_form_into(pattern, lowered);
    pattern = lowered;
  }
  const LikePattern parsed = parse_like_pattern(pattern);
  anchor_start_ = parsed.anchor_start;
  anchor_end_ = parsed.anchor_end;
  for (std::string_view piece : parsed.pieces) pieces_.emplace_back(piece);
}

bool LikeMatcher::matches_lowered(std::string_view lowered) const {
  return pieces_match(lowered, pieces_, anchor_start_, anchor_end_);
}

bool LikeMatcher::matches(std::string_view text) const {
  if (matches_everything()) return true;
  if (!case_insensitive_) return pieces_match(text, pieces_, anchor_start_, anchor_end_);
  thread_local std::string lowered;
  unicode::match_form_into(text, lowered);
  return pieces_match(lowered, pieces_, anchor_start_, anchor_end_);
}

bool like_matches(std::string_view text, std::string_view pattern) {
  const LikePattern p = parse_like_pattern(pattern);
  return pieces_match(text, p.pieces, p.anchor_start, p.anchor_end);
}

bool ilike_matches(std::string_view text, std::string_view pattern) {
  return LikeMatcher(pattern, true).matches(text);
}

}  // namespace morvane::text_index::query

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

template <typename Piece>
bool pieces_in_order(std::string_view text, const std::vector<Piece>& pieces) {
  std::size_t pos = 0;
  for (std::string_view piece : pieces) {
    std::size_t at = text.find(piece, pos);
    if (at == std::string_view::npos) return false;
    pos = at + piece.size();
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// pieces_in_order over the ASCII lower case of `text`, folding each byte as
// it is compared rather than the whole text first. On ASCII text this is
// the match form, since case mapping and the final-sigma fold change no
// ASCII byte into another.
template <typename Piece>
bool pieces_in_order_ascii_folded(std::string_view text, const std::vector<Piece>& pieces) {
  std::size_t pos = 0;
  for (std::string_view piece : pieces) {
    if (piece.size() > text.size()) return false;
    const char first = piece[0];
    const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
    const std::size_t last = text.size() - piece.size();
    bool found = false;
    for (; pos <= last; ++pos) {
      if (text[pos] != first && text[pos] != first_upper) continue;
      std::size_t j = 1;
      while (j < piece.size() && ascii_lower(text[pos + j]) == piece[j]) ++j;
      if (j == piece.size()) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    pos += piece.size();
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_like_pattern(std::string_view p, bool strip_underscores) {
  std::vector<std::string_view> pieces;
  p = trim_white_space(p);
  auto strip = [&](char c) { return c == '%' || (strip_underscores && c == '_'); };
  while (!p.empty() && strip(p.front())) p.remove_prefix(1);
  while (!p.empty() && strip(p.back())) p.remove_suffix(1);
  while (!p.empty()) {
    std::size_t cut = p.find('%');
    std::string_view piece = p.substr(0, cut);
    if (!piece.empty()) pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    p.remove_prefix(cut + 1);
  }
  return pieces;
}

LikeMatcher::LikeMatcher(std::string_view pattern, bool case_insensitive)
    : case_insensitive_(case_insensitive) {
  std::string lowered;
  if (case_insensitive) {
    unicode::match_form_into(pattern, lowered);
    pattern = lowered;
  }
  for (std::string_view piece : split_like_pattern(pattern, false)) pieces_.emplace_back(piece);
}

bool LikeMatcher::matches_lowered(std::string_view lowered) const {
  return pieces_in_order(lowered, pieces_);
}

bool LikeMatcher::matches(std::string_view text) const {
  if (pieces_.empty()) return true;
  if (!case_insensitive_) return pieces_in_order(text, pieces_);
  if (unicode::is_ascii(text)) return pieces_in_order_ascii_folded(text, pieces_);
  thread_local std::string lowered;
  unicode::match_form_into(text, lowered);
  return pieces_in_order(lowered, pieces_);
}

bool like_matches(std::string_view text, std::string_view pattern) {
  return pieces_in_order(text, split_like_pattern(pattern, false));
}

bool ilike_matches(std::string_view text, std::string_view pattern) {
  return LikeMatcher(pattern, true).matches(text);
}

}  // namespace morvane::text_index::query

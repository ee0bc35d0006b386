#include "text_index/query.h"

#include <array>
#include <bit>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// With `Fold`, the text is read in ASCII lower case, byte by byte as it is
// compared rather than the whole text first: on ASCII text this is the match
// form, since case mapping and the final-sigma fold change no ASCII byte into
// another. The pieces are already in that form.
template <bool Fold>
bool same_at(std::string_view text, std::size_t at, std::string_view piece) {
  if (at > text.size() || text.size() - at < piece.size()) return false;
  if constexpr (!Fold) {
    return text.compare(at, piece.size(), piece) == 0;
  } else {
    for (std::size_t j = 0; j < piece.size(); ++j)
      if (ascii_lower(text[at + j]) != piece[j]) return false;
    return true;
  }
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes at `p` that is `want` once in ASCII lower
// case. Bytes from 0x80 compare below 'A' as signed values, so they stay.
unsigned folded_equal16(const char* p, __m128i want) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
  const __m128i folded = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, want)));
}
#endif

template <bool Fold>
std::size_t find_from(std::string_view text, std::string_view piece, std::size_t pos) {
  if constexpr (!Fold) {
    return text.find(piece, pos);
  } else {
    if (piece.size() > text.size()) return std::string_view::npos;
    const char first = piece[0];
    const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
    const std::size_t last = text.size() - piece.size();
#if defined(__SSE2__)
    // The first byte sought sixteen places at a time (a piece begins with
    // its match form, so a text byte that folds to it is the only kind).
    const __m128i want = _mm_set1_epi8(first);
    for (; pos + 16 <= last + 1; pos += 16) {
      for (unsigned bits = folded_equal16(text.data() + pos, want); bits != 0; bits &= bits - 1) {
        const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(bits));
        if (same_at<true>(text, at, piece)) return at;
      }
    }
#endif
    for (; pos <= last; ++pos) {
      if (text[pos] != first && text[pos] != first_upper) continue;
      if (same_at<true>(text, pos, piece)) return pos;
    }
    return std::string_view::npos;
  }
}

// The pieces in order, without overlap, the first at the start of the text
// when `anchor_start`, the last at its end when `anchor_end`. Taking each
// middle piece at its leftmost occurrence leaves the most room for the rest,
// so no backtracking is needed.
template <bool Fold = false, typename Piece>
bool pieces_match(std::string_view text, const std::vector<Piece>& pieces, bool anchor_start, bool anchor_end) {
  if (pieces.empty()) return !anchor_start || text.empty();
  std::size_t pos = 0, first = 0, last = pieces.size();
  if (anchor_start) {
    if (!same_at<Fold>(text, 0, std::string_view(pieces[0]))) return false;
    pos = std::string_view(pieces[0]).size();
    first = 1;
  }
  std::size_t limit = text.size();
  if (anchor_end) {
    if (first == last) return pos == text.size();  // one piece, both ends: the whole text
    const std::string_view tail = pieces[--last];
    if (text.size() - pos < tail.size() || !same_at<Fold>(text, text.size() - tail.size(), tail)) return false;
    limit = text.size() - tail.size();
  }
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view piece = pieces[i];
    const std::size_t at = find_from<Fold>(text, piece, pos);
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
  if (unicode::is_ascii(text)) return pieces_match<true>(text, pieces_, anchor_start_, anchor_end_);
  thread_local std::string lowered;
  unicode::match_form_into(text, lowered);
  return pieces_match(lowered, pieces_, anchor_start_, anchor_end_);
}

namespace {

// The matchers of the last few patterns met on this thread. Callers that
// test one pattern row by row (a LIKE under OR or NOT, a graph filter, a
// comparison in a row expression) thus prepare it once, not for every text.
const LikeMatcher& prepared(std::string_view pattern, bool case_insensitive) {
  struct Slot {
    std::string pattern;
    bool case_insensitive = false;
    std::optional<LikeMatcher> matcher;
  };
  constexpr std::size_t kSlots = 4;
  thread_local std::array<Slot, kSlots> slots;
  thread_local std::size_t next = 0;
  for (const Slot& s : slots)
    if (s.matcher && s.case_insensitive == case_insensitive && s.pattern == pattern) return *s.matcher;
  Slot& s = slots[next];
  next = (next + 1) % kSlots;
  s.pattern.assign(pattern);
  s.case_insensitive = case_insensitive;
  s.matcher.emplace(pattern, case_insensitive);
  return *s.matcher;
}

}  // namespace

bool like_matches(std::string_view text, std::string_view pattern) { return prepared(pattern, false).matches(text); }

bool ilike_matches(std::string_view text, std::string_view pattern) { return prepared(pattern, true).matches(text); }

}  // namespace morvane::text_index::query

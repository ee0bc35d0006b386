#include "common/json_splice.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::json {
namespace {

// Every blank is below '!', which most bytes met here are not.
bool is_ws(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// The name a key spells: a key written with escapes ("n\u0061me") is the
// name the reader decodes it to, so that a search finds the member a decoded
// record holds (the last of repeated names, however each is written).
// `quoted` is the key with its quotes; `hold` keeps a decoded name.
std::string_view spelled_key(std::string_view quoted, std::string& hold) {
  const std::string_view raw = quoted.substr(1, quoted.size() - 2);
  if (!std::memchr(raw.data(), '\\', raw.size())) return raw;
  try {
    json::Value v = json::parse(quoted);
    if (v.is_string()) {
      hold = v.as_string();
      return hold;
    }
  } catch (const JsonError&) {
  }
  return raw;
}

// The last position before `i` holding a quote, or with `kBrackets` a quote
// or one of "{}[]"; npos when there is none. Sixteen bytes are looked at a
// time, so that the digits, literals and long strings a walk crosses cost a
// few instructions a vector.
template <bool kBrackets>
size_t find_back(const char* p, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  // '[' and ']' differ from '{' and '}' in the 0x20 bit alone.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  while (i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16));
    __m128i hit = _mm_cmpeq_epi8(v, quote);
    if constexpr (kBrackets) {
      const __m128i folded = _mm_or_si128(v, case_bit);
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i - 16 + (31 - static_cast<size_t>(__builtin_clz(mask)));
    i -= 16;
    if constexpr (!kBrackets) {
      // A string longer than a vector is likely long: the C library crosses
      // it with wider vectors.
      const void* q = i ? memrchr(p, '"', i) : nullptr;
      return q ? static_cast<size_t>(static_cast<const char*>(q) - p) : std::string_view::npos;
    }
  }
#endif
  while (i > 0) {
    const char c = p[--i];
    if (c == '"') return i;
    if (kBrackets && (c == '{' || c == '}' || c == '[' || c == ']')) return i;
  }
  return std::string_view::npos;
}

// Position of the quote that opens the string whose closing quote is t[end]:
// the nearest quote before it not escaped, one preceded by an even run of
// backslashes. Npos when that quote lies outside the text, or an escape run
// reaches the start of the text (a tail piece cut inside it).
size_t string_start_backward(std::string_view t, size_t end) {
  size_t j = end;
  for (;;) {
    const size_t q = find_back<false>(t.data(), j);
    if (q == std::string_view::npos) return q;
    size_t k = q;
    while (k > 0 && t[k - 1] == '\\') --k;
    if (k == 0 && q > 0 && t[0] == '\\') return std::string_view::npos;
    if (((q - k) & 1) == 0) return q;
    j = q;
  }
}

// Calls visit(key bytes, position after the colon) for each member of the
// outermost object, from the last member to the first; stops when visit
// returns true or when the structure can no longer be followed (the start of
// a tail piece, a malformed text).
// With `kSpelled`, keys are handed over as the names they spell (spelled_key);
// without, as written, which is what they spell when the text holds no
// backslash where the walk goes.
template <bool kSpelled = false, typename Visit>
void walk_members_backward(std::string_view t, Visit&& visit) {
  size_t i = t.size();
  while (i > 0 && is_ws(t[i - 1])) --i;
  if (i == 0 || t[i - 1] != '}') return;
  --i;  // t[i] is the closing brace
  int depth = 1;
  [[maybe_unused]] std::string hold;
  for (;;) {
    i = find_back<true>(t.data(), i);
    if (i == std::string_view::npos) return;
    const char c = t[i];
    if (c == '"') {
      const size_t end = i;
      const size_t start = string_start_backward(t, end);
      if (start == std::string_view::npos) return;
      // A key's closing quote is followed by its colon, perhaps after blanks.
      if (depth == 1) {
        const size_t colon = end + 1 < t.size() && t[end + 1] == ':' ? end + 1 : skip_ws(t, end + 1);
        if (colon < t.size() && t[colon] == ':') {
          const std::string_view key = kSpelled ? spelled_key(t.substr(start, end - start + 1), hold)
                                                : t.substr(start + 1, end - start - 1);
          if (visit(key, colon + 1)) return;
        }
      }
      i = start;
    } else if (c == '}' || c == ']') {
      ++depth;
    } else if (--depth == 0) {
      return;
    }
  }
}

// The same walk forwards from the opening "{"; members are visited in text
// order. Stops where the text is cut off.
template <bool kSpelled = false, typename Visit>
void walk_members_forward(std::string_view t, Visit&& visit) {
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return;
  ++i;
  int depth = 1;
  [[maybe_unused]] std::string hold;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != '"') j += (t[j] == '\\') ? 2 : 1;
      if (j >= t.size()) return;
      const size_t colon = skip_ws(t, j + 1);
      if (depth == 1 && colon < t.size() && t[colon] == ':') {
        visit(kSpelled ? spelled_key(t.substr(i, j - i + 1), hold) : t.substr(i + 1, j - i - 1), colon + 1);
      }
      i = j + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return;
    }
    ++i;
  }
}

// The values that need no reader: a number (read_plain_number) and a string
// of ASCII characters without escapes, read as the reader reads them; none
// for anything else.
std::optional<json::Value> read_plain_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"') {
    std::string_view body = v.substr(1, v.size() - 2);
    for (char ch : body) {
      if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    }
    return std::optional<json::Value>(std::in_place, body);
  }
  const std::optional<PlainNumber> n = read_plain_number(v);
  if (!n) return std::nullopt;
  switch (n->kind) {
    case Kind::U64: return std::optional<json::Value>(std::in_place, n->bits);
    case Kind::I64: return std::optional<json::Value>(std::in_place, static_cast<int64_t>(n->bits));
    default: return std::optional<json::Value>(std::in_place, std::bit_cast<double>(n->bits));
  }
}

// The value whose text, measured, is `v`; none when it is not JSON.
std::optional<json::Value> read_measured(std::string_view v) {
  // Made in place and returned as made: a value moved is a value visited.
  std::optional<json::Value> out = read_plain_value(v);
  if (!out) {
    try {
      out.emplace(json::parse(v));
    } catch (const JsonError&) {
    }
  }
  return out;
}

// The value at t[pos]. In a head piece a number that runs into the end of the
// piece may have been cut short ("69" of "69.125"), so it is not taken.
std::optional<json::Value> read_value(std::string_view t, size_t pos, TextPiece piece) {
  if (pos >= t.size()) return std::nullopt;
  char c = t[pos];
  if (c == 'n') return t.substr(pos, 4) == "null" ? std::optional<json::Value>(json::Value()) : std::nullopt;
  if (c == 't') return t.substr(pos, 4) == "true" ? std::optional<json::Value>(json::Value(true)) : std::nullopt;
  if (c == 'f') return t.substr(pos, 5) == "false" ? std::optional<json::Value>(json::Value(false)) : std::nullopt;
  if (c == '-' || (c >= '0' && c <= '9')) {
    // The usual number, an integer of at most 18 digits followed by a
    // delimiter, is read as its digits are crossed; any other goes the
    // general way.
    const bool negative = c == '-';
    const size_t first = pos + negative;
    size_t j = first;
    uint64_t n = 0;
    while (j < t.size() && j - first < 18 && t[j] >= '0' && t[j] <= '9') n = n * 10 + static_cast<uint64_t>(t[j++] - '0');
    if (j > first && j < t.size() && (t[j] == ',' || t[j] == '}' || t[j] == ']' || is_ws(t[j])) &&
        !(t[first] == '0' && (j - first > 1 || negative))) {
      if (negative) return std::optional<json::Value>(std::in_place, -static_cast<int64_t>(n));
      return std::optional<json::Value>(std::in_place, n);
    }
  }
  auto len = measure_value(t, pos);
  if (!len) return std::nullopt;
  if (piece == TextPiece::kHead && pos + *len == t.size() && (c == '-' || (c >= '0' && c <= '9'))) {
    return std::nullopt;
  }
  return read_measured(t.substr(pos, *len));
}

}  // namespace

std::optional<size_t> measure_value(std::string_view t, size_t pos) {
  if (pos >= t.size()) return std::nullopt;
  char c = t[pos];
  if (c == '"') {
    // The next quote not escaped: one preceded by an even run of backslashes.
    size_t j = pos + 1;
    for (;;) {
      const void* q = std::memchr(t.data() + j, '"', t.size() - j);
      if (!q) return std::nullopt;
      const size_t at = static_cast<const char*>(q) - t.data();
      size_t k = at;
      while (k > pos + 1 && t[k - 1] == '\\') --k;
      if (((at - k) & 1) == 0) return at + 1 - pos;
      j = at + 1;
    }
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t j = pos;
    while (j < t.size() && !is_ws(t[j]) && t[j] != ',' && t[j] != ']' && t[j] != '}') ++j;
    return j - pos;
  }
  if (c == '[' || c == '{') {
    char open = c, close = c == '[' ? ']' : '}';
    int depth = 0;
    bool in_str = false;
    for (size_t j = pos; j < t.size(); ++j) {
      char b = t[j];
      if (in_str) {
        if (b == '\\') {
          ++j;
        } else if (b == '"') {
          in_str = false;
        }
        continue;
      }
      if (b == '"') {
        in_str = true;
      } else if (b == open) {
        ++depth;
      } else if (b == close && --depth == 0) {
        return j + 1 - pos;
      }
    }
    return std::nullopt;
  }
  if (c == 'n' && t.substr(pos, 4) == "null") return 4;
  if (c == 't' && t.substr(pos, 4) == "true") return 4;
  if (c == 'f' && t.substr(pos, 5) == "false") return 5;
  return std::nullopt;
}

namespace {

// Whether `key`, as written, may be `name` other than by its bytes: a key
// spells its bytes up to its first backslash, so only a key whose bytes
// agree with the name up to a backslash can spell it otherwise (a key that
// equals the name's bytes, backslash included, spells another name). Most
// keys differ from the name at their first byte.
bool may_spell(std::string_view key, std::string_view name) {
  const size_t n = std::min(key.size(), name.size());
  size_t i = 0;
  while (i < n && key[i] == name[i] && key[i] != '\\') ++i;
  return i < key.size() && key[i] == '\\';
}

// The same test against several names, looser: a key may spell one of them
// when it begins with a backslash or with a name's first byte and holds a
// backslash. Most keys begin with another byte, and cost one lookup.
class MaySpellAny {
 public:
  template <typename Names, typename Name>
  MaySpellAny(const Names& names, Name name) {
    first_[static_cast<unsigned char>('\\')] = true;
    for (const auto& n : names)
      if (!name(n).empty()) first_[static_cast<unsigned char>(name(n).front())] = true;
  }
  bool operator()(std::string_view key) const {
    if (key.empty() || !first_[static_cast<unsigned char>(key.front())]) return false;
    for (char c : key)
      if (c == '\\') return true;
    return false;
  }

 private:
  bool first_[256] = {};
};

// Runs `walk` over keys as written; it returns whether a top-level key it
// crossed is written with a backslash. Only then, and unless the caller
// knows the text holds none, it runs again over the names keys spell. Keys
// the walk did not cross, and keys and values of nested objects, never
// change what it finds, so the usual record costs one walk and no other
// pass over its bytes.
template <typename Walk>
void walk_spelled(KeyEscapes escapes, Walk&& walk) {
  if (walk(std::false_type{}) && escapes == KeyEscapes::kMaybe) walk(std::true_type{});
}

}  // namespace

namespace {

// What the search for a plainly written key found.
enum class PlainKey : uint8_t { kFound, kAbsent, kUnsure };

// Whether a key `field` written without escapes can be found by its bytes
// alone: none of its bytes needs an escape, and its first byte is none that
// may follow a string's closing quote, so that in a valid text a quote
// followed by these bytes opens a string.
bool plainly_findable(std::string_view field) {
  if (field.empty()) return false;
  const char f = field.front();
  if (f == ':' || f == ',' || f == '}' || f == ']' || is_ws(f)) return false;
  for (char c : field)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The value of top-level member `field` in a whole valid object text by a
// search for its key's bytes from the end, without walking the members: in
// a valid text an unescaped quote is a string's delimiter, so the last
// `"field"` followed by a colon is the last key of that name written
// without escapes. It is the outermost object's member when no bracket
// follows its value before the closing brace (the brace closing a nested
// object would), and no later key spells it with escapes when no backslash
// follows either. kFound sets `at` to the value's first byte and `len_at`
// to its length; kAbsent when
// no such key is written at all and the text holds no backslash; kUnsure
// sends the caller to the member walk.
PlainKey find_plain_key(std::string_view t, std::string_view field, size_t& at, size_t& len_at) {
  size_t close = t.size();
  while (close > 0 && is_ws(t[close - 1])) --close;
  if (close == 0 || t[close - 1] != '}') return PlainKey::kUnsure;
  --close;  // t[close] is the closing brace
  const size_t len = field.size();
  if (close < len + 2) return PlainKey::kUnsure;
  // Candidate starts s hold the opening quote: s + len + 1 < close.
  const size_t starts = close - len - 1;
  size_t special = std::string_view::npos;  // the last bracket or backslash before the closing brace
  bool backslash = false;
  auto is_special = [](char c) { return c == '\\' || c == '{' || c == '}' || c == '[' || c == ']'; };
  for (size_t k = close; k > starts; --k) {
    if (is_special(t[k - 1])) {
      if (special == std::string_view::npos) special = k - 1;
      backslash |= t[k - 1] == '\\';
    }
  }
  // A candidate at s: kFound, kUnsure, or none (a string value of those bytes).
  auto check = [&](size_t s) -> std::optional<PlainKey> {
    if (t.compare(s + 1, len, field) != 0) return std::nullopt;
    size_t colon = s + len + 2;
    if (colon < close && t[colon] != ':') colon = skip_ws(t, colon);
    if (colon >= close || t[colon] != ':') return std::nullopt;
    if (s > 0 && t[s - 1] == '\\') return PlainKey::kUnsure;
    const size_t pos = skip_ws(t, colon + 1);
    const auto value_len = measure_value(t, pos);
    if (!value_len) return PlainKey::kUnsure;
    if (special != std::string_view::npos && special >= pos + *value_len) return PlainKey::kUnsure;
    at = pos;
    len_at = *value_len;
    return PlainKey::kFound;
  };
  size_t hi = starts;
  // Past this many bytes from the end the member walk goes on, since it
  // crosses long strings a wide vector at a time and this search a narrow one.
  constexpr size_t kReach = 512;
  const size_t floor = starts > kReach ? starts - kReach : 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i first = _mm_set1_epi8(field.front());
  const __m128i back = _mm_set1_epi8('\\');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i shut = _mm_set1_epi8('}');
  for (; hi >= floor + 16; hi -= 16) {
    const char* b = t.data() + hi - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i folded = _mm_or_si128(v, case_bit);
    const __m128i bs = _mm_cmpeq_epi8(v, back);
    const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(bs, _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, shut)))));
    if (marks) {
      if (special == std::string_view::npos) special = hi - 16 + (31 - static_cast<size_t>(__builtin_clz(marks)));
      backslash |= _mm_movemask_epi8(bs) != 0;
    }
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 1));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + len + 1));
    unsigned cand = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(next, first)), _mm_cmpeq_epi8(after, quote))));
    while (cand) {
      const unsigned bit = 31 - static_cast<unsigned>(__builtin_clz(cand));
      if (auto r = check(hi - 16 + bit)) return *r;
      cand &= ~(1u << bit);
    }
  }
#endif
  for (size_t s = hi; s > floor; --s) {
    const char c = t[s - 1];
    if (is_special(c)) {
      if (special == std::string_view::npos) special = s - 1;
      backslash |= c == '\\';
    }
    if (c == '"' && t[s] == field.front() && t[s + len] == '"')
      if (auto r = check(s - 1)) return *r;
  }
  return backslash || floor > 0 ? PlainKey::kUnsure : PlainKey::kAbsent;
}

// find_plain_key where it applies: on a whole text, for a name it can find.
PlainKey plain_search(std::string_view text, std::string_view field, TextPiece piece, size_t& at, size_t& len) {
  if (piece != TextPiece::kWhole || !plainly_findable(field)) return PlainKey::kUnsure;
  return find_plain_key(text, field, at, len);
}

// find_top_level_value by the member walk alone.
size_t walk_to_value(std::string_view text, std::string_view field, TextPiece piece) {
  size_t found = std::string_view::npos;
  walk_spelled(KeyEscapes::kMaybe, [&](auto spelled) {
    found = std::string_view::npos;
    bool escaped = false;
    auto visit = [&](std::string_view key, size_t after) {
      if (!spelled && !escaped) escaped = may_spell(key, field);
      if (key != field) return false;
      found = after;
      return true;
    };
    if (piece == TextPiece::kHead) {
      walk_members_forward<decltype(spelled)::value>(text, [&](std::string_view key, size_t after) { visit(key, after); });
    } else {
      walk_members_backward<decltype(spelled)::value>(text, visit);
    }
    return escaped;
  });
  if (found == std::string_view::npos) return found;
  found = skip_ws(text, found);
  return found < text.size() ? found : std::string_view::npos;
}

}  // namespace

std::optional<PlainNumber> read_plain_number(std::string_view text) {
  // The reader's own steps (json_reader.h, parse_number), giving up where
  // it would raise an error: the value must be the reader's, bit for bit.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  {
    // The usual number first: an integer of at most 18 digits.
    const bool minus = !text.empty() && text.front() == '-';
    const std::string_view ds = text.substr(minus);
    if (!ds.empty() && ds.size() <= 18 && (ds.front() != '0' || ds.size() == 1)) {
      uint64_t n = 0;
      size_t i = 0;
      for (; i < ds.size() && digit(ds[i]); ++i) n = n * 10 + static_cast<uint64_t>(ds[i] - '0');
      if (i == ds.size()) return minus && n != 0 ? PlainNumber{Kind::I64, 0 - n} : PlainNumber{Kind::U64, n};
    }
  }
  const char* const start = text.data();
  const char* const end = start + text.size();
  const char* p = start;
  const bool neg = p < end && *p == '-';
  if (neg) ++p;
  if (p == end) return std::nullopt;
  const char c = *p++;
  uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    if (p < end && digit(*p)) return std::nullopt;
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (p < end && digit(*p)) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (sig > (UINT64_MAX - d) / 10) {
        is_float = true;
        while (p < end && digit(*p)) ++p;
        break;
      }
      sig = sig * 10 + d;
      ++p;
    }
  } else {
    return std::nullopt;
  }
  bool exact = !is_float;
  int64_t frac = 0;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !digit(*p)) return std::nullopt;
    for (; p < end && digit(*p); ++p) {
      if (sig < 100000000000000ULL) {
        sig = sig * 10 + static_cast<uint64_t>(*p - '0');
        ++frac;
      } else {
        exact = false;
      }
    }
    is_float = true;
  }
  int exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    if (p == end || !digit(*p)) return std::nullopt;
    while (p < end && digit(*p)) {
      const int d = *p++ - '0';
      if (exp > (INT32_MAX - d) / 10) return std::nullopt;
      exp = exp * 10 + d;
    }
    if (eneg) exp = -exp;
    is_float = true;
  }
  if (p != end) return std::nullopt;
  if (!is_float) {
    // An integer has no minus zero: "-0" is the integer 0.
    if (!neg || sig == 0) return PlainNumber{Kind::U64, sig};
    if (sig <= (uint64_t{1} << 63)) return PlainNumber{Kind::I64, 0 - sig};
    return PlainNumber{Kind::F64, std::bit_cast<uint64_t>(-static_cast<double>(sig))};
  }
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const int64_t e10 = int64_t{exp} - frac;
  if (exact && sig < (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    double d = static_cast<double>(sig);
    d = e10 >= 0 ? d * kPow10[e10] : d / kPow10[-e10];
    return PlainNumber{Kind::F64, std::bit_cast<uint64_t>(neg ? -d : d)};
  }
  double d = 0;
  const auto r = std::from_chars(start, end, d);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return PlainNumber{Kind::F64, std::bit_cast<uint64_t>(d)};
}

MemberText find_member_text(std::string_view text, std::string_view field) {
  size_t at = 0, len = 0;
  switch (plain_search(text, field, TextPiece::kWhole, at, len)) {
    case PlainKey::kFound: return {MemberText::State::kFound, text.substr(at, len)};
    case PlainKey::kAbsent:
      if (text.find('\\') == std::string_view::npos) return {MemberText::State::kAbsent, {}};
      break;
    case PlainKey::kUnsure: break;
  }
  return {MemberText::State::kUnsure, {}};
}

size_t find_top_level_value(std::string_view text, std::string_view field, TextPiece piece) {
  size_t at = 0, len = 0;
  switch (plain_search(text, field, piece, at, len)) {
    case PlainKey::kFound: return at;
    case PlainKey::kAbsent: return std::string_view::npos;
    case PlainKey::kUnsure: return walk_to_value(text, field, piece);
  }
  return std::string_view::npos;
}

void locate_fields(std::string_view text, std::span<const std::string> fields, std::span<size_t> at,
                   TextPiece piece, KeyEscapes escapes) {
  if (fields.empty()) return;
  const MaySpellAny may_spell_any(fields, [](const std::string& f) -> std::string_view { return f; });
  walk_spelled(escapes, [&](auto spelled) {
    std::fill(at.begin(), at.end(), std::string_view::npos);
    size_t remaining = fields.size();
    bool escaped = false;
    auto note = [&](std::string_view key, size_t after, bool keep_first) {
      if (!spelled && !escaped && escapes == KeyEscapes::kMaybe) escaped = may_spell_any(key);
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f] != key) continue;
        if (at[f] == std::string_view::npos) {
          --remaining;
        } else if (keep_first) {
          continue;
        }
        at[f] = after;
      }
    };
    if (piece == TextPiece::kHead) {
      walk_members_forward<decltype(spelled)::value>(text, [&](std::string_view key, size_t after) { note(key, after, false); });
    } else {
      walk_members_backward<decltype(spelled)::value>(text, [&](std::string_view key, size_t after) {
        note(key, after, true);
        return remaining == 0;
      });
    }
    return escaped;
  });
}

std::optional<json::Value> read_located_value(std::string_view text, size_t at, TextPiece piece) {
  if (at == std::string_view::npos) return std::nullopt;
  return read_value(text, skip_ws(text, at), piece);
}

void extract_fields_into(std::string_view text, std::span<const std::string> fields,
                         std::span<std::optional<json::Value>> out, TextPiece piece, KeyEscapes escapes) {
  // Position of each wanted name's value; the last occurrence in the text wins.
  std::vector<size_t> at(fields.size());
  locate_fields(text, fields, at, piece, escapes);
  for (size_t f = 0; f < fields.size(); ++f) out[f] = read_located_value(text, at[f], piece);
}

std::map<std::string, json::Value> extract_fields_by_search(std::string_view text,
                                                            std::span<const std::string> fields,
                                                            TextPiece piece) {
  std::vector<std::optional<json::Value>> values(fields.size());
  extract_fields_into(text, fields, values, piece);
  std::map<std::string, json::Value> out;
  for (size_t f = 0; f < fields.size(); ++f)
    if (values[f]) out.insert_or_assign(fields[f], std::move(*values[f]));
  return out;
}

std::optional<json::Value> extract_field_by_search(std::string_view text, std::string_view field,
                                                   TextPiece piece, QuickSearchTrial* trial) {
  size_t at = 0, len = 0;
  PlainKey quick = PlainKey::kUnsure;
  if (!trial || trial->worth()) {
    quick = plain_search(text, field, piece, at, len);
    if (trial) trial->note(quick != PlainKey::kUnsure);
  }
  switch (quick) {
    case PlainKey::kFound: return read_measured(text.substr(at, len));
    case PlainKey::kAbsent: return std::nullopt;
    case PlainKey::kUnsure: break;
  }
  size_t pos = walk_to_value(text, field, piece);
  if (pos == std::string_view::npos) return std::nullopt;
  return read_value(text, pos, piece);
}

std::optional<std::string_view> last_member_plain_string(std::string_view text, std::string_view field) {
  const auto plain = plain_string_char;
  const size_t n = text.size();
  if (n < field.size() + 7 || text[0] != '{' || text[n - 1] != '}' || text[n - 2] != '"') return std::nullopt;
  // The value's opening quote: the first quote before the closing one. It is
  // no escaped quote inside the string, since a colon stands before it.
  size_t open = n - 3;
  while (open > 0 && text[open] != '"') {
    if (!plain(text[open])) return std::nullopt;
    --open;
  }
  if (open < field.size() + 4 || text[open - 1] != ':') return std::nullopt;
  const size_t key = open - 1 - (field.size() + 2);
  if (text[key] != '"' || text[open - 2] != '"' || text.substr(key + 1, field.size()) != field) return std::nullopt;
  if (text[key - 1] != ',' && text[key - 1] != '{') return std::nullopt;
  for (char c : field)
    if (!plain(c)) return std::nullopt;
  return text.substr(open + 1, n - 2 - (open + 1));
}

bool walk_writer_members(std::string_view text,
                         absl::FunctionRef<bool(std::string_view key, std::string_view value)> visit) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  const size_t close = text.size() - 1;
  size_t pos = 1;
  while (pos < close) {
    if (text[pos] != '"') return false;
    auto key_len = measure_value(text, pos);
    if (!key_len) return false;
    const size_t colon = pos + *key_len;
    if (colon >= close || text[colon] != ':') return false;
    auto len = measure_value(text, colon + 1);
    if (!len) return false;
    const size_t next = colon + 1 + *len;
    if (next > close || (next < close && (text[next] != ',' || next + 1 == close))) return false;
    if (!visit(text.substr(pos + 1, *key_len - 2), text.substr(colon + 1, *len))) return true;
    pos = next < close ? next + 1 : close;
  }
  return true;
}

std::optional<std::string> set_sorted_members(
    std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> edits) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string out;
  size_t extra = 0;
  for (const auto& [k, v] : edits) extra += k.size() + v.size() + 4;
  out.reserve(text.size() + extra);
  out.push_back('{');
  bool first = true;
  auto put_edit = [&](const std::pair<std::string_view, std::string_view>& e) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, e.first);
    out.push_back(':');
    out.append(e.second);
  };
  size_t e = 0;
  size_t pos = 1;
  const size_t close = text.size() - 1;
  while (pos < close && e < edits.size()) {
    // One member: "key":value, then "," or the closing brace.
    if (text[pos] != '"') return std::nullopt;
    size_t end = pos + 1;
    bool escaped = false;
    while (end < close && text[end] != '"') {
      if (text[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    if (end >= close || text[end + 1] != ':') return std::nullopt;
    std::string decoded;
    std::string_view key = text.substr(pos + 1, end - pos - 1);
    if (escaped) {
      try {
        decoded = json::parse(text.substr(pos, end + 1 - pos)).as_string();
      } catch (const JsonError&) {
        return std::nullopt;
      }
      key = decoded;
    }
    const size_t value_at = end + 2;
    auto len = measure_value(text, value_at);
    if (!len) return std::nullopt;
    const size_t next = value_at + *len;
    if (next > close || (next < close && text[next] != ',')) return std::nullopt;
    while (e < edits.size() && edits[e].first < key) put_edit(edits[e++]);
    if (e < edits.size() && edits[e].first == key) {
      put_edit(edits[e++]);
    } else {
      if (!first) out.push_back(',');
      first = false;
      out.append(text.substr(pos, next - pos));
    }
    pos = next < close ? next + 1 : close;
  }
  while (e < edits.size()) put_edit(edits[e++]);
  if (pos < close) {
    if (!first) out.push_back(',');
    out.append(text.substr(pos, close - pos));
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> splice_json_field(std::string_view text, std::string_view field,
                                             std::string_view value) {
  bool found = false;
  size_t after = 0;
  walk_spelled(KeyEscapes::kMaybe, [&](auto spelled) {
    found = false;
    bool escaped = false;
    walk_members_backward<decltype(spelled)::value>(text, [&](std::string_view key, size_t a) {
      if (!spelled && !escaped) escaped = may_spell(key, field);
      if (key != field) return false;
      found = true;
      after = a;
      return true;
    });
    return escaped;
  });
  if (found) {
    size_t pos = skip_ws(text, after);
    if (pos >= text.size()) return std::nullopt;
    auto len = measure_value(text, pos);
    if (!len) return std::nullopt;
    std::string out;
    out.reserve(text.size() - *len + value.size());
    out.append(text.substr(0, pos)).append(value).append(text.substr(pos + *len));
    return out;
  }
  size_t close = text.rfind('}');
  if (close == std::string_view::npos) return std::nullopt;
  bool has_content = false;
  for (size_t i = 0; i < close; ++i) {
    if (!is_ws(text[i]) && text[i] != '{') {
      has_content = true;
      break;
    }
  }
  std::string out;
  out.reserve(text.size() + field.size() + value.size() + 4);
  out.append(text.substr(0, close));
  if (has_content) out.push_back(',');
  json::write_string(out, field);
  out.push_back(':');
  out.append(value);
  out.append(text.substr(close));
  return out;
}

std::string splice_json_fields(std::string_view text,
                               std::span<const std::pair<std::string_view, std::string_view>> edits,
                               bool absent, bool* all_placed) {
  struct Hit {
    size_t pos;  // first byte of the old value
    size_t len;  // its extent
    size_t edit;
  };
  std::vector<Hit> hits;
  std::vector<bool> found(edits.size(), false);
  size_t remaining = edits.size();
  const MaySpellAny may_spell_any(edits, [](const auto& e) { return e.first; });
  if (!absent) {
    walk_spelled(KeyEscapes::kMaybe, [&](auto spelled) {
      hits.clear();
      std::fill(found.begin(), found.end(), false);
      remaining = edits.size();
      bool escaped = false;
      walk_members_backward<decltype(spelled)::value>(text, [&](std::string_view key, size_t after) {
        if (!spelled && !escaped) escaped = may_spell_any(key);
        for (size_t e = 0; e < edits.size(); ++e) {
          if (found[e] || edits[e].first != key) continue;
          found[e] = true;
          --remaining;
          size_t pos = skip_ws(text, after);
          if (pos < text.size()) {
            if (auto len = measure_value(text, pos)) hits.push_back({pos, *len, e});
          }
        }
        return remaining == 0;
      });
      return escaped;
    });
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
  size_t close = text.rfind('}');
  bool append_any = false;
  for (size_t e = 0; e < edits.size(); ++e) append_any |= !found[e];
  if (all_placed) {
    const size_t n_found = edits.size() - remaining;
    *all_placed = hits.size() == n_found && (!append_any || close != std::string_view::npos);
  }
  if (close == std::string_view::npos) append_any = false;
  size_t extra = 0;
  for (const auto& [f, v] : edits) extra += f.size() + v.size() + 4;
  std::string out;
  out.reserve(text.size() + extra);
  size_t at = 0;
  auto copy_to = [&](size_t end) {
    out.append(text.substr(at, end - at));
    at = end;
  };
  for (const Hit& h : hits) {
    copy_to(h.pos);
    out.append(edits[h.edit].second);
    at = h.pos + h.len;
  }
  if (append_any) {
    bool has_content = !hits.empty();
    for (size_t i = 0; i < close && !has_content; ++i) has_content = !is_ws(text[i]) && text[i] != '{';
    copy_to(close);
    for (size_t e = 0; e < edits.size(); ++e) {
      if (found[e]) continue;
      if (has_content) out.push_back(',');
      has_content = true;
      json::write_string(out, edits[e].first);
      out.push_back(':');
      out.append(edits[e].second);
    }
  }
  copy_to(text.size());
  return out;
}

}  // namespace morvane::json

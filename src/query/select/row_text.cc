#include "query/select/row_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/json_splice.h"
#include "core/read_view.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"

namespace morvane::query {
namespace {

// Well below the reader's own limit, so a text that deep is left to it.
constexpr int kDepthLimit = 64;

struct Member {
  std::string_view key;
  size_t begin, end;  // the rendered `"key":value` in the output
};

class Canon {
 public:
  Canon(std::string_view text, std::string& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}
  // Keeps only the top-level members named in `keep` (sorted, unique).
  Canon(std::string_view text, std::string& out, std::span<const std::string_view> keep) : Canon(text, out) {
    keep_ = keep;
    filter_ = true;
  }

  bool run() {
    ws();
    if (!value(0)) return false;
    ws();
    return p_ == end_;
  }

  // Renders the one value the text starts with, found `depth` levels down
  // in a document, and returns where it ends; null when it is not one this
  // reader vouches for.
  const char* value_end(int depth) { return value(depth) ? p_ : nullptr; }

  // Short integers without a leading zero, and fractions the writer spells
  // that way, read and render as written.
  static bool number_as_written(std::string_view n) {
    const std::string_view digits = n.starts_with('-') ? n.substr(1) : n;
    if (!digits.empty() && digits.size() <= 18 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (digits[0] != '0' || (digits.size() == 1 && n.size() == 1))) {
      return true;
    }
    return is_shortest_fixed(n);
  }

 private:
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A string whose bytes are printable ASCII without escapes reads as itself
  // and renders as itself; `body` is its content.
  bool plain_string(std::string_view& body) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* q = json::detail::skip_plain<true>(start, end_);
    if (q == end_ || *q != '"') return false;
    body = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out_.append(word);
    return true;
  }

  bool number() {
    const char* start = p_;
    while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                          *p_ == 'E'))
      ++p_;
    const std::string_view n(start, static_cast<size_t>(p_ - start));
    if (number_as_written(n)) {
      out_.append(n);
      return true;
    }
    return render_number(n, out_);
  }

 public:
  // Appends the writer's spelling of the number token `n`, one that does not
  // render as written; false when it is no number.
  static bool render_number(std::string_view n, std::string& out) {
    // No number at all (white space, a stray byte): not worth a throw.
    if (n.empty()) return false;
    // A float in range reads as the nearest double, which the writer spells.
    if (is_float_token(n)) {
      double d;
      const auto r = std::from_chars(n.data(), n.data() + n.size(), d);
      if (r.ec == std::errc() && r.ptr == n.data() + n.size() && std::isfinite(d) && d != 0) {
        json::write_f64(out, d);
        return true;
      }
    }
    // Anything else goes through the reader and the writer themselves.
    try {
      const json::Value v = json::parse(n);
      if (!v.is_number()) return false;
      out.append(json::to_string(v));
      return true;
    } catch (const JsonError&) {
      return false;
    }
  }

 private:

  // A fraction of at most 15 significant digits, without a trailing zero
  // (but for the ".0" of a whole number), between 1e-4 and 1e15, where the
  // writer spells the shortest digits in plain notation: two such numbers
  // differ by more than a double's spacing, so no shorter text reads as the
  // same double, and the text is the writer's own. Zero is left to the
  // writer, which spells its sign.
  static bool is_shortest_fixed(std::string_view n) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = n.starts_with('-') ? 1 : 0;
    const size_t whole_from = i;
    while (i < n.size() && digit(n[i])) ++i;
    const size_t whole = i - whole_from;
    if (whole == 0 || whole > 15 || (n[whole_from] == '0' && whole > 1)) return false;
    if (i == n.size() || n[i] != '.') return false;
    const size_t frac_from = ++i;
    while (i < n.size() && digit(n[i])) ++i;
    if (i != n.size() || i == frac_from) return false;
    const std::string_view frac = n.substr(frac_from);
    const bool whole_zero = n[whole_from] == '0';
    if (frac == "0") return !whole_zero;
    if (frac.back() == '0') return false;
    if (!whole_zero) return whole + frac.size() <= 15;
    const size_t lead = frac.find_first_not_of('0');
    return lead <= 3 && frac.size() - lead <= 15;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? with a fraction or an
  // exponent.
  static bool is_float_token(std::string_view n) {
    size_t i = n.starts_with('-') ? 1 : 0;
    auto digit = [&](size_t k) { return k < n.size() && n[k] >= '0' && n[k] <= '9'; };
    if (!digit(i)) return false;
    if (n[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    const size_t whole = i;
    if (i < n.size() && n[i] == '.') {
      if (!digit(++i)) return false;
      while (digit(i)) ++i;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
      ++i;
      if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
      if (!digit(i)) return false;
      while (digit(i)) ++i;
    }
    return i == n.size() && i != whole;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view body;
        if (!plain_string(body)) return false;
        out_.push_back('"');
        out_.append(body);
        out_.push_back('"');
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Steps over a value left out of the row, holding it to the same rules
  // (plain strings, no escapes) without writing it; its numbers hold no quote
  // or bracket the field search could take for structure, so they are only
  // stepped over.
  bool skip(int depth) {
    if (p_ == end_) return false;
    std::string_view body;
    switch (*p_) {
      case '"': return plain_string(body);
      case 't': return skip_word("true");
      case 'f': return skip_word("false");
      case 'n': return skip_word("null");
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        const bool obj = close == '}';
        if (depth + 1 > kDepthLimit) return false;
        ++p_;
        ws();
        if (p_ != end_ && *p_ == close) {
          ++p_;
          return true;
        }
        for (;;) {
          ws();
          if (obj) {
            if (!plain_string(body)) return false;
            ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            ws();
          }
          if (!skip(depth + 1)) return false;
          ws();
          if (p_ == end_) return false;
          if (*p_ == close) {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
        }
      }
      default: {
        const char* start = p_;
        while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                              *p_ == 'E'))
          ++p_;
        return p_ != start;
      }
    }
  }

  bool skip_word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool array(int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    out_.push_back('[');
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out_.push_back(']');
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      out_.push_back(',');
    }
  }

  bool object(int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_.append("{}");
      return true;
    }
    const size_t start = out_.size();
    out_.push_back('{');
    // This object's members are members_[base, end); nested objects use the
    // entries above and give them back before this one goes on.
    const size_t base = members_.size();
    bool sorted = true;
    for (;;) {
      ws();
      std::string_view key;
      if (!plain_string(key)) return false;
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (filter_ && depth == 1 && !std::binary_search(keep_.begin(), keep_.end(), key)) {
        if (!skip(depth)) return false;
      } else {
        const bool first = members_.size() == base;
        if (!first) out_.push_back(',');
        const size_t begin = out_.size();
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
        if (!value(depth)) return false;
        if (!first && !(members_.back().key < key)) sorted = false;
        members_.push_back({key, begin, out_.size()});
      }
      ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
    if (!sorted && !reorder(start, base)) return false;
    members_.resize(base);
    out_.push_back('}');
    return true;
  }

  // Rewrites the members written since `start` in key order.
  bool reorder(size_t start, size_t base) {
    const auto first = members_.begin() + static_cast<ptrdiff_t>(base);
    // Keys mostly differ in their first byte.
    const auto by_key = [](const Member& a, const Member& b) {
      if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0])
        return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
      return a.key < b.key;
    };
    if (members_.end() - first <= 32) {
      // Insertion sort: stable, and without the buffer a merge sort takes.
      for (auto it = first + 1; it < members_.end(); ++it) {
        const Member m = *it;
        auto hole = it;
        for (; hole > first && by_key(m, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = m;
      }
    } else {
      std::stable_sort(first, members_.end(), by_key);
    }
    // A duplicate key keeps the last member: left to the reader.
    for (auto it = first + 1; it < members_.end(); ++it)
      if ((it - 1)->key == it->key) return false;
    scratch_.assign(out_, start + 1, std::string::npos);
    out_.resize(start + 1);
    for (auto it = first; it < members_.end(); ++it) {
      if (it != first) out_.push_back(',');
      out_.append(scratch_, it->begin - start - 1, it->end - it->begin);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& out_;
  std::string scratch_;
  std::vector<Member> members_;
  std::span<const std::string_view> keep_;
  bool filter_ = false;
};

// A record as put() stores it: a compact object of the caller's members in
// the caller's order, then the stamped system fields. The text of each
// `"key":value` is found once; a value that renders as written is copied
// with its key in one piece, in key order, and only the others (nested
// objects and arrays, numbers spelled otherwise) are rendered apart. Any
// other text (white space, escapes, non-ASCII text, repeated keys, an empty
// object) is left to Canon, which gives the same rendering. Everything this
// road writes is ASCII.
//
// One reader serves the records of a scan one after another: its buffers
// are kept, and so is the key order of the last record, which the next one
// (of the same collection, written by the same code) most often shares.
class SortedMembers {
 public:
  bool run(std::string_view text, std::string& out) {
    p_ = text.data();
    end_ = text.data() + text.size();
    count_ = 0;
    rendered_.clear();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    bool sorted = true;
    for (;;) {
      if (count_ == kMaxMembers || !member(members_[count_])) return false;
      order_[count_] = {members_[count_].prefix, static_cast<uint32_t>(count_)};
      if (count_ > 0 && !before(order_[count_ - 1], order_[count_])) sorted = false;
      ++count_;
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_++ != ',') return false;
    }
    if (++p_ != end_) return false;
    if (!sorted && !sort_members()) return false;
    size_t size = 1 + count_;
    for (size_t i = 0; i < count_; ++i) size += members_[i].written_len + members_[i].rendered_len;
    out.reserve(out.size() + size);
    out.push_back('{');
    for (size_t i = 0; i < count_; ++i) {
      const Member& m = members_[order_[i].member];
      if (i > 0) out.push_back(',');
      out.append(m.from, m.written_len);
      if (m.rendered_len > 0) out.append(rendered_, m.rendered_at, m.rendered_len);
    }
    out.push_back('}');
    return true;
  }

 private:
  // More members than this go the general way.
  static constexpr size_t kMaxMembers = 64;

  // Left uninitialised until read: filled member by member.
  struct Member {
    const char* from;  // the key's opening quote
    const char* key;
    size_t key_len;
    uint64_t prefix;     // the key's first eight bytes, big-endian, zero-padded
    size_t written_len;  // copied from `from` as it stands
    size_t rendered_at, rendered_len;  // the value, when rendered apart
  };
  struct Slot {
    uint64_t prefix;
    uint32_t member;
  };

  // Byte order of the keys (which hold no zero byte, so the padding sorts
  // a shorter key first).
  bool before(const Slot& a, const Slot& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const Member& x = members_[a.member];
    const Member& y = members_[b.member];
    return std::string_view(x.key, x.key_len) < std::string_view(y.key, y.key_len);
  }

  // Puts order_ in key order; false on a repeated key (its last member
  // wins: left to the reader).
  bool sort_members() {
    // The last record's order, when it puts these keys in strictly rising
    // order, is theirs: one comparison a member.
    if (last_count_ == count_) {
      for (size_t i = 0; i < count_; ++i) {
        const uint32_t at = last_order_[i];
        order_[i] = {members_[at].prefix, at};
      }
      bool rising = true;
      for (size_t i = 1; i < count_ && rising; ++i) rising = before(order_[i - 1], order_[i]);
      if (rising) return true;
      for (size_t i = 0; i < count_; ++i) order_[i] = {members_[i].prefix, static_cast<uint32_t>(i)};
    }
    // Insertion sort of small entries: a handful of members, most of them
    // told apart by their first eight bytes.
    for (size_t i = 1; i < count_; ++i) {
      const Slot s = order_[i];
      size_t hole = i;
      for (; hole > 0 && before(s, order_[hole - 1]); --hole) order_[hole] = order_[hole - 1];
      order_[hole] = s;
    }
    for (size_t i = 1; i < count_; ++i)
      if (!before(order_[i - 1], order_[i])) return false;
    last_count_ = count_;
    for (size_t i = 0; i < count_; ++i) last_order_[i] = order_[i].member;
    return true;
  }

  // Read in one load where the text goes on far enough (a copy through a
  // buffer would stall the load behind the stores).
  uint64_t key_prefix(const char* key, size_t len) const {
    uint64_t prefix = 0;
    if (end_ - key >= 8) {
      std::memcpy(&prefix, key, 8);
      prefix = __builtin_bswap64(prefix);
      if (len < 8) prefix &= len == 0 ? 0 : ~uint64_t{0} << (8 * (8 - len));
      return prefix;
    }
    for (size_t i = 0; i < len && i < 8; ++i) prefix |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    return prefix;
  }

  bool plain_string(const char*& body, size_t& len) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* q = json::detail::skip_plain<true>(start, end_);
    if (q == end_ || *q != '"') return false;
    body = start;
    len = static_cast<size_t>(q - start);
    p_ = q + 1;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool member(Member& m) {
    m.from = p_;
    if (!plain_string(m.key, m.key_len) || p_ == end_ || *p_ != ':') return false;
    m.prefix = key_prefix(m.key, m.key_len);
    ++p_;
    m.rendered_len = 0;
    if (p_ == end_) return false;
    const char* value = p_;
    const char* body;
    size_t len;
    switch (*p_) {
      case '"':
        if (!plain_string(body, len)) return false;
        break;
      case 't':
        if (!word("true")) return false;
        break;
      case 'f':
        if (!word("false")) return false;
        break;
      case 'n':
        if (!word("null")) return false;
        break;
      case '{':
      case '[': return rendered(m, value, std::string_view(value, static_cast<size_t>(end_ - value)));
      default: {
        while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                              *p_ == 'e' || *p_ == 'E'))
          ++p_;
        const std::string_view n(value, static_cast<size_t>(p_ - value));
        if (!Canon::number_as_written(n)) {
          m.written_len = static_cast<size_t>(value - m.from);
          m.rendered_at = rendered_.size();
          if (!Canon::render_number(n, rendered_)) return false;
          m.rendered_len = rendered_.size() - m.rendered_at;
          return true;
        }
      }
    }
    m.written_len = static_cast<size_t>(p_ - m.from);
    return true;
  }

  // Renders the value starting at `value` (one member down) apart, from
  // `text`, which starts with it.
  bool rendered(Member& m, const char* value, std::string_view text) {
    m.written_len = static_cast<size_t>(value - m.from);
    m.rendered_at = rendered_.size();
    const char* stop = Canon(text, rendered_).value_end(1);
    if (stop == nullptr) return false;
    p_ = stop;
    m.rendered_len = rendered_.size() - m.rendered_at;
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string rendered_;
  Member members_[kMaxMembers];
  Slot order_[kMaxMembers];
  size_t count_ = 0;
  uint32_t last_order_[kMaxMembers];
  size_t last_count_ = 0;
};

// Whether a text is already what rendering its value gives: no white space,
// keys unique and in sorted order, strings as the writer escapes them and
// numbers in the writer's spelling. One pass that writes nothing; stored
// records are kept in this form, so most rows leave as their stored bytes.
class CanonCheck {
 public:
  explicit CanonCheck(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run() { return value(0) && p_ == end_; }

 private:
  // A key: no escapes (their order would be that of the decoded text).
  bool key(std::string_view& body) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    for (;;) {
      p_ = json::detail::skip_plain<true>(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x80) return false;
      if (!utf8_char()) return false;
    }
    body = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool utf8_char() {
    const size_t n = json::detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return false;
    p_ += n;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not the writer's
  }

  bool string() {
    ++p_;
    for (;;) {
      p_ = json::detail::skip_plain<true>(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_char()) return false;
        continue;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a raw control byte
      switch (p_[1]) {
        case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
          p_ += 2;
          continue;
        case 'u': {
          // The writer spells only the other control characters this way.
          if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
          const int hi = hex_digit(p_[4]), lo = hex_digit(p_[5]);
          if (hi < 0 || hi > 1 || lo < 0) return false;
          const int code = hi * 16 + lo;
          if (code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) return false;
          p_ += 6;
          continue;
        }
        default: return false;
      }
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    bool plain = true;  // digits and a leading minus only
    while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                          *p_ == 'E')) {
      if (*p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ == '-' && p_ != start)) plain = false;
      ++p_;
    }
    const std::string_view n(start, static_cast<size_t>(p_ - start));
    const std::string_view digits = n.starts_with('-') ? n.substr(1) : n;
    if (digits.empty()) return false;
    if (plain) {
      // Short integers without a leading zero read and render as written
      // ("-0" reads as the integer 0).
      if (digits.size() <= 18 && (digits[0] != '0' || n.size() == 1)) return true;
    } else if (digits[0] >= '0' && digits[0] <= '9') {
      double d;
      const auto r = std::from_chars(n.data(), n.data() + n.size(), d);
      if (r.ec == std::errc() && r.ptr == n.data() + n.size() && std::isfinite(d)) {
        scratch_.clear();
        json::write_f64(scratch_, d);
        return scratch_ == n;
      }
      return false;
    }
    // Long integers: whatever the reader and the writer make of them.
    try {
      const json::Value v = json::parse(n);
      return v.is_number() && json::to_string(v) == n;
    } catch (const JsonError&) {
      return false;
    }
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool array(int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth) || p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool object(int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view prev;
    for (bool first = true;; first = false) {
      std::string_view k;
      if (!key(k) || (!first && !(prev < k))) return false;
      prev = k;
      if (p_ == end_ || *p_++ != ':') return false;
      if (!value(depth) || p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

}  // namespace

bool is_canonical_text(std::string_view text) { return CanonCheck(text).run(); }

bool append_canonical_text(std::string_view text, std::string& out) {
  const size_t mark = out.size();
  if (Canon(text, out).run()) return true;
  out.resize(mark);
  return false;
}

struct RecordRowWriter::Readers {
  SortedMembers sorted;
};

// Default-initialised: the readers' member tables (some kilobytes) are
// written before they are read, and zeroing them would cost more than a
// short scan's rows.
RecordRowWriter::RecordRowWriter(const core::ReadView& db)
    : db_(db), readers_(std::make_unique_for_overwrite<Readers>()) {}

RecordRowWriter::~RecordRowWriter() = default;

bool RecordRowWriter::append(std::string_view record, std::string& out, bool& ascii) {
  ascii = false;
  if (record.empty()) return false;
  const auto kind = static_cast<uint8_t>(record[0]);
  if (kind == storage::kRecordMvbin) {
    auto text = db_.binary_record_text(record);
    if (!text) return false;
    out.append(*text);
    return true;
  }
  std::string_view text = record;
  if (kind == storage::kRecordZstd) {
    auto t = db_.record_text(record, hold_);
    if (!t) return false;
    hold_ = std::move(*t);
    text = hold_;
  }
  const size_t mark = out.size();
  if (readers_->sorted.run(text, out)) {
    ascii = true;
    return true;
  }
  out.resize(mark);
  if (is_canonical_text(text)) {
    out.append(text);
    return true;
  }
  return append_canonical_text(text, out);
}

std::optional<std::string> record_fields_row_text(std::string_view record, std::span<const std::string_view> names) {
  if (record.empty() || record[0] != '{') return std::nullopt;
  if (names.size() == 1) {
    // The stamped key closes the record: no walk over it is needed.
    if (auto v = json::last_member_plain_string(record, names[0])) {
      std::string out;
      out.reserve(names[0].size() + v->size() + 7);
      out.append("{\"").append(names[0]).append("\":\"").append(*v).append("\"}");
      return out;
    }
  }
  // The whole text is read (and must hold no escape), so a name it lacks is
  // missing, as the field search would find.
  std::string out;
  if (!Canon(record, out, names).run()) return std::nullopt;
  return out;
}

}  // namespace morvane::query

#include "storage/mvbin.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/crc.h"
#include "common/file.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "storage/zstd_util.h"

namespace morvane::storage::mvbin {
namespace {

enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kFloat = 4,
  kBigUint = 5,
  kString = 6,
  kArray = 7,
  kObject = 8,
  kZstdString = 11,
};

constexpr size_t kMinCompressedString = 64;
// A zstd string's text is at most this many times its frame's length. The
// writer stores a string that compresses further as plain text, so a reader
// never holds more than this multiple of a record's bytes; a larger claim is
// damage (or a decompression bomb) and fails to decode.
constexpr uint64_t kMaxStringExpansion = 64;
constexpr char kFrameMagic[4] = {'M', 'V', 'F', 'T'};
constexpr uint8_t kFrameVersion = 1;
constexpr size_t kFrameHeader = 9;

size_t uv_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

void put_u32le(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}
uint32_t get_u32le(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

// get_uv with the one-byte case inline: field ids, counts and short lengths.
// Forced, since the compiler's own choice for the skip loops shifts with the
// size of this file, and a call per member costs a single-field read ~6%.
[[gnu::always_inline]] inline std::optional<uint64_t> read_uv(std::string_view b, size_t& pos) {
  if (pos < b.size() && !(static_cast<uint8_t>(b[pos]) & 0x80)) return static_cast<uint8_t>(b[pos++]);
  return get_uv(b, pos);
}

// Bytes left after `pos`; `pos` never passes the end.
size_t remaining(std::string_view b, size_t pos) { return b.size() - pos; }

void enc_string(std::string_view s, bool compress_strings, std::string& out) {
  if (compress_strings && s.size() >= kMinCompressedString) {
    std::string frame;
    if (zstd_compress_append(s, frame)) {
      const size_t len = 1 + uv_len(s.size()) + uv_len(frame.size()) + frame.size();
      if (len < s.size() + 1 && s.size() <= kMaxStringExpansion * frame.size()) {
        out.push_back(static_cast<char>(kZstdString));
        put_uv(out, s.size());
        put_uv(out, frame.size());
        out.append(frame);
        return;
      }
    }
  }
  out.push_back(static_cast<char>(kString));
  put_uv(out, s.size());
  out.append(s);
}

// The 8-byte little-endian float of tag 4; NaN and infinities are refused.
bool read_f64(std::string_view b, size_t& pos, double& d) {
  if (remaining(b, pos) < 8) return false;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t{static_cast<uint8_t>(b[pos + i])} << (8 * i);
  std::memcpy(&d, &bits, 8);
  if (!std::isfinite(d)) return false;
  pos += 8;
  return true;
}

// Reads a uv length and checks that that many bytes follow.
bool get_len(std::string_view b, size_t& pos, size_t& len) {
  auto n = read_uv(b, pos);
  if (!n || *n > remaining(b, pos)) return false;
  len = static_cast<size_t>(*n);
  return true;
}

std::optional<json::Value> dec(std::string_view b, size_t& pos, const FieldTable& table, int depth);

std::optional<json::Value> dec_zstd_string(std::string_view b, size_t& pos) {
  auto n = read_uv(b, pos);
  if (!n) return std::nullopt;
  size_t c;
  if (!get_len(b, pos, c)) return std::nullopt;
  if (*n > SIZE_MAX || *n / kMaxStringExpansion > c) return std::nullopt;
  auto s = zstd_decompress_capped(b.substr(pos, c), static_cast<size_t>(*n));
  if (!s) return std::nullopt;
  pos += c;
  if (!utf8::is_valid(*s)) return std::nullopt;
  return json::Value(std::move(*s));
}

std::optional<json::Value> dec(std::string_view b, size_t& pos, const FieldTable& table, int depth) {
  if (pos >= b.size()) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(b[pos++]);
  switch (tag) {
    case kNull:
      return json::Value(nullptr);
    case kFalse:
      return json::Value(false);
    case kTrue:
      return json::Value(true);
    case kInt: {
      auto u = read_uv(b, pos);
      if (!u) return std::nullopt;
      const int64_t v = unzigzag(*u);
      if (v >= 0) return json::Value(static_cast<uint64_t>(v));
      return json::Value(static_cast<long long>(v));
    }
    case kFloat: {
      double d;
      if (!read_f64(b, pos, d)) return std::nullopt;
      return json::Value(d);
    }
    case kBigUint: {
      auto u = read_uv(b, pos);
      if (!u) return std::nullopt;
      return json::Value(static_cast<uint64_t>(*u));
    }
    case kString: {
      size_t n;
      if (!get_len(b, pos, n)) return std::nullopt;
      std::string_view s = b.substr(pos, n);
      if (!utf8::is_valid(s)) return std::nullopt;
      pos += n;
      return json::Value(s);
    }
    case kArray: {
      if (depth >= kMaxDecodeDepth) return std::nullopt;
      auto count = read_uv(b, pos);
      // Every element takes at least one byte.
      if (!count || *count > remaining(b, pos)) return std::nullopt;
      json::Array arr;
      arr.reserve(static_cast<size_t>(*count));
      for (uint64_t i = 0; i < *count; ++i) {
        auto v = dec(b, pos, table, depth + 1);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
      }
      return json::Value(std::move(arr));
    }
    case kObject: {
      if (depth >= kMaxDecodeDepth) return std::nullopt;
      auto count = read_uv(b, pos);
      // Every member takes at least two bytes (id and tag).
      if (!count || *count > remaining(b, pos) / 2) return std::nullopt;
      json::Object obj;
      for (uint64_t i = 0; i < *count; ++i) {
        // An id is compared whole: cut to 32 bits, a damaged one could name
        // a real field.
        auto id = read_uv(b, pos);
        if (!id || *id >= table.size()) return std::nullopt;
        const std::string& name = table.names()[static_cast<size_t>(*id)];
        auto v = dec(b, pos, table, depth + 1);
        if (!v) return std::nullopt;
        obj.push_unsorted(name, std::move(*v));
      }
      obj.sort_unique();
      return json::Value(std::move(obj));
    }
    case kZstdString:
      return dec_zstd_string(b, pos);
    default:
      return std::nullopt;
  }
}

// `key_limit` bounds the field ids of object members: ids at or above it have
// no name in the table the caller holds.
bool skip(std::string_view b, size_t& pos, int depth, uint64_t key_limit = UINT64_MAX) {
  if (pos >= b.size()) return false;
  const uint8_t tag = static_cast<uint8_t>(b[pos++]);
  switch (tag) {
    case kNull:
    case kFalse:
    case kTrue:
      return true;
    case kInt:
    case kBigUint:
      return read_uv(b, pos).has_value();
    case kFloat:
      if (remaining(b, pos) < 8) return false;
      pos += 8;
      return true;
    case kString: {
      size_t n;
      if (!get_len(b, pos, n)) return false;
      pos += n;
      return true;
    }
    case kArray: {
      if (depth >= kMaxDecodeDepth) return false;
      auto count = read_uv(b, pos);
      if (!count || *count > remaining(b, pos)) return false;
      for (uint64_t i = 0; i < *count; ++i) {
        if (!skip(b, pos, depth + 1, key_limit)) return false;
      }
      return true;
    }
    case kObject: {
      if (depth >= kMaxDecodeDepth) return false;
      auto count = read_uv(b, pos);
      if (!count || *count > remaining(b, pos) / 2) return false;
      for (uint64_t i = 0; i < *count; ++i) {
        auto id = read_uv(b, pos);
        if (!id || *id >= key_limit || !skip(b, pos, depth + 1, key_limit)) return false;
      }
      return true;
    }
    case kZstdString: {
      if (!read_uv(b, pos)) return false;
      size_t c;
      if (!get_len(b, pos, c)) return false;
      pos += c;
      return true;
    }
    default:
      return false;
  }
}

enum class Text : uint8_t { kOk, kFail, kUnsorted };

// The JSON writer's helpers size their output generously on every call, so
// short pieces go through a scratch buffer; strings that need no escape (the
// usual case) are copied straight in.
std::string& scratch_text() {
  thread_local std::string s;
  s.clear();
  return s;
}

void put_string_text(std::string& out, std::string_view s) {
  if (json::detail::skip_plain<false>(s.data(), s.data() + s.size()) == s.data() + s.size()) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  std::string& t = scratch_text();
  json::write_string(t, s);
  out.append(t);
}

void put_int_text(std::string& out, uint64_t v, bool neg) {
  char buf[24];
  char* end = neg ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v)).ptr
                  : std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

// Writes one value as compact JSON text straight from its encoding. Objects
// whose members are not in strictly ascending key order (possible only in
// records this encoder did not write) report kUnsorted, and the caller goes
// the long way through a json::Value, which sorts and drops duplicates.
Text to_text(std::string_view b, size_t& pos, const FieldTable& table, int depth, std::string& out) {
  if (pos >= b.size()) return Text::kFail;
  const uint8_t tag = static_cast<uint8_t>(b[pos++]);
  switch (tag) {
    case kNull:
      out.append("null");
      return Text::kOk;
    case kFalse:
      out.append("false");
      return Text::kOk;
    case kTrue:
      out.append("true");
      return Text::kOk;
    case kInt: {
      auto u = read_uv(b, pos);
      if (!u) return Text::kFail;
      const int64_t v = unzigzag(*u);
      put_int_text(out, static_cast<uint64_t>(v), v < 0);
      return Text::kOk;
    }
    case kFloat: {
      double d;
      if (!read_f64(b, pos, d)) return Text::kFail;
      std::string& t = scratch_text();
      json::write_f64(t, d);
      out.append(t);
      return Text::kOk;
    }
    case kBigUint: {
      auto u = read_uv(b, pos);
      if (!u) return Text::kFail;
      put_int_text(out, *u, false);
      return Text::kOk;
    }
    case kString: {
      size_t n;
      if (!get_len(b, pos, n)) return Text::kFail;
      std::string_view s = b.substr(pos, n);
      if (!utf8::is_valid(s)) return Text::kFail;
      pos += n;
      put_string_text(out, s);
      return Text::kOk;
    }
    case kZstdString: {
      auto v = dec_zstd_string(b, pos);
      if (!v) return Text::kFail;
      put_string_text(out, v->as_string());
      return Text::kOk;
    }
    case kArray: {
      if (depth >= kMaxDecodeDepth) return Text::kFail;
      auto count = read_uv(b, pos);
      if (!count || *count > remaining(b, pos)) return Text::kFail;
      out.push_back('[');
      for (uint64_t i = 0; i < *count; ++i) {
        if (i) out.push_back(',');
        const Text r = to_text(b, pos, table, depth + 1, out);
        if (r != Text::kOk) return r;
      }
      out.push_back(']');
      return Text::kOk;
    }
    case kObject: {
      if (depth >= kMaxDecodeDepth) return Text::kFail;
      auto count = read_uv(b, pos);
      if (!count || *count > remaining(b, pos) / 2) return Text::kFail;
      out.push_back('{');
      const std::string* prev = nullptr;
      for (uint64_t i = 0; i < *count; ++i) {
        auto id = read_uv(b, pos);
        if (!id || *id >= table.size()) return Text::kFail;
        const uint32_t fid = static_cast<uint32_t>(*id);
        const std::string& key = table.names()[fid];
        if (prev != nullptr && !(*prev < key)) return Text::kUnsorted;
        prev = &key;
        if (i) out.push_back(',');
        out.append(table.key_text(fid));
        const Text r = to_text(b, pos, table, depth + 1, out);
        if (r != Text::kOk) return r;
      }
      out.push_back('}');
      return Text::kOk;
    }
    default:
      return Text::kFail;
  }
}

}  // namespace

// ---- uv ------------------------------------------------------------------------

void put_uv(std::string& out, uint64_t v) {
  // Most values (tags, lengths, small ids) take one byte.
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

std::optional<uint64_t> get_uv(std::string_view b, size_t& pos) {
  uint64_t v = 0;
  size_t p = pos;
  for (int i = 0; i < 10; ++i) {
    if (p >= b.size()) return std::nullopt;
    const uint8_t byte = static_cast<uint8_t>(b[p++]);
    if (i == 9) {
      // The tenth byte holds only bit 63.
      if (byte & 0x80) return std::nullopt;
      v |= uint64_t{byte & 1u} << 63;
      pos = p;
      return v;
    }
    v |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) {
      pos = p;
      return v;
    }
  }
  return std::nullopt;
}

// ---- values ------------------------------------------------------------------

namespace {

// Appends one value encoding; `field_id(name)` gives the id of an object key,
// or none to give up (the encoding is then left unfinished).
template <class FieldId>
bool enc_with(const json::Value& value, FieldId& field_id, bool compress_strings, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null:
      out.push_back(static_cast<char>(kNull));
      return true;
    case json::Kind::Bool:
      out.push_back(static_cast<char>(value.as_bool() ? kTrue : kFalse));
      return true;
    case json::Kind::U64: {
      const uint64_t u = value.as_u64();
      if (u < (uint64_t{1} << 63)) {
        out.push_back(static_cast<char>(kInt));
        put_uv(out, zigzag(static_cast<int64_t>(u)));
      } else {
        out.push_back(static_cast<char>(kBigUint));
        put_uv(out, u);
      }
      return true;
    }
    case json::Kind::I64:
      out.push_back(static_cast<char>(kInt));
      put_uv(out, zigzag(value.as_i64()));
      return true;
    case json::Kind::F64: {
      const double d = value.as_f64_raw();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      out.push_back(static_cast<char>(kFloat));
      char b[8];
      for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(bits >> (8 * i));
      out.append(b, 8);
      return true;
    }
    case json::Kind::String:
      enc_string(value.as_string(), compress_strings, out);
      return true;
    case json::Kind::Array: {
      const auto& arr = value.as_array();
      out.push_back(static_cast<char>(kArray));
      put_uv(out, arr.size());
      for (const auto& e : arr) {
        if (!enc_with(e, field_id, compress_strings, out)) return false;
      }
      return true;
    }
    case json::Kind::Object: {
      const auto& obj = value.as_object();
      out.push_back(static_cast<char>(kObject));
      put_uv(out, obj.size());
      for (const auto& [k, v] : obj) {
        const std::optional<uint32_t> id = field_id(k);
        if (!id) return false;
        put_uv(out, *id);
        if (!enc_with(v, field_id, compress_strings, out)) return false;
      }
      return true;
    }
  }
  return true;
}

// Fills in the header left at `start` for the value encoded after it.
void seal_record(std::string& out, size_t start) {
  out[start] = static_cast<char>(kRecordKind);
  const uint32_t crc = crc32(std::string_view(out).substr(start + kRecordHeader));
  for (int i = 0; i < 4; ++i) out[start + 1 + i] = static_cast<char>(crc >> (8 * i));
}

// Appends the record of one value to `out`; false, with `out` as it was, when
// `field_id` gives up.
template <class FieldId>
bool encode_with(const json::Value& value, FieldId& field_id, bool compress_strings, std::string& out) {
  const size_t start = out.size();
  out.append(kRecordHeader, '\0');
  if (!enc_with(value, field_id, compress_strings, out)) {
    out.resize(start);
    return false;
  }
  seal_record(out, start);
  return true;
}

// Field ids that hand out a new id to every name not yet in the table.
struct Interning {
  FieldTable& table;
  std::optional<uint32_t> operator()(std::string_view name) const { return table.intern(name); }
};

}  // namespace

struct TextEncodeMemo::State {
  struct Frame {
    size_t start;    // the tag's offset in `out`
    uint64_t count;  // elements, or members counted with their duplicates
    size_t members;  // the object's first entry of `members`
    bool object;
    bool sorted;
  };
  struct Member {
    size_t key_at;  // in `keys`
    size_t key_len;
    size_t at;  // where its field id starts in `out`
    uint32_t id;
  };
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::string keys;
  std::vector<uint32_t> order;
  std::string moved;
  // Field ids of keys met before, by a hash of the key: records mostly
  // repeat the keys of the ones before them. Each hit is checked against
  // the table.
  std::array<uint32_t, 256> ids;
  // The last object put in order: its field ids in text order, and the
  // members kept, in key order. Records mostly list their keys as the one
  // before them did.
  std::vector<uint32_t> seen_ids;
  std::vector<uint32_t> seen_kept;
};

namespace {

// a < b in byte order, as string_view compares them, written out: a call
// per key in the text encoder's loop is what the compiler leaves once
// that loop is large.
inline bool bytes_less(std::string_view a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Follows the JSON reader's events and writes each value's encoding as it
// is read, so a text becomes its record without a tree in between. A
// container's tag and count precede its elements: one byte of count is left
// when it opens and widened when it closes in the rare case of 128 or more
// elements. An object whose keys are not in strictly ascending order has its
// members moved into that order when it closes, the last of equal keys kept,
// as the parsed value holds them.
class TextEncoder {
 public:
  struct Stop {
    TextEncoding why;
  };
  using Scratch = TextEncodeMemo::State;

  TextEncoder(std::string_view text, const FieldTable& table, bool compress_strings, std::string& out, Scratch& sc)
      : text_(text), table_(table), compress_(compress_strings), out_(out), sc_(sc) {
    sc_.frames.clear();
    sc_.members.clear();
    sc_.keys.clear();
  }

  void null(size_t, size_t) { put_tag(kNull); }
  void boolean(bool b, size_t, size_t) { put_tag(b ? kTrue : kFalse); }
  void number(const json::detail::Number& n, size_t b, size_t e) {
    switch (n.kind) {
      case json::detail::NumKind::U64:
        // "-0" reads as the integer 0; its text is kept, so that the record
        // comes back as written.
        if (n.u == 0 && text_[b] == '-') throw Stop{TextEncoding::kWideInteger};
        if (n.u < (uint64_t{1} << 63)) {
          put_tag(kInt);
          put_uv(out_, zigzag(static_cast<int64_t>(n.u)));
        } else {
          put_tag(kBigUint);
          put_uv(out_, n.u);
        }
        return;
      case json::detail::NumKind::I64:
        put_tag(kInt);
        put_uv(out_, zigzag(n.i));
        return;
      case json::detail::NumKind::F64: {
        // The reader gives a float for an integer token only when it does
        // not fit 64 bits. It keeps its text, so that the integer comes back
        // as written rather than as a rounded float.
        if (text_.substr(b, e - b).find_first_of(".eE") == std::string_view::npos) {
          throw Stop{TextEncoding::kWideInteger};
        }
        uint64_t bits;
        std::memcpy(&bits, &n.d, 8);
        put_tag(kFloat);
        char buf[8];
        for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(bits >> (8 * i));
        out_.append(buf, 8);
        return;
      }
    }
  }
  void string(std::string_view s, size_t, size_t) {
    element();
    enc_string(s, compress_, out_);
  }
  void key(std::string_view k, size_t) {
    const uint32_t id = id_of(k);
    Scratch::Frame& f = sc_.frames.back();
    if (f.count++ > 0 && f.sorted) {
      const Scratch::Member& prev = sc_.members.back();
      f.sorted = bytes_less(std::string_view(sc_.keys.data() + prev.key_at, prev.key_len), k);
    }
    sc_.members.push_back({sc_.keys.size(), k.size(), out_.size(), id});
    sc_.keys.append(k);
    put_uv(out_, id);
  }
  void begin_array(size_t) { open(kArray); }
  void begin_object(size_t) { open(kObject); }
  void end_array(size_t) { close(sc_.frames.back().count); }
  void end_object(size_t) {
    const Scratch::Frame& f = sc_.frames.back();
    uint64_t count = f.count;
    if (count > 0) {
      if (!f.sorted) count = order_members(f.members);
      sc_.keys.resize(sc_.members[f.members].key_at);
      sc_.members.resize(f.members);
    }
    close(count);
  }

 private:
  uint32_t id_of(std::string_view k) {
    uint64_t head = 0;
    std::memcpy(&head, k.data(), std::min<size_t>(k.size(), 8));
    head ^= uint64_t{k.size()} << 56;
    if (!k.empty()) head ^= uint64_t{static_cast<uint8_t>(k.back())} << 48;
    uint32_t& slot = sc_.ids[(head * 0x9E3779B97F4A7C15ULL) >> 56];
    if (slot < table_.size() && table_.names()[slot] == k) return slot;
    const std::optional<uint32_t> id = table_.id_of(k);
    if (!id) throw Stop{TextEncoding::kUnknownName};
    slot = *id;
    return *id;
  }
  // Counts one more element of the array being read, if any.
  void element() {
    if (!sc_.frames.empty() && !sc_.frames.back().object) ++sc_.frames.back().count;
  }
  void put_tag(Tag tag) {
    element();
    out_.push_back(static_cast<char>(tag));
  }
  void open(Tag tag) {
    element();
    sc_.frames.push_back({out_.size(), 0, sc_.members.size(), tag == kObject, true});
    out_.push_back(static_cast<char>(tag));
    out_.push_back('\0');
  }
  // Writes the count of the innermost open container and closes it.
  void close(uint64_t count) {
    const size_t at = sc_.frames.back().start + 1;
    sc_.frames.pop_back();
    if (count < 0x80) {
      out_[at] = static_cast<char>(count);
      return;
    }
    std::string uv;
    put_uv(uv, count);
    out_.insert(at + 1, uv.size() - 1, '\0');
    out_.replace(at, uv.size(), uv);
  }
  // Puts the members from `first` on in ascending key order, keeping the
  // last of equal keys; returns how many are left.
  uint64_t order_members(size_t first) {
    const size_t n = sc_.members.size() - first;
    const Scratch::Member* m = sc_.members.data() + first;
    bool seen = sc_.seen_ids.size() == n;
    for (size_t i = 0; i < n && seen; ++i) seen = sc_.seen_ids[i] == m[i].id;
    if (!seen) {
      auto key = [&](uint32_t i) { return std::string_view(sc_.keys).substr(m[i].key_at, m[i].key_len); };
      std::vector<uint32_t>& order = sc_.order;
      order.resize(n);
      for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
      auto less = [&](uint32_t a, uint32_t b) { return key(a) < key(b); };
      if (n <= 16) {
        // Small objects: a stable insertion sort, without stable_sort's buffer.
        for (size_t i = 1; i < n; ++i) {
          const uint32_t x = order[i];
          size_t j = i;
          for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = x;
        }
      } else {
        std::stable_sort(order.begin(), order.end(), less);
      }
      sc_.seen_ids.resize(n);
      for (size_t i = 0; i < n; ++i) sc_.seen_ids[i] = m[i].id;
      sc_.seen_kept.clear();
      for (size_t i = 0; i < n; ++i) {
        if (i + 1 < n && key(order[i + 1]) == key(order[i])) continue;
        sc_.seen_kept.push_back(order[i]);
      }
    }
    sc_.moved.clear();
    for (const uint32_t at : sc_.seen_kept) {
      const size_t end = at + 1 < n ? m[at + 1].at : out_.size();
      sc_.moved.append(out_, m[at].at, end - m[at].at);
    }
    out_.replace(m[0].at, out_.size() - m[0].at, sc_.moved);
    return sc_.seen_kept.size();
  }

  std::string_view text_;
  const FieldTable& table_;
  bool compress_;
  std::string& out_;
  Scratch& sc_;
};

}  // namespace

TextEncodeMemo::TextEncodeMemo() : state_(std::make_unique<State>()) { state_->ids.fill(UINT32_MAX); }
TextEncodeMemo::~TextEncodeMemo() = default;

TextEncoding encode_text_known(std::string_view text, const FieldTable& table, bool compress_strings,
                               std::string& out, TextEncodeMemo& memo) {
  const size_t start = out.size();
  out.append(kRecordHeader, '\0');
  TextEncoder enc(text, table, compress_strings, out, *memo.state_);
  json::detail::Reader<TextEncoder> reader(text, enc);
  try {
    reader.run();
  } catch (const TextEncoder::Stop& stop) {
    out.resize(start);
    return stop.why;
  } catch (...) {
    out.resize(start);
    throw;
  }
  seal_record(out, start);
  return TextEncoding::kDone;
}

void enc_value(const json::Value& value, FieldTable& table, bool compress_strings, std::string& out) {
  Interning ids{table};
  enc_with(value, ids, compress_strings, out);
}

std::string encode(const json::Value& value, FieldTable& table, bool compress_strings) {
  Interning ids{table};
  std::string out;
  encode_with(value, ids, compress_strings, out);
  return out;
}

bool encode_known(const json::Value& value, const FieldTable& table, bool compress_strings, std::string& out) {
  auto ids = [&table](std::string_view name) { return table.id_of(name); };
  return encode_with(value, ids, compress_strings, out);
}

std::optional<json::Value> dec_value(std::string_view bytes, size_t& pos, const FieldTable& table) {
  size_t p = pos;
  auto v = dec(bytes, p, table, 0);
  if (v) pos = p;
  return v;
}

bool dec_value_text(std::string_view bytes, size_t& pos, const FieldTable& table, std::string& out) {
  size_t p = pos;
  const size_t mark = out.size();
  const Text r = to_text(bytes, p, table, 0, out);
  if (r == Text::kOk) {
    pos = p;
    return true;
  }
  out.resize(mark);
  if (r == Text::kFail) return false;
  auto v = dec_value(bytes, pos, table);
  if (!v) return false;
  json::write(out, *v);
  return true;
}

std::optional<std::string> decode_record_text(std::string_view record, const FieldTable& table) {
  if (!record_valid(record)) return std::nullopt;
  std::string out;
  out.reserve(record.size() + record.size() / 2);
  size_t pos = 0;
  if (!dec_value_text(record.substr(kRecordHeader), pos, table, out)) return std::nullopt;
  return out;
}

bool skip_value(std::string_view bytes, size_t& pos) {
  size_t p = pos;
  if (!skip(bytes, p, 0)) return false;
  pos = p;
  return true;
}

bool record_valid(std::string_view record) {
  if (record.size() < kRecordHeader || static_cast<uint8_t>(record[0]) != kRecordKind) return false;
  return get_u32le(record.data() + 1) == crc32(record.substr(kRecordHeader));
}

bool record_decodes(std::string_view record, const FieldTable& table) {
  if (!record_valid(record)) return false;
  const std::string_view b = record.substr(kRecordHeader);
  size_t pos = 0;
  return skip(b, pos, 0, table.size());
}

std::optional<json::Value> decode_record(std::string_view record, const FieldTable& table) {
  if (!record_valid(record)) return std::nullopt;
  size_t pos = 0;
  return dec_value(record.substr(kRecordHeader), pos, table);
}

std::optional<json::Value> get_field(std::string_view record, std::string_view name, const FieldTable& table) {
  auto want = table.id_of(name);
  if (!want || !record_valid(record)) return std::nullopt;
  std::string_view b = record.substr(kRecordHeader);
  if (b.empty() || static_cast<uint8_t>(b[0]) != kObject) return std::nullopt;
  size_t pos = 1;
  auto count = read_uv(b, pos);
  if (!count) return std::nullopt;
  // Read as the whole-record decoder reads: a key that a foreign writer
  // stored twice (under one id, or under two ids of a frame that lists the
  // name twice) gives its later value, and damage after the member fails.
  std::optional<json::Value> found;
  for (uint64_t i = 0; i < *count; ++i) {
    auto id = read_uv(b, pos);
    if (!id || *id >= table.size()) return std::nullopt;
    if (*id == *want || table.names()[static_cast<size_t>(*id)] == name) {
      found = dec_value(b, pos, table);
      if (!found) return std::nullopt;
    } else if (!skip_value(b, pos)) {
      return std::nullopt;
    }
  }
  return found;
}

// ---- field table ---------------------------------------------------------------

std::optional<uint32_t> FieldTable::id_of(std::string_view name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

uint32_t FieldTable::intern(std::string_view name) {
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(names_.back(), id);
  add_key_text(names_.back());
  return id;
}

void FieldTable::add_key_text(std::string_view name) {
  std::string k;
  json::write_string(k, name);
  k.push_back(':');
  key_texts_.push_back(std::move(k));
}

void FieldTable::push(std::string name) {
  const uint32_t id = static_cast<uint32_t>(names_.size());
  ids_.insert_or_assign(name, id);
  add_key_text(name);
  names_.push_back(std::move(name));
}

std::optional<FieldTable> FieldTable::from_frame(std::string_view frame) {
  if (frame.size() <= 8 || std::memcmp(frame.data(), kFrameMagic, 4) != 0 ||
      static_cast<uint8_t>(frame[4]) != kFrameVersion) {
    return std::nullopt;
  }
  std::string_view body = frame.substr(kFrameHeader);
  if (get_u32le(frame.data() + 5) != crc32(body)) return std::nullopt;
  size_t pos = 0;
  auto count = read_uv(body, pos);
  // Every name takes at least its length byte.
  if (!count || *count > remaining(body, pos)) return std::nullopt;
  FieldTable t;
  t.names_.reserve(static_cast<size_t>(*count));
  t.key_texts_.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    size_t n;
    if (!get_len(body, pos, n)) return std::nullopt;
    std::string_view name = body.substr(pos, n);
    if (!utf8::is_valid(name)) return std::nullopt;
    pos += n;
    t.push(std::string(name));
  }
  return t;
}

std::string FieldTable::to_frame() const {
  std::string body;
  put_uv(body, names_.size());
  for (const auto& n : names_) {
    put_uv(body, n.size());
    body.append(n);
  }
  std::string out(kFrameMagic, 4);
  out.push_back(static_cast<char>(kFrameVersion));
  put_u32le(out, crc32(body));
  out.append(body);
  return out;
}

FieldTable load_field_table(const std::string& dir) {
  for (const char* name : kFieldTableFiles) {
    std::optional<std::string> bytes;
    try {
      bytes = read_file_if_exists(join_path(dir, name));
    } catch (const Error&) {
      continue;
    }
    if (!bytes) continue;
    if (auto t = FieldTable::from_frame(*bytes)) return std::move(*t);
  }
  return FieldTable();
}

void save_field_table(const std::string& dir, const FieldTable& table) {
  const std::string frame = table.to_frame();
  for (const char* name : kFieldTableFiles) write_atomic(dir, name, frame);
}

}  // namespace morvane::storage::mvbin

/*
 * Turns log entries into bytes and back. binary_encode writes a tag byte and then the entry's
 * fields in a fixed order; binary_decode switches on that byte and reads the same fields in the
 * same order through BinaryReader, whose position moves past what it has read. Integers are
 * little-endian, and texts, vectors and lists carry a u32 count in front. The two functions must
 * change together, since a field added or moved on one side shifts what follows it on the other.
 */
#include "storage/wal/entry.h"

#include <cstring>

#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"

namespace morvane::storage::wal {

namespace {

// These numbers are stored in encoded entries, so existing ones must keep their meaning and a new
// kind needs an unused one.
enum Tag : uint8_t {
  kPut = 0, kRemove = 1, kLink = 2, kLinkMeta = 3, kUnlink = 4, kCreateTable = 5, kPutVector = 6,
  kCreateIndex = 7, kDropTable = 8, kDropIndex = 9, kAlterTable = 10, kTxnBegin = 11, kTxnEnd = 12,
  kUpdate = 13, kUnknown = 255,
};

// Shifting out the lowest byte first makes the result independent of the host's byte order:
// 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

// The prefix counts bytes, not characters. Callers must pass valid UTF-8, because read_str refuses
// anything else and the entry would not decode.
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Going through uint64_t keeps the two's complement bits, so -1 is written as eight FF bytes and
// read_i64 gets it back.
void put_i64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(u >> (8 * i));
  out.append(b, 8);
}

// The count is in floats, so two floats take 4 + 8 = 12 bytes. Copying the bits keeps NaN payloads
// and the sign of zero.
void put_vec_f32(std::string& out, const std::vector<float>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
  }
}

// Each text keeps its own length after the list's count: "a" and "bc" take 4 + 5 + 6 = 15 bytes.
void put_vec_str(std::string& out, const std::vector<std::string>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  for (const auto& s : v) put_str(out, s);
}

}  // namespace

// Compares bits rather than values: a NaN equals the same NaN, while 0.0 and -0.0 differ.
bool PutVector::operator==(const PutVector& o) const {
  if (slug != o.slug || field != o.field || data.size() != o.data.size()) return false;
  return data.empty() || std::memcmp(data.data(), o.data.data(), data.size() * sizeof(float)) == 0;
}

// Links, table and index definitions and transaction markers give false.
bool is_node_changing(const WalEntry& e) {
  return std::holds_alternative<Put>(e) || std::holds_alternative<Remove>(e) ||
         std::holds_alternative<PutVector>(e) || std::holds_alternative<Update>(e);
}

// A Remove of "ab" becomes seven bytes: 01, then 02 00 00 00, then 61 62.
std::string binary_encode(const WalEntry& e) {
  std::string out;
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Put>) {
          out.push_back(kPut); put_str(out, v.slug); put_str(out, v.payload);
        } else if constexpr (std::is_same_v<T, Remove>) {
          out.push_back(kRemove); put_str(out, v.slug);
        } else if constexpr (std::is_same_v<T, Link>) {
          out.push_back(kLink); put_str(out, v.from); put_str(out, v.to); put_str(out, v.edge_type);
        } else if constexpr (std::is_same_v<T, LinkMeta>) {
          out.push_back(kLinkMeta); put_str(out, v.from); put_str(out, v.to); put_str(out, v.edge_type);
          put_str(out, v.meta);
        } else if constexpr (std::is_same_v<T, Unlink>) {
          out.push_back(kUnlink); put_str(out, v.from); put_str(out, v.to); put_str(out, v.edge_type);
        } else if constexpr (std::is_same_v<T, CreateTable>) {
          out.push_back(kCreateTable); put_str(out, v.collection); put_str(out, v.schema_json);
        } else if constexpr (std::is_same_v<T, PutVector>) {
          out.push_back(kPutVector); put_str(out, v.slug); put_str(out, v.field); put_vec_f32(out, v.data);
        } else if constexpr (std::is_same_v<T, CreateIndex>) {
          out.push_back(kCreateIndex); put_str(out, v.collection); put_str(out, v.method);
          put_vec_str(out, v.fields);
          // Empty options are left out entirely; the decoder recognises their absence by the entry
          // ending after the field list.
          if (!v.options.empty()) put_str(out, v.options);
        } else if constexpr (std::is_same_v<T, DropTable>) {
          out.push_back(kDropTable); put_str(out, v.collection);
        } else if constexpr (std::is_same_v<T, DropIndex>) {
          out.push_back(kDropIndex); put_str(out, v.collection); put_str(out, v.method); put_str(out, v.field);
        } else if constexpr (std::is_same_v<T, AlterTable>) {
          out.push_back(kAlterTable); put_str(out, v.collection); put_str(out, v.op_json);
        } else if constexpr (std::is_same_v<T, Update>) {
          out.push_back(static_cast<char>(kUpdate)); put_str(out, v.steps_json); put_str(out, v.updates_json);
          put_i64(out, v.now_ms);
        } else if constexpr (std::is_same_v<T, TxnBegin>) {
          out.push_back(kTxnBegin);
        } else if constexpr (std::is_same_v<T, TxnEnd>) {
          out.push_back(kTxnEnd);
        } else {
          // An entry type without a branch above also lands here, and its fields would be lost.
          out.push_back(static_cast<char>(kUnknown));
        }
      },
      e);
  return out;
}

// The first test keeps the subtraction from wrapping when pos_ lies past the end. On failure pos_
// does not move.
std::optional<uint32_t> BinaryReader::read_u32() {
  if (pos_ > bytes_.size() || bytes_.size() - pos_ < 4) return std::nullopt;
  uint32_t v = 0;
  // Without the uint8_t step, a byte of 0x80 or more would sign-extend where char is signed and
  // set the higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
  pos_ += 4;
  return v;
}

// When the length reads but the text does not, pos_ stays behind the length, so a reader that has
// failed should be given up.
std::optional<std::string> BinaryReader::read_str() {
  auto n = read_u32();
  if (!n || bytes_.size() - pos_ < *n) return std::nullopt;
  std::string_view s = bytes_.substr(pos_, *n);
  if (!utf8::is_valid(s)) return std::nullopt;
  pos_ += *n;
  return std::string(s);
}

std::optional<int64_t> BinaryReader::read_i64() {
  if (bytes_.size() - pos_ < 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
  pos_ += 8;
  return static_cast<int64_t>(v);
}

std::optional<std::vector<float>> BinaryReader::read_vec_f32() {
  auto n = read_u32();
  // The count is bounded by the bytes that remain before anything is reserved.
  if (!n || (bytes_.size() - pos_) / 4 < *n) return std::nullopt;
  std::vector<float> out(*n);
  if (*n) std::memcpy(out.data(), bytes_.data() + pos_, size_t{*n} * 4);
  // Widened to size_t first, since a 32-bit product would wrap from 2^30 floats on.
  pos_ += size_t{*n} * 4;
  return out;
}

std::optional<std::vector<std::string>> BinaryReader::read_vec_str() {
  auto n = read_u32();
  // Every text takes at least its four length bytes.
  if (!n || (bytes_.size() - pos_) / 4 < *n) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto s = read_str();
    // A count can pass the check above and still fail here: with 8 bytes left and a count of 2, a
    // first text "ab" takes 6 and leaves too few for the second length.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// None means an empty input or a field that could not be read; no partly filled entry is returned.
std::optional<WalEntry> binary_decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  BinaryReader r(bytes);
  uint8_t tag = static_cast<uint8_t>(bytes[0]);
  auto s = [&r]() { return r.read_str(); };
  switch (tag) {
    case kPut: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      return Put{std::move(*a), std::move(*b)};
    }
    case kRemove: {
      auto a = s(); if (!a) return std::nullopt;
      return Remove{std::move(*a)};
    }
    case kLink:
    case kUnlink: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      auto c = s(); if (!c) return std::nullopt;
      if (tag == kLink) return Link{std::move(*a), std::move(*b), std::move(*c)};
      return Unlink{std::move(*a), std::move(*b), std::move(*c)};
    }
    case kLinkMeta: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      auto c = s(); if (!c) return std::nullopt;
      auto d = s(); if (!d) return std::nullopt;
      return LinkMeta{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
    }
    case kCreateTable:
    case kAlterTable: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      if (tag == kCreateTable) return CreateTable{std::move(*a), std::move(*b)};
      return AlterTable{std::move(*a), std::move(*b)};
    }
    case kPutVector: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      auto d = r.read_vec_f32(); if (!d) return std::nullopt;
      return PutVector{std::move(*a), std::move(*b), std::move(*d)};
    }
    case kCreateIndex: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      auto f = r.read_vec_str(); if (!f) return std::nullopt;
      CreateIndex out{std::move(*a), std::move(*b), std::move(*f)};
      // Bytes left after the field list can only be the options, so a damaged options text fails
      // the whole entry instead of passing as none.
      if (r.position() < bytes.size()) {
        auto o = s(); if (!o) return std::nullopt;
        out.options = std::move(*o);
      }
      return out;
    }
    case kDropTable: {
      auto a = s(); if (!a) return std::nullopt;
      return DropTable{std::move(*a)};
    }
    case kDropIndex: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      auto c = s(); if (!c) return std::nullopt;
      return DropIndex{std::move(*a), std::move(*b), std::move(*c)};
    }
    case kUpdate: {
      auto a = s(); if (!a) return std::nullopt;
      auto b = s(); if (!b) return std::nullopt;
      auto n = r.read_i64(); if (!n) return std::nullopt;
      return Update{std::move(*a), std::move(*b), *n};
    }
    case kTxnBegin:
      return TxnBegin{};
    case kTxnEnd:
      return TxnEnd{};
    default:
      // An unfamiliar tag is a result, not a failure, so callers can tell it from a damaged entry.
      return Unknown{};
  }
}

}  // namespace morvane::storage::wal

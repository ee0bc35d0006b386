// The payload store: every node's JSON payload as one record, appended and
// never changed in place. A node entry keeps only the record's location
// (u64 offset, u32 length); the store keeps no index of its own.
//
// Three kinds: in memory (one growable byte vector), the file "payloads.bin"
// (records back to back from byte 0, no header, no padding, no length
// prefixes; the bytes present at open are read through a private read-only
// mapping, later ones by positioned reads), and a read-only remote copy of
// that file behind a block cache.
//
// Payload record, by its first byte:
//   0x01  zstd-compressed JSON: 0x01, then one zstd frame of the JSON text
//   0x02  mvbin: 0x02, u32 LE CRC-32 of bytes 5.., one mvbin value
//   other raw JSON text (records written here begin with "{")
// Decompression of a record never produces more than 262,144 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/json.h"
#include "storage/growing_bytes.h"
#include "storage/mvbin.h"

namespace morvane::storage {

// Where a record lives in the store.
struct PayloadLoc {
  uint64_t offset = 0;
  uint32_t len = 0;
  bool operator==(const PayloadLoc&) const = default;
};

inline constexpr uint8_t kRecordZstd = 0x01;
inline constexpr uint8_t kRecordMvbin = 0x02;
// Texts up to this long are candidates for compression.
inline constexpr size_t kCompressMaxText = 65536;
// Decompressed payload records are never larger than this.
inline constexpr size_t kDecompressCap = 262144;
// A record must fit its u32 length.
inline constexpr uint64_t kMaxRecordLen = 0xFFFFFFFFull;

// The read side of the remote "payloads.bin": ranged reads through a block
// cache (remote mode fills this in). A length of 0 gives empty bytes; an
// offset at or past the end of the remote file gives none; a range running
// past the end gives the bytes up to the end; a failed fetch throws IoError,
// so every read of a remote store can fail that way. The cache updates its
// own state on every read: the store calls it under a lock.
class PayloadCache {
 public:
  virtual ~PayloadCache() = default;
  virtual std::optional<std::string> get_raw_at(uint64_t offset, uint64_t len) = 0;
  // Drops what is kept of bytes [offset, offset + len), so that the next
  // read fetches them afresh (nothing to drop by default).
  virtual void forget(uint64_t /*offset*/, uint64_t /*len*/) {}
};

// The record bytes for one JSON text: the text itself (returned as is, not
// copied), or a 0x01 record built in `scratch` when `compress` is on, the text
// is 1 to 65,536 bytes long, begins with "{" and compresses to something
// shorter.
std::string_view encode_payload_record(std::string_view text, bool compress, std::string& scratch);

// The error of every write to a remote (read-only) database.
inline constexpr const char* kRemoteReadOnly = "morvane: cannot write to remote payload store (read-only)";

class PayloadStore {
 public:
  enum class Kind : uint8_t { Memory, File, Remote };

  // An empty in-memory store.
  PayloadStore();
  PayloadStore(PayloadStore&&) noexcept;
  PayloadStore& operator=(PayloadStore&&) noexcept;
  ~PayloadStore();

  static PayloadStore memory() { return PayloadStore(); }
  // Creates `path`, or empties it, for reading and writing (0666 before umask).
  static PayloadStore open_file(const std::string& path);
  // Opens an existing file without creating or truncating it; `length` is its
  // current size. Bytes [0, length) are mapped (a failed mapping is silent)
  // and appends go to `length`.
  static PayloadStore open_existing(const std::string& path, uint64_t length);
  // open_existing over a file already open for reading and writing.
  static PayloadStore from_file(File file, uint64_t length);
  // A read-only store over a remote copy of "payloads.bin".
  static PayloadStore remote(std::unique_ptr<PayloadCache> cache);

  Kind kind() const { return kind_; }
  bool is_file() const { return kind_ == Kind::File; }

  // Appends the record of one text and returns its location. Throws Error
  // (nothing written) for a record over 4 GiB; FatalError when the write fails
  // or the store is remote.
  PayloadLoc append(std::string_view text);
  // Appends several records with one write; location i belongs to text i.
  // An empty list writes nothing. Refuses the whole batch before writing
  // when any record is over 4 GiB.
  std::vector<PayloadLoc> append_batch(std::span<const std::string_view> texts);
  std::vector<PayloadLoc> append_batch(const std::vector<std::string>& texts);

  // The stored bytes [offset, offset + len) as a new buffer, or none.
  std::optional<std::string> get_raw_at(uint64_t offset, uint64_t len) const;
  // The whole record at [offset, offset + len), as get_raw_at. A remote
  // record that fails its own checksum is fetched afresh once (a damaged
  // cache file goes with it); failing again, it throws IoError: the server
  // gave other bytes than the object's, which must not read as another
  // document or as none.
  std::optional<std::string> get_record_at(uint64_t offset, uint64_t len) const;
  // False when `rec`, a whole record read from a remote store, fails its
  // checksum (get_record_at then fetches it afresh).
  bool record_checks_out(std::string_view rec) const;
  // The record decoded to a JSON value; none when it cannot be read or decoded.
  std::optional<json::Value> get(uint64_t offset, uint64_t len) const;
  std::optional<json::Value> get(PayloadLoc loc) const { return get(loc.offset, loc.len); }
  // The record as JSON text; raw records are returned as stored, unchecked.
  std::optional<std::string> get_raw(uint64_t offset, uint64_t len) const;
  std::optional<std::string> get_raw(PayloadLoc loc) const { return get_raw(loc.offset, loc.len); }
  // As get_raw, but a failed read of the file throws IoError rather than
  // reading as absent; a record that fails its own checks is still none.
  std::optional<std::string> get_raw_strict(uint64_t offset, uint64_t len) const;
  // The JSON text of record bytes `rec` read by the caller; `hold` owns them
  // when not empty. Nothing when the record does not decode.
  std::optional<std::string> record_text(std::string_view rec, std::string& hold) const;
  // As record_text, but a text record is returned as the bytes `rec` given;
  // the text of the other kinds is decoded into `buf`.
  std::optional<std::string_view> record_text_view(std::string_view rec, std::string& buf) const;
  // The stored bytes without copying, when they lie in the memory vector or
  // in the file's mapping; none otherwise. Valid until the store changes.
  std::optional<std::string_view> borrow(uint64_t offset, uint64_t len) const;
  // One top-level member of an mvbin record's object, or none (also for
  // records of the other kinds).
  std::optional<json::Value> get_mvbin_field(uint64_t offset, uint64_t len, std::string_view name) const;

  // File stores: removes every byte from `len` on (a no-op when the store
  // ends there already); the next record goes to `len`. Nothing past `len`
  // may still be referenced. Throws IoError.
  void cut_back(uint64_t len);
  // Syncs the file's data (file kind only); throws IoError.
  void sync();
  // The offset of the next record (memory: the vector's length).
  uint64_t end() const;
  // Memory kind only (others are left as they are): keeps just the records
  // at `locs`, back to back in that order, and moves each location to its
  // record's new place. Locations outside the store stay outside it.
  void keep_only(std::span<PayloadLoc> locs);
  // The memory kind's bytes, or the file kind's mapped bytes; empty otherwise.
  std::string_view resident_bytes() const;

  mvbin::FieldTable field_table;
  // Store JSON texts of up to 65,536 bytes zstd-compressed when smaller.
  bool compress = false;
  // Compaction rewrites payloads as mvbin records.
  bool binary_payloads = false;
  // The mvbin encoder compresses long strings.
  bool compress_strings = false;

 private:
  struct FileState;
  struct RemoteState;

  // Bytes of a record without copying when possible; `hold` keeps a copy alive.
  std::optional<std::string_view> read_view(uint64_t offset, uint64_t len, std::string& hold) const;
  void write_records(std::span<const std::string_view> records, size_t total, const char* fatal);

  Kind kind_ = Kind::Memory;
  GrowingBytes mem_;
  std::unique_ptr<FileState> file_;
  std::unique_ptr<RemoteState> remote_;
};

}  // namespace morvane::storage

/*
 * Stores payload records as byte ranges named by offset and length, in memory, in a partly
 * memory-mapped file, or behind a read-only remote cache. Writes choose raw text or a compressed
 * record, lay the records out from the current end, and pass through write_records, which may also
 * renew the mapping. Reads try to borrow resident bytes first and otherwise copy them from the
 * file or the cache; the first byte of the record then selects binary, compressed or plain text
 * decoding. Borrowed views last only until the store next changes.
 */
#include "storage/payload_store.h"

#include <algorithm>
#include <mutex>

#include "common/errors.h"
#include "common/file.h"
#include "common/interrupt.h"
#include "storage/zstd_util.h"

namespace morvane::storage {

// `end` is the logical length, where the next record goes. `map` covers a prefix of it and may be
// shorter or empty; ranges beyond the mapping but inside `end` are read with pread.
struct PayloadStore::FileState {
  File file;
  uint64_t end = 0;
  mmap::MmapView map;
};

// The mutex guards every use of `cache`. Keeping both behind a pointer lets the store be moved,
// which a std::mutex by itself does not allow.
struct PayloadStore::RemoteState {
  std::mutex lock;
  std::unique_ptr<PayloadCache> cache;
};

namespace {

// Bytes written past the mapping before it is renewed (see write_records).
constexpr uint64_t kRemapAfter = uint64_t{1} << 20;

constexpr const char* kSingleWriteFailed = "morvane: payload disk write failed";
constexpr const char* kBatchWriteFailed = "morvane: payload batch write failed";

void check_record_len(size_t len) {
  if (len > kMaxRecordLen) {
    throw Error("payload record of " + std::to_string(len) + " bytes exceeds the limit of " +
                std::to_string(kMaxRecordLen) + " bytes");
  }
}

// Compares by subtraction because offset + len can wrap: offset 2^64-1 with len 2 would sum to 1
// and seem to fit. The first test keeps size - offset from going below zero.
bool range_inside(uint64_t offset, uint64_t len, uint64_t size) {
  return offset <= size && len <= size - offset;
}

std::optional<json::Value> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

// The result views either `text` or `scratch`, so both must outlive it. Only text starting with
// '{' is compressed, and only when tag and frame together are shorter: for 100 bytes of text, a
// 99-byte frame plus the tag makes 100, and the raw text is kept.
std::string_view encode_payload_record(std::string_view text, bool compress, std::string& scratch) {
  if (!compress || text.empty() || text.size() > kCompressMaxText || text[0] != '{') return text;
  scratch.clear();
  scratch.push_back(static_cast<char>(kRecordZstd));
  if (!zstd_compress_append(text, scratch) || scratch.size() >= text.size()) return text;
  return scratch;
}

// Defaulted here rather than in the class, since destroying or moving the state pointers needs
// FileState and RemoteState to be complete types.
PayloadStore::PayloadStore() = default;
PayloadStore::PayloadStore(PayloadStore&&) noexcept = default;
PayloadStore& PayloadStore::operator=(PayloadStore&&) noexcept = default;
PayloadStore::~PayloadStore() = default;

PayloadStore PayloadStore::open_file(const std::string& path) {
  PayloadStore s;
  s.kind_ = Kind::File;
  s.file_ = std::make_unique<FileState>();
  s.file_->file = File::create(path);
  return s;
}

PayloadStore PayloadStore::open_existing(const std::string& path, uint64_t length) {
  return from_file(File::open(path, File::kRead | File::kWrite), length);
}

PayloadStore PayloadStore::from_file(File file, uint64_t length) {
  PayloadStore s;
  s.kind_ = Kind::File;
  s.file_ = std::make_unique<FileState>();
  s.file_->file = std::move(file);
  // `length` is taken as the end even when the file is shorter. Reads beyond the real size then
  // come back short from pread and count as absent.
  s.file_->end = length;
  if (length > 0) {
    try {
      // Never map past the real end: touching such pages would fault.
      const uint64_t size = s.file_->file.size();
      const uint64_t n = std::min(length, size);
      if (n > 0) s.file_->map = mmap::MmapView::map(s.file_->file, static_cast<size_t>(n));
    } catch (const Error&) {
      // Without a mapping the store still works: each read goes through pread and a copy.
      s.file_->map = mmap::MmapView();
    }
  }
  return s;
}

PayloadStore PayloadStore::remote(std::unique_ptr<PayloadCache> cache) {
  PayloadStore s;
  s.kind_ = Kind::Remote;
  s.remote_ = std::make_unique<RemoteState>();
  s.remote_->cache = std::move(cache);
  return s;
}

uint64_t PayloadStore::end() const {
  switch (kind_) {
    case Kind::Memory:
      return mem_.size();
    case Kind::File:
      return file_->end;
    case Kind::Remote:
      return 0;
  }
  return 0;
}

// Compacts a memory store to the listed records and rewrites their offsets in list order. Entries
// (10, len 5) and (40, len 7) become offsets 0 and 5. A range listed twice is copied twice, and
// offsets not in the list become meaningless.
void PayloadStore::keep_only(std::span<PayloadLoc> locs) {
  if (kind_ != Kind::Memory) return;
  uint64_t total = 0;
  for (const PayloadLoc& l : locs) {
    if (range_inside(l.offset, l.len, mem_.size())) total += l.len;
  }
  GrowingBytes kept;
  kept.reserve(total);
  for (PayloadLoc& l : locs) {
    if (!range_inside(l.offset, l.len, mem_.size())) {
      l.offset = UINT64_MAX;  // unreadable before, and still after
      continue;
    }
    const uint64_t at = kept.size();
    kept.append(mem_.view().substr(l.offset, l.len));
    l.offset = at;
  }
  // Replaced last, because the loop still copies out of the old bytes.
  mem_ = std::move(kept);
}

// For a file this is only the mapped prefix, so a range missing here may still be readable from
// disk.
std::string_view PayloadStore::resident_bytes() const {
  if (kind_ == Kind::Memory) return mem_.view();
  if (kind_ == Kind::File) return file_->map.view();
  return {};
}

// ---- writes ------------------------------------------------------------------

void PayloadStore::write_records(std::span<const std::string_view> records, size_t total, const char* fatal) {
  if (kind_ == Kind::Remote) throw FatalError(kRemoteReadOnly);
  if (kind_ == Kind::Memory) {
    mem_.reserve(mem_.size() + total);
    for (auto r : records) mem_.append(r);
    return;
  }
  FileState& f = *file_;
  try {
    if (records.size() == 1) {
      f.file.pwrite_all(records[0], f.end);
    } else {
      // Joined so that the batch goes out through a single pwrite_all call at the old end.
      std::string buf;
      buf.reserve(total);
      for (auto r : records) buf.append(r);
      f.file.pwrite_all(buf, f.end);
    }
  } catch (const Error&) {
    throw FatalError(fatal);
  }
  // Advanced only after the write succeeded. After a failure the end stays put, so locations
  // already handed out remain right and the partial bytes lie outside the store.
  f.end += total;
  // Records written after the file was mapped are read with a system call
  // and a copy each. Once they make up a good part of the file the mapping
  // is renewed, so scans read every record in place again. Views borrowed
  // before end here, as at any change of the store.
  const uint64_t unmapped = f.end - f.map.size();
  // Both limits must be met: with 2 MiB mapped the 1 MiB floor decides, with 40 MiB mapped it
  // takes 10 MiB of new records. Growing in proportion keeps a large file from being remapped for
  // every further megabyte.
  if (unmapped >= kRemapAfter && unmapped >= f.map.size() / 4) {
    try {
      f.map = mmap::MmapView::map(f.file, static_cast<size_t>(f.end));
    } catch (const Error&) {
      // The old mapping stays; the rest is read from the file.
    }
  }
}

void PayloadStore::cut_back(uint64_t len) {
  if (kind_ != Kind::File) return;
  FileState& f = *file_;
  // A length at or beyond the file's real size changes nothing, `end` included.
  if (len >= f.file.size()) return;
  // A mapping must never outlive the bytes it covers.
  f.map = mmap::MmapView();
  f.file.truncate(len);
  f.end = len;
  try {
    if (len > 0) f.map = mmap::MmapView::map(f.file, static_cast<size_t>(len));
  } catch (const Error&) {
    f.map = mmap::MmapView();
  }
}

// Writes are not synced as they happen; appended records are durable only once this has returned.
void PayloadStore::sync() {
  if (kind_ != Kind::File) return;
  file_->file.fdatasync();
}

PayloadLoc PayloadStore::append(std::string_view text) {
  if (kind_ == Kind::Remote) throw FatalError(kRemoteReadOnly);
  std::string scratch;
  std::string_view rec = encode_payload_record(text, compress, scratch);
  check_record_len(rec.size());
  // Taken before the write, which moves end().
  const PayloadLoc loc{end(), static_cast<uint32_t>(rec.size())};
  write_records(std::span<const std::string_view>(&rec, 1), rec.size(), kSingleWriteFailed);
  return loc;
}

std::vector<PayloadLoc> PayloadStore::append_batch(std::span<const std::string_view> texts) {
  std::vector<PayloadLoc> locs;
  if (texts.empty()) return locs;
  if (kind_ == Kind::Remote) throw FatalError(kRemoteReadOnly);
  // Compressed records need their own storage; raw ones are referenced as is.
  std::vector<std::string> scratch(compress ? texts.size() : 0);
  std::vector<std::string_view> recs;
  recs.reserve(texts.size());
  locs.reserve(texts.size());
  // Offsets are worked out ahead of the write: from an end of 100, records of 30 and 50 bytes get
  // offsets 100 and 130, total 80. An oversized record throws in this loop, before anything is
  // written.
  uint64_t off = end();
  size_t total = 0;
  std::string unused;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view r = encode_payload_record(texts[i], compress, compress ? scratch[i] : unused);
    check_record_len(r.size());
    recs.push_back(r);
    locs.push_back({off, static_cast<uint32_t>(r.size())});
    off += r.size();
    total += r.size();
  }
  write_records(recs, total, kBatchWriteFailed);
  return locs;
}

std::vector<PayloadLoc> PayloadStore::append_batch(const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return append_batch(std::span<const std::string_view>(views));
}

// ---- reads -------------------------------------------------------------------

std::optional<std::string_view> PayloadStore::borrow(uint64_t offset, uint64_t len) const {
  // Every loop over documents (scans, filters, rows, walks that read
  // fields) reads them here or below: a long one can be stopped.
  poll_interrupt();
  // An empty range succeeds at any offset and for every kind of store.
  if (len == 0) return std::string_view();
  std::string_view bytes = resident_bytes();
  if (kind_ == Kind::Remote || !range_inside(offset, len, bytes.size())) return std::nullopt;
  return bytes.substr(offset, len);
}

bool PayloadStore::record_checks_out(std::string_view rec) const {
  // A binary record carries a checksum of its bytes; the other kinds carry
  // none.
  return kind_ != Kind::Remote || rec.empty() || static_cast<uint8_t>(rec[0]) != kRecordMvbin ||
         mvbin::record_valid(rec);
}

// Gives a remote record that fails its checksum a second chance: the cached bytes are dropped and
// the range is read again, and a second mismatch throws. Local records pass record_checks_out
// untested, so `remote_` is set whenever the code gets beyond the first return.
std::optional<std::string> PayloadStore::get_record_at(uint64_t offset, uint64_t len) const {
  std::optional<std::string> bytes = get_raw_at(offset, len);
  if (!bytes || record_checks_out(*bytes)) return bytes;
  {
    // The inner scope releases the lock before the second read, as get_raw_at takes the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> g(remote_->lock);
    if (remote_->cache) remote_->cache->forget(offset, len);
  }
  bytes = get_raw_at(offset, len);
  if (bytes && !record_checks_out(*bytes)) {
    throw IoError("fetching payloads.bin (bytes " + std::to_string(offset) + "-" +
                  std::to_string(offset + bytes->size() - 1) +
                  "): the record does not match its checksum; the server answered other bytes than the object's "
                  "under its ETag");
  }
  return bytes;
}

// Leaves `hold` untouched when the bytes can be borrowed and fills it when they had to be copied.
// record_text relies on this to tell the two apart, so callers pass an empty `hold` and keep it
// alive as long as the view.
std::optional<std::string_view> PayloadStore::read_view(uint64_t offset, uint64_t len, std::string& hold) const {
  if (auto v = borrow(offset, len)) return v;
  // Memory bytes are all resident, so a failed borrow already means the range is outside the
  // store.
  if (kind_ == Kind::Memory) return std::nullopt;
  auto bytes = get_record_at(offset, len);
  if (!bytes) return std::nullopt;
  hold = std::move(*bytes);
  return std::string_view(hold);
}

std::optional<std::string> PayloadStore::get_raw_at(uint64_t offset, uint64_t len) const {
  poll_interrupt();
  if (len == 0) return std::string();
  switch (kind_) {
    case Kind::Memory:
      if (!range_inside(offset, len, mem_.size())) return std::nullopt;
      return std::string(mem_.view().substr(offset, len));
    case Kind::File: {
      const FileState& f = *file_;
      if (range_inside(offset, len, f.map.size())) return std::string(f.map.view().substr(offset, len));
      // Nothing lies past `end`; refusing such ranges also bounds the buffer
      // below by the file's size, whatever length a damaged entry claims.
      if (!range_inside(offset, len, f.end)) return std::nullopt;
      std::string out(len, '\0');
      try {
        if (f.file.pread(out.data(), len, offset) != len) return std::nullopt;
      } catch (const Error&) {
        return std::nullopt;
      }
      return out;
    }
    case Kind::Remote: {
      // Held for the whole cache call, so remote reads through one store run one at a time.
      std::lock_guard<std::mutex> g(remote_->lock);
      if (!remote_->cache) return std::nullopt;
      return remote_->cache->get_raw_at(offset, len);
    }
  }
  return std::nullopt;
}

std::optional<json::Value> PayloadStore::get(uint64_t offset, uint64_t len) const {
  std::string hold;
  auto rec = read_view(offset, len, hold);
  // An empty record has no kind byte and is no JSON value, hence none; get_raw returns it as an
  // empty string instead.
  if (!rec || rec->empty()) return std::nullopt;
  const uint8_t kind = static_cast<uint8_t>((*rec)[0]);
  if (kind == kRecordMvbin) return mvbin::decode_record(*rec, field_table);
  if (kind == kRecordZstd) {
    auto text = zstd_decompress_capped(rec->substr(1), kDecompressCap);
    if (!text) return std::nullopt;
    return parse_json(*text);
  }
  return parse_json(*rec);
}

std::optional<std::string> PayloadStore::get_raw(uint64_t offset, uint64_t len) const {
  std::string hold;
  auto rec = read_view(offset, len, hold);
  if (!rec) return std::nullopt;
  return record_text(*rec, hold);
}

std::optional<std::string> PayloadStore::get_raw_strict(uint64_t offset, uint64_t len) const {
  // Everything except a non-empty file range beyond the mapping but inside `end` takes the
  // ordinary path.
  if (kind_ != Kind::File || len == 0 || borrow(offset, len) || !range_inside(offset, len, file_->end)) {
    return get_raw(offset, len);
  }
  // Past the mapping: a failed read throws here instead of reading as absent.
  std::string hold(len, '\0');
  if (file_->file.pread(hold.data(), len, offset) != len) return std::nullopt;
  // `hold` is both the record and its storage, so plain text is moved out without another copy.
  return record_text(hold, hold);
}

std::optional<std::string> PayloadStore::record_text(std::string_view rec, std::string& hold) const {
  if (rec.empty()) return std::string();
  const uint8_t kind = static_cast<uint8_t>(rec[0]);
  if (kind == kRecordMvbin) return mvbin::decode_record_text(rec, field_table);
  if (kind == kRecordZstd) return zstd_decompress_capped(rec.substr(1), kDecompressCap);
  // A non-empty `hold` must contain exactly the bytes of `rec`, since it is returned in its place.
  // An empty one means `rec` is borrowed and has to be copied.
  if (!hold.empty()) return std::move(hold);
  return std::string(rec);
}

// Plain text comes back as the very view passed in, without a copy; only decoded text lands in
// `buf`, which must then outlive the result.
std::optional<std::string_view> PayloadStore::record_text_view(std::string_view rec, std::string& buf) const {
  if (rec.empty()) return rec;
  const uint8_t kind = static_cast<uint8_t>(rec[0]);
  if (kind != kRecordMvbin && kind != kRecordZstd) return rec;
  std::string none;
  auto text = record_text(rec, none);
  if (!text) return std::nullopt;
  buf = std::move(*text);
  return std::string_view(buf);
}

std::optional<json::Value> PayloadStore::get_mvbin_field(uint64_t offset, uint64_t len, std::string_view name) const {
  std::string hold;
  auto rec = read_view(offset, len, hold);
  if (!rec) return std::nullopt;
  // The record is handed over whole, kind byte included, and only the one member is returned
  // rather than the full value.
  return mvbin::get_field(*rec, name, field_table);
}

}  // namespace morvane::storage

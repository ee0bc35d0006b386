#include "storage/wal/log_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/crc.h"

namespace morvane::storage::wal {

namespace {

constexpr char kMagicBinary[4] = {'M', 'V', 'W', 'B'};
constexpr char kMagicJson[4] = {'M', 'V', 'W', 'J'};

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

bool is_magic(const char* p) {
  return std::memcmp(p, kMagicBinary, 4) == 0 || std::memcmp(p, kMagicJson, 4) == 0;
}

bool all_zero(const uint8_t* p, uint64_t n) {
  // Word at a time: a zero tail is megabytes long.
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Where the frames of a log end, walking their lengths without checking
// CRCs: the start of an all-zero tail, or the file's size when the walk
// meets anything else (the writer then appends behind it, as it always did).
uint64_t end_of_frames(const File& f, uint64_t size) {
  MmapView view = MmapView::map(f, size);
  const uint8_t* base = view.data();
  uint64_t pos = is_magic(reinterpret_cast<const char*>(base)) ? kHeaderSize : 0;
  while (size - pos >= 8) {
    if (all_zero(base + pos, size - pos)) return pos;
    const uint32_t len = load_u32(base + pos + 4);
    if (len > kMaxFramePayload || size - pos - 8 < len) return size;
    pos += 8 + uint64_t{len};
  }
  return size;
}

}  // namespace

uint32_t crc32(std::string_view bytes) { return morvane::crc32(bytes); }

bool detect_format(const std::string& path) {
  File f = File::open_read(path);
  char magic[4];
  if (f.pread(magic, 4, 0) < 4) return false;
  return std::memcmp(magic, kMagicBinary, 4) == 0;
}

namespace {

// Whether a whole frame with a matching checksum starts at `pos`.
bool frame_at(const uint8_t* base, uint64_t size, uint64_t pos) {
  if (pos > size || size - pos < 8) return false;
  const uint32_t len = load_u32(base + pos + 4);
  if (len > kMaxFramePayload || size - pos - 8 < len) return false;
  uint32_t crc = morvane::crc32(base + pos + 4, 4);
  crc = morvane::crc32(base + pos + 8, len, crc);
  return crc == load_u32(base + pos);
}

bool one_byte_from_magic(const uint8_t* p) {
  for (const char* magic : {kMagicBinary, kMagicJson}) {
    int differ = 0;
    for (int i = 0; i < 4; ++i) differ += p[i] != static_cast<uint8_t>(magic[i]);
    if (differ == 1) return true;
  }
  return false;
}

// Whether a whole frame (a checksum that matches, an entry that decodes)
// starts anywhere in [from, end), reading no byte past `end`. A scan over
// the bytes behind a bad frame: the first frame after the damage ends it.
bool whole_frame_after(const uint8_t* base, uint64_t end, uint64_t from, bool binary) {
  for (uint64_t pos = from; pos + 8 < end; ++pos) {
    const uint32_t len = load_u32(base + pos + 4);
    if (len == 0 || len > end - pos - 8) continue;
    if (!frame_at(base, end, pos)) continue;
    try {
      decode_entry(std::string_view(reinterpret_cast<const char*>(base + pos + 8), len), binary);
      return true;
    } catch (const Error&) {
    }
  }
  return false;
}

}  // namespace

void check_log_header(const std::string& path) {
  File f = File::open_read(path);
  const uint64_t size = f.size();
  if (size < kHeaderSize) return;  // a torn header, started afresh by the writer
  MmapView view = MmapView::map(f, size);
  const uint8_t* base = view.data();
  if (is_magic(reinterpret_cast<const char*>(base)) || frame_at(base, size, 0)) return;
  if (one_byte_from_magic(base) || frame_at(base, size, kHeaderSize)) {
    throw IoError("the log `" + path +
                  "` has a damaged header (its first four bytes are no log magic); it was not replayed and nothing "
                  "was changed: repair or remove it to open the database");
  }
}

void check_entry(const WalEntry& e) {
  if (const auto* v = std::get_if<PutVector>(&e)) {
    for (float f : v->data) {
      if (!std::isfinite(f)) throw EntryRefused("vector component is not a finite number");
    }
  }
}

WalWriter WalWriter::open_with_format(const std::string& path, bool binary, std::optional<uint64_t> end) {
  std::optional<uint64_t> size;
  try {
    size = file_size(path);
  } catch (const IoError&) {
    size.reset();
  }
  if (size && *size >= kHeaderSize) {
    bool detected = detect_format(path);
    File f = File::open(path, File::kRead | File::kWrite);
    const uint64_t allocated = f.size();
    const uint64_t frames_end = std::min(end ? *end : end_of_frames(f, allocated), allocated);
    // A file of zeros holds neither a header nor a frame.
    if (frames_end > 0) return WalWriter(std::move(f), detected, frames_end, allocated);
  }
  File f = File::open(path, File::kWrite | File::kCreate);
  // A header torn by a crash (1 to 7 bytes) would sit in front of the new
  // header and make every later frame unreadable: start the file afresh.
  if (f.size() != 0) f.truncate(0);
  WalWriter w(std::move(f), binary, 0, 0);
  char header[kHeaderSize];
  std::memcpy(header, binary ? kMagicBinary : kMagicJson, 4);
  store_u32(header + 4, 1);
  w.buf_.reserve(kBufferSize);
  // Grown only by the first append: a log that stays a bare header (after a
  // rotation, say) takes no more room than before.
  w.file_.pwrite_all(header, kHeaderSize, 0);
  w.end_ = w.allocated_ = kHeaderSize;
  // A failed sync never cuts into the header: without it the frames after
  // it would be read in the wrong format.
  w.synced_end_ = w.end_;
  return w;
}

WalWriter::~WalWriter() {
  if (!file_.is_open()) return;
  try {
    flush();
    // A log closed cleanly ends at its last frame; left in place, the tail
    // would only take space until the next open grows the file again.
    if (state_ != State::kCutFailed && allocated_ > end_) file_.truncate(end_);
  } catch (const std::exception&) {
  }
}

void WalWriter::grow_for(uint64_t needed_end) {
  static const std::string zeros(1 << 20, '\0');
  // Written as zeros, not fallocated: an unwritten extent still costs a
  // metadata commit at the sync of the frame that first lands in it.
  const auto zero_fill = [&](uint64_t target) {
    for (uint64_t at = allocated_; at < target;) {
      const uint64_t n = std::min<uint64_t>(zeros.size(), target - at);
      file_.pwrite_all(zeros.data(), n, at);
      at += n;
      allocated_ = at;
    }
  };
  try {
    zero_fill((needed_end + kGrowStep - 1) / kGrowStep * kGrowStep);
  } catch (const IoError&) {
    // A disk (or file size limit) without room for a whole step may still
    // hold this frame: the log grows by what the frame needs, and fails only
    // when that does not fit either.
    zero_fill(needed_end);
  }
  // The new size is committed once here instead of at every later sync.
  file_.fdatasync();
}

void WalWriter::write_at_end(std::string_view bytes) {
  if (bytes.empty()) return;
  if (end_ + bytes.size() > allocated_) grow_for(end_ + bytes.size());
  file_.pwrite_all(bytes, end_);
  end_ += bytes.size();
}

void WalWriter::write_buffered(std::string_view bytes) {
  if (buf_.size() + bytes.size() <= kBufferSize) {
    buf_.append(bytes);
    return;
  }
  flush();
  if (bytes.size() >= kBufferSize) {
    write_at_end(bytes);
  } else {
    buf_.append(bytes);
  }
}

std::string WalWriter::encode_checked(const WalEntry& e) const {
  check_entry(e);
  std::string payload = encode_entry(e, binary_);
  // The reader refuses larger frames and would lose every entry behind one.
  if (payload.size() > kMaxFramePayload) {
    throw EntryRefused("change too large to log: " + std::to_string(payload.size()) +
                       " bytes encoded, the limit is " + std::to_string(kMaxFramePayload));
  }
  return payload;
}

void WalWriter::put_frame(std::string_view payload) {
  char head[8];
  store_u32(head + 4, static_cast<uint32_t>(payload.size()));
  uint32_t crc = morvane::crc32(head + 4, 4);
  crc = morvane::crc32(payload.data(), payload.size(), crc);
  store_u32(head, crc);
  write_buffered(std::string_view(head, 8));
  write_buffered(payload);
}

void WalWriter::check_usable() const {
  if (state_ == State::kCutFailed) {
    throw LogUnusable("the log `" + file_.path() + "` could not be cut back after a failed write (" + cut_failure_ +
                      "); no further change is accepted until the database is opened again");
  }
  if (state_ != State::kUsable) {
    throw LogUnusable("the log `" + file_.path() +
                      "` no longer matches the database after a failed write; no further change is accepted until "
                      "the database is opened again");
  }
}

void WalWriter::discard_unsynced(bool drops_applied) noexcept {
  if (state_ != State::kUsable) return;
  cut_back(synced_end_);
  if (drops_applied && state_ == State::kUsable) state_ = State::kBehind;
}

void WalWriter::discard_after(uint64_t at) noexcept {
  if (state_ == State::kBehind && at == end_ && buf_.empty()) {
    state_ = State::kUsable;
    return;
  }
  if (state_ != State::kUsable || at >= logical_end()) return;
  if (at < synced_end_) {
    state_ = State::kRefused;
    return;
  }
  cut_back(at);
}

void WalWriter::cut_back(uint64_t len) noexcept {
  buf_.clear();
  try {
    // The zero tail goes too; the next append grows the file again.
    file_.truncate(len);
    end_ = len;
    allocated_ = len;
  } catch (const std::exception& e) {
    state_ = State::kCutFailed;
    cut_failure_ = e.what();
  }
}

void WalWriter::append(const WalEntry& e) {
  check_usable();
  std::string payload = encode_checked(e);
  const uint64_t start = end_;
  last_start_ = start;
  try {
    put_frame(payload);
    flush();
  } catch (const Error&) {
    cut_back(start);
    throw;
  }
}

void WalWriter::append_batch(std::span<const WalEntry> entries) {
  check_usable();
  std::vector<std::string> payloads;
  payloads.reserve(entries.size());
  for (const auto& e : entries) payloads.push_back(encode_checked(e));
  const uint64_t start = end_;
  last_start_ = start;
  try {
    for (const auto& p : payloads) put_frame(p);
    flush();
  } catch (const Error&) {
    cut_back(start);
    throw;
  }
}

void WalWriter::flush() {
  if (buf_.empty()) return;
  std::string pending;
  pending.swap(buf_);
  buf_.reserve(kBufferSize);
  write_at_end(pending);
}

void WalWriter::sync() {
  check_usable();
  const uint64_t durable = synced_end_;
  try {
    flush();
    file_.fdatasync();
  } catch (const Error&) {
    // Frames before the last append belong to changes already applied
    // (deferred syncs): once they are cut away the log no longer matches
    // the engine, so nothing more may be logged on this handle.
    const bool applied_cut = durable < last_start_;
    cut_back(durable);
    if (applied_cut && state_ == State::kUsable) state_ = State::kBehind;
    throw;
  }
  synced_end_ = end_;
}

WalReader WalReader::open(const std::string& path) {
  check_log_header(path);
  bool binary = detect_format(path);
  File f = File::open_read(path);
  char magic[4];
  uint64_t start = 0;
  if (f.pread(magic, 4, 0) == 4 && is_magic(magic)) start = kHeaderSize;
  return WalReader(std::move(f), binary, start);
}

ReplayEnd WalReader::replay_all(const std::function<void(WalEntry&&, uint64_t)>& handler) && {
  ReplayEnd end;
  uint64_t size = file_.size();
  end.good_end = std::min(start_, size);
  MmapView view = MmapView::map(file_, size);
  const uint8_t* base = view.data();
  uint64_t pos = start_;
  while (true) {
    if (pos >= size || size - pos < 8) break;  // clean end, possibly a torn frame header
    if (all_zero(base + pos, size - pos)) {
      end.zero_tail = true;  // the preallocated rest of the file
      break;
    }
    uint32_t stored = load_u32(base + pos);
    uint32_t len = load_u32(base + pos + 4);
    if (len > kMaxFramePayload || size - pos - 8 < len) {
      end.corrupted = true;
      break;
    }
    uint32_t crc = morvane::crc32(base + pos + 4, 4);
    crc = morvane::crc32(base + pos + 8, len, crc);
    if (crc != stored) {
      end.corrupted = true;
      // The log is written front to back over zeros (its preallocated
      // tail), so an append that a crash stopped leaves its frame's last
      // byte, and all that follows, zero. A damaged length can point into
      // the zeros too, past frames that were written whole: then it is no
      // append cut short.
      const uint64_t stop = pos + 8 + uint64_t{len};
      end.torn = base[stop - 1] == 0 && all_zero(base + stop, size - stop) &&
                 !whole_frame_after(base, stop, pos + 1, binary_);
      break;
    }
    std::string_view payload(reinterpret_cast<const char*>(base + pos + 8), len);
    WalEntry entry;
    try {
      entry = decode_entry(payload, binary_);
    } catch (const Error&) {
      end.corrupted = true;
      break;
    }
    uint64_t frame = pos;
    pos += 8 + uint64_t{len};
    end.good_end = pos;
    if (!std::holds_alternative<Unknown>(entry)) handler(std::move(entry), frame);
  }
  file_.close();
  return end;
}

}  // namespace morvane::storage::wal

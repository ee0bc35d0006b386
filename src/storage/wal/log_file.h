// "wal.log": the write-ahead log file.
//
// Layout (little-endian):
//   0  4  magic "MVWB" (binary entries) or "MVWJ" (JSON entries)
//   4  4  u32 version, written as 1, not checked when read
//   8  …  frames, back to back:
//           u32 CRC-32 (IEEE) over the length bytes and the payload
//           u32 payload length (at most kMaxFramePayload)
//           payload: one entry in the file's encoding (entry.h)
// A file whose first four bytes are neither magic has no header: its frames
// start at byte 0 and hold JSON entries.
//
// After the last frame the file may hold zero bytes up to its end: the log
// grows in preallocated steps written as zeros, so that a sync after an
// append commits only data, never a new file size. A frame never starts with
// eight zero bytes (the CRC of a zero length is not zero), so an all-zero
// tail is the log's clean end. Zero bytes followed by anything else are
// damage. A writer closed cleanly cuts its zero tail away; only a crash leaves
// one behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/file.h"
#include "storage/wal/entry.h"

namespace morvane::storage::wal {

inline constexpr uint32_t kMaxFramePayload = 67'108'864;
inline constexpr size_t kHeaderSize = 8;

// CRC-32 (IEEE) of bytes.
uint32_t crc32(std::string_view bytes);

// True when the file's first four bytes are "MVWB".
bool detect_format(const std::string& path);

// Throws IoError when the log at `path` (of at least 8 bytes) starts with a
// damaged header: no magic, no valid frame at byte 0 as a headerless log
// would have, and either four bytes one byte away from a magic or a valid
// frame at byte 8. Read as headerless, such a log would replay nothing and
// lose everything in it.
void check_log_header(const std::string& path);

// A change the log refuses to record (it could not be replayed): an entry
// larger than a frame may be, or a vector with a non-finite component. The
// change is not applied either.
class EntryRefused : public Error {
 public:
  explicit EntryRefused(const std::string& message) : Error(message) {}
};

// The log could not be put back to its last good end after a failed write:
// it may hold a torn frame, and anything appended behind it would be lost at
// the next open. Every later append is refused until the database is opened
// again (the open cuts the log at the damage).
class LogUnusable : public Error {
 public:
  explicit LogUnusable(const std::string& message) : Error(message) {}
};

// Throws EntryRefused for an entry the log must not hold.
void check_entry(const WalEntry& e);

// The append handle of "wal.log", held by the engine for its whole life.
class WalWriter {
 public:
  // Opens the log for appending. A file of at least 8 bytes keeps its own
  // format; a missing or empty file gets the header of the requested format;
  // a torn header (1 to 7 bytes) is cut away first. `end` is where the last
  // frame ends when the caller has just read the log (the open's replay);
  // without it the frames are walked to find the start of a zero tail.
  static WalWriter open_with_format(const std::string& path, bool binary,
                                    std::optional<uint64_t> end = std::nullopt);

  WalWriter(WalWriter&&) noexcept = default;
  WalWriter& operator=(WalWriter&&) noexcept = default;
  ~WalWriter();

  // One frame, flushed to the file; no fdatasync. EntryRefused when the entry
  // cannot be logged (nothing is written), IoError on a write failure, after
  // which the file is cut back to where the frame began.
  void append(const WalEntry& e);
  // One frame per entry, one flush at the end. Every entry is checked before
  // anything is written; a failed write cuts the whole batch away.
  void append_batch(std::span<const WalEntry> entries);
  void flush();
  // flush, then fdatasync. On a failure the file is cut back to its length
  // at the last successful sync, so no frame that was not made durable stays
  // behind to be replayed, or to tear the frames written after it.
  void sync();
  // Cuts the file back to its length at the last successful sync, dropping
  // the frames never made durable (a group whose end could not be written).
  // `drops_applied`: those frames are changes already applied, so the log
  // no longer matches the engine and every later append is refused.
  void discard_unsynced(bool drops_applied) noexcept;
  // Cuts the file back to `at`, the end of a frame not yet synced, dropping
  // the frames after it: a group whose changes were all taken back. A cut
  // into synced frames cannot be made; the log then refuses every later
  // append, as after a failed cut. When a failed write or sync has already
  // cut the file back to exactly `at`, taking applied changes with it, the
  // caller has now taken those changes back: the log matches the engine
  // again and takes appends.
  void discard_after(uint64_t at) noexcept;
  // Refuses every later append: the log holds a change the engine could
  // not apply, which only a replay at the next open brings back.
  void refuse_appends() noexcept { state_ = State::kRefused; }
  // False once a failed write or sync could not be cut away, or the cut
  // took applied changes; every append then throws LogUnusable.
  bool usable() const { return state_ == State::kUsable; }
  // Throws LogUnusable unless usable().
  void check_usable() const;

  bool binary() const { return binary_; }
  const std::string& path() const { return file_.path(); }
  // Where the next frame goes: the end of the last frame, buffered bytes
  // included. The file itself may be longer (its zero tail).
  uint64_t logical_end() const { return end_ + buf_.size(); }
  // How far the file is grown ahead of the frames at a time.
  static constexpr uint64_t kGrowStep = uint64_t{4} << 20;

  // The WAL_SYNC setting of the engine (0 full, 1 barrier, 2 os), kept with
  // the writer; every sync is a full fdatasync whatever it says.
  uint8_t sync_mode = 0;
  // Closes the descriptor without writing what the buffer holds (a handle
  // inherited by another process must not write).
  void abandon() {
    buf_.clear();
    file_ = File();
  }

 private:
  WalWriter(File file, bool binary, uint64_t end, uint64_t allocated)
      : file_(std::move(file)),
        binary_(binary),
        end_(end),
        synced_end_(end),
        last_start_(end),
        allocated_(allocated) {}
  std::string encode_checked(const WalEntry& e) const;
  void put_frame(std::string_view payload);
  void write_buffered(std::string_view bytes);
  // Writes at the end of the frames, growing the zero tail first when the
  // bytes would pass it.
  void write_at_end(std::string_view bytes);
  void grow_for(uint64_t needed_end);
  // Drops buffered bytes and cuts the file back to `len`; marks the writer
  // broken when the cut fails.
  void cut_back(uint64_t len) noexcept;

  // Whether appends are taken, and if not, why: the file was cut back
  // cleanly but took changes the engine applied (kBehind, undone when the
  // engine takes them back), the engine refused (kRefused), or a cut failed
  // and the file's end is unknown (kCutFailed, cut_failure_ says why).
  enum class State : uint8_t { kUsable, kBehind, kRefused, kCutFailed };

  static constexpr size_t kBufferSize = 8192;
  File file_;
  std::string buf_;
  bool binary_ = true;
  State state_ = State::kUsable;
  std::string cut_failure_;
  // Length of the file as written through this writer (buffered bytes not
  // included), and that length at the last successful sync.
  uint64_t end_ = 0;
  uint64_t synced_end_ = 0;
  // Where the most recent append or batch began.
  uint64_t last_start_ = 0;
  // The file's size: frames, then zeros up to here.
  uint64_t allocated_ = 0;
};

// How a replay ended.
struct ReplayEnd {
  bool corrupted = false;
  // The bad frame is a write that a crash cut short: its checksum fails,
  // its last byte and everything after it are zero (never written), and no
  // whole frame starts anywhere behind its start (a damaged length can
  // point past frames written whole into the zeros).
  bool torn = false;
  // The bytes after good_end are all zero (a preallocated tail): nothing to
  // cut there.
  bool zero_tail = false;
  // Offset just past the last frame read successfully (the header size for a
  // log with no good frame): where an intact log would continue.
  uint64_t good_end = 0;
};

// The sequential reader used once, by the replay at open.
class WalReader {
 public:
  static WalReader open(const std::string& path);

  bool binary() const { return binary_; }
  uint64_t start() const { return start_; }

  // Reads frames from the start to the end of the file or to the first bad
  // frame, hands every entry but Unknown to `handler` with the offset of its
  // frame, and reports how it ended.
  ReplayEnd replay_all(const std::function<void(WalEntry&&, uint64_t frame_offset)>& handler) &&;

 private:
  WalReader(File file, bool binary, uint64_t start) : file_(std::move(file)), binary_(binary), start_(start) {}
  File file_;
  bool binary_;
  uint64_t start_;
};

}  // namespace morvane::storage::wal

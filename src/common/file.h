// The POSIX file layer. Every file the engine touches goes through here, so
// that the error texts are uniform ("<system message> (os error N)") and so
// that tests can cut writes short or fail syncs through one hook.
//
// Rewritten files follow one protocol (write_atomic): write "<name>.tmp" in
// full, fsync it, rename it over "<name>", fsync the directory. A crash at
// any point leaves either the old or the new file under the final name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace morvane {

// ---- fault injection (tests only) -----------------------------------------

enum class FaultOp : uint8_t { kWrite, kSync, kTruncate, kRename, kRead, kOpen, kRemove };

// What a fault hook wants done with one operation. A write puts down the
// first min(len, max_bytes) bytes and then fails with `error` (EIO when
// zero) if that was not all of them or if `error` is set. The other
// operations fail with `error`, before they run, when it is set.
struct FaultDecision {
  int error = 0;
  size_t max_bytes = SIZE_MAX;
};

// Consulted before every write, sync, truncation, rename, positioned read,
// open and removal of this layer when set (a read fails with `error` when it is
// set). `path` names the file (the directory for a directory sync or a
// listing, which counts as an open; the source for a rename); `len` is the
// byte count of a write, else 0.
using FaultHook = FaultDecision (*)(FaultOp op, const std::string& path, size_t len);

// Installs (or with nullptr removes) the process-wide hook. Not for use
// outside tests.
void set_fault_hook(FaultHook hook);

// Throws IoError with strerror(err) and the number.
[[noreturn]] void throw_os_error(int err);

// ---- File --------------------------------------------------------------------

// An open file descriptor, closed on destruction. Move-only.
class File {
 public:
  enum Flags : unsigned {
    kRead = 1u << 0,
    kWrite = 1u << 1,
    kCreate = 1u << 2,     // create when missing
    kTruncate = 1u << 3,   // cut to zero length on open
    kAppend = 1u << 4,     // every write_all goes to the end
    kExclusive = 1u << 5,  // with kCreate: fail when the file exists
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`; mode applies when the file is created (before umask). A
  // symbolic link as the last component is refused (ELOOP): every file the
  // engine opens lies in its own directory, where a link can only have been
  // planted to redirect a write.
  static File open(const std::string& path, unsigned flags, mode_t mode = 0666);
  static File open_read(const std::string& path) { return open(path, kRead); }
  // Read-write, created when missing, emptied.
  static File create(const std::string& path) {
    return open(path, kRead | kWrite | kCreate | kTruncate);
  }
  // A new read-write file at `path`: whatever is there under that name (a
  // stale temporary file, a planted link) is removed first, then the file is
  // created exclusively, so no write can follow an existing entry.
  static File create_fresh(const std::string& path);
  // nullopt when the file does not exist; any other failure throws.
  static std::optional<File> open_if_exists(const std::string& path, unsigned flags);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to `len` bytes at `offset`; fewer only at end of file. Retries
  // EINTR and short reads.
  size_t pread(void* buf, size_t len, uint64_t offset) const;
  // Reads exactly `len` bytes or throws IoError("failed to fill whole buffer").
  void pread_exact(void* buf, size_t len, uint64_t offset) const;
  // Writes all of `data` at `offset`, retrying EINTR and short writes.
  void pwrite_all(const void* data, size_t len, uint64_t offset);
  void pwrite_all(std::string_view data, uint64_t offset) {
    pwrite_all(data.data(), data.size(), offset);
  }
  // Writes all of `data` at the file position (the end, for kAppend).
  void write_all(const void* data, size_t len);
  void write_all(std::string_view data) { write_all(data.data(), data.size()); }
  // Appends at the end of the file regardless of the open flags; returns the
  // offset where the data begins. Uses the size as known by fstat.
  uint64_t append(std::string_view data);

  uint64_t size() const;
  // The whole file, read from offset 0.
  std::string read_all() const;

  void fdatasync();
  void fsync();
  // Asks the kernel to start writing [offset, offset + len) (len 0: to the
  // end) to the disk without waiting, so that a later fsync finds less to do.
  // Only a hint: it makes nothing durable and failures are ignored.
  void start_writeback(uint64_t offset = 0, uint64_t len = 0) noexcept;
  void truncate(uint64_t len);

  // Opens `path` for writing (created when missing, not emptied) holding
  // an exclusive advisory lock on the whole file, taken without waiting;
  // nullopt when the lock is held elsewhere, by another process or by
  // another File of this one. The lock lasts until the File is closed and
  // belongs to this process alone: a process forked meanwhile does not
  // hold it, whatever it does with its copy of the descriptor.
  static std::optional<File> open_locked(const std::string& path);

  // Closes now, reporting a failure of close(2); the destructor ignores it.
  void close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closes the descriptor, letting go of its lock when it holds one.
  void close_fd() noexcept;

  int fd_ = -1;
  bool locked_ = false;
  std::string path_;
};

// ---- MmapView ------------------------------------------------------------------

// A read-only, private mapping of the first `len` bytes of a file (and of
// any bytes reserved past them), unmapped on destruction. An empty length
// gives an empty view without a mapping.
// The mapped file must not shrink while the view lives (reads past the new
// end would fault), so owners of views only ever append to their files.
class MmapView {
 public:
  MmapView() = default;
  MmapView(MmapView&& other) noexcept;
  MmapView& operator=(MmapView&& other) noexcept;
  MmapView(const MmapView&) = delete;
  MmapView& operator=(const MmapView&) = delete;
  ~MmapView();

  // Maps the first `len` bytes of `file`; `len` must not exceed its size.
  // A `reserve` above `len` maps that many bytes, past the file's end, so
  // that a file grown by appends is read further through extend() rather
  // than a new mapping, whose pages would all fault in again. The view
  // covers `len` bytes all the same: bytes past the file's end are never
  // read through it.
  static MmapView map(const File& file, size_t len, size_t reserve = 0);
  // Maps a whole file by path.
  static MmapView map_file(const std::string& path);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The bytes mapped, the view's and those reserved past it.
  size_t reserved() const { return reserved_; }
  // Makes the view cover `len` bytes, which the file must hold by now;
  // false when they lie beyond what is mapped (the view is then unchanged).
  bool extend(size_t len) {
    if (data_ == nullptr || len > reserved_) return false;
    size_ = len;
    return true;
  }

 private:
  void release();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;
};

// ---- paths and directories ---------------------------------------------------

// dir + "/" + name (no separator doubled).
std::string join_path(std::string_view dir, std::string_view name);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Size of the file at `path`, nullopt when it does not exist.
std::optional<uint64_t> file_size(const std::string& path);

// The whole file; throws IoError when it cannot be read.
std::string read_file(const std::string& path);
// nullopt when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::string& path);

// Writes "<dir>/<name>" by way of "<dir>/<name>.tmp" (mode 0666 before
// umask): write all, fsync, rename over the name, fsync the directory. On a
// failure the temporary file is removed and the old file, if any, remains.
void write_atomic(const std::string& dir, std::string_view name, std::string_view bytes);

// fsync of a directory, making renames and creations in it durable.
void sync_dir(const std::string& dir);

// Names in a directory (no "." or ".."), sorted bytewise.
std::vector<std::string> list_dir(const std::string& dir);

// mkdir -p with mode 0777 before umask; existing directories are fine.
void create_dirs(const std::string& path);

// unlink; throws when missing.
void remove_file(const std::string& path);
// unlink; false when the file did not exist.
bool remove_file_if_exists(const std::string& path);
// Removes a file or a directory tree; a missing path is not an error.
void remove_all(const std::string& path);

void rename_path(const std::string& from, const std::string& to);

namespace storage::mmap {
using morvane::MmapView;
}  // namespace storage::mmap

}  // namespace morvane

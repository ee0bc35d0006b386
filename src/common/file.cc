#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace morvane {

namespace {

std::atomic<FaultHook> g_fault_hook{nullptr};

inline FaultHook fault_hook() { return g_fault_hook.load(std::memory_order_relaxed); }

// Applies a hook's verdict to a non-write operation.
inline void check_fault(FaultOp op, const std::string& path) {
  if (FaultHook hook = fault_hook()) {
    FaultDecision d = hook(op, path, 0);
    if (d.error != 0) throw_os_error(d.error);
  }
}

// Writes all of `data`, at `offset` when it is set, else at the file position.
void write_loop(int fd, const std::string& path, const char* data, size_t len,
                std::optional<uint64_t> offset) {
  size_t limit = len;
  int injected = 0;
  if (FaultHook hook = fault_hook()) {
    FaultDecision d = hook(FaultOp::kWrite, path, len);
    limit = std::min(len, d.max_bytes);
    if (limit < len || d.error != 0) injected = d.error != 0 ? d.error : EIO;
  }
  size_t done = 0;
  while (done < limit) {
    size_t chunk = std::min<size_t>(limit - done, size_t{1} << 30);
    ssize_t n = offset ? ::pwrite(fd, data + done, chunk, static_cast<off_t>(*offset + done))
                       : ::write(fd, data + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) throw IoError("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  if (injected != 0) throw_os_error(injected);
}

}  // namespace

void set_fault_hook(FaultHook hook) { g_fault_hook.store(hook, std::memory_order_relaxed); }

void throw_os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  throw IoError(msg, err);
}

// ---- File ----------------------------------------------------------------------

File::File(File&& other) noexcept : fd_(other.fd_), locked_(other.locked_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.locked_ = false;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = other.fd_;
    locked_ = other.locked_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

File::~File() { close_fd(); }

static int open_flags(unsigned flags) {
  int f = O_CLOEXEC | O_NOFOLLOW;
  bool r = flags & File::kRead, w = flags & (File::kWrite | File::kAppend);
  f |= (r && w) ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  if (flags & File::kCreate) f |= O_CREAT;
  if (flags & File::kTruncate) f |= O_TRUNC;
  if (flags & File::kAppend) f |= O_APPEND;
  if (flags & File::kExclusive) f |= O_EXCL;
  return f;
}

static int open_raw(const std::string& path, unsigned flags, mode_t mode) {
  while (true) {
    int fd = ::open(path.c_str(), open_flags(flags), mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

File File::open(const std::string& path, unsigned flags, mode_t mode) {
  check_fault(FaultOp::kOpen, path);
  int fd = open_raw(path, flags, mode);
  if (fd < 0) throw_os_error(errno);
  return File(fd, path);
}

File File::create_fresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
  return open(path, kRead | kWrite | kCreate | kExclusive);
}

std::optional<File> File::open_if_exists(const std::string& path, unsigned flags) {
  check_fault(FaultOp::kOpen, path);
  int fd = open_raw(path, flags & ~unsigned{kCreate}, 0666);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(errno);
  }
  return File(fd, path);
}

size_t File::pread(void* buf, size_t len, uint64_t offset) const {
  check_fault(FaultOp::kRead, path_);
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    size_t chunk = std::min<size_t>(len - done, size_t{1} << 30);
    ssize_t n = ::pread(fd_, out + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void File::pread_exact(void* buf, size_t len, uint64_t offset) const {
  if (pread(buf, len, offset) != len) throw IoError("failed to fill whole buffer");
}

void File::pwrite_all(const void* data, size_t len, uint64_t offset) {
  write_loop(fd_, path_, static_cast<const char*>(data), len, offset);
}

void File::write_all(const void* data, size_t len) {
  write_loop(fd_, path_, static_cast<const char*>(data), len, std::nullopt);
}

uint64_t File::append(std::string_view data) {
  uint64_t at = size();
  pwrite_all(data, at);
  return at;
}

uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_os_error(errno);
  return static_cast<uint64_t>(st.st_size);
}

std::string File::read_all() const {
  std::string out;
  uint64_t n = size();
  out.resize(n);
  size_t got = pread(out.data(), n, 0);
  out.resize(got);
  // The file may have grown since fstat; pick up the rest.
  char buf[65536];
  while (true) {
    size_t k = pread(buf, sizeof buf, out.size());
    if (k == 0) break;
    out.append(buf, k);
  }
  return out;
}

void File::fdatasync() {
  check_fault(FaultOp::kSync, path_);
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
}

void File::fsync() {
  check_fault(FaultOp::kSync, path_);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
}

void File::start_writeback(uint64_t offset, uint64_t len) noexcept {
#ifdef __linux__
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)len;
#endif
}

void File::truncate(uint64_t len) {
  check_fault(FaultOp::kTruncate, path_);
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
}

// The directory locks this process holds. They are record locks (fcntl),
// which belong to the process that took them: a forked child never holds
// one, so a lock goes as soon as this process lets go of it, whatever a
// child does with its copies of the descriptors. Two rules of such locks
// shape the rest. The process that holds one may take it again, so a
// second open of the same file from this process is refused here, by
// device and inode. Closing any descriptor of the file drops the process's
// lock, so no second descriptor of a locked file is made, and one that
// cannot be closed without dropping a lock (a copy a child inherited, once
// the child locked the same file itself) is closed with that lock.
namespace {

struct HeldLock {
  dev_t dev;
  ino_t ino;
  pid_t pid;  // the process that took it; a child inherits the list, not the lock
  int fd;
  std::vector<int> close_with;
};

std::mutex g_locks_mu;
std::vector<HeldLock>& held_locks() {
  static auto& held = *new std::vector<HeldLock>;
  return held;
}

HeldLock* held_by_me(dev_t dev, ino_t ino) {
  const pid_t me = ::getpid();
  for (HeldLock& h : held_locks()) {
    if (h.dev == dev && h.ino == ino && h.pid == me) return &h;
  }
  return nullptr;
}

}  // namespace

std::optional<File> File::open_locked(const std::string& path) {
  std::lock_guard lock(g_locks_mu);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && held_by_me(st.st_dev, st.st_ino)) return std::nullopt;
  File f = open(path, kWrite | kCreate);
  if (::fstat(f.fd_, &st) != 0) throw_os_error(errno);
  if (HeldLock* held = held_by_me(st.st_dev, st.st_ino)) {
    // Made since the check above, by no code of this process: this
    // descriptor goes with the lock.
    held->close_with.push_back(std::exchange(f.fd_, -1));
    return std::nullopt;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(f.fd_, F_SETLK, &whole) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  held_locks().push_back({st.st_dev, st.st_ino, ::getpid(), f.fd_, {}});
  f.locked_ = true;
  return f;
}

void File::close_fd() noexcept {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (!std::exchange(locked_, false)) {
    ::close(fd);
    return;
  }
  std::lock_guard lock(g_locks_mu);
  std::vector<HeldLock>& held = held_locks();
  // The number is this process's own entry when it has one; a parent's
  // entry of the same number is a copy of the same descriptor.
  const pid_t me = ::getpid();
  auto it = std::find_if(held.begin(), held.end(), [&](const HeldLock& h) { return h.fd == fd && h.pid == me; });
  if (it == held.end()) it = std::find_if(held.begin(), held.end(), [fd](const HeldLock& h) { return h.fd == fd; });
  if (it == held.end()) {
    ::close(fd);
    return;
  }
  HeldLock mine = std::move(*it);
  held.erase(it);
  for (int other : mine.close_with) ::close(other);
  if (mine.pid != me) {
    // A copy inherited through fork(): it holds no lock here, but closing
    // it would drop one this process took on the same file since.
    if (HeldLock* same = held_by_me(mine.dev, mine.ino)) {
      same->close_with.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

void File::close() {
  if (locked_) {
    // A lock's descriptor may have to stay open (see close_fd); its close
    // has nothing to report.
    close_fd();
    return;
  }
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
}

// ---- MmapView -----------------------------------------------------------------

MmapView::MmapView(MmapView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

MmapView& MmapView::operator=(MmapView&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

MmapView::~MmapView() { release(); }

void MmapView::release() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), reserved_);
  data_ = nullptr;
  size_ = 0;
  reserved_ = 0;
}

MmapView MmapView::map(const File& file, size_t len, size_t reserve) {
  MmapView v;
  if (len == 0) return v;
  if (len > file.size()) throw IoError("mapping longer than the file");
  reserve = std::max(reserve, len);
  void* p = ::mmap(nullptr, reserve, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (p == MAP_FAILED) throw_os_error(errno);
  v.data_ = static_cast<const uint8_t*>(p);
  v.size_ = len;
  v.reserved_ = reserve;
  return v;
}

MmapView MmapView::map_file(const std::string& path) {
  File f = File::open_read(path);
  return map(f, static_cast<size_t>(f.size()));
}

// ---- paths and directories --------------------------------------------------------

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(errno);
  }
  return static_cast<uint64_t>(st.st_size);
}

std::string read_file(const std::string& path) { return File::open_read(path).read_all(); }

std::optional<std::string> read_file_if_exists(const std::string& path) {
  std::optional<File> f = File::open_if_exists(path, File::kRead);
  if (!f) return std::nullopt;
  return f->read_all();
}

void write_atomic(const std::string& dir, std::string_view name, std::string_view bytes) {
  const std::string final_path = join_path(dir, name);
  const std::string tmp_path = final_path + ".tmp";
  try {
    File f = File::create_fresh(tmp_path);
    f.write_all(bytes);
    f.fsync();
    f.close();
    rename_path(tmp_path, final_path);
  } catch (...) {
    ::unlink(tmp_path.c_str());
    throw;
  }
  sync_dir(dir);
}

void sync_dir(const std::string& dir) {
  // The database directory itself may be reached through a link.
  const std::string path = dir.empty() ? std::string(".") : dir;
  check_fault(FaultOp::kSync, path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_os_error(err);
}

std::vector<std::string> list_dir(const std::string& dir) {
  check_fault(FaultOp::kOpen, dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw_os_error(errno);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) throw_os_error(err);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void create_dirs(const std::string& path) {
  if (path.empty()) return;
  // Create each prefix ending before a '/', then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      int err = errno;
      if (err == EEXIST) {
        if (i == path.size() && !is_directory(prefix)) throw_os_error(EEXIST);
        continue;
      }
      throw_os_error(err);
    }
  }
}

void remove_file(const std::string& path) {
  check_fault(FaultOp::kRemove, path);
  if (::unlink(path.c_str()) != 0) throw_os_error(errno);
}

bool remove_file_if_exists(const std::string& path) {
  check_fault(FaultOp::kRemove, path);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw_os_error(errno);
}

void remove_all(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : list_dir(path)) remove_all(join_path(path, name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
  } else {
    remove_file_if_exists(path);
  }
}

void rename_path(const std::string& from, const std::string& to) {
  check_fault(FaultOp::kRename, from);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno);
}

}  // namespace morvane

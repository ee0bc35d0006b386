#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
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
    forget_lock();
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    locked_ = other.locked_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

File::~File() {
  forget_lock();
  if (fd_ >= 0) ::close(fd_);
}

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

// The descriptors that hold a lock. A flock lock belongs to the open file,
// which a forked child shares: as long as the child kept its copy, the
// directory would stay locked after this process let go of it. The child
// points each copy at /dev/null instead of closing it, so the number stays
// taken until the engine's own close (which must not close another file).
namespace {

std::mutex g_locks_mu;
std::vector<int> g_locked_fds;
int g_null_fd = -1;  // opened around a fork, for the child

void locks_before_fork() {
  g_locks_mu.lock();
  if (!g_locked_fds.empty()) g_null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void locks_after_fork_parent() {
  if (g_null_fd >= 0) ::close(g_null_fd);
  g_null_fd = -1;
  g_locks_mu.unlock();
}

void locks_after_fork_child() {
  // Without /dev/null the child keeps the locks, as it would without this.
  if (g_null_fd >= 0) {
    for (int fd : g_locked_fds) ::dup3(g_null_fd, fd, O_CLOEXEC);
    g_locked_fds.clear();
    ::close(g_null_fd);
  }
  g_null_fd = -1;
  g_locks_mu.unlock();
}

}  // namespace

bool File::try_lock_exclusive() {
  static std::once_flag watch_forks;
  std::call_once(watch_forks,
                 [] { pthread_atfork(&locks_before_fork, &locks_after_fork_parent, &locks_after_fork_child); });
  while (true) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EINTR) return false;
  }
  if (!locked_) {
    std::lock_guard lock(g_locks_mu);
    g_locked_fds.push_back(fd_);
    locked_ = true;
  }
  return true;
}

void File::forget_lock() noexcept {
  if (!locked_) return;
  locked_ = false;
  std::lock_guard lock(g_locks_mu);
  std::erase(g_locked_fds, fd_);
}

void File::close() {
  forget_lock();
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

// A preloaded library (LD_PRELOAD) that makes the file system calls a
// process makes under one directory fail, for kill_campaign.py. The process
// chooses what fails through faults_set(), called by ctypes:
//
//   kDiskFull  writes (write, pwrite) and syncs start a "disk full" period at
//              random, during which every one of them fails with ENOSPC (a
//              write first puts down part of its bytes, as a full disk does);
//   kEio       every call below on a file of the directory fails with EIO at
//              random: open, opendir, write, pwrite, pread, fsync, fdatasync,
//              ftruncate, rename, unlink;
//   kEmfile    open and opendir fail with EMFILE at random.
//
// faults_injected() counts the failures made so far.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kDiskFull = 1, kEio = 2, kEmfile = 4 };

static int g_mode;
static double g_rate;
static uint64_t g_rng = 0x9E3779B97F4A7C15ull;
static long g_full_left;
static long g_injected;
static char g_dir[4096];
static size_t g_dir_len;

void faults_set(const char* dir, int mode, double rate, unsigned long seed) {
  if (dir && realpath(dir, g_dir) != NULL) {
    g_dir_len = strlen(g_dir);
  }
  g_mode = mode;
  g_rate = rate;
  g_full_left = 0;
  if (seed) g_rng = seed;
}

long faults_injected(void) { return g_injected; }

static double next_unit(void) {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return (double)(g_rng >> 11) / 9007199254740992.0;
}

static int path_in_dir(const char* path) {
  if (g_dir_len == 0 || path == NULL) return 0;
  char real[4096];
  const char* p = path;
  // Paths the engine makes are its directory joined with a name; a new file
  // does not resolve yet, so its directory part is compared as given too.
  if (realpath(path, real) != NULL) p = real;
  return strncmp(p, g_dir, g_dir_len) == 0 && (p[g_dir_len] == '/' || p[g_dir_len] == '\0');
}

static int fd_in_dir(int fd) {
  if (g_dir_len == 0 || fd < 0) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strncmp(target, g_dir, g_dir_len) == 0 && (target[g_dir_len] == '/' || target[g_dir_len] == '\0');
}

static int hit(void) { return next_unit() < g_rate; }

// The error a write-like call on the directory gets now, or 0.
static int write_fault(void) {
  if (g_mode & kDiskFull) {
    if (g_full_left > 0) {
      --g_full_left;
      return ENOSPC;
    }
    if (hit()) {
      g_full_left = 1 + (long)(next_unit() * 40);
      return ENOSPC;
    }
  }
  if ((g_mode & kEio) && hit()) return EIO;
  return 0;
}

static int other_fault(void) { return (g_mode & kEio) && hit() ? EIO : 0; }

static int open_fault(void) {
  if ((g_mode & kEmfile) && hit()) return EMFILE;
  return other_fault();
}

// The next definition of `name` (libc's), looked up once.
#define REAL(name)                         \
  static __typeof__(name)* real_##name;    \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int fail(int err) {
  ++g_injected;
  errno = err;
  return -1;
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (g_mode && fd_in_dir(fd)) {
    int err = write_fault();
    if (err == ENOSPC && n > 1 && next_unit() < 0.5) {
      ++g_injected;
      return real_write(fd, buf, n / 2);  // a short write; the next one fails
    }
    if (err) return fail(err);
  }
  return real_write(fd, buf, n);
}

static ssize_t do_pwrite(__typeof__(pwrite)* real, int fd, const void* buf, size_t n,
                         off_t off) {
  if (g_mode && fd_in_dir(fd)) {
    int err = write_fault();
    if (err == ENOSPC && n > 1 && next_unit() < 0.5) {
      ++g_injected;
      return real(fd, buf, n / 2, off);
    }
    if (err) return fail(err);
  }
  return real(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  return do_pwrite(real_pwrite, fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite64);
  return do_pwrite(real_pwrite64, fd, buf, n, off);
}

static ssize_t do_pread(__typeof__(pread)* real, int fd, void* buf, size_t n, off_t off) {
  if (g_mode && fd_in_dir(fd)) {
    int err = other_fault();
    if (err) return fail(err);
  }
  return real(fd, buf, n, off);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  REAL(pread);
  return do_pread(real_pread, fd, buf, n, off);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
  REAL(pread64);
  return do_pread(real_pread64, fd, buf, n, off);
}

static int sync_fault(int fd) {
  if (!g_mode || !fd_in_dir(fd)) return 0;
  if ((g_mode & kDiskFull) && g_full_left > 0) {
    --g_full_left;
    return ENOSPC;
  }
  return other_fault();
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int err = sync_fault(fd);
  return err ? fail(err) : real_fdatasync(fd);
}

int fsync(int fd) {
  REAL(fsync);
  int err = sync_fault(fd);
  return err ? fail(err) : real_fsync(fd);
}

static int do_ftruncate(__typeof__(ftruncate)* real, int fd, off_t len) {
  if (g_mode && fd_in_dir(fd)) {
    int err = other_fault();
    if (err) return fail(err);
  }
  return real(fd, len);
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  return do_ftruncate(real_ftruncate, fd, len);
}

int ftruncate64(int fd, off_t len) {
  REAL(ftruncate64);
  return do_ftruncate(real_ftruncate64, fd, len);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (g_mode && path_in_dir(from)) {
    int err = other_fault();
    if (err) return fail(err);
  }
  return real_rename(from, to);
}

int unlink(const char* path) {
  REAL(unlink);
  if (g_mode && path_in_dir(path)) {
    int err = other_fault();
    if (err) return fail(err);
  }
  return real_unlink(path);
}

static int do_open(__typeof__(open)* real, const char* path, int flags, mode_t mode) {
  if (g_mode && path_in_dir(path)) {
    int err = open_fault();
    if (err) return fail(err);
  }
  return real(path, flags, mode);
}

// open and open64 differ only in their names.
#define DEFINE_OPEN(name)                              \
  int name(const char* path, int flags, ...) {         \
    REAL(name);                                        \
    mode_t mode = 0;                                   \
    if (flags & (O_CREAT | O_TMPFILE)) {               \
      va_list ap;                                      \
      va_start(ap, flags);                             \
      mode = va_arg(ap, mode_t);                       \
      va_end(ap);                                      \
    }                                                  \
    return do_open(real_##name, path, flags, mode);    \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

DIR* opendir(const char* path) {
  REAL(opendir);
  if (g_mode && path_in_dir(path)) {
    int err = open_fault();
    if (err) {
      fail(err);
      return NULL;
    }
  }
  return real_opendir(path);
}

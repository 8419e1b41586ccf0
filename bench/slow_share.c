/* A slow network share for the archive benchmarks, injected into a process with LD_PRELOAD:
 * every call that would go to the file server for a path below SLOW_SHARE_ROOT waits
 * SLOW_SHARE_US microseconds first (a round trip): opening a file, each read of an opened file,
 * stat/lstat of a path, opening a directory and each batch of its entries. The call itself then
 * runs on the local disk. Waits overlap between threads, as a share answers several requests at once.
 *
 * SLOW_SHARE_COUNTS names a file of 8 counters (uint64) the process adds to as it goes, so the
 * benchmark can read them while the process runs: opens, reads, bytes read, stats, directory
 * opens, directory reads, one spare, and a round trip in microseconds that, when not 0, replaces
 * SLOW_SHARE_US (so a benchmark can slow the share down between steps of one process).
 * Build: cc -O2 -shared -fPIC -o slow_share.so slow_share.c -ldl
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { OPENS, READS, READ_BYTES, STATS, DIR_OPENS, DIR_READS, SPARE, ROUND_TRIP_US, COUNTERS };

static const char* root;
static size_t root_len;
static long delay_us;
static _Atomic uint64_t local_counts[COUNTERS];
static _Atomic uint64_t* counts = local_counts;
static _Atomic unsigned char slow_fd[65536];

__attribute__((constructor)) static void setup(void) {
  root = getenv("SLOW_SHARE_ROOT");
  root_len = root ? strlen(root) : 0;
  const char* us = getenv("SLOW_SHARE_US");
  delay_us = us ? atol(us) : 0;
  const char* file = getenv("SLOW_SHARE_COUNTS");
  if (file) {
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ftruncate(fd, sizeof(uint64_t) * COUNTERS) == 0) {
      void* mapped = mmap(NULL, sizeof(uint64_t) * COUNTERS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) counts = (_Atomic uint64_t*)mapped;
    }
    if (fd >= 0) close(fd);
  }
}

static int below_root(const char* path) {
  return root_len && path && strncmp(path, root, root_len) == 0 && (path[root_len] == '/' || path[root_len] == 0);
}

/* A path relative to a directory opened below the root (directory walks open their way down). */
static int below_root_at(int dir, const char* path) {
  if (path && path[0] != '/' && dir >= 0 && dir < 65536 && slow_fd[dir]) return 1;
  return below_root(path);
}

static void wait_round_trip(int counter, uint64_t amount) {
  atomic_fetch_add(&counts[counter], amount);
  const long given = (long)atomic_load(&counts[ROUND_TRIP_US]);
  const long us = given ? given : delay_us;
  if (us <= 0) return;
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0) {
  }
}

#define REAL(name)                         \
  typedef __typeof__(name) name##_fn;      \
  static name##_fn* real_##name;           \
  if (!real_##name) real_##name = (name##_fn*)dlsym(RTLD_NEXT, #name)

static int opened(int fd) {
  if (fd >= 0 && fd < 65536) slow_fd[fd] = 1;
  return fd;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (!below_root(path)) {
    int fd = real_open(path, flags, mode);
    if (fd >= 0 && fd < 65536) slow_fd[fd] = 0;
    return fd;
  }
  wait_round_trip(OPENS, 1);
  return opened(real_open(path, flags, mode));
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return open(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (!below_root_at(dir, path)) {
    int fd = real_openat(dir, path, flags, mode);
    if (fd >= 0 && fd < 65536) slow_fd[fd] = 0;
    return fd;
  }
  wait_round_trip(OPENS, 1);
  return opened(real_openat(dir, path, flags, mode));
}
int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return openat(dir, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  ssize_t got = real_read(fd, buf, n);
  if (fd >= 0 && fd < 65536 && slow_fd[fd]) {
    atomic_fetch_add(&counts[READ_BYTES], got > 0 ? (uint64_t)got : 0);
    wait_round_trip(READS, 1);
  }
  return got;
}
ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  REAL(pread64);
  ssize_t got = real_pread64(fd, buf, n, at);
  if (fd >= 0 && fd < 65536 && slow_fd[fd]) {
    atomic_fetch_add(&counts[READ_BYTES], got > 0 ? (uint64_t)got : 0);
    wait_round_trip(READS, 1);
  }
  return got;
}
ssize_t pread(int fd, void* buf, size_t n, off_t at) { return pread64(fd, buf, n, at); }

int close(int fd) {
  REAL(close);
  if (fd >= 0 && fd < 65536) slow_fd[fd] = 0;
  return real_close(fd);
}

#define STAT_LIKE(name, st)                                     \
  int name(const char* path, struct st* out) {                  \
    REAL(name);                                             \
    if (below_root(path)) wait_round_trip(STATS, 1);            \
    return real_##name(path, out);                              \
  }
STAT_LIKE(stat, stat)
STAT_LIKE(lstat, stat)
STAT_LIKE(stat64, stat64)
STAT_LIKE(lstat64, stat64)

int fstatat(int dir, const char* path, struct stat* out, int flags) {
  REAL(fstatat);
  if (below_root_at(dir, path)) wait_round_trip(STATS, 1);
  return real_fstatat(dir, path, out, flags);
}
int fstatat64(int dir, const char* path, struct stat64* out, int flags) {
  REAL(fstatat64);
  if (below_root_at(dir, path)) wait_round_trip(STATS, 1);
  return real_fstatat64(dir, path, out, flags);
}
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  REAL(statx);
  if (below_root_at(dir, path)) wait_round_trip(STATS, 1);
  return real_statx(dir, path, flags, mask, out);
}

/* Directories: the open costs a round trip, and so does every 128 entries read (a batch). */
static _Atomic unsigned char slow_dir[65536];
static _Atomic unsigned dir_entries[65536];

DIR* opendir(const char* path) {
  REAL(opendir);
  if (below_root(path)) wait_round_trip(DIR_OPENS, 1);
  DIR* dir = real_opendir(path);
  if (dir) {
    int fd = dirfd(dir);
    if (fd >= 0 && fd < 65536) {
      slow_dir[fd] = below_root(path);
      dir_entries[fd] = 0;
    }
  }
  return dir;
}

DIR* fdopendir(int fd) {
  REAL(fdopendir);
  if (fd >= 0 && fd < 65536 && slow_fd[fd]) {
    atomic_fetch_add(&counts[DIR_OPENS], 1);
    dir_entries[fd] = 0;
  }
  return real_fdopendir(fd);
}

static void entry_read(DIR* dir) {
  int fd = dirfd(dir);
  if (fd >= 0 && fd < 65536 && (slow_dir[fd] || slow_fd[fd]) && atomic_fetch_add(&dir_entries[fd], 1) % 128 == 0)
    wait_round_trip(DIR_READS, 1);
}
struct dirent* readdir(DIR* dir) {
  REAL(readdir);
  entry_read(dir);
  return real_readdir(dir);
}
struct dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  entry_read(dir);
  return real_readdir64(dir);
}

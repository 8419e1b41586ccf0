/*
 * Maps the descriptor interface straight onto POSIX system calls and leaves errno exactly as the
 * failing call set it. Reads and writes loop here so that a signal or a short write never reaches
 * the caller, while the three status functions differ only in which stat call they make before
 * sharing one conversion. No state is kept between calls apart from the kernel's own file
 * position, which read_some, write_all_bytes, rewind_file and truncate_file move and read_at does
 * not.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelmar_sorter/support/file_io.hpp"

namespace kelmar_sorter {

int open_file(const fs::path& path, OpenFor mode) {
  switch (mode) {
    case OpenFor::read:
    // Flushing needs no write access here: fsync accepts a read-only descriptor, so a file without
    // write permission can still be flushed.
    case OpenFor::flush:
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    case OpenFor::write_new:
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    case OpenFor::read_write_new:
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    case OpenFor::write_replace:
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  // Reached only by a value outside the enumeration; every named mode has returned above.
  errno = EINVAL;
  return -1;
}

void close_file(int fd) {
  ::close(fd);
}

long long read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long long read_at(int fd, void* buffer, std::size_t size, unsigned long long offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool write_all_bytes(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered: if 60 of 100 go out, the next call starts at data
    // + 60 with 40 left.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool rewind_file(int fd) {
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

namespace {

FileStatus status_of(const struct stat& info) {
  FileStatus status;
  status.regular = S_ISREG(info.st_mode);
  status.directory = S_ISDIR(info.st_mode);
  status.size = static_cast<long long>(info.st_size);
  status.mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  status.device = static_cast<unsigned long long>(info.st_dev);
  status.file_index = static_cast<unsigned long long>(info.st_ino);
  return status;
}

}  // namespace

bool truncate_file(int fd) {
  // ftruncate does not move the position, so without the rewind the next write would land at the
  // old offset and leave a gap of zeros before it.
  return rewind_file(fd) && ::ftruncate(fd, 0) == 0;
}

std::optional<FileStatus> file_status(const fs::path& path, int* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return status_of(info);
}

std::optional<FileStatus> plain_file_status(const fs::path& path) {
  struct stat info {};
  // lstat describes the link itself, so a link can be recognised and turned away instead of being
  // answered with its target's status.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  return status_of(info);
}

std::optional<FileStatus> descriptor_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return status_of(info);
}

bool flush_descriptor(int fd) {
  return ::fsync(fd) == 0;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace kelmar_sorter

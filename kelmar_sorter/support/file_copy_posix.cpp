#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  const int err = errno;
  throw_for_errno(err, what + ": " + path_text(path) + ": " + std::strerror(err));
}

void copy_into(const std::filesystem::path& source, const std::filesystem::path& target, int out, CopyFlush flush) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail("无法读取文件", source);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) fail("无法读取文件", source);
  // Uninitialised: zeroing a megabyte per small photo would cost more than copying it.
  constexpr std::size_t kChunk = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("无法读取文件", source);
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("写入文件失败", target);
      }
      done += w;
    }
  }
  if (::fchmod(out, info.st_mode & 07777) != 0) fail("无法设置文件权限", target);
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(out, times) != 0) fail("无法设置文件时间", target);
  if (flush == CopyFlush::each_file) {
    if (::fsync(out) != 0) fail("写入文件失败", target);
  } else if (info.st_size >= static_cast<off_t>(kChunk)) {
    // Started now, a large copy's writeback overlaps the copies still to come; the later flush then
    // mostly finds the data on its way. Only a hint: the flush does not depend on it. For a small
    // file the submission itself costs more than the overlap saves.
    (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

}  // namespace

void copy_file_with_times(const std::filesystem::path& source, const std::filesystem::path& target, CopyFlush flush,
                          const std::function<void(int fd)>& check) {
  Fd out{::open(target.c_str(), (check ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) fail("无法写入文件", target);
  try {
    copy_into(source, target, out.fd, flush);
    if (check) check(out.fd);
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
}

void sync_file_systems_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<dev_t> done;
  for (const auto& path : paths) {
    // Many folders share a file system: only the first of each is opened and flushed.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) fail("无法写入文件", path);
    if (std::find(done.begin(), done.end(), info.st_dev) != done.end()) continue;
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail("无法写入文件", path);
    if (::syncfs(file.fd) != 0) fail("写入文件失败", path);
    done.push_back(info.st_dev);
  }
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail("无法移动文件", to);
  // File systems without the no-replace rename: a hard link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("无法移动文件", to);
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace kelmar_sorter

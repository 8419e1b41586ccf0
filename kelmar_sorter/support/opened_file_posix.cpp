/*
 * Opens a path once and answers everything else from that descriptor: type, size, time, real path
 * and bytes. `open_regular` fills the object, moves hand the descriptor on and the destructor
 * closes it; a `handle_` of -1 means that nothing is owned. `read_all` reads on from the
 * descriptor's position, so a second call does not start again at the beginning.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/opened_file.hpp"

namespace kelmar_sorter {

std::optional<OpenedFile> OpenedFile::open_regular(const std::filesystem::path& path) {
  // Not blocking: opening a pipe for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  OpenedFile file;
  // From here the object owns the descriptor, so the early return below closes it.
  file.handle_ = fd;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  file.size_ = static_cast<long long>(status.st_size);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  file.mtime_ns_ = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
  std::error_code ec;
  const std::filesystem::path link = "/proc/self/fd/" + std::to_string(fd);
  file.real_path_ = std::filesystem::read_symlink(link, ec);
  if (ec) file.real_path_.clear();
  return file;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(other.handle_), real_path_(std::move(other.real_path_)), size_(other.size_), mtime_ns_(other.mtime_ns_) {
  other.handle_ = -1;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    real_path_ = std::move(other.real_path_);
    size_ = other.size_;
    mtime_ns_ = other.mtime_ns_;
    other.handle_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::string OpenedFile::read_all(std::size_t max_bytes) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::max(0LL, size_)) <= max_bytes ? static_cast<std::size_t>(size_) : 0);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError("读取文件失败");
    if (n == 0) return bytes;
    // `bytes` never grows past `max_bytes`, so the subtraction cannot wrap: with a limit of 10 and
    // 8 bytes held, 2 more pass and 3 fail.
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) throw IoError("文件超过大小上限");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kelmar_sorter

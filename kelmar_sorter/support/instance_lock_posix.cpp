#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/instance_lock.hpp"

namespace kelmar_sorter {

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& folder, std::string_view role) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / INSTANCE_LOCK_FILE;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw IoError("无法打开工作文件夹的锁文件 " + path_text(file) + "：" + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // Only a lock held elsewhere means another program; a folder that cannot be locked at all
    // says so instead of naming a program that is not there.
    if (error == EWOULDBLOCK) return std::nullopt;
    throw IoError("无法锁定工作文件夹 " + path_text(folder) + "：" + std::strerror(error));
  }
  // Without the id the lock still holds; a second start can then only refuse, not hand over.
  const std::string pid = std::to_string(::getpid()) + " " + std::string(role) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace kelmar_sorter

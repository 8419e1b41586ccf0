#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/files_host.hpp"

namespace kelmar_sorter {

std::string path_text(const fs::path& path) {
  return path.string();
}

fs::path path_from_text(std::string_view text) {
  return fs::path(std::string(text));
}

void copy_file_times(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(source) + ": " + errno_text(err));
  }
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    const int err = errno;
    throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + errno_text(err));
  }
}

bool read_only_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !(info.st_mode & S_IWUSR);
}

bool may_write(const fs::path& path) {
  std::error_code ec;
  const int wanted = fs::is_directory(path, ec) ? W_OK | X_OK : W_OK;
  return ::access(path.c_str(), wanted) == 0;
}

// A file shared through its group (a workbook others edit too) stays so after it is replaced.
void keep_file_attributes(const fs::path& target, const fs::path& temp) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return;  // a new file: the usual mode
  // Owner first: a change of owner may clear mode bits. Only a privileged process may give the
  // file away; any process may set a group it belongs to.
  if (::chown(temp.c_str(), info.st_uid, info.st_gid) != 0)
    (void)::chown(temp.c_str(), static_cast<uid_t>(-1), info.st_gid);
  if (::chmod(temp.c_str(), info.st_mode & 07777) != 0) {
    const int err = errno;
    throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + errno_text(err));
  }
}

int replace_by_rename(const fs::path& temp, const fs::path& target) {
  return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

std::optional<long long> plain_file_mtime_ns(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path();
}

}  // namespace kelmar_sorter

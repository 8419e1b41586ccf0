#include "kelmar_sorter/support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_bytes.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw_for_errno(err, "写入文件失败: " + path_text(path) + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string path_text(const fs::path& path) {
  return path.string();
}

fs::path path_from_text(std::string_view text) {
  return fs::path(std::string(text));
}

std::string pure_path_text(const std::string& text) {
  if (text.empty()) return ".";
  const bool absolute = text.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  out += join(parts, "/");
  return out.empty() ? "." : out;
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path_text(path);
  if (text.empty() || text[0] != '~') return path;
  if (text.size() > 1 && text[1] != '/') return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  return fs::path(home) / (text.size() > 2 ? text.substr(2) : std::string());
}

fs::path resolve_path(const fs::path& path) {
  // The working folder only where it matters: asking costs a system call, and copies resolve
  // several absolute paths per file.
  return resolve_path_against(path, path.is_absolute() ? fs::path() : fs::current_path());
}

fs::path resolve_path_against(const fs::path& path, const fs::path& base) {
  fs::path absolute = path.is_absolute() ? path : base / path;
  fs::path normal = absolute.lexically_normal();
  std::string text = path_text(normal);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::string read_file_bytes(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

FileBytes read_whole_file(const fs::path& path) {
  const auto fail = [&path](int err) {
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  };
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) fail(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) fail(errno);
  if (S_ISDIR(info.st_mode)) fail(EISDIR);
  // One byte more than the size, so that the end of an unchanged file is seen without growing.
  std::size_t capacity = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t have = 0;
  for (;;) {
    if (have == capacity) {  // the file grew meanwhile
      const std::size_t larger = capacity * 2 + 65536;
      auto grown = std::make_unique_for_overwrite<char[]>(larger);
      std::memcpy(grown.get(), buffer.get(), have);
      buffer = std::move(grown);
      capacity = larger;
    }
    const ssize_t n = ::read(file.fd, buffer.get() + have, capacity - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return FileBytes(std::move(buffer), have);
}

fs::path temporary_sibling(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + path_text(target.filename()) + "." + random_hex(16) + std::string(suffix));
}

std::optional<FileStatus> file_status(const fs::path& path, int* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  FileStatus status;
  status.regular = S_ISREG(info.st_mode);
  status.directory = S_ISDIR(info.st_mode);
  status.size = static_cast<long long>(info.st_size);
  status.mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return status;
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

void sync_file(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法写入文件: " + path_text(path) + ": " + errno_text(err));
  }
  if (::fsync(file.fd) != 0) {
    const int err = errno;
    throw_for_errno(err, "写入文件失败: " + path_text(path) + ": " + errno_text(err));
  }
}

void write_file_bytes(const fs::path& path, std::string_view bytes) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法写入文件: " + path_text(path) + ": " + errno_text(err));
  }
  write_all(file.fd, bytes, path);
}

namespace {

// A file shared through its group (a workbook others edit too) stays so after it is replaced.
void keep_mode_and_owner(const fs::path& target, const fs::path& temp) {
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

const Regex& temporary_name_pattern() {
  static const Regex pattern(R"(\..+\.[0-9a-f]{32}\.tmp(\.[A-Za-z0-9]+)?)");
  return pattern;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& folder, std::chrono::seconds older_than) {
  const long long limit_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>((clock_now() - older_than).time_since_epoch()).count();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!temporary_name_pattern().fullmatch(path_text(it->path().filename()))) continue;
    struct stat info {};
    // Links are never followed nor removed: only plain files of our own naming.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const long long mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    if (mtime_ns >= limit_ns) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void replace_file_atomically(const fs::path& target, const std::function<void(const fs::path&)>& write,
                             const ReplaceOptions& options) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(target.parent_path()) + ": " + ec.message());
  }
  const fs::path temp = temporary_sibling(target, options.temp_suffix);
  try {
    write(temp);
    keep_mode_and_owner(target, temp);
    sync_file(temp);
    if (options.check_before_rename) options.check_before_rename(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (options.rename_failed) options.rename_failed(err);
      throw_for_errno(err, "无法替换文件: " + path_text(target) + ": " + errno_text(err));
    }
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw_for_errno(error.code().value(), "无法写入文件: " + path_text(target) + ": " + error.code().message());
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

void atomic_write_file(const fs::path& target, std::string_view bytes) {
  replace_file_atomically(target, [&](const fs::path& temp) {
    Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (file.fd < 0) {
      const int err = errno;
      throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + errno_text(err));
    }
    write_all(file.fd, bytes, target);
  });
}

}  // namespace kelmar_sorter

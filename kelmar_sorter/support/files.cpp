/*
 * Turns path text into resolved paths, reads and writes whole files through descriptors, and
 * replaces a file by renaming a finished temporary sibling over it. Path resolution is lexical
 * except in resolve_links, which also asks the disk. In a replacement the caller's callback fills
 * the temporary, which is then flushed, optionally checked and renamed, so the target keeps its
 * old content until the new one is complete. Temporaries left by interrupted replacements are
 * recognised by name alone, so temporary_sibling and temporary_name_pattern must change together.
 */
#include "kelmar_sorter/support/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kelmar_sorter/support/clock.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_bytes.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files_host.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/regex.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

// `path` serves only the message, so a caller writing a temporary can name the real target. errno
// is copied first because building the message may overwrite it.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (!write_all_bytes(fd, bytes.data(), bytes.size())) {
    const int err = errno;
    throw_for_errno(err, "写入文件失败: " + path_text(path) + ": " + errno_text(err));
  }
}

}  // namespace

// Splits at "/" and drops empty and "." parts but keeps "..": "/a//b/./c/" gives "/a/b/c",
// "a/../b" stays as it is, and text with nothing left gives "." or, when absolute, "/".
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

// Expands only "~" itself and "~/…"; "~name" comes back unchanged, as does everything when no home
// folder is known.
fs::path expand_user(const fs::path& path) {
  const std::string text = path_text(path);
  if (text.empty() || text[0] != '~') return path;
  if (text.size() > 1 && text[1] != '/') return path;
  const fs::path home = home_folder();
  if (home.empty()) return path;
  return home / path_from_text(text.size() > 2 ? text.substr(2) : std::string());
}

namespace {

// A share's path ("\\server\share\…", either slash) where the host has shares. The standard
// library does not take it for absolute there, so it would be put below the working folder's
// drive and its two leading separators merged into one.
bool share_path(const fs::path& path) {
  if constexpr (fs::path::preferred_separator != '\\') {
    return false;
  } else {
    const auto& text = path.native();
    const auto separator = [](auto c) { return c == '\\' || c == '/'; };
    // The third character must not be a separator: "\\server" and "//server" count as shares,
    // "\\\x" does not.
    return text.size() > 2 && separator(text[0]) && separator(text[1]) && !separator(text[2]);
  }
}

// The share's path with "." and ".." taken out below "\\server", which they never leave.
fs::path resolve_share_path(const fs::path& path) {
  // Without its two leading separators the server is an ordinary first part, so normalising
  // "server\share\..\x" gives "server\x". The separators are put back at the end.
  fs::path below = fs::path(path.native().substr(2)).make_preferred().lexically_normal();
  if (!below.has_filename() && below.has_relative_path()) below = below.parent_path();
  // A leading ".." means the path climbed above the server, as "\\server\..\..\x" does; it is
  // returned untouched.
  if (below.empty() || *below.begin() == "..") return path;
  return fs::path(fs::path::string_type(2, fs::path::preferred_separator) + below.native());
}

}  // namespace

fs::path resolve_path(const fs::path& path) {
  // The working folder only where it matters: asking costs a system call, and copies resolve
  // several absolute paths per file.
  if (share_path(path)) return resolve_share_path(path);
  // The empty base is never joined, because resolve_path_against uses its base for relative paths
  // only.
  return resolve_path_against(path, path.is_absolute() ? fs::path() : fs::current_path());
}

fs::path resolve_path_against(const fs::path& path, const fs::path& base) {
  if (share_path(path)) return resolve_share_path(path);
  fs::path absolute = path.is_absolute() ? path : base / path;
  fs::path normal = absolute.lexically_normal();
  // "a/b/" keeps an empty last part; a root ("/", "C:\\") keeps its separator.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The lexical pass runs first, so "link/../x" becomes "x" beside the link before any link is
// followed. Parts that do not exist yet are allowed; if the disk cannot be asked, the lexical
// result stands.
fs::path resolve_links(const fs::path& path) {
  const fs::path absolute = resolve_path(expand_user(path));
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : canonical;
}

// True only when something was created; a folder that already exists gives false, not an error.
bool create_folders(const fs::path& folder) {
  std::error_code ec;
  const bool created = fs::create_directories(folder, ec);
  if (ec) throw_for_errno(ec.value(), "无法创建文件夹: " + path_text(folder) + ": " + ec.message());
  return created;
}

std::string read_file_bytes(const fs::path& path) {
  OpenFile file{open_file(path, OpenFor::read)};
  if (file.fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const long long n = read_some(file.fd, buf, sizeof buf);
    if (n < 0) {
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
  OpenFile file{open_file(path, OpenFor::read)};
  if (file.fd < 0) fail(errno);
  const auto info = descriptor_status(file.fd);
  if (!info) fail(errno);
  // Opening a folder for reading can succeed on POSIX, so it is refused here before any read.
  if (info->directory) fail(EISDIR);
  // One byte more than the size, so that the end of an unchanged file is seen without growing.
  std::size_t capacity = static_cast<std::size_t>(std::max<long long>(info->size, 0)) + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t have = 0;
  // A 100-byte file gets 101 bytes of room: the first read can take 100, the next asks for the one
  // left and gets 0, which ends the loop. Only a file that outgrew its size reaches the larger
  // buffer.
  for (;;) {
    if (have == capacity) {  // the file grew meanwhile
      const std::size_t larger = capacity * 2 + 65536;
      auto grown = std::make_unique_for_overwrite<char[]>(larger);
      std::memcpy(grown.get(), buffer.get(), have);
      buffer = std::move(grown);
      capacity = larger;
    }
    const long long n = read_some(file.fd, buffer.get() + have, capacity - have);
    if (n < 0) fail(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return FileBytes(std::move(buffer), have);
}

// In the target's own folder, so that the rename stays within one file system.
fs::path temporary_sibling(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + path_text(target.filename()) + "." + random_hex(16) + std::string(suffix));
}

void sync_file(const fs::path& path) {
  OpenFile file{open_file(path, OpenFor::flush)};
  if (file.fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法写入文件: " + path_text(path) + ": " + errno_text(err));
  }
  if (!flush_descriptor(file.fd)) {
    const int err = errno;
    throw_for_errno(err, "写入文件失败: " + path_text(path) + ": " + errno_text(err));
  }
}

// Truncates the file in place, creates no folders and flushes nothing, unlike atomic_write_file.
void write_file_bytes(const fs::path& path, std::string_view bytes) {
  OpenFile file{open_file(path, OpenFor::write_replace)};
  if (file.fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法写入文件: " + path_text(path) + ": " + errno_text(err));
  }
  write_all(file.fd, bytes, path);
}

namespace {

// Matches a dot, the target's name, 32 lower-case hex digits and ".tmp", with at most one
// extension after it.
const Regex& temporary_name_pattern() {
  static const Regex pattern(R"(\..+\.[0-9a-f]{32}\.tmp(\.[A-Za-z0-9]+)?)");
  return pattern;
}

}  // namespace

// The age limit protects temporaries still being written: with one hour at 12:00, a file last
// changed at 11:00 stays and an older one goes. A folder that cannot be listed gives 0, and files
// that cannot be removed are not counted.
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
    // Links are never followed nor removed: only plain files of our own naming.
    const auto mtime_ns = plain_file_mtime_ns(it->path());
    if (!mtime_ns || *mtime_ns >= limit_ns) continue;
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

void replace_file_atomically(const fs::path& target, const std::function<void(const fs::path&)>& write,
                             const ReplaceOptions& options) {
  // A bare file name has no parent, and there is then no folder to create.
  if (target.has_parent_path()) create_folders(target.parent_path());
  const fs::path temp = temporary_sibling(target, options.temp_suffix);
  // Whatever throws from here on, callbacks included, the temporary is removed before the error
  // leaves.
  try {
    write(temp);
    keep_file_attributes(target, temp);
    // Flushed before the rename; otherwise a power cut could leave the target's name on data that
    // never reached the disk.
    sync_file(temp);
    // May throw to abandon the replacement while the target is still untouched.
    if (options.check_before_rename) options.check_before_rename(temp);
    if (const int err = replace_by_rename(temp, target); err != 0) {
      // Runs first so that it can throw a more specific error; if it returns, the general one
      // follows.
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
    // The descriptor closes when this callback returns, before sync_file reopens the temporary and
    // it is renamed. A name already taken fails here instead of being overwritten.
    OpenFile file{open_file(temp, OpenFor::write_new)};
    if (file.fd < 0) {
      const int err = errno;
      throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + errno_text(err));
    }
    write_all(file.fd, bytes, target);
  });
}

}  // namespace kelmar_sorter

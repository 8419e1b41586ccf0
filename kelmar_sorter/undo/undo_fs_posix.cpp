// POSIX implementation of undo's host path rules and confined file-system steps (openat /
// fstatat / unlinkat). A Windows host would use the Windows path rules of undo_paths.hpp here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hash_cache.hpp"
#include "kelmar_sorter/undo/undo_fs.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

namespace kelmar_sorter {
namespace {

// Folds both time fields into one integer so that undo_file_facts and undo_delete_file compare
// like with like: 2 s and 5 ns give 2000000005.
long long mtime_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The stat passed in was taken without following links, so a symbolic link ends up as `other`,
// like a FIFO or a device.
NodeKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return NodeKind::directory;
  if (S_ISREG(st.st_mode)) return NodeKind::file;
  return NodeKind::other;
}

}  // namespace

// POSIX path rules: exact text, "/" separators, component by component.
std::string host_path_key(const fs::path& path) {
  return path_text(path);
}

// Strictly below: the root itself gives false. For root /out, /out/a has "a" left over and gives
// true, while /outer fails on its second component, which a plain text prefix test would accept.
// ".." is not resolved here.
bool host_path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  // Something non-empty must remain: /out/ against root /out leaves just an empty component and
  // counts as the root itself.
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

// Closes the descriptor held so far, then sets the source to -1 so that its destructor does not
// close the same number again.
UndoDir& UndoDir::operator=(UndoDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UndoDir::~UndoDir() {
  if (fd_ >= 0) ::close(fd_);
}

// Each part is opened relative to the descriptor of the folder before it, so a rename higher up
// cannot redirect the walk. Failures are told through walk.kind; walk.dir is set just on success.
UndoWalk undo_open_below(const fs::path& root, const std::vector<std::string>& parts) {
  UndoWalk walk;
  // Without O_NOFOLLOW: a root that is itself a link is followed, unlike the parts below it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    if (err == ENOENT)
      walk.kind = NodeKind::missing;
    else if (err == ENOTDIR)
      walk.kind = NodeKind::other;
    else {
      walk.kind = NodeKind::error;
      walk.error = path_text(root) + ": " + std::strerror(err);
    }
    return walk;
  }
  // Owns the descriptor from here on, so the early returns below close it.
  UndoDir current(fd);
  for (const auto& part : parts) {
    struct stat st {};
    if (::fstatat(current.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      walk.kind = err == ENOENT ? NodeKind::missing : NodeKind::error;
      walk.error = part + ": " + std::strerror(err);
      return walk;
    }
    if (!S_ISDIR(st.st_mode)) {
      walk.kind = NodeKind::other;
      return walk;
    }
    const int next = ::openat(current.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // The entry may have changed since fstatat. O_NOFOLLOW and O_DIRECTORY then refuse a link or
      // file in its place, which is reported as `other`, like one found by the stat.
      const int err = errno;
      if (err == ENOENT)
        walk.kind = NodeKind::missing;
      else if (err == ELOOP || err == ENOTDIR)
        walk.kind = NodeKind::other;
      else {
        walk.kind = NodeKind::error;
        walk.error = part + ": " + std::strerror(err);
      }
      return walk;
    }
    // `next` is already open when this closes its parent, so one folder stays held between steps.
    current = UndoDir(next);
  }
  walk.kind = NodeKind::directory;
  walk.dir = std::move(current);
  return walk;
}

// `error` is written just for NodeKind::error; a missing node leaves it as it was.
NodeKind undo_node_kind(const UndoDir& dir, const std::string& name, std::string& error) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return NodeKind::missing;
    error = name + ": " + std::strerror(err);
    return NodeKind::error;
  }
  return kind_of(st);
}

// Type, size, times and hash all come from one descriptor, so they describe one file even if the
// name is given to another meanwhile.
UndoFileFacts undo_file_facts(const UndoDir& dir, const std::string& name, const fs::path& path) {
  // O_NONBLOCK: a FIFO swapped in after a check must not hang the open.
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw InvalidValueError("目标不是文件");
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + std::strerror(err));
  }
  // A FIFO or folder can be opened with these flags, so the type is checked before anything is
  // read.
  if (!S_ISREG(st.st_mode)) throw InvalidValueError("目标不是文件");
  UndoFileFacts facts;
  facts.size = static_cast<long long>(st.st_size);
  facts.device = st.st_dev;
  facts.inode = st.st_ino;
  facts.mtime_ns = mtime_of(st);
  facts.sha256 = _hash_open_file(path, fd);
  return facts;
}

// Device and inode tell whether the name still means the same file, size and mtime whether it was
// written since. A mismatch returns "changed" and deletes nothing; success returns "".
std::string undo_delete_file(const UndoDir& dir, const std::string& name, const UndoFileFacts& facts) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != facts.device || st.st_ino != facts.inode ||
      static_cast<long long>(st.st_size) != facts.size || mtime_of(st) != facts.mtime_ns) {
    return "changed";
  }
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return std::strerror(errno);
  return "";
}

std::vector<std::string> undo_list_names(const UndoDir& dir) {
  // closedir closes the descriptor given to fdopendir, so a copy is handed over and `dir` stays
  // usable. The copy shares its read position with the original, hence the rewind: without it a
  // second listing could start at the end.
  const int copy = ::dup(dir.fd());
  if (copy < 0) throw IoError(std::strerror(errno));
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    const int err = errno;
    ::close(copy);
    throw IoError(std::strerror(err));
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; just errno tells them apart, so it is
    // cleared before each call and saved before closedir.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      const int err = errno;
      ::closedir(stream);
      if (err != 0) throw IoError(std::strerror(err));
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// AT_REMOVEDIR makes this an rmdir: a folder that still has entries, or a node that is no folder,
// is refused and the error text returned.
std::string undo_remove_folder(const UndoDir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0) return std::strerror(errno);
  return "";
}

}  // namespace kelmar_sorter

// Windows implementation of undo's host path rules and confined file-system steps. Windows has no
// openat: every folder from the root down is held open without delete sharing, so that none of
// them can be renamed away or replaced by a junction while undo works below it, and each step
// opens its full path with FILE_FLAG_OPEN_REPARSE_POINT, so a junction or symbolic link is seen,
// never followed. An UndoDir's number names its chain of held folders.
#include <fcntl.h>
#include <io.h>

#include <map>
#include <memory>
#include <mutex>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hash_cache.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/windows_paths.hpp"
#include "kelmar_sorter/undo/undo_fs.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

namespace kelmar_sorter {
namespace {

// Owns the handles of one walk and closes them when destroyed, whether the walk was given up
// halfway or its UndoDir was released. Later steps build their full paths from `path`.
struct HeldFolders {
  fs::path path;                // the last folder
  std::vector<HANDLE> handles;  // the root and every folder below it, in order
  ~HeldFolders() {
    for (const HANDLE handle : handles) CloseHandle(handle);
  }
};

// An UndoDir carries just an int, so the chains live in this table under that number. g_lock
// guards both the table and the counter. Numbers count up from 1 instead of reusing released ones,
// and a negative number means that nothing is held.
std::mutex g_lock;
std::map<int, std::unique_ptr<HeldFolders>> g_held;
int g_next = 1;

// The reference outlives the lock: the map stores pointers, so adding or erasing other entries
// does not move this chain. It ends when `dir` is released, so `dir` must stay alive while the
// result is used. A moved-from UndoDir (-1) is not found and throws.
const HeldFolders& held(const UndoDir& dir) {
  std::lock_guard lock(g_lock);
  const auto found = g_held.find(dir.fd());
  if (found == g_held.end()) throw IoError("folder is not open");
  return *found->second;
}

// Erasing the entry destroys its HeldFolders, which closes the handles of the whole chain.
void release(int number) {
  std::lock_guard lock(g_lock);
  g_held.erase(number);
}

// Takes over the chain and returns the number that the UndoDir will store as its fd.
int keep(std::unique_ptr<HeldFolders> folders) {
  std::lock_guard lock(g_lock);
  const int number = g_next++;
  g_held.emplace(number, std::move(folders));
  return number;
}

std::string error_text(DWORD error) {
  return errno_text(errno_of_win32(error));
}

// The node itself, links not followed; INVALID_HANDLE_VALUE with the last error set.
HANDLE open_node(const fs::path& path, DWORD access, DWORD share) {
  // CreateFileW opens a folder just with FILE_FLAG_BACKUP_SEMANTICS; without it the walk and the
  // folder removal would fail.
  return CreateFileW(long_path(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The reparse test must come first: a junction also has the directory attribute and would
// otherwise pass as a plain folder to walk into.
NodeKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return NodeKind::other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return NodeKind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return NodeKind::other;
  return NodeKind::file;
}

// Deletes what `handle` (opened with DELETE access) names; "" or the error text. A folder that is
// not empty is refused.
std::string delete_by_handle(HANDLE handle) {
  // This marks the node for deletion; it disappears once its handles are closed, so callers must
  // still close theirs.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) return "";
  return error_text(GetLastError());
}

// Windows reports an absent last component and an absent folder on the way to it with different
// codes; both mean missing here.
bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// Windows path rules: case-insensitive, either slash, component by component.
std::string host_path_key(const fs::path& path) {
  return _windows_path_key(path_text(path));
}

bool host_path_within(const fs::path& path, const fs::path& root) {
  return windows_path_within(path_text(path), path_text(root));
}

// Releases the chain held so far before taking the other number, then sets the source to -1 so
// that one chain is not released twice.
UndoDir& UndoDir::operator=(UndoDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) release(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UndoDir::~UndoDir() {
  if (fd_ >= 0) release(fd_);
}

UndoWalk undo_open_below(const fs::path& root, const std::vector<std::string>& parts) {
  UndoWalk walk;
  // Until keep() takes it over, this pointer owns the chain, so each early return closes the
  // handles opened so far.
  auto folders = std::make_unique<HeldFolders>();
  folders->path = root;
  // The root may itself be a link (the operator's choice): it is followed.
  const HANDLE root_handle =
      CreateFileW(long_path(root).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root_handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    walk.kind = missing(error) ? NodeKind::missing : NodeKind::error;
    walk.error = path_text(root) + ": " + error_text(error);
    return walk;
  }
  folders->handles.push_back(root_handle);
  BY_HANDLE_FILE_INFORMATION info{};
  // A root that is a file, or whose attributes cannot be read, counts as `other`.
  if (!GetFileInformationByHandle(root_handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    walk.kind = NodeKind::other;
    return walk;
  }
  for (const auto& part : parts) {
    const fs::path next = folders->path / path_from_text(part);
    const HANDLE handle = open_node(next, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      walk.kind = missing(error) ? NodeKind::missing : NodeKind::error;
      walk.error = part + ": " + error_text(error);
      return walk;
    }
    // Stored before the check, so that the handle is closed with the chain when the node is
    // rejected.
    folders->handles.push_back(handle);
    // kind_of gives `other` for a reparse point, so the walk stops at a junction instead of
    // entering it.
    if (!GetFileInformationByHandle(handle, &info) || kind_of(info.dwFileAttributes) != NodeKind::directory) {
      walk.kind = NodeKind::other;
      return walk;
    }
    // Moves on just after the part has proved to be a folder, so `path` matches the last handle in
    // the chain.
    folders->path = next;
  }
  walk.kind = NodeKind::directory;
  // Only a complete walk is registered; after that the returned UndoDir decides how long the chain
  // lives.
  walk.dir = UndoDir(keep(std::move(folders)));
  return walk;
}

// The attributes are those of the entry itself, so a link gives `other` whatever it points to.
// `error` stays untouched when the node is missing.
NodeKind undo_node_kind(const UndoDir& dir, const std::string& name, std::string& error) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(long_path(held(dir).path / path_from_text(name)).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (missing(code)) return NodeKind::missing;
    error = name + ": " + error_text(code);
    return NodeKind::error;
  }
  return kind_of(data.dwFileAttributes);
}

// Facts and hash come from one open handle, so they belong to the same file. Sharing everything
// lets the open succeed beside other programs that read, write or delete the file, as long as they
// share reading.
UndoFileFacts undo_file_facts(const UndoDir& dir, const std::string& name, const fs::path& path) {
  const HANDLE handle = open_node(held(dir).path / path_from_text(name), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (handle == INVALID_HANDLE_VALUE) {
    const int err = set_errno_from_last_error();
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  }
  // On success the descriptor owns the handle, so CloseHandle must not be called on it as well; on
  // failure the handle is still ours and is closed here. The raw handle stays usable below while
  // the descriptor is open.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    throw IoError("无法读取文件: " + path_text(path));
  }
  const OpenFile file{fd};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    const int err = set_errno_from_last_error();
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  }
  // open_node opened a link as itself, so it is turned away here, as a folder is, before any
  // hashing.
  if (kind_of(info.dwFileAttributes) != NodeKind::file) throw InvalidValueError("目标不是文件");
  UndoFileFacts facts;
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301. Widening must come
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  facts.size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // Volume serial number and file index stand in for the device and inode of POSIX;
  // undo_delete_file compares the same pair.
  facts.device = info.dwVolumeSerialNumber;
  facts.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.mtime_ns = unix_ns_of(info.ftLastWriteTime);
  facts.sha256 = _hash_open_file(path, fd);
  return facts;
}

// Returns "" when the deletion was accepted, "changed" when the node no longer matches `facts`, or
// else the system's error text.
std::string undo_delete_file(const UndoDir& dir, const std::string& name, const UndoFileFacts& facts) {
  // Opened for deletion, link not followed: what is checked is what is deleted.
  const HANDLE handle = open_node(held(dir).path / path_from_text(name), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (handle == INVALID_HANDLE_VALUE) return error_text(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  std::string outcome;
  if (!GetFileInformationByHandle(handle, &info)) {
    // Read before CloseHandle below, which may replace the last error.
    outcome = error_text(GetLastError());
  } else {
    const long long size =
        static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (kind_of(info.dwFileAttributes) != NodeKind::file || info.dwVolumeSerialNumber != facts.device ||
        index != facts.inode || size != facts.size || unix_ns_of(info.ftLastWriteTime) != facts.mtime_ns) {
      outcome = "changed";
    } else {
      outcome = delete_by_handle(handle);
    }
  }
  // Reached on each outcome once the open succeeded; closing also lets an accepted deletion take
  // effect.
  CloseHandle(handle);
  return outcome;
}

std::vector<std::string> undo_list_names(const UndoDir& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW((long_path(held(dir).path) + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    // No entry matched the pattern, which is an empty listing and not a failure.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    throw IoError(error_text(GetLastError()));
  }
  // FindFirstFileW has already filled `entry`, so the body runs before the first FindNextFileW.
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf8_text(name));
  } while (FindNextFileW(search, &entry));
  // FindNextFileW returns false both at the end and on failure. The code tells them apart and must
  // be read before FindClose can change it; a partial list is never returned.
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) throw IoError(error_text(error));
  return names;
}

// Takes no facts to compare: the node just has to be a plain folder. A file or a junction gives
// "not a folder" and stays.
std::string undo_remove_folder(const UndoDir& dir, const std::string& name) {
  const HANDLE handle = open_node(held(dir).path / path_from_text(name), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (handle == INVALID_HANDLE_VALUE) return error_text(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  std::string outcome;
  if (!GetFileInformationByHandle(handle, &info) || kind_of(info.dwFileAttributes) != NodeKind::directory) {
    outcome = "not a folder";
  } else {
    outcome = delete_by_handle(handle);
  }
  CloseHandle(handle);
  return outcome;
}

}  // namespace kelmar_sorter

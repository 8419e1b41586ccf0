// Descriptors of the C runtime over handles opened with CreateFileW: the long-path form, shared
// for reading, writing and deleting (an open file never blocks a rename, as on POSIX), not
// inherited by child processes.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/host_win32.hpp"

namespace kelmar_sorter {
namespace {

// Size and file index arrive as two 32-bit halves. The high half is widened before the shift,
// since shifting a 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301.
FileStatus status_of(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStatus status;
  status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.regular = !status.directory && !(info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  status.size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  status.mtime_ns = unix_ns_of(info.ftLastWriteTime);
  status.device = info.dwVolumeSerialNumber;
  status.file_index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return status;
}

// The handle is only borrowed: the descriptor still owns it, so it must not be passed to
// CloseHandle.
HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

int open_file(const fs::path& path, OpenFor mode) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case OpenFor::read:
      flags |= _O_RDONLY;
      break;
    case OpenFor::write_new:
      access = GENERIC_WRITE;
      // CREATE_NEW makes the existence test and the creation one step, so two writers cannot both
      // get the same new name.
      disposition = CREATE_NEW;
      flags |= _O_WRONLY;
      break;
    case OpenFor::read_write_new:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_NEW;
      flags |= _O_RDWR;
      break;
    case OpenFor::flush:
      // The disposition stays OPEN_EXISTING, so flushing a missing file fails instead of creating
      // an empty one.
      access = GENERIC_WRITE;
      flags |= _O_WRONLY;
      break;
    case OpenFor::write_replace:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      flags |= _O_WRONLY;
      break;
  }
  // Folders open too (for their status), as on POSIX.
  const HANDLE handle =
      CreateFileW(long_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The C runtime has not been involved yet, so errno says nothing about this failure until the
  // Windows error is translated.
  if (handle == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return -1;
  }
  // On success the descriptor takes over the handle, and close_file releases both. On failure the
  // handle still belongs to this function and would leak if it were not closed here.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

void close_file(int fd) {
  _close(fd);
}

long long read_some(int fd, void* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile counts in 32 bits. Without the cap a request of 4 GiB would be cut to 0 bytes and its
  // empty result taken for the end of the file. A larger request just comes back short, so callers
  // loop until they get 0.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, want, &got, nullptr)) {
    // A pipe whose writer has closed reports an error rather than zero bytes; both codes mean the
    // end of the data here.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    set_errno_from_last_error();
    return -1;
  }
  return got;
}

long long read_at(int fd, void* buffer, std::size_t size, unsigned long long offset) {
  // The offset travels in two halves: 4294967306 becomes Offset 10 and OffsetHigh 1. On a
  // synchronous handle like these the read also moves the file position, so a read_some after it
  // does not continue from where the previous read_some stopped.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, want, &got, &at)) {
    // With an explicit offset, reading at or past the end fails with this code instead of
    // succeeding with zero bytes.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    set_errno_from_last_error();
    return -1;
  }
  return got;
}

bool write_all_bytes(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  while (size > 0) {
    DWORD done = 0;
    // Larger buffers go out in pieces: 2.5 GiB takes at least three calls of at most 1 GiB, and
    // the pointer and the remaining size advance by what was really written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle_of(fd), data, chunk, &done, nullptr)) {
      set_errno_from_last_error();
      return false;
    }
    data += done;
    size -= done;
  }
  return true;
}

bool rewind_file(int fd) {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(handle_of(fd), start, nullptr, FILE_BEGIN)) return true;
  set_errno_from_last_error();
  return false;
}

bool truncate_file(int fd) {
  // SetEndOfFile cuts at the current position, so the rewind must come first for the file to end
  // up empty.
  if (rewind_file(fd) && SetEndOfFile(handle_of(fd))) return true;
  set_errno_from_last_error();
  return false;
}

std::optional<FileStatus> descriptor_status(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_of(fd), &info)) {
    set_errno_from_last_error();
    return std::nullopt;
  }
  return status_of(info);
}

namespace {

// The status of a name that is no reparse point (link or junction), from its attributes alone.
std::optional<FileStatus> unlinked_status(const std::wstring& name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A failed query and a link both give nothing. file_status depends on that: either way it goes
  // on to open the name, which follows the link or yields the error to report.
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::nullopt;
  }
  // Fields not copied stay zero, so the volume and file index are 0 here, whereas
  // descriptor_status fills them in. Do not compare the identity of one kind of status with that
  // of the other.
  BY_HANDLE_FILE_INFORMATION info{};
  info.dwFileAttributes = data.dwFileAttributes;
  info.nFileSizeHigh = data.nFileSizeHigh;
  info.nFileSizeLow = data.nFileSizeLow;
  info.ftLastWriteTime = data.ftLastWriteTime;
  return status_of(info);
}

}  // namespace

std::optional<FileStatus> plain_file_status(const fs::path& path) {
  return unlinked_status(long_path(path));
}

std::optional<FileStatus> file_status(const fs::path& path, int* error) {
  // Asked of the name, not of an open file: a workbook that Excel holds without sharing still
  // answers. A link is followed by opening it for no access (which no sharing mode refuses).
  const std::wstring name = long_path(path);
  if (auto status = unlinked_status(name)) return status;
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT is what follows the link, and
  // FILE_FLAG_BACKUP_SEMANTICS is needed for a link to a folder to open at all.
  const HANDLE handle = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
  // Translated before CloseHandle, which could otherwise overwrite the last error.
  if (!known) set_errno_from_last_error();
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!known) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return status_of(info);
}

bool flush_descriptor(int fd) {
  if (FlushFileBuffers(handle_of(fd))) return true;
  set_errno_from_last_error();
  return false;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace kelmar_sorter

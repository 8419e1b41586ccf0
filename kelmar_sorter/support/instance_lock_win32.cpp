#include <string>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/instance_lock.hpp"

namespace kelmar_sorter {
namespace {

// A locked range cannot be read through other handles on Windows, so the lock is taken on one
// byte far past the holder's text: a second start can still read who holds the folder.
OVERLAPPED lock_range() {
  OVERLAPPED range{};
  range.OffsetHigh = 1;
  return range;
}

}  // namespace

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& folder, std::string_view role) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / INSTANCE_LOCK_FILE;
  const HANDLE handle = CreateFileW(long_path(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int err = set_errno_from_last_error();
    throw IoError("无法打开工作文件夹的锁文件 " + path_text(file) + "：" + errno_text(err));
  }
  OVERLAPPED range = lock_range();
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    // Only a lock held elsewhere means another program; a folder that cannot be locked at all
    // says so instead of naming a program that is not there.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    const int err = errno_of_win32(error);
    throw IoError("无法锁定工作文件夹 " + path_text(folder) + "：" + errno_text(err));
  }
  // Without the id the lock still holds; a second start can then only refuse, not hand over.
  const std::string pid = std::to_string(GetCurrentProcessId()) + " " + std::string(role) + "\n";
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle))
    WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  return InstanceLock(reinterpret_cast<std::intptr_t>(handle));
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace kelmar_sorter

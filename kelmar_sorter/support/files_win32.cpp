#include <cerrno>
#include <chrono>
#include <thread>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/files_host.hpp"
#include "kelmar_sorter/support/host_win32.hpp"

namespace kelmar_sorter {
namespace {

// An antivirus or indexer opens a new file for a moment; a rename that meets it is tried again
// for about two seconds before the sharing violation counts.
template <typename Call>
bool retry_while_shared(Call call) {
  for (int attempt = 0;; ++attempt) {
    if (call()) return true;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        attempt == 20) {
      SetLastError(error);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_text(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

void copy_file_times(const fs::path& source, const fs::path& target) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(long_path(source).c_str(), GetFileExInfoStandard, &data)) {
    const int err = set_errno_from_last_error();
    throw_for_errno(err, "无法读取文件: " + path_text(source) + ": " + errno_text(err));
  }
  const HANDLE handle = CreateFileW(long_path(target).c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool set = handle != INVALID_HANDLE_VALUE &&
                   SetFileTime(handle, &data.ftCreationTime, &data.ftLastAccessTime, &data.ftLastWriteTime);
  const int err = set ? 0 : set_errno_from_last_error();
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!set) throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + errno_text(err));
}

bool read_only_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Windows' access lists are judged by opening: a file for writing (shared, so no user of it is
// disturbed), a folder by making an entry that goes again when its handle closes.
bool may_write(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (read_only_file(path)) return false;
    const HANDLE file =
        CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  }
  const fs::path probe = temporary_sibling(path / ".kelmar-write-probe");
  const HANDLE file = CreateFileW(long_path(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// A hidden or archived workbook stays so after it is replaced (its read-only mark refused the
// replacement before this point).
void keep_file_attributes(const fs::path& target, const fs::path& temp) {
  const DWORD attributes = GetFileAttributesW(long_path(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;  // a new file
  const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (kept && !SetFileAttributesW(long_path(temp).c_str(), kept)) {
    const int err = set_errno_from_last_error();
    throw_for_errno(err, "无法写入文件: " + path_text(target) + ": " + errno_text(err));
  }
}

int replace_by_rename(const fs::path& temp, const fs::path& target) {
  const std::wstring from = long_path(temp);
  const std::wstring to = long_path(target);
  // Write-through: the rename is on the disk when this returns, like the flushed content.
  if (retry_while_shared([&] {
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      }))
    return 0;
  return set_errno_from_last_error();
}

std::optional<long long> plain_file_mtime_ns(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  return unix_ns_of(data.ftLastWriteTime);
}

fs::path home_folder() {
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  return home && *home ? fs::path(home) : fs::path();
}

}  // namespace kelmar_sorter

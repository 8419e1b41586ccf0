/*
 * Converts text, error codes, paths, times and command-line arguments between the program's forms
 * and those of the Windows calls. The functions keep no state of their own; only
 * set_errno_from_last_error reads and sets the thread's error values.
 */
#include "kelmar_sorter/support/host_win32.hpp"

#include <cerrno>

namespace kelmar_sorter {

std::wstring wide_text(std::string_view utf8) {
  // The conversion call reports a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // With an explicit input length no terminator is counted, so size is exactly what the second
  // call writes.
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string utf8_text(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

int errno_of_win32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      // An unlisted code counts as a general input/output error.
      return EIO;
  }
}

// Call it right after the failed Windows call, since a later one can overwrite the last error.
int set_errno_from_last_error() {
  errno = errno_of_win32(GetLastError());
  return errno;
}

std::wstring long_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  // The long-path prefix turns off Windows' own handling of dot segments and forward slashes, so
  // both are settled before it is added. If no absolute form can be made, the path is used as
  // given.
  std::wstring text = (ec ? path : absolute).lexically_normal().wstring();
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  // Must follow the test for prefixed paths, which also start with two backslashes. \\nas\docs
  // loses those two and becomes \\?\UNC\nas\docs.
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  if (text.size() >= 2 && text[1] == L':') return L"\\\\?\\" + text;
  return text;
}

namespace {
// 1601-01-01 to 1970-01-01 in 100-nanosecond ticks.
constexpr long long EPOCH_TICKS = 116444736000000000LL;
}  // namespace

long long unix_ns_of(FILETIME time) {
  const long long ticks = (static_cast<long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // One second after the 1970 epoch is 10000000 ticks past EPOCH_TICKS, so 1000000000 ns.
  return (ticks - EPOCH_TICKS) * 100;
}

FILETIME file_time_of(long long unix_ns) {
  // Parts of a tick are lost: 199 ns becomes one tick, which reads back as 100 ns.
  const unsigned long long ticks = static_cast<unsigned long long>(unix_ns / 100 + EPOCH_TICKS);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

std::wstring quoted_argument(const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace kelmar_sorter

/*
 * Opens a path once and takes type, size, time, real path and bytes from that one handle.
 * `open_regular` fills the object, moves pass the handle on and the destructor closes it. A
 * `handle_` of -1, the value of INVALID_HANDLE_VALUE, means that nothing is owned. `read_all`
 * continues from the handle's file position, so a second call does not start again at the
 * beginning.
 */
#include <algorithm>
#include <string>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/opened_file.hpp"

namespace kelmar_sorter {
namespace {

// The handle's own path, in the form the rest of the program compares: without the "\\?\" (or
// "\\?\UNC\") that the system puts in front.
std::filesystem::path final_path(HANDLE handle) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return {};
    // On success the length leaves out the final zero and is below the buffer size; otherwise it
    // is the size needed, and the loop tries again.
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length + 1);
  }
  // The longer prefix is tested first, as the shorter one matches it too: \\?\UNC\srv\a becomes
  // \\srv\a, and \\?\C:\a becomes C:\a.
  if (name.starts_with(LR"(\\?\UNC\)")) return std::filesystem::path(LR"(\\)" + name.substr(8));
  if (name.starts_with(LR"(\\?\)")) return std::filesystem::path(name.substr(4));
  return std::filesystem::path(name);
}

}  // namespace

std::optional<OpenedFile> OpenedFile::open_regular(const std::filesystem::path& path) {
  // A reparse point (link or junction) at the last step is opened itself, and then refused; a
  // folder does not open at all without the backup flag.
  const HANDLE handle =
      CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  OpenedFile file;
  // The object owns the handle from here, so the refusal below also closes it.
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    return std::nullopt;
  }
  // The high half counts units of 4 GiB: high 1 and low 5 give 4294967301.
  file.size_ = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  file.mtime_ns_ = unix_ns_of(info.ftLastWriteTime);
  file.real_path_ = final_path(handle);
  return file;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(other.handle_), real_path_(std::move(other.real_path_)), size_(other.size_), mtime_ns_(other.mtime_ns_) {
  other.handle_ = -1;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    real_path_ = std::move(other.real_path_);
    size_ = other.size_;
    mtime_ns_ = other.mtime_ns_;
    other.handle_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string OpenedFile::read_all(std::size_t max_bytes) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::max(0LL, size_)) <= max_bytes ? static_cast<std::size_t>(size_) : 0);
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, sizeof buffer, &n, nullptr)) throw IoError("读取文件失败");
    if (n == 0) return bytes;
    // `bytes` never grows past `max_bytes`, so the room left cannot wrap: with a limit of 10 and 8
    // bytes held, 3 more fail.
    if (n > max_bytes - bytes.size()) throw IoError("文件超过大小上限");
    bytes.append(buffer, n);
  }
}

}  // namespace kelmar_sorter

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_copy.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"

namespace kelmar_sorter {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  const int err = errno;
  throw_for_errno(err, what + ": " + path_text(path) + ": " + errno_text(err));
}

[[noreturn]] void fail_last_error(const std::string& what, const std::filesystem::path& path) {
  set_errno_from_last_error();
  fail(what, path);
}

void copy_into(const std::filesystem::path& source, const std::filesystem::path& target, int out, CopyFlush flush) {
  const OpenFile in{open_file(source, OpenFor::read)};
  if (in.fd < 0) fail("无法读取文件", source);
  const HANDLE in_handle = reinterpret_cast<HANDLE>(_get_osfhandle(in.fd));
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandleEx(in_handle, FileBasicInfo, &times, sizeof times))
    fail_last_error("无法读取文件", source);
  // Uninitialised: zeroing a megabyte per small photo would cost more than copying it.
  constexpr std::size_t kChunk = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const long long n = read_some(in.fd, buffer.get(), kChunk);
    if (n < 0) fail("无法读取文件", source);
    if (n == 0) break;
    if (!write_all_bytes(out, buffer.get(), static_cast<std::size_t>(n))) fail("写入文件失败", target);
  }
  // The copy keeps the source's times and its read-only, hidden and archive marks.
  const HANDLE out_handle = reinterpret_cast<HANDLE>(_get_osfhandle(out));
  FILE_BASIC_INFO kept = times;
  kept.FileAttributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  if (kept.FileAttributes == 0) kept.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(out_handle, FileBasicInfo, &kept, sizeof kept))
    fail_last_error("无法设置文件时间", target);
  // Windows flushes a whole volume only for administrators: every copy is flushed on its own,
  // whichever flush the caller chose.
  (void)flush;
  if (!flush_descriptor(out)) fail("写入文件失败", target);
}

}  // namespace

void copy_file_with_times(const std::filesystem::path& source, const std::filesystem::path& target, CopyFlush flush,
                          const std::function<void(int fd)>& check) {
  int fd = open_file(target, check ? OpenFor::read_write_new : OpenFor::write_new);
  if (fd < 0) fail("无法写入文件", target);
  try {
    copy_into(source, target, fd, flush);
    if (check) check(fd);
  } catch (...) {
    close_file(fd);
    std::error_code ignored;
    SetFileAttributesW(long_path(target).c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove(target, ignored);
    throw;
  }
  close_file(fd);
}

void sync_file_systems_of(const std::vector<std::filesystem::path>&) {
  // Every copy was flushed as it was made, and the renames that name them write through.
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING a taken name fails instead of being replaced.
  if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  SetLastError(error);
  fail_last_error("无法移动文件", to);
}

}  // namespace kelmar_sorter

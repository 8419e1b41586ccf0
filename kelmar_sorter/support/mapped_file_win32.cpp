/*
 * Opens the file, maps a view of all of it and closes both handles, which leaves the view as the
 * one thing the object owns until its destructor. A failure after the open leaves `data_` null.
 */
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/mapped_file.hpp"

namespace kelmar_sorter {

MappedFile::MappedFile(const std::filesystem::path& path) {
  const HANDLE file =
      CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const int err = set_errno_from_last_error();
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    // The view keeps the mapping alive; both handles may go at once.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping) {
      data_ = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      // `size_` is set only together with a view, so `view()` is empty when nothing was mapped.
      if (data_) size_ = static_cast<std::size_t>(size.QuadPart);
      CloseHandle(mapping);
    }
  }
  CloseHandle(file);
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

}  // namespace kelmar_sorter

// A file opened once for reading, for callers that must check what they read rather than what a
// path named a moment earlier: the open does not follow a link at the last step, refuses
// anything but a regular file, and the handle then tells where the file really lies. A check
// made on `real_path()` holds for the bytes read, however the folders are changed meanwhile.
// One implementation file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelmar_sorter {

class OpenedFile {
 public:
  // Nothing for a missing file, a link, a folder, a device or pipe, or one that cannot be opened.
  static std::optional<OpenedFile> open_regular(const std::filesystem::path& path);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // Where the opened file lies, every link resolved (empty when the system cannot say).
  const std::filesystem::path& real_path() const { return real_path_; }
  long long size() const { return size_; }
  long long mtime_ns() const { return mtime_ns_; }

  // The whole file; IoError when it cannot be read or has grown past `max_bytes`.
  std::string read_all(std::size_t max_bytes);

 private:
  OpenedFile() = default;
  std::intptr_t handle_ = -1;
  std::filesystem::path real_path_;
  long long size_ = 0;
  long long mtime_ns_ = 0;
};

}  // namespace kelmar_sorter

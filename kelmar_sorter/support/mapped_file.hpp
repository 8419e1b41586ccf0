// A whole file mapped read-only into memory (mmap on POSIX, a file mapping on Windows): reading
// hundreds of megabytes into fresh memory first costs as much as parsing them. Only for files that
// are replaced by a rename and never rewritten in place, so that the mapped pages stay valid.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kelmar_sorter {

class MappedFile {
 public:
  // Raises by kind when the file cannot be opened; an empty file or one the host will not map
  // leaves `mapped()` false, and the caller reads it the ordinary way.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool mapped() const { return data_ != nullptr; }
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kelmar_sorter

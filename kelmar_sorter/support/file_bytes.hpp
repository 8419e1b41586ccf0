// Whole files read for hashing and decoding, without clearing the buffer first. Implemented with
// the other whole-file I/O in files.cpp; a header of its own keeps that widely included header
// lean. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

namespace kelmar_sorter {

// A file's whole content in one buffer that is not zero-filled before the read: photos are read
// whole before they are hashed and decoded, and clearing megabytes first is wasted work.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  operator std::string_view() const { return view(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The whole file, sized by fstat and read in as few reads as the kernel allows (a file that grows
// meanwhile is read to its new end). Errors as `read_file_bytes`; a folder is EISDIR.
FileBytes read_whole_file(const std::filesystem::path& path);

}  // namespace kelmar_sorter

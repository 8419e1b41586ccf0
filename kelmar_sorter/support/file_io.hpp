// Files by descriptor, the host's own way: POSIX descriptors on Linux; on Windows the C runtime's
// descriptors over handles opened with the wide calls and shared for reading, writing and deleting,
// so that an open file never blocks a rename, as on POSIX. Failures return -1 / false / nothing
// with errno set (Windows errors mapped onto their errno kinds), so errors.hpp classifies them alike.
// Thread-safe: each descriptor belongs to its caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {

enum class OpenFor {
  read,
  write_new,       // create; fails with EEXIST when the name is taken
  read_write_new,  // the same, readable too (a copy checked through its own descriptor)
  write_replace,   // create or truncate
  flush,           // an existing file, to flush it (Windows flushes only through a writable handle)
};

// -1 with errno on failure. Descriptors are never inherited by child processes.
int open_file(const fs::path& path, OpenFor mode);
void close_file(int fd);
// Bytes read (0 at the end), or -1 with errno; interrupted reads are retried.
long long read_some(int fd, void* buffer, std::size_t size);
// Bytes read from `offset` (0 at the end), or -1 with errno; leaves no position that another
// positioned read depends on, so threads may share the descriptor.
long long read_at(int fd, void* buffer, std::size_t size, unsigned long long offset);
// All of `bytes`, or false with errno.
bool write_all_bytes(int fd, const void* bytes, std::size_t size);
bool rewind_file(int fd);
// Empties the file and starts it over.
bool truncate_file(int fd);
// What `file_status` says, for an open file.
std::optional<FileStatus> descriptor_status(int fd);
// The written data on the disk.
bool flush_descriptor(int fd);

// Closes its descriptor when it goes out of scope.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() {
    if (fd >= 0) close_file(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// The message text of an errno value.
std::string errno_text(int err);

}  // namespace kelmar_sorter

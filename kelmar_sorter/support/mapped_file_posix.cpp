/*
 * Maps the file in the constructor and unmaps it in the destructor; `data_` is set only after mmap
 * succeeds, so null means there is nothing to read or release.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/file_io.hpp"
#include "kelmar_sorter/support/mapped_file.hpp"

namespace kelmar_sorter {

MappedFile::MappedFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + errno_text(err));
  }
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  // The mapping outlives the closed descriptor. An empty file never reaches mmap and ends here
  // too.
  if (mapped == MAP_FAILED) return;
  data_ = mapped;
  size_ = static_cast<std::size_t>(info.st_size);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace kelmar_sorter

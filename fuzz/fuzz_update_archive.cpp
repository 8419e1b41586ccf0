// Feeds arbitrary bytes to the update package inspection, in memory and as a file on disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/updater/update_archive.hpp"

// Runs the same bytes through both inspection calls, first from memory, then from a file on disk;
// an Error counts as a refusal, while any other exception escapes and stops the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)kelmar_sorter::inspect_update_archive_bytes(bytes, "Kelmar.exe");
  } catch (const kelmar_sorter::Error&) {
  }
  // Named once per process: every input reuses this one path, and the process id keeps parallel
  // fuzzers apart.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-update-archive-" + std::to_string(::getpid()) + ".zip");
  kelmar_sorter::write_file_bytes(path, bytes);
  try {
    (void)kelmar_sorter::inspect_update_archive(path, "Kelmar.exe");
  } catch (const kelmar_sorter::Error&) {
  }
  return 0;
}

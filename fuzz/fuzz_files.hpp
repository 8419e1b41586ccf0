// Scratch files of a fuzz target: one folder per process under the temporary folder (TMPDIR;
// scripts/fuzz.sh points it into the build folder), reused by every input, so loaders that only
// read from files see the fuzzer's bytes without the run leaving a file per input behind.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "kelmar_sorter/support/files.hpp"

namespace kelmar_fuzz {

inline const std::filesystem::path& scratch_dir(const char* target) {
  static const std::filesystem::path dir = [target] {
    auto path = std::filesystem::temp_directory_path() / (std::string(target) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

// `bytes` written to `path` as they are (no atomic replace: nothing else reads the file).
inline void write_scratch(const std::filesystem::path& path, std::string_view bytes) {
  kelmar_sorter::write_file_bytes(path, bytes);
}

// Every "@ROOT@" of `text` replaced by `root`: seeds name places inside the scratch folder
// without knowing the process id in its name.
inline std::string with_root(std::string text, const std::string& root) {
  for (std::size_t at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@", at + root.size())) {
    text.replace(at, 6, root);
  }
  return text;
}

}  // namespace kelmar_fuzz

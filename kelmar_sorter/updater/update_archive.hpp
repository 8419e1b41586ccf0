// Inspection of an update package (a zip holding the complete new program folder) before
// anything is installed: entry names that could leave the extraction folder, duplicates under
// case folding, excess file count or declared size, and exactly one main executable. Every
// refusal is an UpdateArchiveError. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

inline constexpr const char* DEFAULT_EXECUTABLE_NAME = "Kelmar.exe";
inline constexpr long long UPDATE_MAX_FILES = 60000;
inline constexpr long long UPDATE_MAX_UNCOMPRESSED_BYTES = 2147483648LL;

struct ArchiveLayout {
  std::string payload_prefix;        // folder holding the main executable, "/"-joined; "" at the top
  long long file_count = 0;          // file entries (folders excluded)
  long long uncompressed_bytes = 0;  // sum of declared uncompressed sizes of the file entries
  Json to_json() const;
  bool operator==(const ArchiveLayout&) const = default;
};

// SHA-256 of the file's bytes, read in 1 MiB chunks, 64 lower-case hex digits.
std::string file_sha256(const std::filesystem::path& path);

ArchiveLayout inspect_update_archive(const std::filesystem::path& package_path,
                                     std::string_view executable_name = DEFAULT_EXECUTABLE_NAME);

// The same inspection over a package held in memory.
ArchiveLayout inspect_update_archive_bytes(std::string_view package_bytes,
                                           std::string_view executable_name = DEFAULT_EXECUTABLE_NAME);

}  // namespace kelmar_sorter

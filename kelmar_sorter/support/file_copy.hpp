// Copies that keep file times and permission bits, and a rename that never replaces an existing
// file. The host's calls are confined here so that a Windows build swaps this one file.
// Thread-safe.
#pragma once

#include <filesystem>

namespace kelmar_sorter {

// Copies `source` to the new file `target` (which must not exist), then gives it the source's
// permission bits and access/modification times (nanoseconds). On failure the partial target is
// removed and the error raised (errno kinds of errors.hpp).
void copy_file_with_times(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves `from` to `to` only when `to` does not exist; returns false (leaving `from` in place)
// when something already has that name. Other failures raise.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelmar_sorter

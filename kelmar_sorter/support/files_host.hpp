// The host's side of replacing and cleaning up files (files_posix.cpp, files_win32.cpp), for
// files.cpp only.
#pragma once

#include <filesystem>
#include <optional>

namespace kelmar_sorter {

// Gives the temporary replacement of `target` what the existing target has and the replacement
// must keep (permission bits and owner on POSIX; attributes on Windows). A new target: nothing.
void keep_file_attributes(const std::filesystem::path& target, const std::filesystem::path& temp);
// Puts `temp` in `target`'s place in one step, flushed where the host asks for that; 0 or the
// errno of the failure.
int replace_by_rename(const std::filesystem::path& temp, const std::filesystem::path& target);
// The modification time of a plain file (not a link, not followed), or nothing.
std::optional<long long> plain_file_mtime_ns(const std::filesystem::path& path);
// The user's home folder, or empty.
std::filesystem::path home_folder();

}  // namespace kelmar_sorter

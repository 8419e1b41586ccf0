// Installing a downloaded update package: checks its hash and entries in this process, writes
// the host's installer script and starts it detached, then waits until the installer reports the
// new folder staged and checked. The caller ends the program right after, so that the script
// finds the old process gone (or stops it). Call from one thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/updater/update_archive.hpp"

namespace kelmar_sorter {

// `process_id` 0 means this process. The new program is started with `program_arguments` (none:
// as the desktop) and with `program_environment` added to the installer's environment (values
// only the installer and the new program may see). Returns the path of the started script once the installer reports
// the new folder staged. Every refusal of the package is an UpdateArchiveError raised before the script exists; an
// installer that fails before the swap (or does not report in time) is a RuntimeError with its reason, and leaves the
// installed program and this process as they were. The installer's output goes to "installer.log" beside the package.
std::filesystem::path launch_atomic_update(const std::filesystem::path& package_path,
                                           const std::filesystem::path& install_root, std::string_view expected_sha256,
                                           std::string_view executable_name = DEFAULT_EXECUTABLE_NAME,
                                           long long process_id = 0,
                                           const std::vector<std::string>& program_arguments = {},
                                           const std::map<std::string, std::string>& program_environment = {});

}  // namespace kelmar_sorter

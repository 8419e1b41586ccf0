// The installer scripts that replace the installed program folder with a checked package: the
// PowerShell script for Windows hosts and the equivalent POSIX shell script for the others. Both
// are plain text built from literals; every outside value is quoted as a single-quoted literal
// of the target shell. Thread-safe (pure functions; the token is random).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/updater/installer_report.hpp"

namespace kelmar_sorter {

// PowerShell single-quoted literal: quotes around the text, each single quote inside doubled
// (the typographic single quotes that PowerShell also treats as quotes are doubled too).
std::string powershell_literal(std::string_view text);

// POSIX shell single-quoted literal: quotes around the text, each ' written as '\''.
std::string shell_literal(std::string_view text);

// The Windows installer. It reports to the program through `channel` as the POSIX script does
// (an empty channel: no report, as a script run by hand), checks that the staged program answers
// `--version`, rolls back a new program that ends within three seconds, and removes its work and
// stage folders and its control folder after success and after failure.
std::string build_atomic_installer_script(const std::filesystem::path& package_path,
                                          const std::filesystem::path& install_root, std::string_view executable_name,
                                          long long process_id, std::string_view payload_prefix,
                                          const InstallerChannel& channel = {});

// The same steps as a POSIX shell script, which also reports to the program through `channel`
// and checks the new program before and after the swap: the staged program must answer
// `--version`, and the started one must stay up for POSIX_STAY_UP_TENTHS tenths of a second, else
// the old folder is put back and started. `unzip_program` is the extractor's path (Info-ZIP
// unzip); `token` names the work, stage and failure folders (32 hex digits); the new program (or
// the restored old one) is started with `program_arguments`. The work and stage folders and the
// script itself are removed after success and after failure.
inline constexpr int POSIX_STAY_UP_TENTHS = 30;
std::string build_posix_installer_script(const std::filesystem::path& package_path,
                                         const std::filesystem::path& install_root, std::string_view executable_name,
                                         long long process_id, std::string_view payload_prefix,
                                         const std::filesystem::path& unzip_program, std::string_view token,
                                         const InstallerChannel& channel,
                                         const std::vector<std::string>& program_arguments = {});

}  // namespace kelmar_sorter

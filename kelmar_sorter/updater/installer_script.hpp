// The installer scripts that replace the installed program folder with a checked package: the
// PowerShell script for Windows hosts and the equivalent POSIX shell script for the others. Both
// are plain text built from literals; every outside value is quoted as a single-quoted literal
// of the target shell. Thread-safe (pure functions; the token is random).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar_sorter {

// PowerShell single-quoted literal: quotes around the text, each single quote inside doubled
// (the typographic single quotes that PowerShell also treats as quotes are doubled too).
std::string powershell_literal(std::string_view text);

// POSIX shell single-quoted literal: quotes around the text, each ' written as '\''.
std::string shell_literal(std::string_view text);

std::string build_atomic_installer_script(const std::filesystem::path& package_path,
                                          const std::filesystem::path& install_root, std::string_view executable_name,
                                          long long process_id, std::string_view payload_prefix);

// The same steps as a POSIX shell script. `unzip_program` is the extractor's path (Info-ZIP
// unzip); `token` names the work, stage and failure folders (32 hex digits); the new program (or
// the restored old one) is started with `program_arguments`.
std::string build_posix_installer_script(const std::filesystem::path& package_path,
                                         const std::filesystem::path& install_root, std::string_view executable_name,
                                         long long process_id, std::string_view payload_prefix,
                                         const std::filesystem::path& unzip_program, std::string_view token,
                                         const std::vector<std::string>& program_arguments = {});

}  // namespace kelmar_sorter

// The host's side of starting an installer: which script the host runs (PowerShell on Windows,
// the POSIX shell elsewhere) and how it is started, detached from the program so that it
// outlives it. One implementation file per platform; only the POSIX one is built here.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/updater/installer_report.hpp"

namespace kelmar_sorter {

struct HostInstallerScript {
  std::string file_suffix;  // ".ps1" or ".sh"
  std::string bytes;        // the file's content as written (a BOM included where needed)
};

HostInstallerScript build_host_installer_script(const std::filesystem::path& package_path,
                                                const std::filesystem::path& install_root,
                                                std::string_view executable_name, long long process_id,
                                                std::string_view payload_prefix, const InstallerChannel& channel,
                                                const std::vector<std::string>& program_arguments = {});

// Starts the script in its own session with `working_dir` as its folder and its output in
// `log_path`, with `environment` added to what it inherits; does not wait for it. Raises
// RuntimeError when it cannot be started.
void start_host_installer(const std::filesystem::path& script_path, const std::filesystem::path& log_path,
                          const std::filesystem::path& working_dir,
                          const std::map<std::string, std::string>& environment = {});

long long current_process_id();

}  // namespace kelmar_sorter

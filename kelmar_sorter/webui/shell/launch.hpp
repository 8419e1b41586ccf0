// Start of the desktop shell from the process entry: checks for a desktop session, loads the
// desktop module, checks the page and hands over to the window. Main thread, once per process.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kelmar_sorter {

// `args` are the arguments after the program name: none, or `--config FILE`. 0 after the window
// loop ends; 2 on a usage error, without a desktop session or without the web view libraries; 3
// when the page file is missing; 1 when the bridge cannot be built. Messages go to `err`.
int run_desktop_shell(const std::vector<std::string>& args, std::ostream& err);

// The desktop's arguments: none, or `--config FILE` (into `config_path`). False after a usage
// message on `err`.
bool parse_desktop_arguments(const std::vector<std::string>& args, std::optional<std::filesystem::path>& config_path,
                             std::ostream& err);

// Linux: DISPLAY or WAYLAND_DISPLAY names a desktop session. Windows: always.
bool has_desktop_session();

}  // namespace kelmar_sorter

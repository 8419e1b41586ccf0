// The seam between the program and the desktop module (libkelmar-shell.so, the only part that
// links GTK and WebKitGTK). The program loads the module with dlopen only when the desktop shell
// starts, so a machine without the web view libraries gets a clear message and status 2 instead of
// a loader error, and `--cli` and `--serve` never pay for loading them. The module sees the
// program only through `ShellHost`: it needs none of the program's symbols, and the program none
// of the module's beyond the one entry function.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelmar_sorter/webui/bridge/desktop.hpp"

namespace kelmar_sorter {

inline constexpr const char* SHELL_MODULE_FILE = "libkelmar-shell.so";
inline constexpr const char* SHELL_ENTRY_SYMBOL = "kelmar_shell_main";

struct ShellCallResult {
  bool answered = false;  // false: the page's promise is rejected with `failure`
  std::string body;       // the response record as JSON text
  std::string failure;
};

// What the window needs from the program. Any thread, except where noted.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Builds the bridge around the window's desktop services (main thread, once, before any call).
  // Throws when the bridge cannot be built (missing configuration).
  virtual void create_bridge(std::shared_ptr<DesktopServices> desktop) = 0;
  // One page call: operation name and JSON array of arguments.
  virtual ShellCallResult call(const std::string& name, const std::string& arguments) = 0;
  virtual void log(const std::string& message, const std::string& level) = 0;
};

struct ShellSettings {
  std::filesystem::path page;                          // index.html, known to exist
  std::vector<std::filesystem::path> icon_candidates;  // tray icon files, first existing wins
  std::filesystem::path trace_file;                    // empty: no start-up trace
};

// The module's entry: runs the window loop and answers the process status.
using ShellEntry = int (*)(ShellHost& host, const ShellSettings& settings);

}  // namespace kelmar_sorter

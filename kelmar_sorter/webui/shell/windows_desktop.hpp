// What the bridge asks of the Windows desktop: the choosers are Windows' open dialog (the
// window's and the fallback alike: the browser window has no chooser of its own to offer), "open"
// is the shell's default action (Explorer for a folder, the file's own program for a file), and
// ending the process first removes the tray icon. Thread-safe.
#pragma once

#include <functional>

#include "kelmar_sorter/webui/bridge/desktop.hpp"

namespace kelmar_sorter {

class WindowsDesktop : public HeadlessDesktop {
 public:
  bool window_exists() const override { return true; }
  std::vector<std::string> window_choose(const ChooserRequest& request) override;
  // Under the request's title ("选择文件夹", "选择文件").
  std::vector<std::string> fallback_choose(const ChooserRequest& request) override;
  // Raises RuntimeError naming the path and the system's error when nothing opens it.
  void open_path(const std::filesystem::path& path) override;
  void exit_process(int code) override;
  // Runs before the process ends (set once, before the bridge runs operations).
  std::function<void()> before_exit;
};

}  // namespace kelmar_sorter

// What the bridge needs from the desktop around it: the window's choosers and the native fallback
// chooser, the "open" action, whether a window exists, the clock and sleeps, and ending the
// process. The shell supplies the GTK versions; serve mode and tests use `HeadlessDesktop` or their
// own. Implementations are called from any thread the bridge runs on (page calls, the operation
// thread) and must be thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelmar_sorter/support/time_text.hpp"

namespace kelmar_sorter {

struct ChooserRequest {
  enum class Kind { folder, file };
  Kind kind = Kind::folder;
  std::string title;                                         // used by the fallback dialog
  std::filesystem::path start_folder;                        // empty: the dialog's own choice
  std::vector<std::pair<std::string, std::string>> filters;  // (label, patterns), file choosers only
  bool multiple = false;                                     // file choosers: several files at once
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  virtual bool window_exists() const = 0;
  // The window's chooser: the chosen paths (empty for a cancel); raises when the chooser fails.
  virtual std::vector<std::string> window_choose(const ChooserRequest& request) = 0;
  // The operating system's native dialog; raises when the facility is missing.
  virtual std::vector<std::string> fallback_choose(const ChooserRequest& request) = 0;
  virtual void open_path(const std::filesystem::path& path) = 0;
  virtual SystemTime now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  virtual void exit_process(int code) = 0;
};

// No window and no native dialogs: choosers answer no selection (the bridge then refuses with
// "窗口尚未准备好"), "open" refuses, the clock is the system clock and ending the process exits at
// once without any shutdown work.
class HeadlessDesktop : public DesktopServices {
 public:
  bool window_exists() const override { return false; }
  std::vector<std::string> window_choose(const ChooserRequest& request) override;
  std::vector<std::string> fallback_choose(const ChooserRequest& request) override;
  void open_path(const std::filesystem::path& path) override;
  SystemTime now() const override { return clock_now(); }
  void sleep_for(std::chrono::milliseconds duration) override;
  void exit_process(int code) override;
};

}  // namespace kelmar_sorter

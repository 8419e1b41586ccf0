// The tray icon: an Ayatana AppIndicator (StatusNotifier item) with the menu "打开窗口", "立即预缓存款式图",
// "退出软件". The indicator library is loaded when the tray starts, so a desktop without it still
// gets the window (and closing the window then quits). AppIndicator exports its item and menu over
// D-Bus from the GTK main loop, so the tray lives on the main loop and its actions run there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmar_sorter {

struct TrayActions {
  std::function<void()> show_window;
  std::function<void()> precache_now;
  std::function<void()> quit;
};

class Tray {
 public:
  // None when the indicator library is missing. The icon is the first existing candidate file,
  // else the drawn icon. Main thread.
  static std::unique_ptr<Tray> start(const std::vector<std::filesystem::path>& icon_candidates, TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // A tray host (StatusNotifier watcher) shows the icon right now.
  bool connected() const;
  // Removes the icon; idempotent.
  void stop();

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Draws the 64 × 64 fallback icon (a white page with three red lines on red) as a PNG file.
void write_drawn_icon(const std::filesystem::path& file);

}  // namespace kelmar_sorter

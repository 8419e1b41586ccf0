// The tray icon on Windows (Shell_NotifyIconW) and the hidden window that receives its clicks,
// its menu commands and the requests of a second start to show the window. A left click or a
// double click opens the window; the right-click menu holds "打开窗口", "立即预缓存款式图" and
// "退出软件". The hidden window's class and title name it for a second start on the same working
// folder: the title holds the process id that the working folder's lock names. Created and used
// on the thread that runs the message loop.
#pragma once

#include <memory>

#include "kelmar_sorter/webui/shell/tray.hpp"

namespace kelmar_sorter {

inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"KelmarSorterTray";
// The menu's commands, as WM_COMMAND identifiers.
inline constexpr unsigned TRAY_COMMAND_OPEN = 1001;
inline constexpr unsigned TRAY_COMMAND_PRECACHE = 1002;
inline constexpr unsigned TRAY_COMMAND_QUIT = 1003;
// What a second start posts to the hidden window: show yourself.
inline constexpr unsigned TRAY_SHOW_REQUEST = 0x8000 + 2;  // WM_APP + 2

class WindowsTray {
 public:
  // Raises RuntimeError when the hidden window cannot be made; without the notification area the
  // window and its commands still work (and the program keeps running until quit).
  explicit WindowsTray(TrayActions actions);
  ~WindowsTray();
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;

  // Removes the icon; idempotent.
  void stop();

  // Asks the program `process_id` (the holder of this working folder) to show its window; false
  // when it has no tray window.
  static bool ask_to_show(long long process_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar_sorter

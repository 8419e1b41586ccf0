// The desktop on Windows: the bridge behind its loopback server inside the program (a fresh token
// per start), the page in an app-mode browser window, and the tray icon, whose hidden window also
// takes the requests of a second start on the same working folder. The message loop on the main
// thread serves the tray and notices when the browser window is closed: the program then goes on
// in the tray until "退出软件".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <thread>

#include "kelmar_sorter/app/runtime_layout.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/stop_request.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operation_table.hpp"
#include "kelmar_sorter/webui/serve/bridge_server.hpp"
#include "kelmar_sorter/webui/shell/app_window.hpp"
#include "kelmar_sorter/webui/shell/launch.hpp"
#include "kelmar_sorter/webui/shell/tray_win32.hpp"
#include "kelmar_sorter/webui/shell/windows_desktop.hpp"

namespace kelmar_sorter {

namespace {

// The program's own profile folder for the browser window, inside the working folder.
inline constexpr const char* WINDOW_PROFILE_FOLDER = "window-profile";

// A program started from Explorer has a console of its own, which shows nothing worth reading
// and closes with the program; one started from a console window shares that console.
bool own_console() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

// A start that fails says why on standard error, and in a message box when nobody would read
// that console before it closes.
int start_failed(std::ostream& err, const std::string& message, int status) {
  err << message << "\n";
  if (own_console()) MessageBoxW(nullptr, wide_text(message).c_str(), L"Kelmar", MB_OK | MB_ICONERROR);
  return status;
}

}  // namespace

bool has_desktop_session() {
  return true;
}

int run_desktop_shell(const std::vector<std::string>& args, std::ostream& err) {
  std::optional<fs::path> config_path;
  if (!parse_desktop_arguments(args, config_path, err)) return 2;
  hold_stop_requests();

  BridgeServer server(random_hex(16));
  if (server.bind(0) <= 0) return start_failed(err, "kelmar-sorter: 无法在 127.0.0.1 上为窗口监听端口", 1);
  auto desktop = std::make_shared<WindowsDesktop>();
  std::unique_ptr<KelmarSorterBridge> bridge;
  try {
    BridgeOptions options;
    options.auto_start = false;
    options.hold_working_folder = "window";
    options.desktop = desktop;
    options.config_path = config_path;
    // An update brings the window back on the same configuration.
    if (config_path) options.restart_arguments = {"--config", path_text(fs::absolute(*config_path))};
    bridge = std::make_unique<KelmarSorterBridge>(std::move(options));
  } catch (const WorkingFolderInUse& in_use) {
    // A window already running on this folder shows itself instead; this start has nothing of
    // its own to show. Serve mode has no window: refused.
    const InstanceHolder& holder = in_use.holder();
    if (holder.role == "window" && holder.process_id > 0 && WindowsTray::ask_to_show(holder.process_id)) {
      err << "kelmar-sorter: 已切换到正在运行的 Kelmar 窗口\n";
      return 0;
    }
    return start_failed(err, std::string("kelmar-sorter: ") + in_use.what(), 1);
  } catch (const std::exception& error) {
    return start_failed(err, std::string("kelmar-sorter: ") + error.what(), 1);
  }
  const fs::path pages = page_folder(bridge->layout());
  if (!fs::is_regular_file(pages / "index.html")) {
    return start_failed(err, "操作页面资源不存在：" + path_text(pages / "index.html"), 3);
  }
  const auto log = [&bridge](const std::string& message, const std::string& level) { bridge->_log(message, level); };
  bridge->start_background_precache_service();
  server.start(*bridge, pages);
  if (own_console()) ShowWindow(GetConsoleWindow(), SW_HIDE);

  AppWindow window(server.address(), bridge->settings().audit_root / WINDOW_PROFILE_FOLDER, log);
  TrayActions actions;
  actions.show_window = [&window, &log] {
    try {
      window.show();
    } catch (const std::exception& error) {
      log(std::string("显示主窗口失败：") + error.what(), "warning");
    }
  };
  actions.precache_now = [&bridge] {
    std::thread([bridge = bridge.get()] { dispatch_call(*bridge, "trigger_background_precache", "[]"); }).detach();
  };
  actions.quit = [] { PostQuitMessage(0); };
  std::unique_ptr<WindowsTray> tray;
  try {
    tray = std::make_unique<WindowsTray>(actions);
  } catch (const std::exception& error) {
    return start_failed(err, std::string("kelmar-sorter: ") + error.what(), 1);
  }
  desktop->before_exit = [tray = tray.get()] { tray->stop(); };
  // Ctrl+C or a closed console ends the program as "退出软件" does.
  const DWORD main_thread = GetCurrentThreadId();
  std::thread([main_thread] {
    wait_for_stop_request();
    PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  }).detach();

  actions.show_window();
  bool told_about_tray = false;
  for (;;) {
    const std::optional<void*> browser = window.process();
    HANDLE watched = browser ? static_cast<HANDLE>(*browser) : nullptr;
    const DWORD woke = MsgWaitForMultipleObjects(watched ? 1 : 0, &watched, FALSE, INFINITE, QS_ALLINPUT);
    if (watched && woke == WAIT_OBJECT_0) {
      window.closed();
      if (!told_about_tray) log("主窗口已隐藏到托盘，后台款式图缓存继续运行", "info");
      told_about_tray = true;
      continue;
    }
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        tray->stop();
        log("退出软件", "info");
        // Threads still running (an operation, the background precache) are background work: the
        // process ends without unwinding, as on the other desktops.
        server.stop();
        std::fflush(nullptr);
        std::_Exit(0);
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

}  // namespace kelmar_sorter

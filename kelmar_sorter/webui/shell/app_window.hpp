// The window on Windows: the page in an app-mode browser window (no address bar, no tabs) with a
// profile of its own, fed by the loopback bridge server. The browser is Microsoft Edge, found
// through its App Paths registry entry, else Google Chrome the same way, else the default browser
// with the plain address. Owned by the thread of the tray's message loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmar_sorter {

// The arguments of an app-mode window of `address`, with `profile` as its own profile folder.
std::vector<std::string> app_window_arguments(const std::string& address, const std::filesystem::path& profile);

class AppWindow {
 public:
  using Log = std::function<void(const std::string& message, const std::string& level)>;
  AppWindow(std::string address, std::filesystem::path profile, Log log);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Brings the running window to the front, or opens a new one.
  void show();
  // The browser process to watch for its end (a Windows process handle), or nothing when none
  // is known (the default browser, or a window already closed).
  std::optional<void*> process() const;
  // The watched browser ended: the operator closed the window.
  void closed();

 private:
  std::string address_;
  std::filesystem::path profile_;
  Log log_;
  void* process_ = nullptr;
};

}  // namespace kelmar_sorter

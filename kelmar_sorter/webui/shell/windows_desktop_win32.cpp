#include <windows.h>

#include "kelmar_sorter/webui/shell/windows_desktop.hpp"
// After windows.h.
#include <shellapi.h>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/webui/shell/open_dialog.hpp"

namespace kelmar_sorter {

std::vector<std::string> WindowsDesktop::window_choose(const ChooserRequest& request) {
  return show_open_dialog(request, "");
}

std::vector<std::string> WindowsDesktop::fallback_choose(const ChooserRequest& request) {
  return show_open_dialog(request, request.title);
}

void WindowsDesktop::open_path(const std::filesystem::path& path) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are the shell's error codes (no program for the file type, access denied…).
  if (result <= 32) throw RuntimeError("无法打开：" + path_text(path) + "（错误 " + std::to_string(result) + "）");
}

void WindowsDesktop::exit_process(int code) {
  // An icon left behind stays in the notification area until the mouse passes over it.
  if (before_exit) before_exit();
  HeadlessDesktop::exit_process(code);
}

}  // namespace kelmar_sorter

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

namespace {

// The shell's answer (values up to 32 are its error codes) in the operator's words.
std::string open_failure(INT_PTR code) {
  switch (code) {
    case SE_ERR_NOASSOC:
      return "没有程序可以打开这种文件";
    case SE_ERR_ACCESSDENIED:
      return "没有访问权限";
    case SE_ERR_FNF:
    case SE_ERR_PNF:
      return "找不到文件或文件夹";
    case SE_ERR_SHARE:
      return "文件正被其他程序占用";
    default:
      return "错误 " + std::to_string(code);
  }
}

}  // namespace

void WindowsDesktop::open_path(const std::filesystem::path& path) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw RuntimeError("无法打开：" + path_text(path) + "（" + open_failure(result) + "）");
}

void WindowsDesktop::exit_process(int code) {
  // An icon left behind stays in the notification area until the mouse passes over it.
  if (before_exit) before_exit();
  HeadlessDesktop::exit_process(code);
}

}  // namespace kelmar_sorter

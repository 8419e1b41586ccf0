/*
 * Opens the page in a separate browser process and keeps that process's handle as the sign that a
 * window exists. A show request first looks for a visible window of the running process; failing
 * that, it drops the old handle, looks up a browser in the registry and launches it. If no browser
 * is registered, the address goes to the default browser and no handle is kept.
 */
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/webui/shell/app_window.hpp"

namespace kelmar_sorter {
namespace {

// Where Windows itself finds a program by name (the Run box, `start msedge`): the App Paths key of
// the user, then of the machine. A browser installed for the user only is registered there.
std::optional<fs::path> registered_program(const std::wstring& name) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
  for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // REG_SZ takes an expandable value too, expanded.
    std::wstring value(32768, L'\0');
    // RegGetValueW counts in bytes and overwrites the size, so it is set again for each root.
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
      continue;
    // Cuts the buffer at the first terminator; the path would otherwise carry thousands of null
    // characters.
    value.resize(wcsnlen(value.c_str(), value.size()));
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    std::error_code ec;
    const fs::path program(value);
    // An entry whose program is gone does not end the search: the machine's key is still tried
    // after the user's.
    if (!value.empty() && fs::is_regular_file(program, ec)) return program;
  }
  return std::nullopt;
}

// Carries the wanted process id into the window enumeration and the match back out.
struct WindowOfProcess {
  DWORD process_id;
  HWND found;
};

BOOL CALLBACK find_window_of_process(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<WindowOfProcess*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Hidden windows and those owned by another window, such as dialogs, are passed over. TRUE
  // continues the enumeration, FALSE ends it at the first match.
  if (owner != search->process_id || !IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

std::vector<std::string> app_window_arguments(const std::string& address, const fs::path& profile) {
  // With a profile folder of its own the browser does not hand the address to an instance running
  // on another profile, so the launched process stays the one to watch.
  return {"--app=" + address, "--window-size=1360,860", "--user-data-dir=" + path_text(profile)};
}

AppWindow::AppWindow(std::string address, fs::path profile, Log log)
    : address_(std::move(address)), profile_(std::move(profile)), log_(std::move(log)) {}

AppWindow::~AppWindow() {
  if (process_) CloseHandle(process_);
}

std::optional<void*> AppWindow::process() const {
  return process_ ? std::optional<void*>(process_) : std::nullopt;
}

void AppWindow::closed() {
  if (process_) CloseHandle(process_);
  process_ = nullptr;
}

void AppWindow::show() {
  // A zero wait that times out means the process is still running.
  if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    WindowOfProcess search{GetProcessId(process_), nullptr};
    EnumWindows(find_window_of_process, reinterpret_cast<LPARAM>(&search));
    if (search.found) {
      if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
      SetForegroundWindow(search.found);
      return;
    }
  }
  // Reached when the process has ended or shows no window; the old handle is released here before
  // a new one can replace it.
  closed();
  std::optional<fs::path> browser;
  for (const wchar_t* name : {L"msedge.exe", L"chrome.exe"}) {
    if ((browser = registered_program(name))) break;
  }
  if (!browser) {
    // Without either, a browser tab in place of the window: everything works but the page has an
    // address bar, and the program cannot tell when it is closed.
    log_("没有找到 Microsoft Edge 或 Google Chrome，已改用默认浏览器打开页面", "warning");
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide_text(address_).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with values above 32.
    if (result <= 32) log_("无法打开默认浏览器（错误 " + std::to_string(result) + "）", "error");
    return;
  }
  std::error_code ec;
  fs::create_directories(profile_, ec);
  std::wstring parameters;
  for (const auto& argument : app_window_arguments(address_, profile_)) {
    parameters += (parameters.empty() ? L"" : L" ") + quoted_argument(wide_text(argument));
  }
  // The structure below holds bare pointers, so this string and the parameters must live until the
  // launch call returns.
  const std::wstring file = browser->wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for the process handle, and keeps Windows from showing its own error box so that the log
  // reports the failure.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    log_("无法启动浏览器窗口：" + path_text(*browser) + "（错误 " + std::to_string(GetLastError()) + "）", "error");
    return;
  }
  // The handle is owned from here on, and closed() or the destructor closes it. It may be null
  // even after a successful launch; process() then reports nothing.
  process_ = info.hProcess;
  log_("窗口已在浏览器中打开：" + path_text(*browser), "info");
}

}  // namespace kelmar_sorter

/*
 * Shows a notification area icon and routes its clicks, the menu's commands and another process's
 * show request through one hidden window to the actions. The constructor creates the window first,
 * because the icon names it as the receiver of its messages. procedure() finds the Impl stored
 * with the window and passes each message to handle(), which calls an action, opens the menu or
 * adds the icon again. Teardown goes the other way: icon first, then window.
 */
#include "kelmar_sorter/webui/shell/tray_win32.hpp"

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <string>

#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {
namespace {

// It must differ from TRAY_SHOW_REQUEST, which is WM_APP + 2, as both arrive at the same window.
constexpr UINT TRAY_CALLBACK = WM_APP + 1;
constexpr UINT ICON_ID = 1;
// The program's icon in its resources (kelmar.rc); Windows' own when it is missing.
constexpr int ICON_RESOURCE = 1;

// The constructor and ask_to_show() must build the same text, as the search compares whole titles:
// process 4321 gives "Kelmar 4321".
std::wstring window_title(long long process_id) {
  return L"Kelmar " + std::to_wstring(process_id);
}

}  // namespace

struct WindowsTray::Impl {
  TrayActions actions;
  HWND window = nullptr;
  NOTIFYICONDATAW icon{};
  bool shown = false;
  // Explorer announces a restart with this message; the icon must then be added again.
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

  // If adding fails, shown stays false and stop() has nothing to delete.
  void add_icon() { shown = Shell_NotifyIconW(NIM_ADD, &icon) != FALSE; }

  void menu() {
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, TRAY_COMMAND_OPEN, L"打开窗口");
    AppendMenuW(popup, MF_STRING, TRAY_COMMAND_PRECACHE, L"立即预缓存款式图");
    AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(popup, MF_STRING, TRAY_COMMAND_QUIT, L"退出软件");
    SetMenuDefaultItem(popup, TRAY_COMMAND_OPEN, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // Without this the menu stays open when the operator clicks elsewhere.
    SetForegroundWindow(window);
    // The call returns when the menu closes; the chosen command arrives separately as WM_COMMAND
    // and is carried out in handle().
    TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    DestroyMenu(popup);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == TRAY_CALLBACK) {
      // The low word of lparam holds the mouse message. A double click sends button up, double
      // click and button up again, so show_window must bear repeated calls.
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          actions.show_window();
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          menu();
          break;
      }
      return 0;
    }
    if (message == WM_COMMAND) {
      switch (LOWORD(wparam)) {
        case TRAY_COMMAND_OPEN:
          actions.show_window();
          return 0;
        case TRAY_COMMAND_PRECACHE:
          actions.precache_now();
          return 0;
        case TRAY_COMMAND_QUIT:
          actions.quit();
          return 0;
      }
    }
    if (message == TRAY_SHOW_REQUEST) {
      actions.show_window();
      return 0;
    }
    // Registration gives 0 when it fails, and 0 is also WM_NULL; the second test keeps that
    // message from adding the icon.
    if (message == taskbar_created && taskbar_created != 0) {
      add_icon();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent during creation come before the constructor has stored the window, and some
    // before WM_NCCREATE has stored the Impl, so they get the default handling.
    if (!self || !self->window) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }
};

WindowsTray::WindowsTray(TrayActions actions) : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = Impl::procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = TRAY_WINDOW_CLASS;
  RegisterClassExW(&window_class);
  // A top-level window that is never shown (a message-only window would not get Explorer's
  // broadcast when the taskbar comes back).
  const HWND window = CreateWindowExW(0, TRAY_WINDOW_CLASS, window_title(GetCurrentProcessId()).c_str(), WS_OVERLAPPED,
                                      0, 0, 0, 0, nullptr, nullptr, instance, impl_.get());
  if (!window) throw RuntimeError("无法创建托盘窗口（错误 " + std::to_string(GetLastError()) + "）");
  impl_->window = window;

  NOTIFYICONDATAW& icon = impl_->icon;
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = ICON_ID;
  icon.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  icon.uCallbackMessage = TRAY_CALLBACK;
  icon.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  if (!icon.hIcon) icon.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // The count leaves out the last character, which is already zero because the structure was
  // zero-initialised, so the text is always terminated.
  wcsncpy(icon.szTip, L"Kelmar", sizeof icon.szTip / sizeof icon.szTip[0] - 1);
  impl_->add_icon();
}

WindowsTray::~WindowsTray() {
  stop();
  // Destroying the window sends it messages at once, and procedure() reads the Impl for them; it
  // is still alive, since members are released after this body.
  if (impl_->window) DestroyWindow(impl_->window);
}

void WindowsTray::stop() {
  if (!impl_->shown) return;
  // Windows identifies the icon by window and id, so this has to run while the window exists.
  Shell_NotifyIconW(NIM_DELETE, &impl_->icon);
  impl_->shown = false;
}

bool WindowsTray::ask_to_show(long long process_id) {
  const HWND window = FindWindowW(TRAY_WINDOW_CLASS, window_title(process_id).c_str());
  if (!window) return false;
  // The first program may then bring its browser window to the front.
  AllowSetForegroundWindow(static_cast<DWORD>(process_id));
  // Posting does not wait for the other process: true means the request was queued, not that its
  // window is already visible.
  return PostMessageW(window, TRAY_SHOW_REQUEST, 0, 0) != FALSE;
}

}  // namespace kelmar_sorter

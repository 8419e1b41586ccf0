#include <cstdlib>
#include <string>

#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/stop_request.hpp"

namespace kelmar_sorter {
namespace {

// Named, so that a program without a console (serve mode started hidden, the desktop) can be asked
// to stop cleanly by another process of the same user, as SIGTERM asks on POSIX: Ctrl+Break only
// reaches a process sharing the asker's console.
HANDLE stop_event() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
  return event;
}

HANDLE stopped_event() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
  SetEvent(stop_event());
  // Windows ends the process when the handler of a close, log-off or shutdown event returns:
  // wait (Windows allows about five seconds) until the program has wound down and returns itself.
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(stopped_event(), 4500);
  return TRUE;
}

}  // namespace

std::wstring stop_event_name(DWORD process_id) {
  return L"Local\\kelmar-sorter-stop-" + std::to_wstring(process_id);
}

void hold_stop_requests() {
  stop_event();
  static const bool registered = [] {
    stopped_event();
    // The process is winding down once the program's main returns.
    std::atexit([] { SetEvent(stopped_event()); });
    return true;
  }();
  (void)registered;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void release_stop_requests() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
}

// Windows asks through the working folder's lock holder instead of a signal: nothing to hold here.
void hold_show_window_requests() {}

void wait_for_stop_request() {
  WaitForSingleObject(stop_event(), INFINITE);
}

}  // namespace kelmar_sorter

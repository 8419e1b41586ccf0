// Plays the operator at the tray in the window tests: finds the hidden tray window of the program
// with the given process id and sends it a menu command, as a click in the menu does.
//   tray_command.exe PROCESS_ID open|precache|quit
// Status 0 when the window exists and took the command, 1 when there is no such window, 2 on a
// usage error.
#include <windows.h>

#include <string>

#include "kelmar_sorter/webui/shell/tray_win32.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string command = argv[2];
  const unsigned id = command == "open"       ? kelmar_sorter::TRAY_COMMAND_OPEN
                      : command == "precache" ? kelmar_sorter::TRAY_COMMAND_PRECACHE
                      : command == "quit"     ? kelmar_sorter::TRAY_COMMAND_QUIT
                                              : 0;
  if (id == 0) return 2;
  const std::wstring title = L"Kelmar " + std::to_wstring(std::stoll(argv[1]));
  const HWND window = FindWindowW(kelmar_sorter::TRAY_WINDOW_CLASS, title.c_str());
  if (!window) return 1;
  // Posted: "退出软件" ends the program before it could answer a sent message.
  return PostMessageW(window, WM_COMMAND, id, 0) ? 0 : 1;
}

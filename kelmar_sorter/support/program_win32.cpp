#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
// after windows.h
#include <shellapi.h>

#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/support/program.hpp"

namespace kelmar_sorter {

std::optional<std::filesystem::path> running_program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return std::nullopt;
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> program_arguments(int, char**) {
  // Lines end in "\n" as on Linux: a reader of the serve address must not find a "\r" in it.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(utf8_text(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

}  // namespace kelmar_sorter

// Stands in for Microsoft Edge in the window tests (no Edge runs under Wine): registered under
// App Paths, it appends its arguments, one "arg:" line each and an "end" line, to the file named
// by KELMAR_FAKE_BROWSER_RECORD, and ends at once, as a window the operator closed.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelmar_sorter/support/host_win32.hpp"

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring record(32768, L'\0');
  record.resize(GetEnvironmentVariableW(L"KELMAR_FAKE_BROWSER_RECORD", record.data(), 32768));
  if (record.empty()) return 2;
  std::ofstream out(std::filesystem::path(record), std::ios::binary | std::ios::app);
  for (int i = 1; i < count; ++i) out << "arg:" << kelmar_sorter::utf8_text(args[i]) << "\n";
  out << "end\n";
  return 0;
}

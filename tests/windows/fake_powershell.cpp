// Stands in for Windows PowerShell in the update tests (no PowerShell runs under Wine): placed
// where the program looks for powershell.exe, it records how it was started into the file named
// by KELMAR_FAKE_POWERSHELL_RECORD (one "arg:" line per argument, then whether its window was
// hidden, whether it has a console, its working folder and whether the script starts with a
// byte-order mark), and answers for the script as the real one does once the new folder is
// staged: "staged" in the script's status file. It changes nothing installed.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelmar_sorter/support/host_win32.hpp"

namespace {

// The value of the script's line `$StatusFile = '…'`, its doubled quotes undone.
std::string status_file_of(const std::string& script) {
  const std::string head = "\n$StatusFile = '";
  const std::size_t start = script.find(head);
  if (start == std::string::npos) return "";
  std::string value;
  for (std::size_t i = start + head.size(); i < script.size(); ++i) {
    if (script[i] == '\'') {
      if (i + 1 < script.size() && script[i + 1] == '\'') {
        value += '\'';
        ++i;
        continue;
      }
      break;
    }
    value += script[i];
  }
  return value;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring record_path(32768, L'\0');
  record_path.resize(GetEnvironmentVariableW(L"KELMAR_FAKE_POWERSHELL_RECORD", record_path.data(), 32768));
  std::ostringstream record;
  std::string script_path;
  for (int i = 1; i < count; ++i) {
    record << "arg:" << kelmar_sorter::utf8_text(args[i]) << "\n";
    if (std::wstring(args[i]) == L"-File" && i + 1 < count) script_path = kelmar_sorter::utf8_text(args[i + 1]);
  }
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  const bool hidden = (startup.dwFlags & STARTF_USESHOWWINDOW) && startup.wShowWindow == SW_HIDE;
  record << "hidden:" << (hidden ? 1 : 0) << "\n";
  record << "console:" << (GetConsoleWindow() != nullptr ? 1 : 0) << "\n";
  std::wstring folder(32768, L'\0');
  folder.resize(GetCurrentDirectoryW(32768, folder.data()));
  record << "cwd:" << kelmar_sorter::utf8_text(folder) << "\n";

  std::ifstream in(std::filesystem::path(kelmar_sorter::wide_text(script_path)), std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  record << "bom:" << (script.rfind("\xEF\xBB\xBF", 0) == 0 ? 1 : 0) << "\n";
  const std::string status = status_file_of(script);
  if (!status.empty()) {
    const std::wstring temp = kelmar_sorter::wide_text(status + ".tmp");
    std::ofstream(std::filesystem::path(temp), std::ios::binary) << "staged\nfake 0.0\n";
    MoveFileExW(temp.c_str(), kelmar_sorter::wide_text(status).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  record << "status:" << status << "\n";
  // The values the script was given, as written into it.
  for (const std::string name : {"$ProcessIdToStop = ", "$InstallRoot = ", "$ExecutableName = "}) {
    const std::size_t at = script.find("\n" + name);
    if (at != std::string::npos)
      record << "script:" << script.substr(at + 1, script.find('\n', at + 1) - at - 1) << "\n";
  }
  if (!record_path.empty()) std::ofstream(std::filesystem::path(record_path), std::ios::binary) << record.str();
  return 0;
}

#include <cstdlib>

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/host_win32.hpp"

namespace kelmar_sorter {

const char SEARCH_PATH_SEPARATOR = ';';

std::optional<std::string> environment_variable(const std::string& name) {
  const wchar_t* value = _wgetenv(wide_text(name).c_str());
  if (!value) return std::nullopt;
  return utf8_text(value);
}

void set_environment_variable(const std::string& name, const std::string& value) {
  // Through the C runtime, which keeps its own copy for getenv, and so into Windows' block too.
  _wputenv_s(wide_text(name).c_str(), wide_text(value).c_str());
}

void unset_environment_variable(const std::string& name) {
  // An empty value removes the variable from both copies.
  _wputenv_s(wide_text(name).c_str(), L"");
}

std::vector<std::pair<std::string, std::string>> environment_entries() {
  std::vector<std::pair<std::string, std::string>> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring_view item(entry);
    // Windows keeps per-drive folders as "=C:=C:\…": not variables.
    const auto eq = item.find(L'=', 1);
    if (eq == std::wstring_view::npos || item.front() == L'=') continue;
    entries.emplace_back(utf8_text(item.substr(0, eq)), utf8_text(item.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace kelmar_sorter

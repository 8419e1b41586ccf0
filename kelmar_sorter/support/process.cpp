// What the process runner does alike on every host (process_posix.cpp, process_win32.cpp).
#include "kelmar_sorter/support/process.hpp"

#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

// Collects into a map keyed by name, with `extra` last, so each name appears once and `extra`
// wins: inherited A=1 with extra A=2 gives "A=2". The entries come out sorted by name.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (auto& [name, value] : environment_entries()) merged[name] = std::move(value);
  for (const auto& [name, value] : extra) merged[name] = value;
  std::vector<std::string> items;
  for (const auto& [name, value] : merged) items.push_back(name + "=" + value);
  return items;
}

std::string LineProcess::last_error_line() const {
  // Works on a copy: "one\ntwo\r\n" loses its line ends and gives "two"; text without a newline is
  // returned whole.
  std::string tail = err_tail_;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const auto newline = tail.rfind('\n');
  return decode_utf8_replace(newline == std::string::npos ? tail : tail.substr(newline + 1));
}

}  // namespace kelmar_sorter
